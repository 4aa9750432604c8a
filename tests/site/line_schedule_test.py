#!/usr/bin/env python3
"""A line at a real line's speed: quorlax-sim on a pseudo-terminal with
--line-speed (9600 8N1) serving several units, quorlax-host --site polling
them. What the schedule achieves: the pass time against the time its frames
take on the wire, a line that cannot serve every interval (said once, every
unit served, the most overdue first, then said recovered), and a dead unit's
cost to its neighbours. Bounds are loose: a busy machine makes a line slower,
never faster, than its wire.

usage: line_schedule_test.py SOURCE_DIR HOST SIM PLUGIN [TEST...]
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from datetime import datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import target_program  # noqa: E402

SOURCE_DIR, HOST, SIM, PLUGIN = sys.argv[1:5]
CONFIG = os.path.join(SOURCE_DIR, "examples", "mode1", "config.json")
CHARACTER_SECONDS = 10 / 9600  # 8N1
GUARD_SECONDS = 0.005  # the reply's end is checked with 5 ms of silence


class Lines:
    """A stream's lines as they come, each with the time it was read."""

    def __init__(self, stream):
        self.lines = []
        self.condition = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            with self.condition:
                self.lines.append((time.monotonic(), raw.rstrip("\n")))
                self.condition.notify_all()

    def wait_for(self, pattern, limit=60, after=0):
        """The time the first line from index `after` matching `pattern` came."""
        expression = re.compile(pattern)
        deadline = time.monotonic() + limit
        with self.condition:
            while True:
                for at, line in self.lines[after:]:
                    if expression.search(line):
                        return at
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line like {pattern!r} within {limit} s; "
                                         f"last: {[line for _, line in self.lines[-5:]]}")
                self.condition.wait(left)

    def matching(self, pattern):
        with self.condition:
            return [line for _, line in self.lines if re.search(pattern, line)]

    def count(self):
        with self.condition:
            return len(self.lines)


class EmulatedLine:
    """quorlax-sim serving `slaves` on a pseudo-terminal at 9600 8N1."""

    def __init__(self, slaves):
        self.process = subprocess.Popen(
            target_program.command(SIM, "--pty", "--line-speed", "--scenario", "static",
                                   "--slave", ",".join(str(s) for s in slaves)),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.path = self.process.stdout.readline().strip()
        assert self.path.startswith("/dev/"), self.path

    def stop(self):
        """Ends it; the characters its line carried."""
        self.process.send_signal(signal.SIGTERM)
        _, err = self.process.communicate(timeout=20)
        carried = re.search(r"the line carried (\d+) characters", err)
        assert carried, err
        return int(carried.group(1))


class Controller:
    def __init__(self, directory, site, *arguments):
        path = os.path.join(directory, "site.json")
        self.path = path
        self.write(site)
        self.process = subprocess.Popen(
            target_program.command(HOST, "--plugin", PLUGIN, "--site", path, "--json",
                                   "--stats-json", *arguments),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=directory)
        self.out = Lines(self.process.stdout)
        self.err = Lines(self.process.stderr)

    def write(self, site):
        with open(self.path + ".new", "w", encoding="utf-8") as file:
            json.dump(site, file)
        os.replace(self.path + ".new", self.path)

    def end(self, limit=60, by_itself=False):
        """Ends it (or, `by_itself`, waits for it to end); its exit status."""
        if not by_itself and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=limit)
        self.out.thread.join(5)
        self.err.thread.join(5)
        return self.process.returncode

    def completions(self):
        """(data ID, completion time in seconds) of every completed cycle, in order."""
        done = []
        for line in self.out.matching(r'^\{"dataId"'):
            record = json.loads(line)
            stamp = datetime.fromisoformat(record["time"].replace("Z", "+00:00"))
            done.append((record["dataId"], stamp.timestamp()))
        return done

    def statistics(self):
        """The last statistics object printed (on standard error)."""
        printed = self.err.matching(r'^\{"lines"')
        assert printed, "no statistics printed"
        return json.loads(printed[-1])


def site_of(device, units, interval, timeout_ms=500):
    return {"site": "line schedule", "history": "history.sqlite", "lines": [{
        "name": "bus", "serial": {"device": device}, "timeoutMs": timeout_ms,
        "units": [{"dataId": data_id, "slave": slave, "config": CONFIG,
                   "interval": unit_interval}
                  for data_id, slave, unit_interval in
                  ((u[0], u[1], u[2] if len(u) > 2 else interval) for u in units)]}]}


def fetch(base, path):
    with urllib.request.urlopen(base + path, timeout=10) as answer:
        return answer.read().decode("utf-8")


def gaps(completions, data_id):
    times = [at for unit, at in completions if unit == data_id]
    return [later - earlier for earlier, later in zip(times, times[1:])]


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2]


class LineScheduleTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="quorlax-line-schedule-")

    def test_eight_units_take_a_pass_near_their_wire_time(self):
        cycles = 4
        line = EmulatedLine(range(1, 9))
        controller = Controller(self.directory,
                                site_of(line.path, [(u, u) for u in range(1, 9)], 0.1),
                                "--cycles", str(cycles))
        self.assertEqual(controller.end(limit=120, by_itself=True), 0)
        characters = line.stop()
        completions = controller.completions()
        self.assertEqual(len(completions), 8 * cycles)
        # Requests (8 characters each) and replies of every cycle, over the cycles.
        wire_per_pass = 8 * characters * CHARACTER_SECONDS / len(completions)
        # Each of a cycle's 14 exchanges waits 3.5 characters before the
        # unit answers and keeps the guard after the reply.
        requests = controller.statistics()["lines"][0]["requests"]
        pauses_per_pass = 8 * (requests / len(completions)) * (
            3.5 * CHARACTER_SECONDS + GUARD_SECONDS)
        passes = [gap for unit in range(1, 9) for gap in gaps(completions, unit)]
        measured = median(passes)
        self.assertGreaterEqual(measured, 0.95 * wire_per_pass)
        self.assertLessEqual(measured, 2 * (wire_per_pass + pauses_per_pass) + 0.5,
                             f"wire {wire_per_pass:.3f} s, pauses {pauses_per_pass:.3f} s")
        # Intervals of 0.1 s are more than the line can serve: said once.
        self.assertEqual(len(controller.err.matching(r"^line bus: saturated")), 1)
        schedule = controller.statistics()["lines"][0]["schedule"]
        self.assertTrue(schedule["saturated"])
        self.assertAlmostEqual(schedule["passSeconds"], measured, delta=0.5 * measured)

    def test_a_saturated_line_serves_the_most_overdue_first_and_says_when_it_keeps_up(self):
        line = EmulatedLine(range(1, 6))
        # Four units every 0.5 s and one every 3 s: about 2 s of polling a pass.
        units = [(u, u) for u in range(1, 5)] + [(5, 5, 3)]
        controller = Controller(self.directory, site_of(line.path, units, 0.5),
                                "--http", "127.0.0.1:0")
        try:
            controller.err.wait_for(r"status page on http://")
            base = re.search(r"(http://[0-9.:]+)/", controller.err.matching(
                r"status page on http://")[0]).group(1)
            controller.err.wait_for(r"^line bus: saturated: its units ask for \d+% of its "
                                    r"time; each is polled once a pass of [0-9.]+ s, the "
                                    r"most overdue first$")
            lines = json.loads(fetch(base, "/api/lines"))["lines"]
            self.assertEqual([(line["name"], line["units"], line["saturated"],
                               line["saturations"]) for line in lines],
                             [("bus", [1, 2, 3, 4, 5], True, 1)])
            self.assertGreater(lines[0]["load"], 1)
            self.assertGreater(lines[0]["passSeconds"], 1)
            metrics = fetch(base, "/metrics")
            self.assertIn('quorlax_line_saturated{line="bus"} 1', metrics)
            self.assertIn('quorlax_line_saturations_total{line="bus"} 1', metrics)
            # Three passes more, then slow intervals that the line can serve.
            start = controller.out.count()
            for _ in range(3 * 5):
                controller.out.wait_for(r'^\{"dataId"', after=controller.out.count())
            self.assertGreater(controller.out.count(), start)
            saturated = controller.completions()
            slow = site_of(line.path, [(u[0], u[1], 10) for u in units], 10)
            controller.write(slow)
            mark = controller.err.count()
            controller.process.send_signal(signal.SIGHUP)
            controller.err.wait_for(r"^line bus: keeps up again: its units ask for \d+% of "
                                    r"its time$", after=mark)
            lines = json.loads(fetch(base, "/api/lines"))["lines"]
            self.assertFalse(lines[0]["saturated"])
            self.assertLess(lines[0]["load"], 0.9)
            self.assertIn('quorlax_line_saturated{line="bus"} 0', fetch(base, "/metrics"))
        finally:
            self.assertEqual(controller.end(), 0)
            line.stop()
        self.assertEqual(len(controller.err.matching(r"^line bus: saturated")), 1)
        self.assertEqual(len(controller.err.matching(r"^line bus: keeps up again")), 1)

        order = [unit for unit, _ in saturated]
        # The units of one interval take strict turns: between two polls of
        # one, every other one is polled once (none starves, none jumps ahead).
        even = [unit for unit in order if unit != 5][4:]
        for position in range(len(even) - 4):
            self.assertEqual(sorted(even[position:position + 4]), [1, 2, 3, 4], even)
        # The slow unit is polled once it is the most overdue: at most a
        # pass after its interval (a pass of the others is under 2.5 s).
        slow_gaps = gaps(saturated, 5)
        self.assertTrue(slow_gaps, order)
        self.assertLessEqual(max(slow_gaps), 3 + 2.5 + 1, slow_gaps)
        passes = gaps(saturated, 1)
        self.assertLess(median(passes), 3, passes)

    def test_a_dead_unit_costs_its_neighbours_one_time_out_per_back_off_period(self):
        timeout = 1.0
        line = EmulatedLine(range(1, 8))  # slave 8 does not answer
        controller = Controller(self.directory,
                                site_of(line.path, [(u, u) for u in range(1, 9)], 0.5,
                                        timeout_ms=int(timeout * 1000)),
                                "--stats-every", "1")
        try:
            lost_at = controller.err.wait_for(r"^unit 8: disconnected \(timeout\)", limit=90)
            # Statistics printed after the announcement count its last cycle.
            time.sleep(1.5)
            before = controller.statistics()["lines"][0]["units"][7]["requests"]
            watched = 15
            time.sleep(watched)
            after = controller.statistics()["lines"][0]["units"][7]["requests"]
            watched_from = lost_at
        finally:
            self.assertEqual(controller.end(), 0)
            line.stop()
        completions = controller.completions()
        wall_lost = time.time() - (time.monotonic() - watched_from)
        later = [(unit, at) for unit, at in completions if at > wall_lost + 1]
        passes = [gap for unit in range(1, 8) for gap in gaps(later, unit)]
        base = median(passes)
        # Asked once a back-off period, which is at least two passes and
        # doubles: never once a pass, never with retries.
        probes = after - before
        self.assertLessEqual(probes, 1 + watched / (2 * base), f"{probes} probes, pass {base:.2f} s")
        # A pass with the dead unit's probe in it is longer by one time-out.
        self.assertLessEqual(max(passes), base + timeout + 0.5,
                             f"passes {sorted(passes)[-5:]}, median {base:.2f} s")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
