#!/usr/bin/env bash
# A journaled run counts as finished only once its closing line is written.
# A reader of standard output that goes away (head -c) before the closing
# line leaves a journal that is not finished, the run exiting 141; the rerun
# writes what is missing: the closing line alone when every call was
# written, else the calls of the rest of the job and the closing line of the
# whole job, with bills and rejects byte for byte those of a run that never
# stopped.
#   closing_line.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
enter_work_folder 'exec 3<&- 4>&- 2>/dev/null'
export COB_LIBRARY_PATH=$module_dir
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

"${emulator[@]}" "$generate" 1000000 >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills whole.bills --rejects whole.rejects --jobs 2 >whole.out
closing=$(tail -n 1 whole.out)

# stdout_args CDRS [TARIFFS]: a journaled run with its report on standard output.
stdout_args() { sargs=(--tariffs "${2:-$tariffs}" --cdrs "$1" --bills "$1.bills" --rejects "$1.rejects" --journal "$1.journal"); }
# After all the calls, a reader that is gone before the closing line: a run
# of no records, its tariffs held in a pipe until the reader has gone.
printf 'id,duration,call_type,surcharge_flag\n' >none.csv
stdout_args none.csv none.tariffs
mkfifo none.fifo none.tariffs
"${emulator[@]}" "$rate" "${sargs[@]}" >none.fifo 2>none.err &
pid=$!
exec 3<none.fifo  # the run's standard output, open
exec 4>none.tariffs  # returns once the run has started its first pass
head -c 0 <&3
exec 3<&-
cat "$tariffs" >&4
exec 4>&-
wait "$pid"
status=$?
rm none.tariffs && cp "$tariffs" none.tariffs
"${emulator[@]}" "$rate" "${sargs[@]}" >none.out 2>none.again
again=$?
if [ "$status" != 141 ] || [ "$again" != 0 ] ||
   [ "$(cat none.out)" != "kavren-rate: read=0 billed=0 failed=0 calls=0 posted=00000000" ]; then
  fail "a closing line that did not reach its reader: exit $status, rerun $again"
  cat none.err none.again >&2
fi
# Part way through the calls: the reader takes 100,000 bytes and goes.
stdout_args cdrs.csv
"${emulator[@]}" "$rate" "${sargs[@]}" --jobs 2 2>head.err | head -c 100000 >head.out
status=${PIPESTATUS[0]}
"${emulator[@]}" "$rate" "${sargs[@]}" --jobs 3 >rerun.out 2>rerun.err
again=$?
# The rerun's standard output: the calls of the rest of the job, then the
# closing line of the whole job.
rest=$(size_of rerun.out)
if [ "$status" != 141 ] || [ "$again" != 1 ] || ! cmp -s head.out <(head -c 100000 whole.out) ||
   ! cmp -s rerun.out <(tail -c "$rest" whole.out) || [ "$(tail -n 1 rerun.out)" != "$closing" ] ||
   ! cmp -s whole.bills cdrs.csv.bills || ! cmp -s whole.rejects cdrs.csv.rejects; then
  fail "a reader gone part way: exit $status, rerun $again"
  cat head.err rerun.err >&2
fi
# A reader that takes every call's lines and goes: the closing line reached
# the pipe before it went (the run has finished), or it did not, and the
# rerun writes the closing line alone.
"${emulator[@]}" "$generate" 20000 >some.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs some.csv >some.whole
stdout_args some.csv
"${emulator[@]}" "$rate" "${sargs[@]}" --jobs 2 2>some.err | head -c $(($(size_of some.whole) - $(tail -n 1 some.whole | wc -c))) >/dev/null
status=${PIPESTATUS[0]}
"${emulator[@]}" "$rate" "${sargs[@]}" --jobs 2 >some.out 2>some.again
again=$?
if [ "$status" = 141 ]; then
  [ "$again" = 1 ] && [ "$(cat some.out)" = "$(tail -n 1 some.whole)" ] ||
    { fail "a closing line the reader did not take: rerun exit $again"; cat some.again >&2; }
else
  [ "$status" = 1 ] && [ "$again" = 1 ] && [ ! -s some.out ] && grep -q 'this run has finished' some.again ||
    { fail "a reader of every call's lines: exit $status, rerun $again"; cat some.err some.again >&2; }
fi
[ "$failures" -eq 0 ]
