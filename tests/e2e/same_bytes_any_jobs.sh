#!/usr/bin/env bash
# Every output of kavren-rate is the same whatever the number of workers:
# each input of the table below is rated with --batch 3 --checkpoint 5 by
# one process, from its file and from standard input, and by 2, 3 and more
# workers than it has records, and the report, the bills, the rejects, the
# messages and the exit status must be byte for byte those of one process.
#   same_bytes_any_jobs.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
source "$lib/cdr_tables.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
enter_work_folder
export COB_LIBRARY_PATH=$module_dir

# The table: name, then how its CDR file is made.
cdrs 10 >none-failing.csv
cdrs 10 1 4 7 >first-of-group.csv
cdrs 10 3 6 9 >last-of-group.csv
cdrs 12 4 5 6 7 8 >in-a-row.csv
cdrs 7 1 2 3 4 5 6 7 >all-failing.csv
cdrs 1 >one-record.csv
cdrs 1 1 >one-record-failing.csv
cdrs 0 >no-record.csv
"${emulator[@]}" "$generate" 300000 >many.csv                         # several chunks and pieces
quoted_cdrs 300000 0 >quoted-0.csv
quoted_cdrs 300000 3 >quoted-3.csv
quoted_cdrs 300000 7 >quoted-7.csv
# Bad input in a large file: the same problems, first first, at every count.
{ cat many.csv; printf 'BAD,x,02,\nBAD,1,2,\n'; } >bad-late.csv
{ head -n 150000 many.csv; printf 'ST"RAY,1,02,\nBAD,x,02,\n'; tail -n +150001 many.csv; } >bad-stray-quote.csv
awk 'NR % 25000 == 0 { $0 = "BAD" NR ",y,02," } { print }' many.csv >bad-many.csv
# Line ends of every kind, and the bounds of fields and records, across the
# pieces: CRLF, and lone CRs, in quoted fields too; numbers with hundreds of
# leading zeros and fields with hundreds of spaces around them, which only
# the record's bound limits; a bad row, a quoted field still open at a line
# end past the field's bound, and a quote left open (which swallows the rest
# of the file) late in a large file, each refused at the line where it began.
sed 's/$/\r/' many.csv >many-crlf.csv
tr '\n' '\r' <quoted-3.csv >quoted-cr.csv
late() { head -n 200000 many.csv; printf "$1"; tail -n +200001 many.csv; }
late 'BAD,x,02,\n' | tr '\n' '\r' >bad-late-cr.csv
late "ZEROS,\"$(printf '%0300d' 60)\",02,\nZEROS,$(printf '%0300d' 60)$(printf '%300s' ''),02,\n" |
  sed 's/$/\r/' >long-zeros.csv
late "LONG,\"$(printf '%0300d' 0)\n1\",02,\n" | sed 's/$/\r/' >bad-long-field.csv
late 'OPEN,"1,02,\n' >bad-open-quote.csv
late "LONG,1,02,$(printf 'x,%.0s' $(seq 2100))\n" >bad-long-record.csv  # short fields, many of them

