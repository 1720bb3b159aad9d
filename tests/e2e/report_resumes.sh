#!/usr/bin/env bash
# The report resumes as the bills do. A journaled run with --report, killed
# with SIGKILL at each point of a table (in its first pass, after journal
# entries, part way through its report, once its closing line is there), each
# time with another number of workers, and then run to its end, must leave a
# report, bills and rejects byte for byte those of a run that never stopped.
# A report file changed since the journal recorded it is refused, changing
# nothing.
#   report_resumes.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
enter_work_folder 'exec 3<&- 4>&- 2>/dev/null'
export COB_LIBRARY_PATH=$module_dir
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
# Every file of the run, the temporaries its outputs are written under
# until it ends (.run.KIND.rating) too.
state() {
  find . -maxdepth 1 \( -name 'run.*' -o -name '.run.*' \) -printf '%p %y\n' | sort
  find . -maxdepth 1 \( -name 'run.*' -o -name '.run.*' \) -type f -print0 | sort -z | xargs -0 -r sha256sum
}
# Where the report's bytes are until the run ends: under a temporary name
# beside it, renamed once the run has finished.
written=.run.report.rating
# The journal's header, and each entry after it.
header=1240 entry=152

"${emulator[@]}" "$generate" 1000000 >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --jobs 2 >whole.out
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --report whole.report --bills whole.bills \
  --rejects whole.rejects --jobs 1 >whole.stdout
[ $? = 1 ] || fail "the uninterrupted run did not exit 1"
cmp -s whole.out whole.report || fail "--report holds other bytes than standard output would"
[ -s whole.stdout ] && fail "a run with --report wrote to standard output"
closing=$(tail -n 1 whole.report)

