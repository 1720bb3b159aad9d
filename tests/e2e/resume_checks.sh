#!/usr/bin/env bash
# A resume checks what it resumes. From a journal of a stopped run, and from
# one of a finished run, each output edited, replaced, cut short, grown or
# missing must be refused with exit 2 and a message naming the file, with
# every file left as it was; the outputs as the run left them then resume
# (or are found finished) as usual. A resume with another module or another
# option is refused the same way, naming what differs; the same module
# copied to another folder resumes.
#   resume_checks.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
enter_work_folder 'exec 4<&- 2>/dev/null'
mkdir run
cd run
export COB_LIBRARY_PATH=$module_dir
state() { find . -mindepth 1 -printf '%p %y\n' | sort; find . -type f -print0 | sort -z | xargs -0 -r sha256sum; }

"${emulator[@]}" "$generate" 100000 >../cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs ../cdrs.csv --bills ../whole.bills --rejects ../whole.rejects >/dev/null
args=(--tariffs "$tariffs" --cdrs ../cdrs.csv --bills run.bills --rejects run.rejects --journal run.journal)

# A run stopped while rating: its report goes to a pipe not read until the
# stop signal is sent (env gives a background job its SIGTERM back); with
# two workers its writer is never more than a few chunks ahead of the pipe.
mkfifo ../report
env --default-signal=TERM "${emulator[@]}" "$rate" "${args[@]}" --jobs 2 >../report 2>/dev/null &
pid=$!
exec 4<../report
IFS= read -r _ <&4
kill -s TERM "$pid"
cat <&4 >/dev/null
exec 4<&-
wait "$pid"
[ $? = 143 ] || fail "the run to resume did not stop on SIGTERM"
mkdir ../stopped
cp -p run.* ../stopped/

# damage(KIND, FILE): what an operator's mistake does to an output.
damage() {
  case $1 in
    edited) printf '#' | dd of="$2" bs=1 seek=$(($(stat -c %s "$2") / 2)) conv=notrunc status=none ;;
    replaced) tr '0-9' '1-90' <"$2" >"$2.new" && mv "$2.new" "$2" ;;
    shortened) truncate -s 50 "$2" ;;
    grown) printf '99999,XXX,02,1,1\n' >>"$2" ;;
    missing) rm "$2" ;;
  esac
}

# journal state | damage | output | message after "kavren-rate: OUTPUT: "
while read -r from kind output message; do
  rm -f run.*
  cp -p "../$from"/run.* .
  damage "$kind" "$output"
  before=$(state)
  "${emulator[@]}" "$rate" "${args[@]}" >../out 2>../err
  status=$?
  if [ "$status" != 2 ] || [ -s ../out ] || [ "$before" != "$(state)" ] ||
     [ "$(drop_runtime_warnings ../err)" != "kavren-rate: $output: ${message//_/ }; nothing changed" ]; then
    fail "a $from run with its $output $kind: exit $status"
    cat ../err >&2
  fi
  if [ "$from" = stopped ] && [ "$kind" = missing ]; then
    # after the stopped run's checks, its own files resume to the end ...
    rm -f run.*
    cp -p ../stopped/run.* .
    "${emulator[@]}" "$rate" "${args[@]}" >/dev/null 2>../err
    status=$?
    [ "$status" = 1 ] || { fail "the stopped run resumed with exit $status"; cat ../err >&2; }
    cmp -s ../whole.bills run.bills && cmp -s ../whole.rejects run.rejects || fail "the resumed run's files differ"
    mkdir -p ../finished
    cp -p run.* ../finished/
    # ... and, once finished, say so
    "${emulator[@]}" "$rate" "${args[@]}" >/dev/null 2>../err
    status=$?
    [ "$status" = 1 ] &&
      [ "$(drop_runtime_warnings ../err)" = "kavren-rate: run.journal: this run has finished (exit status 1); nothing rated" ] ||
      fail "the finished run run again: exit $status: $(cat ../err)"
  fi
done <<'TABLE'
stopped edited run.bills changed_since_the_journal_recorded_it
stopped replaced run.bills changed_since_the_journal_recorded_it
stopped edited run.rejects changed_since_the_journal_recorded_it
stopped shortened run.bills shorter_than_the_journal_recorded
stopped missing run.bills missing,_and_the_journal_recorded_its_rows
finished edited run.bills changed_since_the_run_finished
finished replaced run.rejects changed_since_the_run_finished
finished shortened run.bills cut_short_since_the_run_finished
finished grown run.bills grown_since_the_run_finished
finished missing run.bills gone_since_the_run_finished
finished missing run.rejects gone_since_the_run_finished
TABLE
# The stopped run resumed with other bindings: refused, naming what differs.
mkdir ../other ../copy
cp "$module_dir/KAVREN.so" ../copy/
cp "$module_dir/KAVREN.so" ../other/
printf 'x' >>../other/KAVREN.so  # still a library, but other bytes
while IFS='|' read -r change message; do
  rm -f run.*
  cp -p ../stopped/run.* .
  read -ra changed <<<"$change"
  message=${message//MODULE_DIR/$module_dir}
  run_args=("${args[@]}")
  if [ "${changed[0]}" = --bills ]; then  # the same file, named otherwise
    run_args=("${run_args[@]/#run.bills/${changed[1]}}")
    changed=()
  fi
  before=$(state)
  "${emulator[@]}" "$rate" "${run_args[@]}" "${changed[@]}" >../out 2>../err
  status=$?
  if [ "$status" != 2 ] || [ -s ../out ] || [ "$before" != "$(state)" ] ||
     ! grep -qxF "kavren-rate: run.journal: $message; nothing changed" <<<"$(drop_runtime_warnings ../err)"; then
    fail "a resume with $change: exit $status"
    cat ../err >&2
  fi
done <<'TABLE'
--batch 4|written for another --batch
--posted 7|written for another --posted
--bills ./run.bills|written for another --bills (a path is bound as it is spelt)
--module-dir ../other|written with another module (the journal's: MODULE_DIR/KAVREN.so; this run's: ../other/KAVREN.so, whose bytes differ)
TABLE
rm -f run.*
cp -p ../stopped/run.* .
"${emulator[@]}" "$rate" "${args[@]}" --module-dir ../copy >/dev/null 2>../err
status=$?
[ "$status" = 1 ] && cmp -s ../whole.bills run.bills && cmp -s ../whole.rejects run.rejects ||
  { fail "the same module copied to another folder did not resume: exit $status"; cat ../err >&2; }
[ "$failures" -eq 0 ]
