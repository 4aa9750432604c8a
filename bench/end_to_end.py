#!/usr/bin/env python3
"""quorlax-host next to a plain libmodbus master (plain_client), both doing
the poll chain's fourteen reads per cycle against one quorlax-sim over
loopback TCP. Runs are interleaved, so a change in the machine's load
touches both sides alike; each side's cost per cycle is the slope between
a short and a long run, so start-up costs drop out.

    bench/end_to_end.py BUILD_DIR [--rounds N] [--cycles N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def run(command):
    """Wall seconds and CPU seconds (user + system) of one child."""
    started = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"failed: {' '.join(command)}")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cycles", type=int, default=1000)
    options = parser.parse_args()
    build = options.build
    sim = subprocess.Popen([f"{build}/sim/quorlax-sim", "--tcp", "127.0.0.1:0"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    where = sim.stdout.readline().strip()
    host = [f"{build}/apps/quorlax-host", "--tcp", where, "--interval", "0"]
    sides = {
        "plain libmodbus client": lambda n: [f"{build}/bench/plain_client", where, str(n)],
        "quorlax-host, table": lambda n: host + ["--cycles", str(n)],
        "quorlax-host, --json": lambda n: host + ["--cycles", str(n), "--json"],
    }
    short, long = options.cycles // 5, options.cycles
    per_cycle = {name: ([], []) for name in sides}
    try:
        for _ in range(options.rounds):
            for name, command in sides.items():
                wall_short, cpu_short = run(command(short))
                wall_long, cpu_long = run(command(long))
                per_cycle[name][0].append((wall_long - wall_short) / (long - short))
                per_cycle[name][1].append((cpu_long - cpu_short) / (long - short))
    finally:
        sim.terminate()
        sim.wait()

    plain_wall = statistics.median(per_cycle["plain libmodbus client"][0])
    plain_cpu = statistics.median(per_cycle["plain libmodbus client"][1])
    print(f"end to end over loopback TCP, {options.rounds} interleaved rounds, "
          f"medians per cycle of 14 reads")
    print(f"{'':26}{'wall us':>10}{'ratio':>8}{'CPU us':>10}{'ratio':>8}")
    for name, (walls, cpus) in per_cycle.items():
        wall, cpu = statistics.median(walls), statistics.median(cpus)
        print(f"{name:26}{wall * 1e6:10.1f}{wall / plain_wall:8.3f}"
              f"{cpu * 1e6:10.1f}{cpu / plain_cpu:8.3f}")


if __name__ == "__main__":
    main()
