#!/usr/bin/env python3
"""quorlax-host --scan against quorlax-sim: a serial line at a real line's
speed (--pty --line-speed) with several units, scanned at three baud rates,
and a TCP gateway with units and another device; --scan only ever reads.

usage: bus_scan_test.py HOST SIM
"""
import json
import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target_program  # noqa: E402

HOST, SIM = sys.argv[1:3]


class Simulator:
    def __init__(self, *arguments):
        self.process = subprocess.Popen(
            target_program.command(SIM, "--scenario", "static", *arguments),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.where = self.process.stdout.readline().strip()
        assert self.where, self.process.stderr.read()

    def stop(self):
        """Ends it; the requests it was sent (addressed to its units)."""
        self.process.send_signal(signal.SIGTERM)
        _, err = self.process.communicate(timeout=20)
        return int(re.search(r"; (\d+) requests", err).group(1))


def scan(*arguments):
    done = subprocess.run(target_program.command(HOST, "--scan", *arguments),
                          capture_output=True, text=True, timeout=240)
    return done


class BusScanTest(unittest.TestCase):
    def test_finds_the_units_of_a_shared_line_at_its_baud_rate(self):
        line = Simulator("--pty", "--line-speed", "--baud", "19200", "--slave", "3,7,12")
        try:
            done = scan("--rtu", line.where, "--scan-bauds", "9600,19200,38400",
                        "--scan-slaves", "1-15", "--json")
        finally:
            requests = line.stop()
        self.assertEqual(done.returncode, 0, done.stderr)
        result = json.loads(done.stdout)
        self.assertEqual(result["bauds"], [9600, 19200, 38400])
        self.assertEqual(result["tried"], 45)
        self.assertEqual([(a["baud"], a["slave"], a["likeOurUnit"]) for a in result["answers"]],
                         [(19200, 3, True), (19200, 7, True), (19200, 12, True)])
        self.assertEqual(result["answers"][0]["reply"], "registers 1 to 4")
        # Its units heard one read each at their baud rate; the others were garbled.
        self.assertEqual(requests, 3)

    def test_a_gateway_shows_units_and_other_devices_in_a_table(self):
        units = Simulator("--tcp", "127.0.0.1:0", "--slave", "2,5")
        other = Simulator("--tcp", "127.0.0.1:0", "--slave", "9", "--exception-at", "1")
        try:
            found = scan("--tcp", units.where, "--scan-slaves", "1-6")
            refused = scan("--tcp", other.where, "--scan-slaves", "9", "--timeout", "300")
        finally:
            unit_requests = units.stop()
            other.stop()
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual(found.stdout.splitlines(), [
            f"quorlax-host: scanned TCP {units.where}, slaves 1 to 6",
            "  slave  answer",
            "      2  like our unit (registers 1 to 4)",
            "      5  like our unit (registers 1 to 4)",
            "quorlax-host: 2 of 6 addresses tried answered"])
        self.assertEqual(unit_requests, 2)
        self.assertEqual(refused.returncode, 0, refused.stderr)
        self.assertIn("      9  another device: exception 2", refused.stdout)

    def test_a_missing_device_is_refused(self):
        done = scan("--rtu", "/dev/no-such-line", "--scan-slaves", "1")
        self.assertEqual(done.returncode, 2)
        self.assertIn("cannot open the serial device /dev/no-such-line", done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
