#!/usr/bin/env python3
"""What a serial line achieves under quorlax-host --site, measured on quorlax-sim's
emulated 9600-baud line (--pty --line-speed, 8N1), in one run:

  efficiency  the frames' character time of a pass over the measured pass time, for
              1, 8 and 32 units polled back to back (also counting the 3.5-character
              turnaround before each reply and the guard after it)
  alarm       register 31 raised on the simulator (SIGUSR1) to "alarm raised" on the
              console and to the alarm event on MQTT: median and worst, against the pass
  dead        8 units, one not answering: time to declare it lost, its cost to the
              neighbours' pass
  slow        the same with one unit answering 450 ms late (time-out 500 ms)

usage: bench/line_figures.py BUILD_DIR   (needs mosquitto and mosquitto_sub for "alarm")
"""
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOST = os.path.join(BUILD, "apps", "quorlax-host")
SIM = os.path.join(BUILD, "sim", "quorlax-sim")
CONFIG = os.path.join(SOURCE, "examples", "mode1", "config.json")
CHARACTER = 10 / 9600
TURNAROUND = 3.5 * CHARACTER
GUARD = 0.005  # the reply's end is checked with 5 ms of silence (the default guard is 4 ms)


class Lines:
    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Condition()
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        for raw in stream:
            with self.lock:
                self.lines.append((time.time(), raw.rstrip("\n")))
                self.lock.notify_all()

    def wait_for(self, pattern, after=0, limit=120):
        deadline = time.time() + limit
        with self.lock:
            while True:
                for index, (at, line) in enumerate(self.lines[after:], after):
                    if re.search(pattern, line):
                        return index, at, line
                if time.time() > deadline:
                    raise RuntimeError(f"no {pattern!r}")
                self.lock.wait(1)

    def matching(self, pattern):
        with self.lock:
            return [(at, line) for at, line in self.lines if re.search(pattern, line)]


