#!/usr/bin/env bash
# Records whose ids begin with no tariff's code: the module bills them with
# row 1's tariff without a word, and kavren-rate says once, at the end of a
# run, of each shard and of a merge, how many it billed so (after the
# closing line of a run and of a merge); none, nothing more said. The code is matched byte for byte on the id's first three bytes
# ("mob" is not "MOB", "AB " is not "AB0"); a record the module fails is not
# billed, so not counted. The count is the same at every --jobs, from the
# file and from standard input, and a merge says the sum of its shards'.
#   unmatched_ids.sh KAVREN_RATE MODULE_DIR RECORDS_TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 records_tariffs=$3
enter_work_folder
export COB_LIBRARY_PATH=$module_dir
note() {
  if [ "$1" = 1 ]; then
    echo "kavren-rate: 1 record billed with row 1's tariff: its id begins with no tariff's code"
  else
    echo "kavren-rate: $1 records billed with row 1's tariff: their ids begin with no tariff's code"
  fi
}
# said_after REPORT NOTE: what standard error holds at the end, the report's
# closing line then the note, if any.
said_after() { tail -n 1 "$1"; [ -z "$2" ] || printf '%s\n' "$2"; }

printf '%s\n' 'code,text,base_rate,included_minutes,overage_rate,surcharge_rate,flat_charge,volume_rate' \
  'MOB,Mobile,1,30,3,2,150,4' '"AB ",Two letters,0,0,1,0,99,2' 'FIX,Fixed,0,0,1,0,99,2' >tariffs.csv
# Unmatched and billed: ZZZ (01), mob (02), AB0 (03), FI (02, two letters
# and a space); matched: MOB, "AB ", FIX; unmatched but failed: ZZZ (07).
{
  echo "id,duration,call_type,surcharge_flag"
  echo "MOB0000001,60,01,"
  echo "ZZZ0000002,60,01,Y"
  echo "mob0000003,60,02,"
  echo "\"AB 0000004\",60,03,"
  echo "AB00000005,60,03,"
  echo "ZZZ0000006,60,07,"
  echo "FIX0000007,60,02,"
  echo "\"FI 0000008\",60,02,"
} >mixed.csv
printf 'id,duration,call_type,surcharge_flag\nMOB0000001,60,01,\nFIX0000002,60,02,\n' >matched.csv
printf 'id,duration,call_type,surcharge_flag\nMOB0000001,60,01,\nXYZ0000002,60,02,\n' >one.csv
# Some 6 MiB, so that several workers check pieces of it: one record in
# seven without a tariff of its own, one in eleven failed.
awk 'BEGIN {
  print "id,duration,call_type,surcharge_flag"
  for (i = 1; i <= 300000; i++) {
    code = i % 7 == 0 ? "QQQ" : i % 2 ? "MOB" : "FIX"
    type = i % 11 == 0 ? "09" : "0" (1 + i % 3)
    printf "%s%07d,%d,%s,\n", code, i, i % 1000, type
  }
}' >large.csv
large_unmatched=$(awk 'BEGIN { for (i = 1; i <= 300000; i++) n += i % 7 == 0 && i % 11 != 0; print n }')

# file|expected count (empty: nothing said)
while IFS='|' read -r file count; do
  want=""
  [ -n "$count" ] && want=$(note "$count")
  for jobs in 1 3; do
    for from in file stdin; do
      if [ "$from" = file ]; then
        "${emulator[@]}" "$rate" --tariffs tariffs.csv --cdrs "$file" --jobs $jobs >run.out 2>run.all-err
      else
        "${emulator[@]}" "$rate" --tariffs tariffs.csv --cdrs - --jobs $jobs <"$file" >run.out 2>run.all-err
      fi
      status=$?
      drop_runtime_warnings run.all-err >run.err
      [ "$status" -le 1 ] && [ "$(cat run.err)" = "$(said_after run.out "$want")" ] ||
        fail "$file from the $from, --jobs $jobs: exit $status, said '$(cat run.err)', not '$want' after the closing line"
    done
  done
done <<TABLE
mixed.csv|4
matched.csv|
one.csv|1
large.csv|$large_unmatched
TABLE

# A journaled run whose last entry, the one that says it finished, is lost
# (every record rated, the closing line written): the rerun rates nothing,
# and says the count of the whole input as the run did.
entry=152  # bytes of a journal entry
for attempt in first resumed; do
  "${emulator[@]}" "$rate" --tariffs tariffs.csv --cdrs large.csv --jobs 3 --journal run.journal --bills run.bills \
    >run.out 2>run.all-err
  status=$?
  drop_runtime_warnings run.all-err >run.err
  [ "$status" = 1 ] && [ "$(cat run.err)" = "$(said_after run.out "$(note "$large_unmatched")")" ] ||
    fail "journaled, $attempt: exit $status, said '$(cat run.err)'"
  truncate -s $(($(stat -c %s run.journal) - entry)) run.journal
done
[ "$(wc -l <run.out)" = 1 ] || fail "the resumed run rated records again: $(wc -l <run.out) lines"

# Fixed-length records: one of MOB, one of ZZZ.
{
  printf 'MOB%07d%11s%11s%14s\0\0\0\x3c02 ' 1 '' '' ''
  printf 'ZZZ%07d%11s%11s%14s\0\0\0\x3c02 ' 2 '' '' ''
} >records.dat
"${emulator[@]}" "$rate" --tariffs "$records_tariffs" --cdrs records.dat --format records >/dev/null 2>rec.all-err
status=$?
drop_runtime_warnings rec.all-err >rec.err
[ "$status" = 0 ] && [ "$(cat rec.err)" = "kavren-rate: read=2 billed=2 failed=0 calls=1 posted=00000002"$'\n'"$(note 1)" ] || fail "fixed-length: exit $status: $(cat rec.err)"

# In shards: each shard says its own, and the merge the sum once.
"${emulator[@]}" "$rate" plan --tariffs tariffs.csv --cdrs mixed.csv --shards 3 --batch 1 --parts parts >/dev/null ||
  fail "plan"
shard_sum=0
for k in 0 1 2; do
  "${emulator[@]}" "$rate" --parts parts --shard $k >/dev/null 2>shard.all-err || fail "shard $k"
  said=$(drop_runtime_warnings shard.all-err)
  if [ -n "$said" ]; then
    count=${said#kavren-rate: } count=${count%% *}
    [ "$said" = "$(note "$count")" ] || fail "shard $k: said '$said'"
    shard_sum=$((shard_sum + count))
  fi
done
[ "$shard_sum" = 4 ] || fail "the shards said $shard_sum records, not 4"
"${emulator[@]}" "$rate" merge --parts parts >merge.out 2>merge.all-err
status=$?
drop_runtime_warnings merge.all-err >merge.err
[ "$status" = 1 ] && [ "$(cat merge.err)" = "$(said_after merge.out "$(note 4)")" ] || fail "merge: exit $status: $(cat merge.err)"

[ "$failures" = 0 ] || exit 1
echo "records billed with row 1 for want of a tariff of their own: counted and said once, in runs and merges"
