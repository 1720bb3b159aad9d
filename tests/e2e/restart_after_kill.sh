#!/usr/bin/env bash
# A journaled run of a million records, killed with SIGKILL and run again,
# each time with another number of workers, until it finishes, must leave
# bills and rejects byte for byte equal to those of a run that never
# stopped; no worker may outlive a killed run. A worker killed stops its run
# with exit status 2, naming the records it held, and the rerun resumes.
# Then: a torn last journal entry is ignored; a run whose journal another
# run writes meanwhile stops with exit status 3; the finished run, run
# again, says so and changes nothing; a changed input is refused, changing
# nothing.
#
# The report of a run that is to be killed goes into a pipe that the test
# reads a few megabytes at a time: the run's writer waits for it, so the run
# is always in the middle when the kill comes, however fast the machine.
#   restart_after_kill.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
source "$lib/processes.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
enter_work_folder 'exec 3<&- 2>/dev/null'
export COB_LIBRARY_PATH=$module_dir

"${emulator[@]}" "$generate" 1000000 >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills whole.bills --rejects whole.rejects --jobs 1 >/dev/null
[ $? = 1 ] || fail "the uninterrupted run did not exit 1"
[ "$(($(wc -l <whole.bills) + $(wc -l <whole.rejects) - 2))" = 1000000 ] || fail "not every record is in one file"

# start_throttled ARGS...: a run with its report into the pipe on fd 3.
start_throttled() {
  rm -f report.fifo && mkfifo report.fifo
  "${emulator[@]}" "$rate" "$@" >report.fifo 2>run.err &
  pid=$!
  exec 3<report.fifo
}
# let_through STEPS: lets the run write STEPS x 2 MB of its report, with a
# pause after each longer than the journal interval.
let_through() {
  local i
  for ((i = 0; i < $1; ++i)); do
    head -c 2000000 <&3 >/dev/null
    sleep 0.05
  done
}

# wait_for_entry SIZE: lets the run write on, a little at a time, until its
# journal holds an entry past the first and has grown past SIZE bytes.
wait_for_entry() {
  local i size least=$(($1 > 1384 ? $1 : 1384))
  for ((i = 0; i < 500; ++i)); do
    size=$(stat -c %s run.journal 2>/dev/null || echo 0)
    [ "$size" -gt "$least" ] && return 0
    head -c 100000 <&3 >/dev/null
    sleep 0.02
  done
}

args=(--tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills --rejects run.rejects --journal run.journal
      --journal-interval 20)
jobs_of_attempt=(2 1 3 4 16 2 1 3)
kills=0 resumed=0 status=137
for attempt in 1 2 3 4 5 6 7; do
  jobs=${jobs_of_attempt[$((attempt - 1))]}
  if [ "$attempt" -le 6 ]; then
    journal_before=$(stat -c %s run.journal 2>/dev/null || echo 0)
    start_throttled "${args[@]}" --jobs "$jobs"
    # the first attempt at once (in the checking pass, or before the first
    # chunk is written); the others after some of the report
    let_through $((attempt == 1 ? 0 : 1 + RANDOM % 4))
    # and, however slow the disk's syncs are here, once this attempt has
    # recorded an entry of its own past the first
    [ "$attempt" = 1 ] || wait_for_entry "$journal_before"
    workers=$(children "$pid")
    kill -KILL "$pid" && kills=$((kills + 1))
    exec 3<&-
    wait "$pid" 2>/dev/null
    status=$?
    for w in $workers; do
      for _ in $(seq 1 100); do gone "$w" && break; sleep 0.02; done
      gone "$w" || fail "worker $w outlived its killed parent (attempt $attempt)"
    done
  else
    "${emulator[@]}" "$rate" "${args[@]}" --jobs "$jobs" >/dev/null 2>run.err
    status=$?
  fi
  [ "$status" = 137 ] || break
  # after the third kill, a torn entry at the journal's end, as a power cut leaves it
  [ "$kills" = 3 ] && head -c 23 /dev/urandom >>run.journal
  [ "$(stat -c %s run.journal 2>/dev/null || echo 0)" -gt 1384 ] && resumed=$((resumed + 1))
done
[ "$status" = 1 ] || { cat run.err >&2; fail "the restarted run ended with exit status $status"; }
cmp whole.bills run.bills || fail "bills of the interrupted run differ"
cmp whole.rejects run.rejects || fail "rejects of the interrupted run differ"
echo "killed $kills times, $resumed of the reruns resumed from a journal entry past the first" >&2
[ "$kills" = 6 ] && [ "$resumed" -ge 4 ] || fail "too few kills landed to show a restart"

