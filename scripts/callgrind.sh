#!/usr/bin/env bash
# Instructions per call, counted by callgrind: repeatable where wall-clock
# times drift. Each module and block runs for 1,000 and for 11,000 calls;
# the difference over 10,000 calls leaves out start-up. A run of 101,000
# calls shows whether the cost grows with the number of calls.
#   callgrind.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)  # absolute: the runs below change folder
bench=$build/bench/call_benchmark
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

instructions() {  # MODULE RECORDS CALLS
  COB_LIBRARY_PATH=$build valgrind --tool=callgrind --callgrind-out-file="$work/out" "$bench" --fixed-calls="$3" "$1" "$2" \
    2>&1 | sed -n 's/.*Collected : //p'
}

for records in 8 1 0; do
  kavren_small=$(instructions KAVREN $records 1000)
  kavren_large=$(instructions KAVREN $records 11000)
  floor_small=$(instructions KAVFLOOR $records 1000)
  floor_large=$(instructions KAVFLOOR $records 11000)
  kavren=$(((kavren_large - kavren_small) / 10000))
  floor=$(((floor_large - floor_small) / 10000))
  [ "$records" = 8 ] && eight_large=$kavren_large
  echo "$records-record block: KAVREN $kavren instructions a call, floor $floor, ratio $(awk "BEGIN {printf \"%.2f\", $kavren / $floor}")"
done
later=$(instructions KAVREN 8 101000)
echo "8-record block, calls 11,001 to 101,000: KAVREN $(((later - eight_large) / 90000)) instructions a call"
