#!/usr/bin/env bash
# CPU per device-cycle against the number of devices in one process, as a
# PNG (gnuplot), from the Devices benchmark of a built Release tree:
#   bench/plot_devices.sh [BUILD_DIR] [PNG]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
png=${2:-bench/devices.png}
data=$(mktemp)
trap 'rm -f "$data"' EXIT

# Repetitions' medians, in CSV: name,...; the counter columns follow.
nice -n 19 "$build"/bench/quorlax_bench --benchmark_filter='^Devices/' \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null |
  awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) column[$i] = i; next }
           $1 ~ /_median"?$/ {
             split($1, parts, /[:_]/); devices = parts[2]
             printf "%d %.3f %.0f\n", devices, $column["\"device-cycle\""] * 1e6,
                    $column["\"bytes/device\""]
           }' >"$data"
cat "$data"

gnuplot <<GNUPLOT
set terminal pngcairo size 800,500
set output "$png"
set title "quorlax.so: CPU per device-cycle (mode-1 example), medians of 5"
set xlabel "devices in one process"
set ylabel "CPU per device-cycle (µs)"
set logscale x
set xrange [0.7:1500]
set yrange [0:*]
set grid
set key off
plot "$data" using 1:2 with linespoints pointtype 7 linewidth 2
GNUPLOT
echo "wrote $png"
