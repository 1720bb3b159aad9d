#!/usr/bin/env bash
# Records whose openings are odd stand at every start the reads have: each
# file of the table has every record open alike (three bytes EF BB BF, as a
# byte-order mark's, opening its id; blanks; quoted fields; a blank line
# before it) or end alike (LF, CRLF, a lone CR, a quoted field holding line
# ends of each kind), so whatever opens a piece
# of the check (8 KiB), a noted piece of the one pass, a chunk of records
# rated, the first MiB checked at once, a read of standard input (1 MiB) or
# a shard is one. Two of them are placed on purpose: the first read of
# standard input and the end of the first MiB after the header each fall
# where the table says, counted from the record's first byte (0: on it; 1:
# after it, inside the opening; -1: on the line end before it). The report,
# bills, rejects and exit status are one set of bytes from the file at
# --jobs 1, 3 and 15, read once (outputs in files) and checked first (the
# report into a pipe), from standard input, and as plans of 2 and 5 shards
# merged; the same as the plain file's when the openings mean the same.
#   record_openings.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
enter_work_folder
export COB_LIBRARY_PATH=$module_dir LC_ALL=C

mark=$'\xef\xbb\xbf'
header='id,duration,call_type,surcharge_flag'
# Past the first MiB, in some 150 pieces of 8 KiB and 15 chunks of records.
"${emulator[@]}" "$generate" 62000 | tail -n +2 >records

# The table: the file's name, the record's opening, its line end, where
# standard input's first read and the first MiB end in their records, and
# the file whose bills it must give ("-": none but its own); "marked" has
# a real byte-order mark before its header, which is skipped.
cases=(
  "plain       plain       lf     1  5   -"
  "crlf        plain       crlf  -1 -1   plain"
  "cr          plain       cr     0 -1   plain"
  "blanks      blanks      crlf   1  3   plain"
  "quoted      quoted      cr     1 -1   plain"
  "line-ends   line-ends   lf    -2  2   plain"
  "blank-lines blank-lines lf    -1 -2   plain"
  "mixed       mixed       mixed  0 -1   plain"
  "mark        mark        lf     1  2   -"
  "marked      mark        crlf   2  0   mark"
)
# odd_file OPENING END AT_READ AT_PIECE BEFORE: the records as the table
# says, after the header and the bytes BEFORE it.
# Each record lands where it would, but for the two placed: the record
# before each is padded with trailing blanks (which a field drops) so that
# the place falls where it says in the record after.
odd_file() {
  awk -F, -v opening="$1" -v end="$2" -v at_read="$3" -v at_piece="$4" -v mark="$mark" -v start="$5" \
      -v header="$header" '
    function line_end(i) {
      if (end == "crlf") return "\r\n"
      if (end == "cr") return "\r"
      if (end == "mixed") return i % 3 == 0 ? "\n" : i % 3 == 1 ? "\r\n" : "\r"
      return "\n"
    }
    BEGIN {
      printf "%s%s%s", start, header, opening == "line-ends" ? ",text_b" : ""
      pos = length(start header) + (opening == "line-ends" ? 7 : 0)
      last_end = line_end(0)
      targets[1] = 1048576; wanted[1] = at_read
      targets[2] = pos + length(last_end) + 1048576; wanted[2] = at_piece
      next_target = 1
    }
    {
      i = NR
      id = $1; rest = $2 "," $3 "," $4; before = ""
      if (opening == "mark") id = mark substr(id, 1, 3) substr(id, length(id) - 3)
      else if (opening == "blanks") id = (i % 2 ? "\t" : "") sprintf("%" (i % 7 + 1) "s%s", "", id)
      else if (opening == "quoted") {
        id = "\"" id "\""
        if (i % 2) rest = "\"" $2 "\",\"" $3 "\",\"" $4 "\""
      }
      else if (opening == "line-ends") rest = rest ",\"a\r\nb\nc\rd\""
      else if (opening == "blank-lines") before = i % 4 == 0 ? "\n" : i % 4 == 1 ? "  \n" : i % 4 == 2 ? "\r\n" : "\t\r"
      else if (opening == "mixed") {
        k = i % 7
        if (k == 1) id = "  " id; else if (k == 2) id = "\"" id "\""; else if (k == 3) rest = "\"" $2 "\"," $3 "," $4
        else if (k == 4) id = "\t" id; else if (k == 5) before = "\n"; else if (k == 6) before = " \r\n"
      }
      # Where this record would start, and the padding that puts the next
      # place where it is wanted.
      first = pos + length(last_end) + length(before)
      pad = ""
      if (next_target <= 2) {
        want = targets[next_target] - wanted[next_target]
        if (want >= first && want < first + 100) {
          pad = sprintf("%" (want - first) "s", "")
          first = want
          ++next_target
        }
      }
      printf "%s%s%s%s,%s", pad, last_end, before, id, rest
      pos = first + length(id "," rest)
      last_end = line_end(i)
    }
    END {
      printf "%s", last_end
      if (next_target <= 2) { print "odd_file: place " next_target " not reached" >"/dev/stderr"; exit 1 }
    }' records
}

