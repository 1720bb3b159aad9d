#!/usr/bin/env bash
# Every way a run ends, told apart. A stop signal while rating stops the run
# at its next call with 128 + the signal's number and a line of its own, and
# the same command then finishes the job with the files of a run that never
# stopped; a stop signal in the first pass leaves every file as it was. A
# standard output that cannot be written ends the run with exit 2 and a
# message, and a closed pipe with a status other than 0, 1 and 2.
#   run_endings.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
enter_work_folder 'exec 3>&- 4<&- 2>/dev/null'
export COB_LIBRARY_PATH=$module_dir
# A script's background jobs start with SIGINT and SIGQUIT ignored, which
# kavren-rate keeps as it finds them: give them back their default.
run_rate=(env --default-signal=INT,QUIT,HUP,TERM "${emulator[@]}" "$rate")

records=100000
"${emulator[@]}" "$generate" $records >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills whole.bills --rejects whole.rejects >/dev/null
[ $? = 1 ] || fail "the run that never stopped did not exit 1"

# signal | its number | journal or not | workers, and those of the rerun |
# sent to the run, or to its process group (workers included, as a
# terminal's ^C is): the parent alone stops the run
while read -r signal number journal jobs rerun_jobs to; do
  rm -f run.*
  args=(--tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills --rejects run.rejects)
  resumes="; the same command resumes from there"
  [ "$journal" = journal ] && args+=(--journal run.journal) || resumes=""
  # The report goes to a pipe that is not read until the signal is sent:
  # the run is then rating, and waits on the pipe (the writer is never
  # more than a few chunks of records ahead of it, far fewer than the run's).
  mkfifo run.report
  setsid "${run_rate[@]}" "${args[@]}" --jobs "$jobs" >run.report 2>run.err &
  pid=$!
  exec 4<run.report
  IFS= read -r _ <&4
  [ "$to" = group ] && kill -s "$signal" -- "-$pid" || kill -s "$signal" "$pid"
  cat <&4 >/dev/null
  exec 4<&-
  wait "$pid"
  status=$?
  if [ "$status" != "$number" ] ||
     ! grep -Eqx "kavren-rate: stopped by SIG$signal after [0-9]+ of $records records$resumes" <<<"$(drop_runtime_warnings run.err)" ||
     [ "$(drop_runtime_warnings run.err | wc -l)" != 1 ]; then
    fail "SIG$signal with $journal, --jobs $jobs, to the $to: exit $status"
    cat run.err >&2
    continue
  fi
  [ "$journal" = journal ] || continue
  "${emulator[@]}" "$rate" "${args[@]}" --jobs "$rerun_jobs" >/dev/null 2>run.err
  status=$?
  [ "$status" = 1 ] || { fail "the run after SIG$signal ended with exit status $status"; cat run.err >&2; }
  cmp -s whole.bills run.bills && cmp -s whole.rejects run.rejects || fail "the files after SIG$signal differ"
done <<'TABLE'
INT 130 journal 1 3 run
TERM 143 journal 3 1 run
HUP 129 journal 2 4 group
QUIT 131 journal 4 2 run
INT 130 journal 3 2 group
TERM 143 none 2 2 run
TABLE

# A stop signal in the first pass (its CDRs come through a pipe): the files
# are as they were, and those the run would have made are not there.
rm -f run.*
printf 'record,id,call_type,duration,total\n1,KEEP,02,1,1\n' >keep.bills
cp keep.bills kept.bills
mkfifo cdrs.fifo
"${run_rate[@]}" --tariffs "$tariffs" --cdrs cdrs.fifo --bills keep.bills --rejects run.rejects --journal run.journal \
  >run.out 2>run.err &
pid=$!
exec 3>cdrs.fifo
# More than a pipe holds: the write returns once the run reads its CDRs,
# in its first pass, not while it opens its files (before it takes its
# signals over).
head -n 10000 cdrs.csv >&3
kill -s TERM "$pid"
wait "$pid"
status=$?
exec 3>&-
if [ "$status" != 143 ] || [ -s run.out ] || [ -e run.rejects ] || [ -e run.journal ] || ! cmp -s kept.bills keep.bills ||
   [ "$(drop_runtime_warnings run.err)" != "kavren-rate: stopped by SIGTERM before rating; nothing changed" ]; then
  fail "SIGTERM in the first pass: exit $status"
  cat run.err >&2
fi

# Standard output that cannot be written, with the report read for bills or not.
for outputs in "" "--bills run.bills --rejects run.rejects"; do
  # shellcheck disable=SC2086
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv $outputs >/dev/full 2>run.err
  status=$?
  if [ "$status" != 2 ] ||
     ! grep -Eqx "kavren-rate: standard output: cannot write: No space left on device; stopped after [0-9]+ of $records records" \
       <<<"$(drop_runtime_warnings run.err)"; then
    fail "standard output on /dev/full${outputs:+ with $outputs}: exit $status"
    cat run.err >&2
  fi
  # shellcheck disable=SC2086
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv $outputs 2>run.err | head -c 100 >/dev/null
  status=${PIPESTATUS[0]}
  if [ "$status" = 0 ] || [ "$status" = 1 ] || [ "$status" = 2 ] ||
     ! grep -Eqx "kavren-rate: standard output: the reader has gone; stopped after [0-9]+ of $records records" \
       <<<"$(drop_runtime_warnings run.err)"; then
    fail "standard output on a closed pipe${outputs:+ with $outputs}: exit $status"
    cat run.err >&2
  fi
done
# On a terminal, an error starts on a line of its own, not glued to the
# progress count (which ends in no line end while the run goes on).
script -qec "${emulator[*]} \"$rate\" --tariffs \"$tariffs\" --cdrs cdrs.csv --bills /dev/full 2>&1 >/dev/null" /dev/null >tty.out </dev/null
grep -q 'of the input|#kavren-rate: /dev/full: cannot write: No space left on device|#' <<<"$(tr '\r\n' '|#' <tty.out)" ||
  { fail "an error on a terminal does not start on a line of its own"; tr '\r' '|' <tty.out | tail -c 300 >&2; }
[ "$failures" -eq 0 ]
