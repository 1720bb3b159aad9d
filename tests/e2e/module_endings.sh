#!/usr/bin/env bash
# The module never ends a run by itself, at any --jobs: a module that does
# STOP RUN with return code 0, exits, crashes or hangs in a call (past
# --call-limit) ends the run with exit 2, its last words passed on and the
# records its worker held named, and the same command with the module as it
# should be resumes from the journal to the files of a run that never
# stopped; so does a worker that is stopped (SIGSTOP) and no longer answers.
# One that ends its process or hangs while it is loaded, or a runtime that
# cannot start, ends the run with exit 2 before anything is written: every
# file as it was, none made. A report printed in pieces gives the same
# files; one that lacks a bill the module posted ends the run with exit 2.
#   module_endings.sh KAVREN_RATE REAL_MODULE ENDING_MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
source "$lib/processes.sh"
rate=$1 real_module=$2 ending_dir=$3 generate=$4 tariffs=$5
enter_work_folder end_test
# The stand-in hands every call to the real module until it ends.
export COB_LIBRARY_PATH=$ending_dir KAVREN_REAL_MODULE=$real_module
unset KAVREN_END KAVREN_END_AT_CALL

records=60000
"${emulator[@]}" "$generate" $records >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills whole.bills --rejects whole.rejects >whole.report
[ $? = 1 ] || fail "the run that never stopped did not exit 1"

held='held records [0-9]+ to [0-9]+( and records [0-9]+ to [0-9]+)*'
args=(--tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills --rejects run.rejects --journal run.journal
      --journal-interval 1)
# resumes JOBS WHAT: the same command, with the module as it should be, at
# --jobs JOBS, ends as the run that never stopped, with its files.
resumes() {
  "${emulator[@]}" "$rate" "${args[@]}" --jobs "$1" >/dev/null 2>run.err
  local status=$?
  [ "$status" = 1 ] || { fail "the rerun after $2 exited $status"; cat run.err >&2; }
  cmp -s whole.bills run.bills && cmp -s whole.rejects run.rejects || fail "the files after $2 differ"
}
# A hung call is given up after --call-limit seconds; the rerun has no such
# option, as a limit binds nothing.
limit=(--call-limit 2)
unanswered='did not answer within 2 seconds \(--call-limit\)'
# ending | at call | --jobs | --jobs of the rerun | how the worker ended
while read -r end at jobs rerun_jobs how; do
  rm -f run.*
  limited=()
  [ "$end" = hang ] && limited=("${limit[@]}")
  KAVREN_END=$end KAVREN_END_AT_CALL=$at "${emulator[@]}" "$rate" "${args[@]}" --jobs "$jobs" "${limited[@]}" \
    >/dev/null 2>run.err
  status=$?
  if [ "$status" != 2 ] ||
     ! grep -qx "ending-module: $end at call $at" run.err ||
     ! grep -Eqx "kavren-rate: worker [0-9]+ ${how/unanswered/$unanswered} while it $held; the run stops" run.err; then
    fail "$end at call $at, --jobs $jobs: exit $status"
    cat run.err >&2
    continue
  fi
  resumes "$rerun_jobs" "$end, --jobs $jobs"
done <<'TABLE'
stop-run 1500 1 3 exited with status 0
stop-run 700 3 1 exited with status 0
exit 1500 1 2 exited with status 3
exit 400 4 1 exited with status 3
crash 1500 1 4 was killed by signal 11
crash 500 2 1 was killed by signal 11
hang 1500 1 3 unanswered
hang 500 3 1 unanswered
TABLE

# A report that reaches standard output in pieces of a few bytes gives the
# rows and report of one written whole. A report without a bill line of a
# record the module posted ends the run with exit 2, saying so, and the
# same command with the module as it should be resumes.
for jobs in 1 3; do
  rm -f run.*
  KAVREN_REPORT=pieces "${emulator[@]}" "$rate" "${args[@]}" --jobs "$jobs" >run.report 2>run.err
  status=$?
  [ "$status" = 1 ] || { fail "a report in pieces, --jobs $jobs: exit $status"; cat run.err >&2; }
  cmp -s whole.bills run.bills && cmp -s whole.rejects run.rejects && cmp -s whole.report run.report ||
    fail "a report in pieces, --jobs $jobs: the files differ"
