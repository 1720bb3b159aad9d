#!/usr/bin/env bash
# kavren-rate's speed side by side with commit 66a9b98 (the last version
# that rated in one process), in one run, on generated CDRs with the
# report, the bills and the rejects written to files: wall time (best of
# 3), the CPU time of the whole process tree in that run, and the largest
# proportional set size of the tree (in a run of its own), for --jobs 1, 2, 4 and the default (as
# many workers as CPUs); then the same with the report sent to /dev/null,
# which the report to a file may cost at most 15 % more than, and the CSV
# from standard input. Files are flushed to disk between runs, so that no
# run pays for the writeback of another. Builds first; the old version is
# built once from git into build/baseline-66a9b98/.
#   bench-rate.sh [RECORDS]      default: 10000000
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
records=${1:-10000000}
baseline=66a9b98
old=$root/build/baseline-$baseline
if [ ! -x "$old/build/kavren-rate" ]; then
  rm -rf "$old" && mkdir -p "$old/src"
  git -C "$root" archive "$baseline" | tar -x -C "$old/src"
  cmake -S "$old/src" -B "$old/build" -DCMAKE_BUILD_TYPE=Release -DKAVREN_TESTS=OFF -DKAVREN_BENCH=OFF >/dev/null
  cmake --build "$old/build" -j "$(nproc)" --target kavren-rate KAVREN >&2
fi
data=$root/build/bench-data
mkdir -p "$data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # no stray KAVREN.so in the working folder
tariffs=$root/examples/tariffs.csv
csv=$data/cdrs-$records.csv
[ -s "$csv" ] || "$root/build/tests/generate-cdrs" "$records" csv >"$csv"

# The largest total PSS (KiB) of process $1 and its children until it ends.
watch_pss() {
  local peak=0 total p v
  while kill -0 "$1" 2>/dev/null; do
    total=0
    for p in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
      v=$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || true)
      total=$((total + ${v:-0}))
    done
    [ "$total" -gt "$peak" ] && peak=$total
    sleep 0.02
  done
  echo "$peak"
}

# measure LABEL REPORT COMMAND...: best wall time of 3 with that run's CPU
# time, then, in a fourth run (watching costs time), the largest PSS;
# REPORT is where standard output goes.
declare -A wall cpu
measure() {
  local label=$1 report=$2 best="" best_cpu=""
  shift 2
  local outputs=(--bills "$work/out.bills" --rejects "$work/out.rejects")
  for _ in 1 2 3; do
    rm -f "$work"/out.*
    sync
    /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" "${outputs[@]}" >"$report" 2>"$work/err" ||
      [ $? -eq 1 ] || { cat "$work/err" >&2; exit 1; }
    read -r seconds user system < <(tail -n 1 "$work/time")
    if [ -z "$best" ] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$seconds
      best_cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    fi
  done
  rm -f "$work"/out.*
  "$@" "${outputs[@]}" >"$report" 2>/dev/null &
  local kib
  kib=$(watch_pss $!)
  wait $! || true
  wall[$label]=$best cpu[$label]=$best_cpu
  awk -v l="$label" -v s="$best" -v c="$best_cpu" -v k="$kib" 'BEGIN {
    printf "| %-44s | %6.2f s | %6.2f s | %7.1f MiB |\n", l, s, c, k / 1024 }'
}

cpus=$(nproc)
echo "$records records, $cpus CPUs ($(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
echo
echo "| version and options (report, bills, rejects to files) | wall | CPU | PSS |"
echo "| --- | ---: | ---: | ---: |"
measure "$baseline" "$work/out.report" "$old/build/kavren-rate" --tariffs "$tariffs" --cdrs "$csv"
for jobs in 1 2 4; do
  measure "new --jobs $jobs" "$work/out.report" "$root/build/kavren-rate" --tariffs "$tariffs" --cdrs "$csv" --jobs "$jobs"
done
measure "new, default --jobs ($cpus)" "$work/out.report" "$root/build/kavren-rate" --tariffs "$tariffs" --cdrs "$csv"
measure "new --jobs 1, report to /dev/null" /dev/null "$root/build/kavren-rate" --tariffs "$tariffs" --cdrs "$csv" --jobs 1
measure "new, default --jobs, report to /dev/null" /dev/null "$root/build/kavren-rate" --tariffs "$tariffs" --cdrs "$csv"
measure "new, default --jobs, CSV from standard input" "$work/out.report" sh -c 'in=$1; shift; exec "$0" "$@" <"$in"' \
  "$root/build/kavren-rate" "$csv" --tariffs "$tariffs" --cdrs -

echo
awk -v old="${wall[$baseline]}" -v one="${wall[new --jobs 1]}" -v def="${wall[new, default --jobs ($cpus)]}" \
    -v one_null="${wall[new --jobs 1, report to /dev/null]}" -v def_null="${wall[new, default --jobs, report to /dev/null]}" \
    -v cpu_one="${cpu[new --jobs 1]}" -v cpu_def="${cpu[new, default --jobs ($cpus)]}" -v cpus="$cpus" 'BEGIN {
  target = cpus / 2 < 6 ? cpus / 2 : 6
  printf "default --jobs against %s: %.1f times faster (target: at least %.1f)\n", "66a9b98", old / def, target
  printf "--jobs 1 against 66a9b98: %.2f of its wall time (target: at most 1)\n", one / old
  printf "CPU time of the default against --jobs 1: %.2f times (target: at most 1.3)\n", cpu_def / cpu_one
  printf "report to a file against /dev/null: %+.0f %% at --jobs 1, %+.0f %% at the default (target: at most +15 %%)\n",
    (one / one_null - 1) * 100, (def / def_null - 1) * 100 }'
