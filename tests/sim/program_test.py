#!/usr/bin/python3
"""quorlax-sim as a program: its help, each kind of bad input once (message
and exit status), a clean end on SIGTERM and Ctrl-C, and status 1 when its
serial line goes away.

    program_test.py QUORLAX_SIM
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target_program  # noqa: E402

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(program, arguments):
    return subprocess.run(target_program.command(program, *arguments), capture_output=True,
                          text=True, timeout=30)


def expect_refusal(program, arguments, status, message):
    result = run(program, arguments)
    check(result.returncode == status,
          "%s: status %d, expected %d" % (arguments, result.returncode, status))
    check(message in result.stderr,
          "%s: message %r lacks %r" % (arguments, result.stderr, message))


def check_help(program):
    result = run(program, ["--help"])
    check(result.returncode == 0, "--help: status %d" % result.returncode)
    for option in ["--tcp", "--rtu", "--pty", "--baud", "--parity", "--data-bits", "--stop-bits",
                   "--slave", "--registers", "--scenario", "--random-start", "--step-ms",
                   "--drop-every", "--delay-ms", "--exception-at", "--bad-echo",
                   "--max-connections", "--idle-timeout", "--drop-rate", "--delay-rate",
                   "--corrupt-rate", "--fault-seed", "--help"]:
        check("  " + option in result.stdout, "--help does not describe " + option)


def check_bad_input(program, folder):
    broken = os.path.join(folder, "broken.json")
    with open(broken, "w") as out:
        out.write('{"set_temperature": 240,\n "run_state": }\n')
    deep = os.path.join(folder, "deep.json")
    with open(deep, "w") as out:
        out.write("[" * 1001 + "]" * 1001)
    unknown = os.path.join(folder, "unknown.json")
    with open(unknown, "w") as out:
        json.dump({"supply_air_temp": -20, "fan_speed": 3}, out)

    expect_refusal(program, ["--tcp", "0", "--frobnicate"], 2,
                   'quorlax-sim: unknown option "--frobnicate" (see --help)')
    expect_refusal(program, [], 2, "quorlax-sim: choose a line")
    expect_refusal(program, ["--pty", "--slave", "300"], 2,
                   "quorlax-sim: --slave: 300 is outside 1 to 247")
    expect_refusal(program, ["--tcp", "0", "--registers", broken], 2,
                   "quorlax-sim: %s: not valid JSON: Line 2, Column 15" % broken)
    expect_refusal(program, ["--tcp", "0", "--registers", deep], 2,
                   "quorlax-sim: %s: not valid JSON: Line 1, Column 1001: nested too deeply"
                   % deep)
    expect_refusal(program, ["--tcp", "0", "--registers", unknown], 2,
                   'quorlax-sim: %s: key "fan_speed": neither a register number nor a field'
                   % unknown)
    missing = os.path.join(folder, "missing.json")
    expect_refusal(program, ["--tcp", "0", "--registers", missing], 2,
                   "quorlax-sim: %s: cannot open: No such file or directory" % missing)
    expect_refusal(program, ["--rtu", "/dev/no-such-port"], 1,
                   "quorlax-sim: cannot open /dev/no-such-port")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        expect_refusal(program, ["--tcp", "127.0.0.1:%d" % port], 1,
                       "quorlax-sim: cannot listen on 127.0.0.1:%d" % port)


def check_clean_end(program, stop_signal):
    process = subprocess.Popen(target_program.command(program, "--tcp", "0"),
                               stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    address = process.stdout.readline().strip()
    host, port = address.rsplit(":", 1)
    check(host == "127.0.0.1" and int(port) > 0, "first line is not HOST:PORT: %r" % address)
    # It serves until the signal.
    with socket.create_connection((host, int(port)), timeout=5):
        pass
    process.send_signal(stop_signal)
    status = process.wait(timeout=10)
    check(status == 0, "status %d after signal %d" % (status, stop_signal))


def check_lost_line(program):
    """A serial line that goes away (here: socat's pseudo-terminal pair) ends it with status 1."""
    pair = subprocess.Popen(["socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"],
                            stderr=subprocess.PIPE, text=True)
    paths = []
    while len(paths) < 2:
        line = pair.stderr.readline()
        if not line:
            break
        if "PTY is " in line:
            paths.append(line.rsplit(" ", 1)[1].strip())
    if len(paths) < 2:
        pair.kill()
        check(False, "socat made no pseudo-terminal pair")
        return
    process = subprocess.Popen(target_program.command(program, "--rtu", paths[0],
                                                      "--scenario", "static"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    check(process.stdout.readline().strip() == paths[0], "first line is not the device")
    pair.terminate()
    pair.wait(timeout=10)
    status = process.wait(timeout=10)
    error = process.stderr.read()
    check(status == 1, "status %d after the line went away" % status)
    check("quorlax-sim: %s: serial line lost" % paths[0] in error, "message: %r" % error)


def read_register(host, port, register):
    """One holding register over Modbus TCP, with a plain socket."""
    request = bytes([0, 1, 0, 0, 0, 6, 1, 3, register >> 8, register & 0xFF, 0, 1])
    with socket.create_connection((host, port), timeout=5) as connection:
        connection.sendall(request)
        reply = b""
        while len(reply) < 11:
            chunk = connection.recv(64)
            if not chunk:
                break
            reply += chunk
    return reply[9] << 8 | reply[10] if len(reply) >= 11 else None


def check_signalled_alarm(program):
    """SIGUSR1 raises the floor-water alarm (register 31), SIGUSR2 clears it, each said."""
    process = subprocess.Popen(target_program.command(program, "--tcp", "0", "--scenario",
                                                      "static"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    host, port = process.stdout.readline().strip().rsplit(":", 1)
    process.stderr.readline()  # the start line
    for sent, value in ((signal.SIGUSR1, 1), (signal.SIGUSR2, 0)):
        process.send_signal(sent)
        said = process.stderr.readline()
        check(said.startswith("quorlax-sim: register 31 set to %d at " % value), "said %r" % said)
        check(read_register(host, int(port), 31) == value, "register 31 is not %d" % value)
    process.send_signal(signal.SIGTERM)
    check(process.wait(timeout=10) == 0, "status after SIGTERM")


def check_line_speed_over_socat(program):
    """--rtu with --line-speed on one side of socat's pair: the other side's master
    gets its reply no sooner than the frames take at 9600 baud."""
    pair = subprocess.Popen(["socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"],
                            stderr=subprocess.PIPE, text=True)
    paths = []
    while len(paths) < 2:
        line = pair.stderr.readline()
        if not line:
            break
        if "PTY is " in line:
            paths.append(line.rsplit(" ", 1)[1].strip())
    process = subprocess.Popen(target_program.command(program, "--rtu", paths[0], "--scenario",
                                                      "static", "--line-speed"),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    process.stdout.readline()
    try:
        master = os.open(paths[1], os.O_RDWR | os.O_NOCTTY)
        # Read registers 1 to 20 of slave 1: 8 characters out, 45 back.
        request = bytes([1, 3, 0, 1, 0, 20])
        crc = 0xFFFF
        for byte in request:
            crc ^= byte
            for _ in range(8):
                crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        request += bytes([crc & 0xFF, crc >> 8])
        import time
        sent = time.monotonic()
        os.write(master, request)
        reply = b""
        while len(reply) < 45 and time.monotonic() - sent < 5:
            reply += os.read(master, 64)
        took = time.monotonic() - sent
        os.close(master)
        check(len(reply) == 45, "reply of %d bytes over socat" % len(reply))
        wire = (8 + 45 + 3.5) * 10 / 9600
        check(took >= wire, "reply after %.4f s, faster than the wire's %.4f s" % (took, wire))
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=10)
        pair.terminate()
        pair.wait(timeout=10)


def main():
    program = sys.argv[1]
    check_help(program)
    with tempfile.TemporaryDirectory() as folder:
        check_bad_input(program, folder)
    check_clean_end(program, signal.SIGTERM)
    check_clean_end(program, signal.SIGINT)
    check_lost_line(program)
    check_signalled_alarm(program)
    check_line_speed_over_socat(program)
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        sys.exit(1)
    print("OK: help, bad input and signals")


if __name__ == "__main__":
    main()
