#!/usr/bin/env bash
# A file rated as a plan of shards and merged gives byte for byte what one
# run over the whole file gives: the report with its closing line, the
# bills, the rejects, the messages about bad input and the exit status. The
# table: inputs (failures at the shards' edges, a shard of one group, more
# shards than groups, quoted line ends, CRLF and blank lines, fixed-length
# records, bad lines late and in many shards, a quote that ends the walk)
# x shard counts x --batch, --checkpoint and --posted near the wrap. The
# shards run as plain processes, one after another, each with a few workers.
# Without output files the merge prints only the closing line, and the
# parts, in order, are the outputs.
#   sharded_runs.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS RECORDS_TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
source "$lib/cdr_tables.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4 records_tariffs=$5
enter_work_folder
export COB_LIBRARY_PATH=$module_dir

# Failures on either side of every edge the plans below can give 24 records.
cdrs 24 1 2 3 4 5 6 7 8 9 12 13 16 17 18 19 23 24 >edges.csv
cdrs 6 >one-group-each.csv
cdrs 5 2 >more-shards-than-groups.csv
cdrs 0 >no-record.csv
"${emulator[@]}" "$generate" 200000 >many.csv
quoted_cdrs 100000 3 >quoted.csv
# CRLF, with blank lines (spaces too) between records and at the end.
awk 'NR % 1000 == 0 { print ""; print "   " } { print } END { print ""; print "" }' many.csv | sed 's/$/\r/' >crlf-blank.csv
"${emulator[@]}" "$generate" 100000 records >records.dat
{ cat many.csv; printf 'BAD,x,02,\n'; } >bad-late.csv
head -c -20 records.dat >bad-cut.dat  # a last record cut short
# Tab-separated, with tariffs so too; with the comma tariffs, problems in
# the tariffs, said once however many shards read them.
tr ',' '\t' <edges.csv >tabs.tsv
tr ',' '\t' <"$tariffs" >tabs-tariffs.csv
awk 'NR % 25000 == 0 { $0 = "BAD" NR ",y,02," } { print }' many.csv >bad-many.csv
{ head -n 150000 many.csv; printf 'OPEN,"1,02,\n'; tail -n +150001 many.csv; } >bad-open-quote.csv

# case INPUT SHARDS OPTIONS...
case_count=0
check_case() {
  local input=$1 shards=$2
  shift 2
  local label="$input-$shards-$case_count" tariff_file=$tariffs format=()
  case_count=$((case_count + 1))
  [[ $input == *.dat ]] && tariff_file=$records_tariffs format=(--format records)
  [[ $input == *.tsv ]] && [ "${TAB_TARIFFS:-1}" = 1 ] && tariff_file=tabs-tariffs.csv
  "${emulator[@]}" "$rate" --tariffs "$tariff_file" --cdrs "$input" "${format[@]}" "$@" --bills one.bills \
    --rejects one.rejects >one.out 2>one.all-err
  local one_status=$?
  drop_runtime_warnings one.all-err >one.err
  rm -rf parts merged.*
  "${emulator[@]}" "$rate" plan --tariffs "$tariff_file" --cdrs "$input" "${format[@]}" "$@" --shards "$shards" \
    --parts parts --jobs 3 >plan.out 2>&1 || { fail "$label: plan: $(cat plan.out)"; return; }
  local k shard_status
  for ((k = 0; k < shards; ++k)); do
    "${emulator[@]}" "$rate" --parts parts --shard "$k" --jobs 3 >shard.out 2>shard.err
    shard_status=$?
    # A shard that finished exits 0, failed records or not; one that found
    # bad input exits 2, as a run does.
    if [ "$one_status" = 2 ]; then
      [ "$shard_status" = 0 ] || [ "$shard_status" = 2 ] || fail "$label: shard $k exited $shard_status"
    else
      [ "$shard_status" = 0 ] || { fail "$label: shard $k exited $shard_status: $(cat shard.err)"; return; }
    fi
  done
  "${emulator[@]}" "$rate" merge --parts parts --report merged.out --bills merged.bills --rejects merged.rejects \
    >merge.out 2>merge.all-err
  local merge_status=$?
  drop_runtime_warnings merge.all-err >merge.err
  [ "$merge_status" = "$one_status" ] || fail "$label: merge exited $merge_status, one run $one_status"
  cmp -s one.err merge.err || { fail "$label: merge's messages differ from one run's"; diff one.err merge.err >merge.diff; head -n 6 merge.diff >&2; }
  if [ "$one_status" = 2 ]; then
    for part in out bills rejects; do
      [ -e "merged.$part" ] && fail "$label: merged.$part written for bad input"
    done
    return
  fi
  [ -s merge.out ] && fail "$label: merge printed with --report"
  for part in out bills rejects; do
    cmp -s "one.$part" "merged.$part" || { fail "$label: merged $part differs"; cmp "one.$part" "merged.$part" >&2; }
  done
  # Without output files: the closing line alone, and the parts are the outputs.
  "${emulator[@]}" "$rate" merge --parts parts >closing.out 2>/dev/null
  [ $? = "$one_status" ] || fail "$label: merge without outputs: another status"
  tail -n 1 one.out | cmp -s - closing.out || fail "$label: merge without outputs: $(cat closing.out)"
  for part in bills rejects; do
    for ((k = 0; k < shards; ++k)); do cat "parts/shard-$k.$part"; done | cmp -s "one.$part" - ||
      fail "$label: the $part parts in order are not one run's $part"
  done
}

for input in edges.csv one-group-each.csv more-shards-than-groups.csv no-record.csv; do
  for shards in 1 2 3 7; do
    check_case "$input" "$shards" --batch 2 --checkpoint 3 --posted 99999998
    check_case "$input" "$shards" --batch 8 --checkpoint 0
  done
done
for input in many.csv quoted.csv crlf-blank.csv records.dat; do
  for shards in 2 5; do
    check_case "$input" "$shards" --batch 3 --checkpoint 5 --posted 99990000
  done
  check_case "$input" 8 --batch 8 --checkpoint 64
done
check_case many.csv 3 --batch 7 --delimiter , --posted 99999999
check_case tabs.tsv 3 --batch 2 --delimiter tab
TAB_TARIFFS=0 check_case tabs.tsv 3 --batch 2 --delimiter tab
for input in bad-late.csv bad-many.csv bad-open-quote.csv bad-cut.dat; do
  check_case "$input" 4 --batch 3 --checkpoint 5
done
# The table covers what it says.
check_case one-group-each.csv 3 --batch 2
[ "$(grep -cE '^shard +[0-2] first +[024] records +2 ' parts/plan)" = 3 ] || fail "one-group-each: $(grep '^shard' parts/plan)"
check_case more-shards-than-groups.csv 7 --batch 2
[ "$(grep -cE '^shard +[3-6] first +5 records +0 ' parts/plan)" = 4 ] || fail "more-shards-than-groups: $(grep '^shard' parts/plan)"
[ "$failures" -eq 0 ]
