#!/usr/bin/env bash
# `kavren-rate status --parts DIR` through each state a shard passes, with
# its exact lines: not started; finished; running (a stand-in module that
# hangs in a call, waited for by its mark and the journal's entries, never
# by a sleep); a second run of a running shard, refused with status 3;
# killed (stopped after N records); resumed (at which record); a journal of
# another run; problems in its input. The merge names running shards apart
# from those to rate again. Then merge and status probe the parts folder in
# a loop while a shard starts 200 times: none fails "in use".
#   shard_status.sh KAVREN_RATE MODULE_DIR ENDING_MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 ending_dir=$3 generate=$4 tariffs=$5
pids=()
end_processes() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
enter_work_folder end_processes
export TZ=UTC
# The plan binds the stand-in module, which is the real one until told to hang.
export KAVREN_REAL_MODULE=$module_dir/KAVREN.so
unset KAVREN_END KAVREN_END_AT_CALL KAVREN_END_MARK

# 3 shards of 20000 records; a bad record in shard 2's.
"${emulator[@]}" "$generate" 60000 >cdrs.csv
sed -i '50000s/^\([^,]*\),[0-9]*,/\1,x9,/' cdrs.csv
"${emulator[@]}" "$rate" plan --tariffs "$tariffs" --cdrs cdrs.csv --shards 3 --parts parts --module-dir "$ending_dir" \
  >/dev/null || fail "plan"

