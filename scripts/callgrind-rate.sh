#!/usr/bin/env bash
# kavren-rate's instructions a record by stage, counted by callgrind at
# --jobs 1 over generated CDRs: repeatable where wall-clock times drift.
# Each stage is the inclusive cost of the procedures that do it, divided by
# the records; a procedure the compiler folded into its caller shows no line.
#   callgrind-rate.sh [BUILD_DIR] [RECORDS]      default: build, 1000000
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
records=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # no stray KAVREN.so in the working folder
"$build/tests/generate-cdrs" "$records" csv >cdrs.csv
COB_LIBRARY_PATH=$build valgrind --tool=callgrind --callgrind-out-file="$work/out" \
  "$build/kavren-rate" --jobs 1 --tariffs "$root/examples/tariffs.csv" --cdrs cdrs.csv \
  --bills out.bills --rejects out.rejects >out.report 2>valgrind.log || [ $? -eq 1 ]
total=$(sed -n 's/.*Collected : //p' valgrind.log)
callgrind_annotate --inclusive=yes --threshold=100 out 2>/dev/null >annotated

# The inclusive instructions of the first procedure whose name matches
# PATTERN (an extended regular expression), or nothing.
count_of() {
  grep -E "$1" annotated | head -n 1 | awk '{ gsub(",", "", $1); print $1 }' || true
}

# stage LABEL COUNT: COUNT instructions, a record.
stage() {
  [ -n "$2" ] || return 0
  awk -v l="$1" -v c="$2" -v r="$records" 'BEGIN { printf "%-44s %8.1f\n", l, c / r }'
}

read_cdrs=$(count_of ':kavren_rate::read_cdrs\(')
spool_row=$(count_of '::spool_row\(')
echo "kavren-rate --jobs 1, $records records: instructions a record"
stage "whole run" "$total"
stage "first pass (check_input)" "$(count_of ':kavren_rate::check_input\(')"
stage "  CDRs read and checked (read_cdrs)" "$read_cdrs"
stage "    lines walked by libcsv (csv_parse)" "$(count_of ':csv_parse ')"
stage "    rows spooled (spool_row)" "$spool_row"
# Lines split in place and their records' checks are inline in the walk.
[ -z "$read_cdrs" ] || [ -z "$spool_row" ] || stage "    checking: read_cdrs less spool_row" $((read_cdrs - spool_row))
stage "second pass (rate_chunk)" "$(count_of '::rate_chunk\(')"
stage "  the module's calls (KAVREN)" "$(count_of ':KAVREN ')"
