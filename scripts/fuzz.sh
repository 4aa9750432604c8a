#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (in build-fuzz/) and
# runs them, at the lowest priority.
#   scripts/fuzz.sh                  lists the targets
#   scripts/fuzz.sh TARGET SECONDS   runs one target for SECONDS
#   scripts/fuzz.sh all SECONDS      runs every target for SECONDS, as many at once as
#                                    there are cores
# The corpus grows in build-fuzz/corpus/TARGET, starting from the seeds in
# tests/fuzz/corpus/TARGET and the examples listed below. An input that
# crashes a target is kept in build-fuzz/findings/TARGET/ and ends the run
# with status 1; replay it with build-fuzz/tests/fuzz/fuzz_TARGET FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(signal_definition init_setting io_control load_from_cache poll_sequence
         host_config reply_frames registers_file request_frames request_head
         mqtt_packets ingest_message)

# Example files of the repository that seed a target besides its own corpus.
example_seeds() {
  case "$1" in
    signal_definition) echo examples/mode1/ini/quorlax.ini ;;
    init_setting|host_config) echo examples/mode1/config.json examples/mode3/config.json examples/mode5/config.json ;;
    registers_file) echo examples/registers-demo.json ;;
  esac
}

if [ $# -eq 0 ]; then
  echo "targets: ${targets[*]}"
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS"
  exit 0
fi
if [ $# -ne 2 ] || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh TARGET|all SECONDS" >&2
  exit 2
fi
chosen=()
for target in "${targets[@]}"; do
  if [ "$1" = all ] || [ "$1" = "$target" ]; then
    chosen+=("$target")
  fi
done
if [ ${#chosen[@]} -eq 0 ]; then
  echo "fuzz.sh: unknown target \"$1\"; targets: ${targets[*]}" >&2
  exit 2
fi
seconds=$2

scripts/setup.sh
# Absolute: the targets work in a directory of their own.
build_dir=$PWD/build-fuzz
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG" \
  -DQUORLAX_FUZZ=ON -DQUORLAX_TESTS=OFF -DQUORLAX_BENCHMARKS=OFF -DQUORLAX_MANPAGES=OFF >/dev/null
nice -n 19 cmake --build "$build_dir" -j "$(nproc)" --target fuzz_targets

# One target's run; its log and its findings tell how it went.
run_target() {
  local target=$1
  local corpus=$build_dir/corpus/$target findings=$build_dir/findings/$target
  mkdir -p "$corpus" "$findings"
  cp -n tests/fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  for seed in $(example_seeds "$target"); do
    cp -n "$seed" "$corpus/example-$(echo "$seed" | tr / -)"
  done
  nice -n 19 "$build_dir"/tests/fuzz/fuzz_"$target" "$corpus" \
    -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings"/ 2>"$build_dir/fuzz-$target.log"
}

# The targets run side by side, as many at once as there are cores: each is
# one process on one core for its SECONDS.
echo "fuzz.sh: ${chosen[*]} for $seconds s each, $(nproc) at once"
declare -A running=()
declare -A failed=()
for target in "${chosen[@]}"; do
  while [ ${#running[@]} -ge "$(nproc)" ]; do
    finished=
    wait -n -p finished || failed[${running[$finished]}]=1
    unset "running[$finished]"
  done
  run_target "$target" &
  running[$!]=$target
done
for pid in "${!running[@]}"; do
  wait "$pid" || failed[${running[$pid]}]=1
done

status=0
for target in "${chosen[@]}"; do
  if [ -n "${failed[$target]:-}" ]; then
    echo "fuzz.sh: $target FOUND A FAULT; see $build_dir/fuzz-$target.log and $build_dir/findings/$target/" >&2
    tail -n 40 "$build_dir/fuzz-$target.log" >&2
    status=1
    continue
  fi
  echo "fuzz.sh: $target for $seconds s"
  # The last status line: executions, coverage (cov) and features (ft).
  grep -E "^#[0-9]+" "$build_dir/fuzz-$target.log" | tail -n 1
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build_dir/fuzz-$target.log"
done
exit $status
