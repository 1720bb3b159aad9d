#!/usr/bin/env bash
# kavren-rate's throughput and peak memory, side by side with the version of
# commit 7c47654 (which held the whole input in memory), on generated CDRs
# with the report to /dev/null: records a second (best of 5) and peak
# resident memory, with and without --bills, --rejects and --journal, then
# the new version's memory for CSV and fixed-length records, from a file and
# from standard input. Builds first; the old version is built once from git
# into build/baseline/.
#   bench-rate.sh [RECORDS...]      default: 1000000 10000000
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000 10000000)
baseline=7c47654
old=$root/build/baseline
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
tariff_records=$root/tests/e2e/data/tariffs.dat  # the same tariffs as fixed-length records

# measure LABEL COMMAND...: best time of 5 and the largest peak memory
measure() {
  local label=$1 best="" peak=0
  shift
  for _ in 1 2 3 4 5; do
    rm -f "$work"/out.* "$work/journal"
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || [ $? -eq 1 ] ||
      { cat "$work/err" >&2; exit 1; }
    read -r seconds kib < <(tail -n 1 "$work/time")
    if [ -z "$best" ] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$seconds; fi
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
  awk -v l="$label" -v n="$records" -v s="$best" -v k="$peak" 'BEGIN {
    printf "%-10s %-52s %6.2f s %6.2f M/s %7.1f MiB\n", n, l, s, n / (s > 0 ? s : 0.01) / 1e6, k / 1024 }'
}

printf '%-10s %-52s %8s %10s %11s\n' records "version and options" time "records/s" "peak memory"
for records in "${sizes[@]}"; do
  csv=$data/cdrs-$records.csv dat=$data/cdrs-$records.dat
  [ -s "$csv" ] || "$root/build/tests/generate-cdrs" "$records" csv >"$csv"
  [ -s "$dat" ] || "$root/build/tests/generate-cdrs" "$records" records >"$dat"
  files=(--bills "$work/out.bills" --rejects "$work/out.rejects")
  measure "$baseline" "$old/build/kavren-rate" --tariffs "$tariffs" --cdrs "$csv"
  measure "new" "$root/build/kavren-rate" --tariffs "$tariffs" --cdrs "$csv"
  measure "new --bills --rejects" "$root/build/kavren-rate" --tariffs "$tariffs" --cdrs "$csv" "${files[@]}"
  measure "new --journal" "$root/build/kavren-rate" --tariffs "$tariffs" --cdrs "$csv" --journal "$work/journal"
  measure "new --bills --rejects --journal" "$root/build/kavren-rate" --tariffs "$tariffs" --cdrs "$csv" "${files[@]}" \
    --journal "$work/journal"
  measure "new, CSV from standard input" sh -c 'exec "$0" --tariffs "$1" --cdrs - <"$2"' \
    "$root/build/kavren-rate" "$tariffs" "$csv"
  measure "$baseline, fixed-length records" "$old/build/kavren-rate" --tariffs "$tariff_records" --cdrs "$dat" \
    --format records
  measure "new, fixed-length records" "$root/build/kavren-rate" --tariffs "$tariff_records" --cdrs "$dat" --format records
  measure "new, fixed-length records from standard input" sh -c 'exec "$0" --tariffs "$1" --cdrs - --format records <"$2"' \
    "$root/build/kavren-rate" "$tariff_records" "$dat"
done
