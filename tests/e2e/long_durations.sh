#!/usr/bin/env bash
# Durations past nine digits: the module takes them (rated whole, shown by
# their low nine digits), and kavren-rate says once, at the end of a run and
# of a merge, how many records had one, after the closing line; none,
# nothing more said. CSV in one
# stream and in pieces (the quoted walk too), fixed-length records, and a
# plan of shards whose merge sums them.
#   long_durations.sh KAVREN_RATE MODULE_DIR TARIFFS RECORDS_TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 tariffs=$3 records_tariffs=$4
enter_work_folder
export COB_LIBRARY_PATH=$module_dir
note() { echo "kavren-rate: $1 had a duration past nine digits: rated whole, but $2 the duration$3 low nine digits"; }
three=$(note "3 records" "their bill rows and report lines show" "s'")
one=$(note "1 record" "its bill row and report line show" "'s")
# said_after REPORT NOTE: what standard error holds at the end, the report's
# closing line then the note, if any.
said_after() { tail -n 1 "$1"; [ -z "$2" ] || printf '%s\n' "$2"; }

{
  echo "id,duration,call_type,surcharge_flag,text_b"
  echo "MOB0000001,1500000000,01,Y,"
  echo "MOB0000002,999999999,03,,"
  echo "MOB0000003,1000000000,03,,\"a \"\"q\"\"\""
  echo "FIX0000004,4294967295,02,,"
  echo "FIX0000005,60,02,,"
} >long.csv
head -n 3 long.csv >one-long.csv
# The bill rows as the module gives them: 1,500,000,000 s of "01" and
# 1,000,000,000 units of "03" rated whole, shown by their low nine digits.
expected_bills='record,id,call_type,duration,total
1,MOB0000001,01,500000000,499996400
2,MOB0000002,03,999999999,3999999
3,MOB0000003,03,0,4000000
4,FIX0000004,02,294967295,99
5,FIX0000005,02,60,99'

# case FILE NOTE JOBS: one run; its bills and the note on standard error.
check_run() {
  local file=$1 note=$2 jobs=$3 want
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs "$file" --bills run.bills --jobs "$jobs" >run.out 2>run.all-err
  local status=$?
  drop_runtime_warnings run.all-err >run.err
  [ "$status" = 0 ] || fail "$file, --jobs $jobs: exit $status: $(cat run.err)"
  want=$(said_after run.out "$note")
  [ "$(cat run.err)" = "$want" ] || fail "$file, --jobs $jobs: said '$(cat run.err)', not '$want'"
}
for jobs in 1 3; do
  check_run long.csv "$three" $jobs
  [ "$(cat run.bills)" = "$expected_bills" ] || fail "--jobs $jobs: bills $(cat run.bills)"
  check_run one-long.csv "$one" $jobs
done
printf 'id,duration,call_type,surcharge_flag\nFIX0000001,999999999,02,\n' >short.csv
check_run short.csv "" 3

# Fixed-length records: the binary duration can hold ten digits.
printf 'MOB%07d%11s%11s%14s' 1 '' '' '' >records.dat
printf '\x59\x68\x2f\x00' >>records.dat  # 1,500,000,000
printf '02 ' >>records.dat
"${emulator[@]}" "$rate" --tariffs "$records_tariffs" --cdrs records.dat --format records >/dev/null 2>rec.all-err
status=$?
drop_runtime_warnings rec.all-err >rec.err
[ "$status" = 0 ] && [ "$(cat rec.err)" = "kavren-rate: read=1 billed=1 failed=0 calls=1 posted=00000001"$'\n'"$one" ] || fail "fixed-length: exit $status: $(cat rec.err)"

# In shards: each shard says its own, and the merge the whole file's once.
"${emulator[@]}" "$rate" plan --tariffs "$tariffs" --cdrs long.csv --shards 3 --batch 1 --parts parts >/dev/null ||
  fail "plan"
for k in 0 1 2; do "${emulator[@]}" "$rate" --parts parts --shard $k >/dev/null 2>&1 || fail "shard $k"; done
"${emulator[@]}" "$rate" merge --parts parts --bills merged.bills >merge.out 2>merge.all-err
status=$?
drop_runtime_warnings merge.all-err >merge.err
[ "$status" = 0 ] && [ "$(cat merge.err)" = "$(said_after merge.out "$three")" ] || fail "merge: exit $status: $(cat merge.err)"
[ "$(cat merged.bills)" = "$expected_bills" ] || fail "merge: bills $(cat merged.bills)"

[ "$failures" = 0 ] || exit 1
echo "durations past nine digits: counted and said once, in runs and merges"
