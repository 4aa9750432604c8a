#!/usr/bin/env bash
# The benchmarks, in one command (not part of the test suite):
#   bench/run.sh [quorlax_bench options, e.g. --benchmark_filter=PollCycle]
# Builds a Release tree in build-release/, then runs the plug-in's
# benchmarks and the end-to-end comparison, at the lowest priority so that
# others sharing the machine are not slowed; compare ratios within one run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --bench

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DQUORLAX_TESTS=OFF >/dev/null
cmake --build build-release --target quorlax_bench plain_client quorlax-host quorlax-sim quorlax

nice -n 19 build-release/bench/quorlax_bench --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true "$@"
nice -n 19 bench/end_to_end.py build-release
bench/plot_devices.sh build-release