for input in none-failing first-of-group last-of-group in-a-row all-failing one-record one-record-failing no-record \
    many quoted-0 quoted-3 quoted-7 bad-late bad-stray-quote bad-many many-crlf quoted-cr long-zeros bad-late-cr bad-long-field \
    bad-open-quote bad-long-record; do
  records=$(($(wc -l <"$input.csv") - 1))
  run() {  # run LABEL ARGS...
    local label=$1
    shift
    "${emulator[@]}" "$rate" --tariffs "$tariffs" --batch 3 --checkpoint 5 --posted 99999998 --bills "$label.bills" \
      --rejects "$label.rejects" "$@" >"$label.out" 2>"$label.all-err"
    echo $? >"$label.status"
    # Each worker starts a runtime of its own, which may warn as it starts.
    drop_runtime_warnings "$label.all-err" >"$label.err"
  }
  run "$input-one" --jobs 1 --cdrs "$input.csv"
  run "$input-one-stdin" --jobs 1 --cdrs - <"$input.csv"
  more=$((records < 20 ? records + 2 : 24))
  for jobs in 2 3 "$more"; do
    run "$input-$jobs" --jobs "$jobs" --cdrs "$input.csv"
    run "$input-$jobs-stdin" --jobs "$jobs" --cdrs - <"$input.csv"
  done
  # Messages name the file, or "-" for standard input.
  for label in "$input-one-stdin" "$input-2" "$input-2-stdin" "$input-3" "$input-3-stdin" "$input-$more" \
      "$input-$more-stdin"; do
    for part in out bills rejects err status; do
      reference=$input-one
      [ "$part" = err ] && [[ $label == *-stdin ]] && reference=$input-one-stdin
      [ "$label" = "$input-one-stdin" ] && [ "$part" = err ] && continue
      [ -e "$reference.$part" ] || [ -e "$label.$part" ] || continue  # neither written: a refused input
      if ! cmp -s "$reference.$part" "$label.$part"; then
        echo "FAILED: $label: $part differs from one process's" >&2
        diff "$reference.$part" "$label.$part" >"$label.$part.diff"
        head -n 10 "$label.$part.diff" >&2
        failures=$((failures + 1))
      fi
    done
  done
done

# The table must cover what it says: failures, every record failing, none.
grep -q '^kavren-rate: read=10 billed=7 failed=3 calls=' first-of-group-one.out || fail "first-of-group"
grep -q '^kavren-rate: read=7 billed=0 failed=7 calls=7 posted=99999998$' all-failing-one.out || fail "all-failing"
grep -q '^kavren-rate: read=0 billed=0 failed=0 calls=0 posted=99999998$' no-record-one.out || fail "no-record"
grep -q '^kavren-rate: read=300001 ' quoted-3-one.out || fail "quoted-3"
grep -q '^bad-stray-quote.csv:150001: csv: ' bad-stray-quote-one.err || { fail "bad-stray-quote"; cat bad-stray-quote-one.err >&2; }
[ "$(cat bad-many-one.status)" = 2 ] || fail "bad-many"
cmp -s many-one.out many-crlf-one.out || fail "many-crlf: another report than many's"
[ "$(cat long-zeros-one.status)" != 2 ] && [ "$(grep -c ',ZEROS,' long-zeros-one.bills)" = 2 ] ||
  fail "long-zeros: $(head -n 3 long-zeros-one.err)"
cmp -s quoted-3-one.bills quoted-cr-one.bills || fail "quoted-cr: other bills than quoted-3's"
for expected in 'bad-late-cr.csv:200001: duration: not a whole number' \
    'bad-long-field.csv:200001: csv: a field runs past 128 bytes (a quote left open?)' \
    'bad-open-quote.csv:200001: csv: a field runs past 128 bytes (a quote left open?)' \
    'bad-long-record.csv:200001: csv: a record runs past 4096 bytes'; do
  grep -qxF "$expected" "${expected%%.csv:*}-one.err" ||
    { echo "FAILED: ${expected%%.csv:*}: $(head -n 3 "${expected%%.csv:*}-one.err")" >&2; failures=$((failures + 1)); }
done
# A module that cannot be loaded: one message, whatever the number of workers.
for jobs in 1 3; do
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs many.csv --module-dir "$work/no-module" --jobs "$jobs" >"no-module-$jobs.out" \
    2>"no-module-$jobs.all-err"
  echo $? >"no-module-$jobs.status"
  drop_runtime_warnings "no-module-$jobs.all-err" >"no-module-$jobs.err"
done
for part in out err status; do
  cmp -s "no-module-1.$part" "no-module-3.$part" || fail "no-module: $part differs"
done
grep -qxF "kavren-rate: no KAVREN.so to load; folders searched, in order: $work/no-module (--module-dir); name the folder that holds it with --module-dir DIR, or put it on COB_LIBRARY_PATH" no-module-1.err ||
  fail "no-module: $(cat no-module-1.err)"
[ "$failures" -eq 0 ]
