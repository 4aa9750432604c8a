#!/usr/bin/python3
"""quorlax-sim when it runs out of file descriptors: masters keep connecting,
accept() fails, and the simulator must rest instead of spinning a core, say
so once, and take connections again when descriptors are free.

    descriptors_test.py QUORLAX_SIM
"""

import os
import resource
import select
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target_program  # noqa: E402

# Once started, the simulator is left room for this many masters, fewer than
# the connection cap; more than that connect. The room is counted from the
# descriptors it holds then, which differ with the build (a sanitizer's
# runtime, an emulator around the program hold their own).
SPARE_DESCRIPTORS = 3
MASTERS = 12
WATCH_SECONDS = 3.0
# A spinning loop burns the whole window; a resting one next to nothing.
CPU_BOUND_SECONDS = 0.3

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def limit_descriptors(pid):
    held = len(os.listdir("/proc/%d/fd" % pid))
    hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (held + SPARE_DESCRIPTORS, hard))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime and stime, fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def read_register_one(port):
    with socket.create_connection(("127.0.0.1", port), timeout=2) as master:
        master.sendall(bytes([0, 1, 0, 0, 0, 6, 1, 3, 0, 1, 0, 1]))
        return master.recv(64)


def stderr_within(simulator, seconds):
    text = ""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([simulator.stderr], [], [], 0.1)
        if ready:
            chunk = os.read(simulator.stderr.fileno(), 4096).decode()
            if not chunk:
                break
            text += chunk
    return text


def main(program):
    simulator = subprocess.Popen(
        target_program.command(program, "--tcp", "0", "--scenario", "static"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        port = int(simulator.stdout.readline().decode().strip().rsplit(":", 1)[1])
        limit_descriptors(simulator.pid)
        masters = [socket.create_connection(("127.0.0.1", port), timeout=2)
                   for _ in range(MASTERS)]
        said = stderr_within(simulator, 1.0)
        before = cpu_seconds(simulator.pid)
        time.sleep(WATCH_SECONDS)
        spent = cpu_seconds(simulator.pid) - before
        said += stderr_within(simulator, 0.2)

        check(spent < CPU_BOUND_SECONDS,
              "out of descriptors it used %.2f s of CPU in %.1f s" % (spent, WATCH_SECONDS))
        check(said.count("cannot take a new connection: Too many open files") == 1,
              "expected the failure said once, got %r" % said)

        for master in masters:
            master.close()
        answered = False
        deadline = time.monotonic() + 30
        while not answered and time.monotonic() < deadline:
            try:
                answered = len(read_register_one(port)) == 11
            except OSError:
                time.sleep(0.2)
        check(answered, "no master served after descriptors were freed")
    finally:
        simulator.terminate()
        simulator.wait(timeout=10)

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