# rate LABEL ARGS...: the report in LABEL.report, bills and rejects beside
# it, the exit status in LABEL.status.
rate() {
  local label=$1
  shift
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --bills "$label.bills" --rejects "$label.rejects" "$@" \
    >"$label.report" 2>"$label.err"
  echo $? >"$label.status"
}
# checked_first LABEL INPUT: the report into a pipe, which keeps the run
# that checks its input first.
checked_first() {
  local label=$1
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --bills "$label.bills" --rejects "$label.rejects" --jobs 3 \
    --cdrs "$2" 2>"$label.err" | cat >"$label.report"
  echo "${PIPESTATUS[0]}" >"$label.status"
}
# shards LABEL INPUT COUNT: a plan of COUNT shards, each rated, then merged.
shards() {
  local label=$1 input=$2 count=$3 k
  rm -rf "$label.parts"
  "${emulator[@]}" "$rate" plan --tariffs "$tariffs" --cdrs "$input" --shards "$count" --parts "$label.parts" \
    --jobs 3 >"$label.plan.out" 2>&1 || { fail "$label: plan: $(cat "$label.plan.out")"; return; }
  for ((k = 0; k < count; ++k)); do
    "${emulator[@]}" "$rate" --parts "$label.parts" --shard "$k" --jobs 3 >/dev/null 2>"$label.err" ||
      [ $? = 1 ] || { fail "$label: shard $k: $(cat "$label.err")"; return; }
  done
  "${emulator[@]}" "$rate" merge --parts "$label.parts" --report "$label.report" --bills "$label.bills" \
    --rejects "$label.rejects" >"$label.out" 2>"$label.err"
  echo $? >"$label.status"
  rm -rf "$label.parts"
}
# same LABEL OTHER: the same bytes as OTHER's.
same() {
  local part
  for part in status report bills rejects; do
    cmp -s "$2.$part" "$1.$part" ||
      fail "$1: other $part than $2's: $(diff "$2.$part" "$1.$part" | head -n 3 | cut -c 1-200)"
  done
}

for entry in "${cases[@]}"; do
  read -r name opening end at_read at_piece like <<<"$entry"
  before=
  [ "$name" = marked ] && before=$mark
  odd_file "$opening" "$end" "$at_read" "$at_piece" "$before" >"$name.csv" || fail "$name: not made as the table says"
  rate "$name-1" --jobs 1 --cdrs "$name.csv"
  grep -q '^kavren-rate: read=62000 ' "$name-1.report" ||
    fail "$name: not every record rated: $(tail -n 1 "$name-1.report") $(head -n 2 "$name-1.err")"
  for jobs in 3 15; do
    rate "$name-$jobs" --jobs "$jobs" --cdrs "$name.csv"
    same "$name-$jobs" "$name-1"
  done
  rate "$name-stdin" --jobs 3 --cdrs - <"$name.csv"
  same "$name-stdin" "$name-1"
  checked_first "$name-checked-first" "$name.csv"
  same "$name-checked-first" "$name-1"
  for count in 2 5; do
    shards "$name-shards-$count" "$name.csv" "$count"
    same "$name-shards-$count" "$name-1"
  done
  [ "$like" = - ] || same "$name-1" "$like-1"
  # The reports but the first, each some 3 MB, go.
  find . -maxdepth 1 -name "$name-*.report" ! -name "$name-1.report" -delete
  rm -f "$name.csv"
done
# Each marked record is billed or rejected with its mark.
[ "$(cat mark-1.bills mark-1.rejects | grep -c "^[0-9]*,${mark}[A-Z]")" = 62000 ] ||
  fail "mark: $(cat mark-1.bills mark-1.rejects | grep -c "^[0-9]*,${mark}[A-Z]") of 62000 records with their mark"
# The record of the byte-order mark's issue, alone, after a real mark too:
# priced as INT (500) only if its mark is lost.
printf '%s\n%sINT0001,60,02,\n' "$header" "$mark" >one.csv
{ printf '%s' "$mark"; cat one.csv; } >one-marked.csv
for input in one one-marked; do
  for how in 1 15 stdin; do
    if [ "$how" = stdin ]; then rate "$input-$how" --jobs 3 --cdrs - <"$input.csv"
    else rate "$input-$how" --jobs "$how" --cdrs "$input.csv"; fi
    [ "$(cat "$input-$how.status")" = 0 ] && [ "$(tail -n +2 "$input-$how.bills")" = "1,${mark}INT0001,02,60,150" ] ||
      fail "$input, $how: exit $(cat "$input-$how.status"), bills $(cat "$input-$how.bills")"
  done
done
[ "$failures" -eq 0 ]
