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


def main():
    program = sys.argv[1]
    check_help(program)
    with tempfile.TemporaryDirectory() as folder:
        check_bad_input(program, folder)
    check_clean_end(program, signal.SIGTERM)
    check_clean_end(program, signal.SIGINT)
    check_lost_line(program)
    for failure in failures:
        print("FAIL: " + failure)
    if failures:
        sys.exit(1)
    print("OK: help, bad input and signals")


if __name__ == "__main__":
    main()