done
rm -f run.*
KAVREN_END=lose-bill KAVREN_END_AT_CALL=700 "${emulator[@]}" "$rate" "${args[@]}" --jobs 2 >/dev/null 2>run.err
status=$?
if [ "$status" != 2 ] ||
   ! grep -Eqx "kavren-rate: KAVREN posted ([0-9]) of [0-9] records but reported [0-9] bills( and an error)?" run.err; then
  fail "a report without a bill line: exit $status"
  cat run.err >&2
else
  resumes 1 "a report without a bill line"
fi

# A worker stopped (SIGSTOP) while the run rates answers no more than a hung
# one: the same ending, with no stop signal sent. The reader of standard
# output reads one line, so that the run waits with its work still to do
# while the workers are stopped, then reads on.
for jobs in 1 3; do
  rm -f run.*
  mkfifo run.report
  "${emulator[@]}" "$rate" "${args[@]}" --jobs "$jobs" "${limit[@]}" >run.report 2>run.err &
  pid=$!
  pids+=("$pid")
  exec 4<run.report
  IFS= read -r _ <&4
  workers=$(children "$pid")
  # shellcheck disable=SC2086
  [ -n "$workers" ] && kill -STOP $workers
  pids+=($workers)
  cat <&4 >/dev/null &
  if ! ends_within 30 "$pid"; then
    fail "workers stopped, --jobs $jobs: the run goes on"
    # shellcheck disable=SC2086
    kill -KILL "$pid" $workers 2>/dev/null
  fi
  wait "$pid"
  status=$?
  exec 4<&-
  wait
  if [ "$status" != 2 ] || [ -z "$workers" ] ||
     ! grep -Eqx "kavren-rate: worker [0-9]+ $unanswered while it $held; the run stops" run.err; then
    fail "workers stopped, --jobs $jobs: exit $status"
    cat run.err >&2
    continue
  fi
  resumes 2 "stopped workers, --jobs $jobs"
done

# Before anything is written: a module that ends or hangs as it is loaded, and a
# runtime whose configuration is not there, over bills and rejects that
# exist (kept as they are) and a journal that does not (not made).
printf 'record,id,call_type,duration,total\n1,KEEP,02,1,1\n' >kept.bills
printf 'record,id,call_type,duration,reason\n' >kept.rejects
# ending | --jobs | environment | the last words
while read -r end jobs environment words; do
  cp kept.bills run.bills
  cp kept.rejects run.rejects
  rm -f run.journal
  [ "$environment" = - ] && environment=
  # shellcheck disable=SC2086
  limited=()
  [ "$end" = load-hang ] && limited=("${limit[@]}")
  env KAVREN_END="$end" $environment "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills \
    --rejects run.rejects --journal run.journal --jobs "$jobs" "${limited[@]}" >run.out 2>run.err
  status=$?
  if [ "$status" != 2 ] || [ -s run.out ] || [ -e run.journal ] || ! cmp -s kept.bills run.bills ||
     ! cmp -s kept.rejects run.rejects || ! grep -q "$words" run.err ||
     ! grep -Eqx "kavren-rate: worker [0-9]+ (exited with status [0-9]+|was killed by signal [0-9]+|$unanswered) while it was loading the module; the run stops" run.err; then
    fail "$end $environment, --jobs $jobs: exit $status"
    cat run.err >&2
  fi
done <<'TABLE'
load-exit 1 - ending-module: exit(3) while loading
load-exit 3 - ending-module: exit(3) while loading
load-crash 1 - ending-module: SIGSEGV while loading
load-hang 1 - ending-module: hanging while loading
load-hang 3 - ending-module: hanging while loading
none 1 COB_RUNTIME_CONFIG=/nowhere/runtime.cfg /nowhere/runtime.cfg
none 2 COB_RUNTIME_CONFIG=/nowhere/runtime.cfg /nowhere/runtime.cfg
TABLE

# Nor does a runtime that cannot start leave empty files behind.
rm -f new.bills new.rejects
COB_RUNTIME_CONFIG=/nowhere/runtime.cfg "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills new.bills \
  --rejects new.rejects --jobs 1 >/dev/null 2>run.err
status=$?
[ "$status" = 2 ] && [ ! -e new.bills ] && [ ! -e new.rejects ] ||
  { fail "a runtime that cannot start: exit $status, or files left behind"; cat run.err >&2; ls -l new.* >&2; }
[ "$failures" -eq 0 ]
