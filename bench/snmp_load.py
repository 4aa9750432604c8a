#!/usr/bin/python3
"""Polling while the SNMP agent is walked hard: quorlax-host --site with four
units, a TCP line each to a quorlax-sim that delays every reply 2 ms, polled
every 0.1 s, its own SNMP agent and the status page on loopback. Three phases:
no SNMP client, then four clients walking the whole MIB with GETBULK
(max-repetitions 10000) back to back and one sending damaged packets, then no
client again. Each phase's cycles and mean cycle time come from the
cycle-time histogram of /metrics (its count and sum, the phase's difference).

    bench/snmp_load.py BUILD_DIR [SECONDS_PER_PHASE]
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BUILD = os.path.realpath(sys.argv[1])
PHASE = float(sys.argv[2]) if len(sys.argv) > 2 else 8
SOURCE = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "snmp"))
from snmp_support import ROOT, free_udp_port  # noqa: E402


def free_tcp_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cycles(http_port):
    text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % http_port, timeout=10).read()
    total = {"count": 0.0, "sum": 0.0}
    for line in text.decode().splitlines():
        match = re.match(r"quorlax_unit_cycle_seconds_(count|sum)\{[^}]*\} (\S+)", line)
        if match:
            total[match.group(1)] += float(match.group(2))
    return total


def main():
    folder = tempfile.mkdtemp(prefix="quorlax-snmp-load-")
    simulators, lines = [], []
    for unit in range(1, 5):
        simulator = subprocess.Popen([os.path.join(BUILD, "sim", "quorlax-sim"), "--tcp",
                                      "127.0.0.1:0", "--delay-ms", "2"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = int(simulator.stdout.readline().strip().rsplit(":", 1)[1])
        simulators.append(simulator)
        lines.append({"name": "line %d" % unit, "tcp": {"host": "127.0.0.1", "port": port},
                      "units": [{"dataId": unit, "slave": 1, "config": os.path.join(
                          SOURCE, "examples", "mode1", "config.json")}]})
    snmp_port, http_port = free_udp_port(), free_tcp_port()
    site = {"site": "load", "interval": 0.1, "history": "history.sqlite",
            "http": {"listen": "127.0.0.1:%d" % http_port},
            "snmp": {"listen": "127.0.0.1:%d" % snmp_port, "communities": ["public"]},
            "lines": lines}
    with open(os.path.join(folder, "site.json"), "w") as out:
        json.dump(site, out)
    host = subprocess.Popen([os.path.join(BUILD, "apps", "quorlax-host"), "--site", "site.json",
                             "--events"], cwd=folder, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(3)
    results = []
    for loaded in (False, True, False):
        stop = threading.Event()
        walks = [0]

        def walk():
            while not stop.is_set():
                subprocess.run(["snmpbulkwalk", "-v2c", "-c", "public", "-Cr10000", "-On",
                                "127.0.0.1:%d" % snmp_port, ROOT], capture_output=True)
                walks[0] += 1

        def damage():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
                while not stop.is_set():
                    client.sendto(b"\x30\x84\xff\xff\xff\xff" + os.urandom(60),
                                  ("127.0.0.1", snmp_port))
                    time.sleep(0.001)

        threads = [threading.Thread(target=walk) for _ in range(4)] + [
            threading.Thread(target=damage)] if loaded else []
        before, started = cycles(http_port), time.monotonic()
        for thread in threads:
            thread.start()
        time.sleep(PHASE)
        stop.set()
        for thread in threads:
            thread.join()
        after, elapsed = cycles(http_port), time.monotonic() - started
        count = after["count"] - before["count"]
        mean = 1000 * (after["sum"] - before["sum"]) / count if count else 0
        results.append(mean)
        print("%-24s cycles %5.0f (%.1f/s)  mean cycle %.3f ms  walks %d" % (
            "with SNMP walks" if loaded else "without SNMP clients", count, count / elapsed, mean,
            walks[0]))
    print("mean cycle time under SNMP load / without: %.2f (without, before and after: %.2f)" % (
        results[1] / ((results[0] + results[2]) / 2), results[2] / results[0]))
    host.send_signal(signal.SIGTERM)
    host.wait(timeout=30)
    for simulator in simulators:
        simulator.send_signal(signal.SIGTERM)
        simulator.wait(timeout=10)


if __name__ == "__main__":
    main()
