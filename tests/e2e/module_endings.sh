#!/usr/bin/env bash
# The module never ends a run by itself, at any --jobs: a module that does
# STOP RUN with return code 0, exits or crashes in a call ends the run with
# exit 2, its last words passed on and the records its worker held named,
# and the same command with the module as it should be resumes from the
# journal to the files of a run that never stopped. One that ends its
# process while it is loaded, or a runtime that cannot start, ends the run
# with exit 2 before anything is written: every file as it was, none made.
#   module_endings.sh KAVREN_RATE REAL_MODULE ENDING_MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/runtime_warnings.sh"
# Programs of a cross build run under the emulator that TARGET_EMULATOR names.
read -ra emulator <<<"${TARGET_EMULATOR:-}"
rate=$1 real_module=$2 ending_dir=$3 generate=$4 tariffs=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
# The stand-in hands every call to the real module until it ends.
export COB_LIBRARY_PATH=$ending_dir KAVREN_REAL_MODULE=$real_module
unset KAVREN_END KAVREN_END_AT_CALL

records=60000
"${emulator[@]}" "$generate" $records >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills whole.bills --rejects whole.rejects >/dev/null
[ $? = 1 ] || fail "the run that never stopped did not exit 1"

held='held records [0-9]+ to [0-9]+( and records [0-9]+ to [0-9]+)*'
# ending | at call | --jobs | --jobs of the rerun | how the worker ended
while read -r end at jobs rerun_jobs how; do
  rm -f run.*
  args=(--tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills --rejects run.rejects --journal run.journal
        --journal-interval 1)
  KAVREN_END=$end KAVREN_END_AT_CALL=$at "${emulator[@]}" "$rate" "${args[@]}" --jobs "$jobs" >/dev/null 2>run.err
  status=$?
  if [ "$status" != 2 ] ||
     ! grep -qx "ending-module: $end at call $at" run.err ||
     ! grep -Eqx "kavren-rate: worker [0-9]+ $how while it $held; the run stops" run.err; then
    fail "$end at call $at, --jobs $jobs: exit $status"
    cat run.err >&2
    continue
  fi
  "${emulator[@]}" "$rate" "${args[@]}" --jobs "$rerun_jobs" >/dev/null 2>run.err
  status=$?
  [ "$status" = 1 ] || { fail "the rerun after $end, --jobs $jobs, exited $status"; cat run.err >&2; }
  cmp -s whole.bills run.bills && cmp -s whole.rejects run.rejects || fail "the files after $end, --jobs $jobs, differ"
done <<'TABLE'
stop-run 1500 1 3 exited with status 0
stop-run 700 3 1 exited with status 0
exit 1500 1 2 exited with status 3
exit 400 4 1 exited with status 3
crash 1500 1 4 was killed by signal 11
crash 500 2 1 was killed by signal 11
TABLE

# Before anything is written: a module that ends as it is loaded, and a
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
  env KAVREN_END="$end" $environment "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills \
    --rejects run.rejects --journal run.journal --jobs "$jobs" >run.out 2>run.err
  status=$?
  if [ "$status" != 2 ] || [ -s run.out ] || [ -e run.journal ] || ! cmp -s kept.bills run.bills ||
     ! cmp -s kept.rejects run.rejects || ! grep -q "$words" run.err ||
     ! grep -Eqx "kavren-rate: worker [0-9]+ (exited with status [0-9]+|was killed by signal [0-9]+) while it was loading the module; the run stops" run.err; then
    fail "$end $environment, --jobs $jobs: exit $status"
    cat run.err >&2
  fi
done <<'TABLE'
load-exit 1 - ending-module: exit(3) while loading
load-exit 3 - ending-module: exit(3) while loading
load-crash 1 - ending-module: SIGSEGV while loading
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