# expect LINE...: status's standard output, line for line, and exit 0. A
# line that starts with "~" is an extended regular expression for it.
expect() {
  "${emulator[@]}" "$rate" status --parts parts >status.out 2>status.err
  local status=$? i=0 line
  [ "$status" = 0 ] || fail "status exited $status: $(cat status.err)"
  mapfile -t got <status.out
  [ "${#got[@]}" = $# ] || fail "status: ${#got[@]} lines, not $#: $(cat status.out)"
  for line in "$@"; do
    if [[ $line == "~"* ]]; then
      [[ ${got[$i]} =~ ^${line:1}$ ]] || fail "status line $((i + 1)): '${got[$i]}', not like '${line:1}'"
    else
      [ "${got[$i]}" = "$line" ] || fail "status line $((i + 1)): '${got[$i]}', not '$line'"
    fi
    i=$((i + 1))
  done
}
# shard_line K: shard K's line of the last status.
shard_line() { grep "^shard $1: " status.out; }
# wait_for K PATTERN: status until shard K's line matches. Each step after
# builds on the state waited for, so the test ends where one never comes.
wait_for() {
  for _ in $(seq 3000); do
    "${emulator[@]}" "$rate" status --parts parts >status.out 2>status.err || { fail "status: $(cat status.err)"; exit 1; }
    [[ $(shard_line "$1") =~ ^$2$ ]] && return 0
    sleep 0.02
  done
  fail "shard $1 never came to '$2': $(cat status.out)"
  exit 1
}
# A time status shows, checked to lie between two others (seconds).
within() {
  local at
  at=$(date -u -d "$1" +%s) || fail "not a time: $1"
  [ "$at" -ge "$2" ] && [ "$at" -le "$3" ] || fail "since $1: not between $(date -u -d "@$2") and $(date -u -d "@$3")"
}

expect "shard 0: not started" "shard 1: not started" "shard 2: not started" \
  "kavren-rate: status: 3 shards: 0 finished, 0 running, 0 failed, 3 not started; billed=0 failed=0 so far" \
  "kavren-rate: status: running: none" "kavren-rate: status: to submit: --array=0-2" "kavren-rate: status: to mend: none"

# Finished: its counts as the shard printed them.
"${emulator[@]}" "$rate" --parts parts --shard 0 --jobs 2 >shard0.out 2>/dev/null || fail "shard 0"
read -r billed0 failed0 < <(sed -n 's/.*billed=\([0-9]*\) failed=\([0-9]*\) .*/\1 \2/p' shard0.out)
[ -n "$billed0" ] || fail "shard 0 printed: $(cat shard0.out)"
finished0="shard 0: finished: records 1 to 20000: read=20000 billed=$billed0 failed=$failed0"
expect "$finished0" "shard 1: not started" "shard 2: not started" \
  "kavren-rate: status: 3 shards: 1 finished, 0 running, 0 failed, 2 not started; billed=$billed0 failed=$failed0 so far" \
  "kavren-rate: status: running: none" "kavren-rate: status: to submit: --array=1-2" "kavren-rate: status: to mend: none"

# Running: shard 1 hangs in its 1200th call, with some chunks written.
started=$(date +%s)
KAVREN_END=hang KAVREN_END_AT_CALL=1200 KAVREN_END_MARK=hang.mark \
  "${emulator[@]}" "$rate" --parts parts --shard 1 --jobs 1 --journal-interval 1 >/dev/null 2>shard1.err &
shard1=$!
pids+=("$shard1")
for _ in $(seq 3000); do [ -e hang.mark ] && break; sleep 0.02; done
[ -e hang.mark ] || { fail "shard 1 never hung: $(cat shard1.err)"; exit 1; }
wait_for 1 "shard 1: running: [1-9][0-9]* of 20000 records done, since .*, from the start"
[[ $(shard_line 1) =~ since\ (.*),\ from ]] || fail "shard 1: $(shard_line 1)"
within "${BASH_REMATCH[1]}" "$started" "$(date +%s)"
expect "$finished0" "~shard 1: running: [1-9][0-9]* of 20000 records done, since [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}, from the start" \
  "shard 2: not started" \
  "~kavren-rate: status: 3 shards: 1 finished, 1 running, 0 failed, 1 not started; billed=[0-9]+ failed=[0-9]+ so far" \
  "kavren-rate: status: running: 1" "kavren-rate: status: to submit: --array=2" "kavren-rate: status: to mend: none"

# The merge waits for shard 1 and names shard 2 to submit.
"${emulator[@]}" "$rate" merge --parts parts 2>merge.all-err
[ $? = 2 ] || fail "merge with shard 1 running"
drop_runtime_warnings merge.all-err >merge.err
[ "$(cat merge.err)" = "kavren-rate: parts: 1 of 3 shards still running: 1
kavren-rate: parts: shard 2 of 3 not finished; rate it again: --array=2" ] || fail "merge: $(cat merge.err)"

# The same shard again while it runs: refused as held by another run.
"${emulator[@]}" "$rate" --parts parts --shard 1 >/dev/null 2>again.all-err
again=$?
drop_runtime_warnings again.all-err >again.err
[ "$again" = 3 ] || fail "a second run of shard 1 exited $again: $(cat again.err)"
[ "$(cat again.err)" = "kavren-rate: parts/shard-1.bills: in use by another run; nothing changed" ] ||
  fail "a second run of shard 1: $(cat again.err)"

# Killed: stopped after the records of its last entry.
kill -KILL "$shard1"
wait "$shard1"
wait_for 1 "shard 1: failed: stopped after [1-9][0-9]* of 20000 records"
done1=$(shard_line 1 | sed 's/.*after \([0-9]*\) of.*/\1/')
expect "$finished0" "shard 1: failed: stopped after $done1 of 20000 records" "shard 2: not started" \
  "~kavren-rate: status: 3 shards: 1 finished, 0 running, 1 failed, 1 not started; billed=[0-9]+ failed=[0-9]+ so far" \
  "kavren-rate: status: running: none" "kavren-rate: status: to submit: --array=1-2" "kavren-rate: status: to mend: none"

# Resumed: running again from where its journal says, numbered as in the file.
rm -f hang.mark
started=$(date +%s)
KAVREN_END=hang KAVREN_END_AT_CALL=200 KAVREN_END_MARK=hang.mark \
  "${emulator[@]}" "$rate" --parts parts --shard 1 --jobs 1 --journal-interval 1 >/dev/null 2>shard1.err &
shard1=$!
pids+=("$shard1")
wait_for 1 "shard 1: running: [0-9]+ of 20000 records done, since .*, resumed at record $((20000 + done1 + 1))"
[[ $(shard_line 1) =~ since\ (.*),\ resumed ]] || fail "shard 1: $(shard_line 1)"
within "${BASH_REMATCH[1]}" "$started" "$(date +%s)"
kill -KILL "$shard1"
wait "$shard1"
"${emulator[@]}" "$rate" --parts parts --shard 1 --jobs 2 >shard1.out 2>/dev/null || fail "shard 1, last run"
read -r billed1 failed1 < <(sed -n 's/.*billed=\([0-9]*\) failed=\([0-9]*\) .*/\1 \2/p' shard1.out)
finished1="shard 1: finished: records 20001 to 40000: read=20000 billed=$billed1 failed=$failed1"

# A journal of another run in shard 2's place.
cp parts/shard-0.journal parts/shard-2.journal
# Not to submit: a task would fail again until it is removed.
expect "$finished0" "$finished1" "shard 2: failed: journal of another run (remove shard-2.*, then submit it again)" \
  "kavren-rate: status: 3 shards: 2 finished, 0 running, 1 failed, 0 not started; billed=$((billed0 + billed1)) failed=$((failed0 + failed1)) so far" \
  "kavren-rate: status: running: none" "kavren-rate: status: to submit: none" "kavren-rate: status: to mend: 2"
grep -q "shard-2.journal: written for another" status.err || fail "another run's journal: $(cat status.err)"
rm parts/shard-2.journal

# Problems in its input: shard 2 refuses, and says so.
"${emulator[@]}" "$rate" --parts parts --shard 2 >/dev/null 2>&1
[ $? = 2 ] || fail "shard 2 with a bad record"
expect "$finished0" "$finished1" "shard 2: failed: problems in its input (see merge)" \
  "kavren-rate: status: 3 shards: 2 finished, 0 running, 1 failed, 0 not started; billed=$((billed0 + billed1)) failed=$((failed0 + failed1)) so far" \
  "kavren-rate: status: running: none" "kavren-rate: status: to submit: none" "kavren-rate: status: to mend: 2"
"${emulator[@]}" "$rate" merge --parts parts 2>merge.err && fail "merge with problems"
grep -q "problem in the input; nothing rated" merge.err || fail "merge with problems: $(cat merge.err)"

# A status of a folder without a plan: 2.
"${emulator[@]}" "$rate" status --parts nowhere >/dev/null 2>status.err
[ $? = 2 ] || fail "status without a plan"
grep -q "nowhere/plan: cannot read the plan" status.err || fail "status without a plan: $(cat status.err)"

# Probes in a loop while shard 0 starts (and finds itself finished) 200
# times: a probe's lock is waited for, so no start fails.
: >probing
for prober in merge status; do
  (while [ -e probing ]; do "${emulator[@]}" "$rate" "$prober" --parts parts >/dev/null 2>&1; done) &
  pids+=("$!")
done
refused=0
# Under an emulator (a cross build's tests) the locks are the kernel's as
# natively: fewer starts there.
starts=200
[ "${#emulator[@]}" = 0 ] || starts=40
for start in $(seq "$starts"); do
  "${emulator[@]}" "$rate" --parts parts --shard 0 --jobs 1 >/dev/null 2>start.err
  status=$?
  if [ "$status" != 0 ]; then
    refused=$((refused + 1))
    echo "start $start: exit $status: $(cat start.err)" >&2
  fi
done
rm probing
[ "$refused" = 0 ] || fail "$refused of $starts starts failed while merge and status probed"
[ "$failures" -eq 0 ] || exit 1
echo "shard_status.sh: every state shown; $starts starts beside the probes, none failed" >&2
