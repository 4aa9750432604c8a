#!/usr/bin/env bash
# Installs what is missing, builds, and runs the reference host against the
# simulated unit. Extra arguments go to quorlax-host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# A tree configured earlier with another generator is configured anew.
if grep -qs "CMAKE_GENERATOR:INTERNAL=Unix Makefiles" build/CMakeCache.txt; then
  rm -rf build/CMakeCache.txt build/CMakeFiles
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
# The build's progress goes to standard error: the first build takes minutes.
echo "run: building quorlax.so and quorlax-host in build/" >&2
cmake --build build -j "$(nproc)" --target quorlax quorlax-host >&2
if [ $# -eq 0 ]; then
  set -- --cycles 5 --interval 0.5
fi
exec build/apps/quorlax-host "$@"
