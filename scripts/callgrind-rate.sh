#!/usr/bin/env bash
# kavren-rate's instructions a record by stage, counted by callgrind at
# --jobs 1 over generated CDRs: repeatable where wall-clock times drift.
# Each stage is the inclusive cost of the procedures that do it, divided by
# the records; a procedure the compiler folded into its caller shows no line.
# The parent checks the input and writes; its one worker rates: each
# process is counted in a file of its own, and the whole run is their sum.
#   callgrind-rate.sh [BUILD_DIR] [RECORDS]      default: build, 1000000
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
records=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # no stray KAVREN.so in the working folder
"$build/tests/generate-cdrs" "$records" csv >cdrs.csv
COB_LIBRARY_PATH=$build valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.%p" \
  "$build/kavren-rate" --jobs 1 --tariffs "$root/examples/tariffs.csv" --cdrs cdrs.csv \
  --bills out.bills --rejects out.rejects >out.report 2>valgrind.log || [ $? -eq 1 ]
total=$(sed -n 's/.*Collected : //p' valgrind.log | awk '{ sum += $1 } END { print sum }')
for out in callgrind.*; do callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null; done >annotated

# inclusive PATTERN: the inclusive instructions of the first procedure whose
# name matches PATTERN (an extended regular expression).
inclusive() { grep -m 1 -E "$1" annotated | awk '{ gsub(",", "", $1); print $1 }' || true; }

# stage LABEL PATTERN: the same, a record.
stage() {
  local count
  count=$(inclusive "$2")
  [ -n "$count" ] || return 0
  awk -v l="$1" -v c="$count" -v r="$records" 'BEGIN { printf "%-44s %8.1f\n", l, c / r }'
}

echo "kavren-rate --jobs 1, $records records: instructions a record"
awk -v c="$total" -v r="$records" 'BEGIN { printf "%-44s %8.1f\n", "whole run", c / r }'
stage "first pass, or the notes of one pass (check_input)" ':kavren_rate::check_input\('
stage "  quotes and line ends counted (count_piece)" '::count_piece\('
stage "  pieces checked, in the worker (check_piece)" ':kavren_rate::check_piece\('
stage "    records counted, not read (count_records)" ':kavren_rate::count_records\('
stage "  rows read again for rating (read_rows_again)" ':kavren_rate::read_rows_again\('
stage "one pass's sweeps (sweep_chunk_task)" '::sweep_chunk_task\('
stage "  rows read once and checked (sweep_rows)" '::sweep_rows\('
stage "  rows rated (rate_rows)" ':kavren_rate::rate_rows\('
# In one pass each row is swept straight into the module's block; at each
# group's end the rows' facts are counted (count_held_facts) and the module
# called (rate_held_rows), both from take_swept_rows.
stage "  a group taken, with its calls (take_swept_rows)" '::take_swept_rows\('
stage "    the rows' facts counted (count_held_facts)" '::count_held_facts\('
stage "    rows rated as they come (rate_held_rows)" ':kavren_rate::rate_held_rows\('
stage "  CDRs read and checked (read_cdrs)" ':kavren_rate::read_cdrs\('
stage "    lines walked by libcsv (csv_parse)" ':csv_parse '
stage "      a field handed over (on_csv_field)" '::on_csv_field<'
stage "      a record checked (on_csv_record_end)" '::on_csv_record_end<'
stage "    quote-free lines (check_plain_line)" 'check_plain_line'
# Plainly good lines are swept into their rows and handed on from one
# procedure, in the check and again when the rows are read again (in one
# pass: in the first piece's check and in the sweeps): its count less the
# rows' sinks is the sweep, both passes together.
# Each kind of sink has a sweep of its own: all of them are summed.
swept=$(grep -E '::sweep_plain_lines<53ul' annotated | awk '{ gsub(",", "", $1); sum += $1 } END { if (NR) printf "%.0f\n", sum }')
sinks=$(( $(inclusive '::spool_row\(' | sed 's/^$/0/') + $(inclusive '::keep_wanted_row\(' | sed 's/^$/0/') +
  $(inclusive '::keep_swept_row\(' | sed 's/^$/0/') + $(inclusive '::take_swept_rows\(' | sed 's/^$/0/') ))
[ -z "$swept" ] ||
  awk -v c=$((swept - sinks)) -v r="$records" 'BEGIN { printf "%-44s %8.1f\n", "  lines swept into rows, both passes", c / r }'
stage "    a field checked (put_field)" '::put_field\('
stage "    rows spooled (spool_row)" '::spool_row\('
# Lines split in place and their records' checks are inline in the walk.
read_cdrs=$(inclusive ':kavren_rate::read_cdrs\(') spool_row=$(inclusive '::spool_row\(')
[ -z "$read_cdrs" ] || [ -z "$spool_row" ] ||
  awk -v c=$((read_cdrs - spool_row)) -v r="$records" 'BEGIN { printf "%-44s %8.1f\n", "    checking: read_cdrs less spool_row", c / r }'
stage "second pass (rate_chunk)" '::rate_chunk\('
stage "  records read back (read_spooled_rows)" '::read_spooled_rows\('
stage "  the module's calls (KAVREN)" ':KAVREN '
stage "    its report captured (capture_report)" '::capture_report\('
stage "    its report captured (glibc's fmemopen)" 'fmemopen_write'
# The bill rows are made inside the capture, as the report lands: within
# the module's calls (write_bills), where earlier they were made after each
# call (write_bill).
stage "      the bill rows (write_bills)" '::write_bills\('
stage "  the bill rows (write_bill)" '::write_bill\('
stage "  the reject rows (write_reject)" '::write_reject\('
# The rest of the second pass: the block filled, the calls made (and,
# before the capture made the rows, the report read for its bills and errors).
rated=$(inclusive '::rate_chunk\(')
[ -n "$rated" ] || rated=$(inclusive ':kavren_rate::rate_rows\(')
[ -n "$rated" ] || rated=$(inclusive ':kavren_rate::rate_held_rows\(')
awk -v all="$rated" -v module="$(inclusive ':KAVREN ')" -v bills="$(inclusive '::write_bill\(')" \
    -v rejects="$(inclusive '::write_reject\(')" -v r="$records" 'BEGIN {
  if (all != "") printf "%-44s %8.1f\n", "  the rest (calls, the report read)", (all - module - bills - rejects) / r }'
bills=$(($(wc -l <out.bills) - 1))
count=$(inclusive '::write_bills?\(')
[ -z "$count" ] || awk -v c="$count" -v b="$bills" 'BEGIN { printf "%-44s %8.1f\n", "a bill row (write_bills), a bill", c / b }'
# The procedures that cost most on their own (callgrind_annotate's
# exclusive counts, every process together), a record: what a target of
# instructions a record is bounded by. A name is cut at its template or
# its arguments.
echo
echo "the most costly procedures on their own, a record"
for out in callgrind.*; do callgrind_annotate --inclusive=no --threshold=100 "$out" 2>/dev/null; done |
  awk -v r="$records" '$1 ~ /^[0-9,]+$/ && $2 ~ /^\(/ && !/PROGRAM TOTALS/ {
    n = $1; gsub(",", "", n)
    name = $0; sub(/^[^)]*\) +/, "", name); sub(/^[^:]*:/, "", name); sub(/ \[[^]]*\]$/, "", name)
    gsub(/\(anonymous namespace\)::/, "", name); sub(/[<(].*/, "", name); sub(/.* /, "", name)
    cost[name] += n }
  END { for (name in cost) printf "%8.1f  %s\n", cost[name] / r, name }' | sort -rn | head -n 14