# A worker killed: the run stops with exit status 2 and says which records
# the worker held; the rerun, with another number of workers, resumes.
# The run is let through for a while, the worker stopped (SIGSTOP), the run
# freed, and the worker killed a moment later: stopped, it cannot give back
# the chunks it is handed, so the run cannot end before the kill however
# long that moment lasts; should the kill land before the worker was handed
# any, the case is tried again.
for try in 1 2 3 4 5; do
  rm -f w.bills w.rejects w.journal
  wargs=(--tariffs "$tariffs" --cdrs cdrs.csv --bills w.bills --rejects w.rejects --journal w.journal
         --journal-interval 20)
  start_throttled "${wargs[@]}" --jobs 3
  let_through 2
  victim=$(children "$pid")
  victim=${victim%%$'\n'*}
  [ -n "$victim" ] || fail "no worker to kill"
  kill -STOP "$victim"
  cat <&3 >/dev/null &
  sleep 0.02  # the writer drains, and the workers get chunks again
  kill -KILL "$victim"
  exec 3<&-
  wait "$pid"
  status=$?
  wait
  [ "$status" = 2 ] || { cat run.err >&2; fail "a run whose worker was killed exited $status"; }
  grep -q 'while it held no records' run.err || break
done
grep -Eq '^kavren-rate: worker [0-9]+ was killed by signal 9 while it held records [0-9]+ to [0-9]+( and records [0-9]+ to [0-9]+)*; the run stops$' run.err ||
  fail "a killed worker: $(cat run.err)"
[ "$(stat -c %s w.journal)" -gt 1384 ] || fail "a killed worker left no journal entry past the first"
"${emulator[@]}" "$rate" "${wargs[@]}" --jobs 2 >/dev/null 2>run.err
status=$?
[ "$status" = 1 ] || { cat run.err >&2; fail "the rerun after a killed worker exited $status"; }
cmp -s whole.bills w.bills && cmp -s whole.rejects w.rejects || fail "the rerun after a killed worker left other files"

# A second writer appends to the journal of a run that goes on (a run of
# the same journal on another node, whose lock this node does not see): at
# its next entry the run says so and stops with exit status 3, adding
# nothing to the journal.
rm -f t.bills t.rejects t.journal
start_throttled --tariffs "$tariffs" --cdrs cdrs.csv --bills t.bills --rejects t.rejects --journal t.journal \
  --journal-interval 20 --jobs 2
for ((i = 0; i < 500; ++i)); do
  [ "$(stat -c %s t.journal 2>/dev/null || echo 0)" -gt 1384 ] && break
  head -c 100000 <&3 >/dev/null
  sleep 0.02
done
tail -c 152 t.journal >t.entry && cat t.entry >>t.journal  # an entry as the other run would write it
taken_size=$(stat -c %s t.journal)
cat <&3 >/dev/null
exec 3<&-
wait "$pid"
status=$?
[ "$status" = 3 ] || { cat run.err >&2; fail "a run whose journal another wrote exited $status"; }
grep -qx 'kavren-rate: t.journal: written by another run meanwhile (one whose lock this run could not see, as on another node); this run stops here and leaves it to that one' run.err ||
  fail "a journal another wrote: $(cat run.err)"
[ "$(stat -c %s t.journal)" = "$taken_size" ] || fail "the run wrote on in a journal another had written"

# The finished run again: says so, exits with its status, rates nothing.
cp run.journal finished.journal
"${emulator[@]}" "$rate" "${args[@]}" >again.out 2>again.err
status=$?
[ "$status" = 1 ] || fail "a finished run run again exited $status"
[ -s again.out ] && fail "a finished run run again printed a report"
grep -q 'this run has finished (exit status 1); nothing rated' again.err || fail "a finished run run again: $(cat again.err)"
cmp -s run.journal finished.journal && cmp -s whole.bills run.bills || fail "a finished run run again changed its files"

# A changed input is refused with exit 2 and changes nothing.
sed -i '2s/,[0-9]*,/,1,/' cdrs.csv
"${emulator[@]}" "$rate" "${args[@]}" >changed.out 2>changed.err
status=$?
[ "$status" = 2 ] || fail "a changed input exited $status"
grep -q 'run.journal: written for another --cdrs file; nothing changed' changed.err || fail "changed input: $(cat changed.err)"
cmp -s run.journal finished.journal && cmp -s whole.bills run.bills && cmp -s whole.rejects run.rejects ||
  fail "a changed input changed the files"
[ "$failures" -eq 0 ]