# wait_for POINT: until the run $pid reaches the kill point (or ends).
wait_for() {
  local i
  for ((i = 0; i < 2000; ++i)); do
    kill -0 "$pid" 2>/dev/null || return 0
    case $1 in
      at-once) return 0 ;;
      entries=*) [ "$(size_of run.journal)" -ge $((header + entry * ${1#entries=})) ] && return 0 ;;
      report=*) [ "$(size_of $written)" -ge "${1#report=}" ] && return 0 ;;
      closing) [ "$(tail -c 100 $written 2>/dev/null | tail -n 1)" = "$closing" ] && return 0 ;;
    esac
    sleep 0.005
  done
}

args=(--tariffs "$tariffs" --cdrs cdrs.csv --report run.report --bills run.bills --rejects run.rejects
      --journal run.journal --journal-interval 20)
# --jobs | where the kill lands. A kill counts when it ended the run. An
# attempt that ended before its kill (a slow moment here let it run to its
# end) leaves the later points unreached: with fewer than four kills
# landed, the table starts again from nothing, three times at most.
for try in 1 2 3; do
  rm -f run.* .run.*
  kills=0 status=137 ended_early=0
  while read -r jobs point; do
    entries_before=$(( ($(size_of run.journal) - header) / entry ))
    "${emulator[@]}" "$rate" "${args[@]}" --jobs "$jobs" >run.stdout 2>run.err &
    pid=$!
    # past this attempt's own entries, not the ones a rerun found
    [[ $point == entries=* ]] && point=entries=$((entries_before + ${point#entries=}))
    wait_for "$point"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    status=$?
    if [ "$status" != 137 ]; then
      [ "$point" = closing ] || ended_early=1
      break
    fi
    kills=$((kills + 1))
  done <<'TABLE'
2 at-once
1 entries=2
3 report=20000000
4 report=35000000
1 report=50000000
16 entries=1
2 closing
TABLE
  [ "$ended_early" = 0 ] || [ "$kills" -ge 4 ] && break
  echo "try $try: an attempt ended before its kill, after $kills; the table again from the start" >&2
done
if [ "$status" = 137 ]; then
  "${emulator[@]}" "$rate" "${args[@]}" --jobs 3 >run.stdout 2>run.err
  status=$?
fi
[ "$status" = 1 ] || { cat run.err >&2; fail "the killed run, run to its end, exited $status"; }
cmp -s whole.report run.report || fail "the report of the killed run differs"
cmp -s whole.bills run.bills && cmp -s whole.rejects run.rejects || fail "the bills or rejects of the killed run differ"
[ -s run.stdout ] && fail "a resumed run with --report wrote to standard output"
echo "killed $kills times" >&2
[ "$kills" -ge 4 ] || fail "too few kills landed to show a resume ($kills)"

# The finished run again: says so and rates nothing, its report checked whole.
"${emulator[@]}" "$rate" "${args[@]}" >/dev/null 2>run.err
status=$?
[ "$status" = 1 ] && grep -q 'this run has finished (exit status 1); nothing rated' run.err ||
  { fail "the finished run run again exited $status"; cat run.err >&2; }
mkdir finished && cp -p run.* finished/

# A stopped run, its report cut where the journal's last entry leaves it.
rm -f run.* .run.*
"${emulator[@]}" "$rate" "${args[@]}" --jobs 2 >/dev/null 2>&1 &
pid=$!
wait_for entries=2
kill -KILL "$pid"
wait "$pid" 2>/dev/null
# The report's length that the last whole entry recorded (its word 11): the
# edit below lands within it, however far the run wrote past that entry.
entries=$((($(size_of run.journal) - header) / entry))
recorded=$(od -An -tu8 --endian=little -j $((header + entry * (entries - 1) + 88)) -N 8 run.journal | tr -d ' ')
[ "$recorded" -gt 0 ] || fail "the stopped run's last entry records no report"
mkdir stopped && cp -p run.* .run.* stopped/

# journal state | what happens to the report | message after "kavren-rate: run.report: "
while read -r from kind message; do
  rm -f run.* .run.*
  cp -p "$from"/run.* "$from"/.run.* . 2>/dev/null
  # a finished run's report is in place; a stopped one's, in its temporary
  report=run.report
  [ "$from" = stopped ] && report=$written
  case $kind in
    edited)
      at=$(($(size_of $report) / 3))
      [ "$from" = stopped ] && at=$((recorded / 3))
      printf '#' | dd of=$report bs=1 seek="$at" conv=notrunc status=none
      ;;
    shortened) truncate -s 100 $report ;;
    grown) printf 'kavren-rate: read=1\n' >>$report ;;
    missing) rm $report ;;
  esac
  before=$(state)
  "${emulator[@]}" "$rate" "${args[@]}" >out 2>err
  status=$?
  if [ "$status" != 2 ] || [ -s out ] || [ "$before" != "$(state)" ] ||
     [ "$(drop_runtime_warnings err)" != "kavren-rate: run.report: ${message//_/ }; nothing changed" ]; then
    fail "a $from run with its report $kind: exit $status"
    cat err >&2
  fi
done <<'TABLE'
stopped edited changed_since_the_journal_recorded_it
stopped shortened shorter_than_the_journal_recorded
stopped missing missing,_and_the_journal_recorded_its_rows
finished edited changed_since_the_run_finished
finished shortened cut_short_since_the_run_finished
finished grown grown_since_the_run_finished
finished missing gone_since_the_run_finished
TABLE
# The report is bound to the journal by its path: without --report, or with
# another, the journal is another run's.
rm -f run.* .run.*
cp -p stopped/run.* stopped/.run.* .
before=$(state)
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills --rejects run.rejects --journal run.journal \
  --journal-interval 20 >out 2>err
status=$?
[ "$status" = 2 ] && [ "$before" = "$(state)" ] &&
  grep -qxF 'kavren-rate: run.journal: written for another --report (a path is bound as it is spelt); nothing changed' err ||
  { fail "a journal of a run with --report resumed without it: exit $status"; cat err >&2; }
# A report grown past the entry (bytes written after it) is cut back, and
# the stopped run resumes to the uninterrupted run's bytes.
printf 'written after the last entry\n' >>$written
"${emulator[@]}" "$rate" "${args[@]}" --jobs 4 >/dev/null 2>err
status=$?
[ "$status" = 1 ] && cmp -s whole.report run.report || { fail "the stopped run did not resume its report: exit $status"; cat err >&2; }

[ "$failures" -eq 0 ]
