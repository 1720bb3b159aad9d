#!/usr/bin/env bash
# A stop signal ends a run within moments whatever it waits for: a reader of
# standard output that does not read, workers stopped (SIGSTOP) or stuck in
# a module call, or the last report bytes at the end of the run. The run
# exits 128 + the signal with a line that says so, its journal entry covers
# only what is written, and the same command resumes to the files of a run
# that never stopped. A second signal still leaves files it resumes from.
# The time limits only catch a run that does not stop; they measure nothing.
#   stops_that_stop.sh KAVREN_RATE REAL_MODULE ENDING_MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
source "$lib/processes.sh"
rate=$1 real_module=$2 ending_dir=$3 generate=$4 tariffs=$5
enter_work_folder end_test
# The stand-in hands every call to the real module unless told to hang.
export COB_LIBRARY_PATH=$ending_dir KAVREN_REAL_MODULE=$real_module
unset KAVREN_END KAVREN_END_AT_CALL KAVREN_END_MARK KAVREN_HOLD
# A script's background jobs start with SIGINT and SIGQUIT ignored, which
# kavren-rate keeps as it finds them: give them back their default.
run_rate=(env --default-signal=INT,QUIT,HUP,TERM "${emulator[@]}" "$rate")

# wait_for TEST...: waits (20 s at most) until the test holds.
wait_for() {
  local i
  for ((i = 0; i < 200; ++i)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

records=200000
"${emulator[@]}" "$generate" $records >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills whole.bills --rejects whole.rejects >/dev/null
[ $? = 1 ] || fail "the run that never stopped did not exit 1"
few=3000
"${emulator[@]}" "$generate" $few >few.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs few.csv --bills few-whole.bills --rejects few-whole.rejects >/dev/null

# what the run waits for | the signal(s) | its number | --jobs | CDRs
#   reader: standard output's reader reads one line, then no more
#   stopped: the workers are stopped (SIGSTOP) once the run rates; the reader reads
#   hang: a worker waits for ever in a module call; the reader reads
#   end: the run's last report bytes, which the reader does not read; the
#        signal once the one worker that rates few.csv's single chunk has
#        made its last call (the stand-in marks it and goes on)
while read -r waits signals number jobs cdrs; do
  rm -f run.* mark
  whole=whole
  [ "$cdrs" = few.csv ] && whole=few-whole
  args=(--tariffs "$tariffs" --cdrs "$cdrs" --bills run.bills --rejects run.rejects --journal run.journal)
  mkfifo run.report
  if [ "$waits" = hang ]; then
    KAVREN_END=hang KAVREN_END_AT_CALL=200 KAVREN_END_MARK=$work/mark "${run_rate[@]}" "${args[@]}" --jobs "$jobs" \
      >run.report 2>run.err &
  elif [ "$waits" = end ]; then
    KAVREN_END=hold KAVREN_END_AT_CALL=$((few / 8)) KAVREN_END_MARK=$work/mark "${run_rate[@]}" "${args[@]}" \
      --jobs "$jobs" >run.report 2>run.err &
  else
    "${run_rate[@]}" "${args[@]}" --jobs "$jobs" >run.report 2>run.err &
  fi
  pid=$!
  pids+=("$pid")
  exec 4<run.report
  case $waits in
    reader) IFS= read -r _ <&4 ;;
    stopped)
      IFS= read -r _ <&4
      workers=$(children "$pid")
      [ -n "$workers" ] || fail "no worker to stop (--jobs $jobs)"
      # shellcheck disable=SC2086
      [ -n "$workers" ] && kill -STOP $workers
      pids+=($workers)
      cat <&4 >/dev/null &
      ;;
    hang)
      workers=$(children "$pid")
      pids+=($workers)
      cat <&4 >/dev/null &
      wait_for test -e mark || fail "the module never hung"
      ;;
    end) wait_for test -e mark || fail "the run never made its last call" ;;
  esac
  for signal in ${signals//,/ }; do kill -s "$signal" "$pid"; done
  if ! ends_within 20 "$pid"; then
    fail "$signals while the run waits for its $waits (--jobs $jobs): it goes on"
    kill -KILL "$pid" $(children "$pid") 2>/dev/null
    wait "$pid"
    continue
  fi
  wait "$pid"
  status=$?
  exec 4<&-
  wait
  first=${signals%%,*}
  if [ "$status" != "$number" ] ||
     ! grep -Eqx "kavren-rate: stopped (by SIG$first after [0-9]+ of [0-9]+ records; the same command resumes from there|at once by a second SIG$first; a journal resumes from its last entry)" \
       <<<"$(drop_runtime_warnings run.err)"; then
    fail "$signals while the run waits for its $waits (--jobs $jobs): exit $status"
    cat run.err >&2
    continue
  fi
  "${emulator[@]}" "$rate" "${args[@]}" --jobs 2 >/dev/null 2>run.err
  status=$?
  [ "$status" = 1 ] || { fail "the rerun after $signals while the run waits for its $waits exited $status"; cat run.err >&2; }
  cmp -s $whole.bills run.bills && cmp -s $whole.rejects run.rejects ||
    fail "the files after $signals while the run waits for its $waits (--jobs $jobs) differ"
done <<'TABLE'
reader TERM 143 1 cdrs.csv
reader INT 130 3 cdrs.csv
reader TERM,TERM 143 2 cdrs.csv
stopped TERM 143 1 cdrs.csv
stopped HUP 129 3 cdrs.csv
hang TERM 143 1 cdrs.csv
hang QUIT 131 2 cdrs.csv
end TERM 143 1 few.csv
end INT 130 3 few.csv
TABLE
[ "$failures" -eq 0 ]
