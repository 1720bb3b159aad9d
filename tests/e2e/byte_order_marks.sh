#!/usr/bin/env bash
# A byte-order mark is the input's, before its first byte alone. Records
# whose identifiers begin with the mark's three bytes (EF BB BF) keep them
# wherever they stand: first after the header, at the start of each piece
# the first pass checks and the second pass reads again, at a shard's
# start. Every record here is one, so every such start holds one. The
# bills are one set of bytes from the file at --jobs 1, 3 and 15, from
# standard input and as a plan of shards merged; with a real mark before
# the header (skipped) they are the same again.
#   byte_order_marks.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 tariffs=$4
enter_work_folder
export COB_LIBRARY_PATH=$module_dir

mark=$'\xef\xbb\xbf'
header='id,duration,call_type,surcharge_flag'
# The record of the issue: priced as INT (500) only if its mark is lost.
printf '%s\n%sINT0001,60,02,\n' "$header" "$mark" >one.csv
printf '%s\n' "1,${mark}INT0001,02,60,150" >one.expected
# 1.7 MB: more than the first piece of the first pass (1 MiB), some 200
# pieces read again.
{
  echo "$header"
  awk -v mark="$mark" 'BEGIN { for (i = 1; i <= 70000; ++i) printf "%sINT%04d,%d,02,\n", mark, i % 10000, i % 900 }'
} >many.csv
for input in one many; do
  { printf '%s' "$mark"; cat "$input.csv"; } >"$input-marked.csv"
done

# rate LABEL ARGS...: bills in LABEL.bills, the exit status in LABEL.status.
rate() {
  local label=$1
  shift
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --bills "$label.bills" "$@" >"$label.out" 2>"$label.err"
  echo $? >"$label.status"
}
# shards LABEL INPUT COUNT: a plan of COUNT shards, each rated, then merged.
shards() {
  local label=$1 input=$2 count=$3 k
  rm -rf "$label.parts"
  "${emulator[@]}" "$rate" plan --tariffs "$tariffs" --cdrs "$input" --shards "$count" --parts "$label.parts" \
    --jobs 3 >"$label.plan.out" 2>&1 || { fail "$label: plan: $(cat "$label.plan.out")"; return; }
  for ((k = 0; k < count; ++k)); do
    "${emulator[@]}" "$rate" --parts "$label.parts" --shard "$k" --jobs 3 >/dev/null 2>"$label.err" ||
      { fail "$label: shard $k: $(cat "$label.err")"; return; }
  done
  "${emulator[@]}" "$rate" merge --parts "$label.parts" --bills "$label.bills" >"$label.out" 2>"$label.err"
  echo $? >"$label.status"
}

for input in one many one-marked many-marked; do
  rate "$input-stdin" --jobs 3 --cdrs - <"$input.csv"
  labels=("$input-stdin")
  for jobs in 1 3 15; do
    rate "$input-$jobs" --jobs "$jobs" --cdrs "$input.csv"
    labels+=("$input-$jobs")
  done
  for count in 2 5; do
    shards "$input-shards-$count" "$input.csv" "$count"
    labels+=("$input-shards-$count")
  done
  # One set of bytes: that of the unmarked file from standard input.
  for label in "${labels[@]}"; do
    [ "$(cat "$label.status")" = 0 ] || fail "$label: exit status $(cat "$label.status"): $(head -n 3 "$label.err")"
    cmp -s "${input%-marked}-stdin.bills" "$label.bills" ||
      fail "$label: other bills than from standard input: $(diff "${input%-marked}-stdin.bills" "$label.bills" | head -n 3)"
  done
done
# The table shows what it says: each record billed with its mark.
tail -n +2 one-stdin.bills | cmp -s one.expected - || fail "one: bills $(cat one-stdin.bills)"
[ "$(grep -c "^[0-9]*,${mark}INT" many-stdin.bills)" = 70000 ] ||
  fail "many: $(grep -c "^[0-9]*,${mark}INT" many-stdin.bills) of 70000 records billed with their mark"
[ "$failures" -eq 0 ]
