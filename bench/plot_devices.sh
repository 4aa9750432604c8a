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

# The medians of 5 repetitions, from the table: its last two columns are
# the heap per device ("12.7k") and the CPU per device-cycle ("4.1us").
nice -n 19 "$build"/bench/quorlax_bench --benchmark_filter='^Devices/' \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
  awk '$1 ~ /_median$/ {
         split($1, parts, /[:_]/); devices = parts[2]
         cycle = $NF; scale = 1
         if (cycle ~ /ns$/) scale = 0.001; else if (cycle ~ /ms$/) scale = 1000
         sub(/[a-z]+$/, "", cycle)
         heap = $(NF - 1); factor = heap ~ /k$/ ? 1000 : 1; sub(/k$/, "", heap)
         printf "%d %.3f %.0f\n", devices, cycle * scale, heap * factor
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
