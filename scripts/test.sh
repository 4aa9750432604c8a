#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh              build in build/, run every test
#   scripts/test.sh --sanitize   the same in build-sanitize/, with ASan and UBSan
#   scripts/test.sh --package    the Debian package in build-package/ (cpack,
#                                dpkg-deb, lintian, systemd-analyze)
#   scripts/test.sh --tsan       the concurrency tests only, in build-tsan/, with
#                                ThreadSanitizer
#   scripts/test.sh --fuzz       builds the fuzz targets (build-fuzz/, clang) and runs
#                                each for QUORLAX_FUZZ_SECONDS (25); longer runs: scripts/fuzz.sh
#   scripts/test.sh --arm        cross-built for 32-bit ARM (armhf) in build-arm/,
#                                every test run under qemu-arm (scripts/setup-arm.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: scripts/test.sh [--sanitize | --package | --tsan | --fuzz | --arm]"
case "${1:-}" in
  ""|--sanitize|--package|--tsan|--fuzz|--arm) ;;
  -h|--help) echo "$usage"; exit 0 ;;
  *) echo "scripts/test.sh: unknown option \"$1\"" >&2; echo "$usage" >&2; exit 2 ;;
esac
if [ $# -gt 1 ]; then
  echo "scripts/test.sh: one option at most, not \"$*\"" >&2; echo "$usage" >&2; exit 2
fi
if [ "${1:-}" = "--fuzz" ]; then
  exec scripts/fuzz.sh all "${QUORLAX_FUZZ_SECONDS:-25}"
fi
scripts/setup.sh

build_dir=build
# The checking builds compile lighter than the README's build, which keeps
# full debug information: sanitizers want line tables only, and nobody
# debugs the ARM build on this machine. It keeps CI within its budget.
light_flags="-O1 -g1 -DNDEBUG"
cmake_options=()
build_targets=()
ctest_options=()
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-sanitize
  cmake_options+=(-DQUORLAX_SANITIZE=ON -DQUORLAX_BENCHMARKS=OFF
                  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$light_flags")
elif [ "${1:-}" = "--package" ]; then
  # The Debian package, built for /usr in its own tree, and its checks.
  build_dir=build-package
  cmake_options+=(-DCMAKE_INSTALL_PREFIX=/usr -DQUORLAX_TESTS=OFF -DQUORLAX_BENCHMARKS=OFF
                  -DQUORLAX_PACKAGE_TESTS=ON -DQUORLAX_HARDENING=ON)
  ctest_options+=(-L package)
elif [ "${1:-}" = "--tsan" ]; then
  # Only what the concurrency tests need is built, to keep CI short.
  build_dir=build-tsan
  cmake_options+=(-DQUORLAX_TSAN=ON -DQUORLAX_BENCHMARKS=OFF
                  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$light_flags")
  build_targets+=(--target quorlax_concurrency_tests)
  ctest_options+=(-L concurrency)
  # A race reported is a failed test.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
elif [ "${1:-}" = "--arm" ]; then
  scripts/setup-arm.sh
  build_dir=build-arm
  # Without the SNMP outlet and the central sink: the armhf packages of
  # Net-SNMP and libpq cannot be installed beside the build machine's own.
  # The tests' own code optimised too: under the emulator every instruction
  # costs, and unoptimised test code took longer to run than to build.
  cmake_options+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabihf.cmake"
                  -DQUORLAX_SNMP=OFF -DQUORLAX_INGEST=OFF -DQUORLAX_OPTIMIZE_TESTS=ON
                  -DQUORLAX_BENCHMARKS=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")
fi

# A tree configured earlier with another generator is configured anew.
if grep -qs "CMAKE_GENERATOR:INTERNAL=Unix Makefiles" "$build_dir"/CMakeCache.txt; then
  rm -rf "$build_dir"/CMakeCache.txt "$build_dir"/CMakeFiles
fi
# Every build here is CI's: a warning is an error.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DQUORLAX_WERROR=ON "${cmake_options[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" "${build_targets[@]}"
cd "$build_dir"
# Most tests wait on processes, sockets and timers rather than compute:
# twice as many at once as there are cores keeps the cores busy.
ctest --output-on-failure -j "$(( 2 * $(nproc) ))" --timeout 300 "${ctest_options[@]}"