def sim(slaves, *more):
    process = subprocess.Popen([SIM, "--pty", "--line-speed", "--scenario", "static", "--slave",
                                ",".join(map(str, slaves)), *more],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    path = process.stdout.readline().strip()
    return process, path


def sim_end(process, err_lines=None):
    """Ends the simulator; the characters its line carried."""
    process.send_signal(signal.SIGTERM)
    _, err = process.communicate(timeout=30) if err_lines is None else (None, "")
    if err_lines is not None:  # its standard error was read as it came
        process.wait(timeout=30)
        err_lines.thread.join(5)
        err = "\n".join(line for _, line in err_lines.lines)
    carried = re.search(r"carried (\d+) characters", err)
    return int(carried.group(1)) if carried else None


def site(path, units, interval, directory, timeout_ms=500, mqtt_port=None):
    document = {"site": "bench", "history": os.path.join(directory, "history.sqlite"),
                "lines": [{"name": "bus", "serial": {"device": path}, "timeoutMs": timeout_ms,
                           "units": [{"dataId": u, "slave": u, "config": CONFIG,
                                      "interval": interval} for u in units]}]}
    if mqtt_port:
        document["mqtt"] = {"url": f"mqtt://127.0.0.1:{mqtt_port}", "baseTopic": "bench"}
    file = os.path.join(directory, "site.json")
    with open(file, "w", encoding="utf-8") as out:
        json.dump(document, out)
    return file


def controller(site_file, *more):
    process = subprocess.Popen([HOST, "--site", site_file, "--json", "--stats-json", *more],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return process, Lines(process.stdout), Lines(process.stderr)


def completions(out):
    done = []
    for _, line in out.matching(r'^\{"dataId"'):
        record = json.loads(line)
        stamp = datetime.fromisoformat(record["time"].replace("Z", "+00:00")).timestamp()
        done.append((record["dataId"], stamp))
    return done


def gaps(done, unit, after=0.0):
    times = [at for u, at in done if u == unit and at > after]
    return [b - a for a, b in zip(times, times[1:])]


def median(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 2] if ordered else float("nan")


def statistics(err):
    printed = err.matching(r'^\{"lines"')
    return json.loads(printed[-1][1])


def efficiency(units, cycles):
    directory = tempfile.mkdtemp(prefix="quorlax-line-bench-")
    line, path = sim(range(1, units + 1))
    process, out, err = controller(site(path, range(1, units + 1), 0.01, directory),
                                   "--cycles", str(cycles))
    process.wait(timeout=1200)
    out.thread.join(5)
    err.thread.join(5)
    characters = sim_end(line)
    done = completions(out)
    cycles_done = len(done)
    requests = statistics(err)["lines"][0]["requests"]
    frames = characters * CHARACTER * units / cycles_done
    exchanges = requests * units / cycles_done
    passes = [gap for unit in range(1, units + 1) for gap in gaps(done, unit)]
    measured = median(passes)
    return {"units": units, "pass": measured, "frames": frames, "exchanges": exchanges,
            "efficiency": frames / measured,
            "efficiency_silences": (frames + exchanges * 2 * TURNAROUND) / measured,
            "efficiency_guards": (frames + exchanges * (TURNAROUND + GUARD)) / measured}


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def alarm_latency(rounds):
    directory = tempfile.mkdtemp(prefix="quorlax-line-bench-")
    port = free_port()
    with open(os.path.join(directory, "mosquitto.conf"), "w", encoding="utf-8") as conf:
        conf.write(f"listener {port} 127.0.0.1\nallow_anonymous true\n")
    broker = subprocess.Popen(["mosquitto", "-c", os.path.join(directory, "mosquitto.conf")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    subscriber = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t",
                                   "bench/#", "-v"], stdout=subprocess.PIPE, text=True)
    mqtt = Lines(subscriber.stdout)
    units = list(range(1, 9))
    line, path = sim(units)
    process, out, err = controller(site(path, units, 0.01, directory, mqtt_port=port))
    sim_err = Lines(line.stderr)
    console, mqtt_lag = [], []
    try:
        err.wait_for(r"^line bus: saturated")
        for _ in range(rounds):
            for value, word, kind in ((1, "raised", "alarmRaised"), (0, "cleared", "alarmCleared")):
                mark_err = len(err.lines)
                mark_mqtt = len(mqtt.lines)
                mark_sim = len(sim_err.lines)
                line.send_signal(signal.SIGUSR1 if value else signal.SIGUSR2)
                _, _, said = sim_err.wait_for(r"register 31 set to", after=mark_sim)
                set_at = float(said.rsplit(" ", 1)[1])
                _, seen, _ = err.wait_for(rf"^unit 1: alarm {word} ", after=mark_err)
                _, published, _ = mqtt.wait_for(rf'^bench/units/1/events .*"{kind}"',
                                                after=mark_mqtt)
                if value:
                    console.append(seen - set_at)
                    mqtt_lag.append(published - set_at)
                # At a random point of the pass, as an alarm comes.
                time.sleep(random.uniform(0.2, 4.0))
        done = completions(out)
        passes = [gap for unit in units for gap in gaps(done, unit)]
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)
        sim_end(line, sim_err)
        subscriber.terminate()
        broker.terminate()
        broker.wait(timeout=10)
    return {"console": console, "mqtt": mqtt_lag, "pass": median(passes)}


def dead_or_slow(extra, watch, label):
    directory = tempfile.mkdtemp(prefix="quorlax-line-bench-")
    served = list(range(1, 8)) if label == "dead" else list(range(1, 9))
    line, path = sim(served, *extra)
    started = time.time()
    process, out, err = controller(site(path, range(1, 9), 0.01, directory))
    lost_after = None
    try:
        if label == "dead":
            _, lost_at, _ = err.wait_for(r"^unit 8: disconnected", limit=180)
            lost_after = lost_at - started
            time.sleep(watch)
        else:
            time.sleep(watch)
    finally:
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=60)
        sim_end(line)
    done = completions(out)
    first = min(at for _, at in done)
    settle = (started + lost_after + 1) if lost_after else first + 5
    passes = [gap for unit in range(1, 8) for gap in gaps(done, unit, after=settle)]
    units8 = statistics(err)["lines"][0]["units"][7]
    return {"lost_after": lost_after, "pass": median(passes),
            "pass_worst": max(passes) if passes else float("nan"),
            "mean_pass": sum(passes) / len(passes) if passes else float("nan"),
            "unit8_requests": units8["requests"], "unit8_timeouts": units8["timeouts"]}


def main():
    os.nice(19)
    results = {}
    for units, cycles in ((1, 12), (8, 5), (32, 3)):
        results[f"efficiency_{units}"] = efficiency(units, cycles)
        print(json.dumps(results[f"efficiency_{units}"]), flush=True)
    if shutil.which("mosquitto") and shutil.which("mosquitto_sub"):
        results["alarm"] = alarm_latency(10)
        print(json.dumps(results["alarm"]), flush=True)
    results["dead"] = dead_or_slow([], 30, "dead")
    print(json.dumps(results["dead"]), flush=True)
    results["slow"] = dead_or_slow(["--delay-ms", "450", "--delay-slave", "8"], 30, "slow")
    print(json.dumps(results["slow"]), flush=True)
    results["healthy"] = dead_or_slow([], 30, "healthy")
    print(json.dumps(results["healthy"]), flush=True)


if __name__ == "__main__":
    main()
