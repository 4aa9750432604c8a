#!/usr/bin/env bash
# Installs what is missing, builds, and runs the reference host against the
# simulated unit. Extra arguments go to quorlax-host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quorlax quorlax-host >/dev/null
if [ $# -eq 0 ]; then
  set -- --cycles 5 --interval 0.5
fi
exec build/apps/quorlax-host "$@"
