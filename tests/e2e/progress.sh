#!/usr/bin/env bash
# What a run says on standard error as it goes and at its end. On a
# terminal (a pty, through script), the progress count is drawn in place:
# "kavren-rate: N records, P% of the input", P by the bytes of a file's
# pieces wholly done, or by the records of a stream's spool; it ends at
# every record and 100% on a line of its own, the closing line after it.
# Before it, on a line of its own, a stream is counted as it is read ("N
# records read"), and a file checked whole first (an output that cannot be
# taken back) as it is checked ("N records checked, P% of the input"); a
# journaled run over a file is read in one pass, with no such count. A problem said starts on a line of its own, in a run
# refused by its tariffs too, and so does a stop while a stream is read. Not drawn beside a report on the same
# terminal. In a batch job (standard error in a file) the closing line is
# said there too whenever the report is not on a terminal, but not twice
# in one file (2>&1).
#   progress.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
source "$lib/processes.sh"
enter_work_folder 'exec 5>&- 2>/dev/null; end_test'
export COB_LIBRARY_PATH=$module_dir
records=300000  # drawn between start and end too at most --jobs (a drawing every 64 chunks of 4,096)
"${emulator[@]}" "$generate" "$records" >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --report whole.out 2>/dev/null
closing=$(tail -n 1 whole.out)
printf -v run '%q ' "${emulator[@]}" "$rate" --tariffs "$tariffs"  # a shell's words
drawn='kavren-rate: ([0-9]+) records, ([0-9]+)% of the input'

# on_terminal LABEL COMMAND: COMMAND run by a shell on a pty, its terminal's
# text in LABEL.tty (script turns each line end into CR LF).
on_terminal() {
  script -qec "$2" /dev/null >"$1.tty" </dev/null
}
# The progress drawings of LABEL.tty, one a line, then the lines after them
# (the runtime's start-up warnings, which some releases print between the
# first pass's count and the rating's, left out).
drawings() { tr '\r' '\n' <"$1.tty" | grep -v '^$' | drop_runtime_warnings /dev/stdin; }
# Whether FILE holds a CR that ends no line: a drawing in place, of any form.
drawn_in_place() { grep -q $'\r' < <(sed 's/\r$//' "$1"); }

# label|the first pass's count at its end, after "N records " (none: not
# drawn)|command, run on a pty (the outputs by their labels)
while IFS='|' read -r label first command; do
  rm -f run.journal
  on_terminal "$label" "$run $command"
  # The last drawing, on a line of its own (CR LF after it on the terminal),
  # then the closing line.
  if ! grep -q "kavren-rate: $records records, 100% of the input"$'\r'"\$" "$label.tty" ||
     [ "$(grep -A 1 -x "kavren-rate: $records records, 100% of the input" <(drawings "$label") | tail -n 1)" != "$closing" ]; then
    fail "$label: the progress count does not end at every record and 100%, the closing line after it"
    tr '\r' '|' <"$label.tty" | tail -c 400 >&2
    echo >&2
  fi
  # Each drawing of the form, its count and share growing together (the
  # generated records are of about one length).
  last_count=-1 last_share=-1
  while read -r count share; do
    expected=$((count * 100 / records))
    if [ "$count" -lt "$last_count" ] || [ "$share" -lt "$last_share" ] || [ "$share" -gt 100 ] ||
       [ $((share - expected)) -gt 2 ] || [ $((expected - share)) -gt 2 ]; then
      fail "$label: drawn $count records at $share% of the input, after $last_count at $last_share%"
    fi
    last_count=$count last_share=$share
  done < <(drawings "$label" | sed -En "s/^$drawn\$/\\1 \\2/p")
  [ "$last_count" = "$records" ] || fail "$label: the last count drawn is $last_count"
  # The first pass's count: every record, on a line of its own, before the
  # rating's first drawing.
  if [ -n "$first" ]; then
    [ "$(grep -A 1 -x "kavren-rate: $records records $first" <(drawings "$label") | tail -n 1)" = "kavren-rate: 0 records, 0% of the input" ] &&
      grep -q "kavren-rate: $records records $first"$'\r'"\$" "$label.tty" ||
      fail "$label: the first pass's count does not end at every record on a line of its own"
  elif grep -Eq 'records (read|checked)' "$label.tty"; then
    fail "$label: a first pass counted in a run in one pass"
  fi
  cmp -s "$label.out" whole.out || fail "$label: the report differs from a run's off the terminal"
done <<TABLE
one-pass||--cdrs cdrs.csv --report one-pass.out --bills one-pass.bills
standard-input|read|--cdrs - <cdrs.csv >standard-input.out
journaled||--cdrs cdrs.csv --journal run.journal --report journaled.out --jobs 2
one-worker||--cdrs cdrs.csv --jobs 1 >one-worker.out
journaled-one-worker||--cdrs cdrs.csv --jobs 1 --journal run.journal >journaled-one-worker.out
checked-first|checked, 100% of the input|--cdrs cdrs.csv --jobs 2 | cat >checked-first.out
TABLE

