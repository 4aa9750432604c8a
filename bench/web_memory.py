#!/usr/bin/env python3
"""Memory of quorlax-host around large web answers: one history answer of
9547 rows, a flood of refused (413) history windows, and 8 parallel /metrics
scrapes of a 2000-unit site. For each: the resident memory before, the peak
during and the resident memory a second after, read from /proc; the ratios
to the memory before are what to compare between builds (one run, the
machine shared).

    bench/web_memory.py BUILD_DIR [BUILD_DIR ...]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONFIG = os.path.join(SOURCE, "examples", "mode1", "config.json")


def memory(pid):
    """Resident and peak resident memory of `pid`, in MiB."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0]) / 1024
    return values["VmRSS"], values["VmHWM"]


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as refs:
        refs.write("5")


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=300) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


class Site:
    """Simulators and quorlax-host running a site file made here."""

    def __init__(self, build, folder, lines, units_per_line, interval):
        self.simulators = []
        line_texts = []
        for index in range(lines):
            slaves = ",".join(str(s) for s in range(1, units_per_line + 1))
            sim = subprocess.Popen([f"{build}/sim/quorlax-sim", "--tcp", "0", "--scenario",
                                    "static", "--slave", slaves, "--max-connections", "4"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            port = int(sim.stdout.readline().strip().rsplit(":", 1)[1])
            self.simulators.append(sim)
            units = [{"dataId": index * units_per_line + s, "slave": s, "config": CONFIG}
                     for s in range(1, units_per_line + 1)]
            line_texts.append({"name": f"line{index + 1}",
                               "tcp": {"host": "127.0.0.1", "port": port},
                               "timeoutMs": 200, "units": units})
        site = {"site": "memory", "interval": interval, "history": "history.sqlite",
                "http": {"listen": "127.0.0.1:0"}, "lines": line_texts}
        self.file = os.path.join(folder, "site.json")
        with open(self.file, "w") as out:
            json.dump(site, out)
        self.store = os.path.join(folder, "history.sqlite")
        self.build = build
        self.host = None

    def start(self):
        self.host = subprocess.Popen([f"{self.build}/apps/quorlax-host", "--site", self.file,
                                      "--events"],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        for line in self.host.stdout:
            if "http://" in line:
                self.url = line[line.index("http://"):].split()[0].rstrip("/.,;")
                break
        threading.Thread(target=lambda: self.host.stdout.read(), daemon=True).start()

    def wait_online(self, count, limit=300):
        until = time.time() + limit
        while time.time() < until:
            status, body = fetch(self.url + "/api/units")
            if status == 200:
                online = sum(1 for u in json.loads(body)["units"] if u.get("online"))
                if online >= count:
                    return
            time.sleep(1)
        raise SystemExit(f"only part of the site came online at {self.url}")

    def stop(self):
        if self.host:
            self.host.terminate()
            self.host.wait()
            self.host = None

    def close(self):
        self.stop()
        for sim in self.simulators:
            sim.terminate()
            sim.wait()


def measure(site, action):
    pid = site.host.pid
    fetch(site.url + "/api/units")
    time.sleep(1)
    before, _ = memory(pid)
    reset_peak(pid)
    action()
    _, peak = memory(pid)
    time.sleep(1)
    after, _ = memory(pid)
    return before, peak, after


def history_runs(build, folder):
    site = Site(build, folder, 1, 1, 3600)
    try:
        site.start()
        site.wait_online(1)
        site.stop()
        # 10050 copies of the stored record a second apart, a day before it.
        subprocess.run(["sqlite3", site.store,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        "WHERE i < 10050) INSERT INTO records (data_id, completed_ms, record) "
                        "SELECT 1, (SELECT MIN(completed_ms) FROM records) - 86400000 + i * 1000,"
                        " (SELECT record FROM records WHERE data_id = 1 LIMIT 1) FROM n;"
                        "PRAGMA wal_checkpoint(TRUNCATE);"], check=True, capture_output=True)
        first = int(subprocess.run(["sqlite3", site.store, "SELECT MIN(completed_ms) FROM records"],
                                   check=True, capture_output=True, text=True).stdout) // 1000
        site.start()
        # Rows fall a second apart at a fraction of a second past it.
        window = f"{site.url}/api/units/1/history?from={first}&to={first + 9547}"

        def one_answer():
            status, body = fetch(window)
            rows = len(json.loads(body)["rows"])
            assert status == 200 and rows in (9547, 9548), (status, rows)

        def refused_flood(query):
            def client():
                for _ in range(25):
                    status, _ = fetch(site.url + "/api/units/1/history?" + query)
                    assert status == 413, status
            threads = [threading.Thread(target=client) for _ in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()

        results = {"one history answer of 9547 rows": measure(site, one_answer)}
        site.stop()  # each in a controller of its own
        site.start()
        results["200 refused windows (413), 8 clients"] = measure(
            site, lambda: refused_flood("from=0"))
        site.stop()
        site.start()
        # Too many rows even a step apart: known only by looking at them.
        results["200 refused stepped windows, 8 clients"] = measure(
            site, lambda: refused_flood("from=0&every=0.5"))
        return results
    finally:
        site.close()


def metrics_run(build, folder):
    site = Site(build, folder, 10, 200, 5)
    try:
        site.start()
        site.wait_online(2000)

        def scrapes():
            def client():
                status, _ = fetch(site.url + "/metrics")
                assert status == 200, status
            threads = [threading.Thread(target=client) for _ in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()

        return {"8 parallel /metrics, 2000 units": measure(site, scrapes)}
    finally:
        site.close()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for build in sys.argv[1:]:
        folder = tempfile.mkdtemp(prefix="quorlax-memory-")
        try:
            os.makedirs(os.path.join(folder, "h"))
            os.makedirs(os.path.join(folder, "m"))
            results = history_runs(build, os.path.join(folder, "h"))
            results.update(metrics_run(build, os.path.join(folder, "m")))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        print(f"{build}:")
        print(f"  {'what':40} {'before MiB':>10} {'peak':>8} {'after':>8} "
              f"{'peak/before':>11} {'after/before':>12}")
        for what, (before, peak, after) in results.items():
            print(f"  {what:40} {before:10.1f} {peak:8.1f} {after:8.1f} "
                  f"{peak / before:11.2f} {after / before:12.2f}")


if __name__ == "__main__":
    main()