# Refused runs on a terminal (exit 2): each problem on a line of its own
# beside the counts. A tariff's problem refuses a run in one pass before
# the module is started: its records are only checked, the count drawn all
# the same.
{ cat "$tariffs"; echo 'ZZZ,Bad,x,0,1,0,99,2'; } >bad-tariffs.csv
{ head -n 200000 cdrs.csv; echo 'BAD0000001,x,01,'; tail -n 10 cdrs.csv; } >bad.csv
printf -v refused_run '%q ' "${emulator[@]}" "$rate"
# label|command|the record's problem as said
while IFS='|' read -r label command problem; do
  on_terminal "$label" "$refused_run $command"
  status=$?
  tr -d '\r' <"$label.tty" >"$label.lines"
  [ "$status" = 2 ] && grep -qxF -e "$problem" "$label.lines" &&
    grep -qx 'kavren-rate: [0-9]* problems* in the input; nothing rated' "$label.lines" ||
    { fail "$label: exit $status, a problem not on a line of its own"; tr '\r' '|' <"$label.tty" | tail -c 400 >&2; echo >&2; }
done <<TABLE
refused-one-pass|--tariffs bad-tariffs.csv --cdrs bad.csv --report x.out|bad.csv:200001: duration: not a whole number
refused-file|--tariffs $tariffs --cdrs bad.csv --report x.out|bad.csv:200001: duration: not a whole number
refused-checked|--tariffs $tariffs --cdrs bad.csv --journal bad.journal --report x.out|bad.csv:200001: duration: not a whole number
refused-stream|--tariffs bad-tariffs.csv --cdrs - --report x.out <bad.csv|-:200001: duration: not a whole number
TABLE

# A stream stopped while it is read, once its count is drawn: the stop
# said on a line of its own (by the signal's handler, which the count's
# open line does not reach), exit 143.
mkfifo feed
script -qec "exec $refused_run --tariffs $tariffs --cdrs - --report stopped.out <feed" /dev/null >stopped.tty </dev/null &
pids+=($!)  # script, whose child is the run
exec 5>feed
head -n 1001 cdrs.csv >&5
for ((i = 0; i < 600; ++i)); do
  grep -q 'records read' stopped.tty && break
  sleep 0.1
done
read -r reader < <(children "${pids[0]}")
pids+=("$reader")
kill -TERM "$reader"
wait "${pids[0]}"
status=$?
exec 5>&-
tr -d '\r' <stopped.tty >stopped.lines
[ "$status" = 143 ] && grep -q 'records read' stopped.lines &&
  grep -qx 'kavren-rate: stopped by SIGTERM before rating; nothing changed' stopped.lines ||
  { fail "a stream stopped while read: exit $status, the stop not on a line of its own"; tr '\r' '|' <stopped.tty >&2; echo >&2; }

# The report on the terminal: no progress count among its lines, and the
# closing line once, the report's.
head -n 2001 cdrs.csv >some.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs some.csv --report some.out 2>/dev/null
on_terminal report "$run --cdrs some.csv"
if drawn_in_place report.tty || [ "$(grep '^kavren-rate: read=' report.tty | tr -d '\r')" != "$(tail -n 1 some.out)" ]; then
  fail "a report on the terminal: a progress count among its lines, or not one closing line"
fi

# A batch job: standard error in a file. The closing line said there, and
# first (the facts of the records after it), with the report in a file, on
# standard output in a file or a pipe, or on /dev/null; once in a file that
# holds both (2>&1), the report's; nothing drawn.
while IFS='|' read -r label first command; do
  bash -c "$run --cdrs cdrs.csv $command" </dev/null
  drop_runtime_warnings "$label.err" >"$label.said"
  [ "$(grep '^kavren-rate: read=' "$label.said")" = "$closing" ] && ! drawn_in_place "$label.said" &&
    { [ "$first" = no ] || [ "$(head -n 1 "$label.said")" = "$closing" ]; } ||
    { fail "$label: standard error does not hold the closing line once (first: $first)"; cat "$label.said" >&2; }
done <<TABLE
batch-report|yes|--report batch.out 2>batch-report.err
batch-stdout|yes|>batch.out 2>batch-stdout.err
batch-pipe|yes|2>batch-pipe.err | cat >batch.out
batch-null|yes|>/dev/null 2>batch-null.err
batch-both|no|>batch-both.err 2>&1
TABLE
[ "$failures" -eq 0 ] || exit 1
echo "progress: drawn on a terminal to every record and 100%; the closing line on standard error, once"
