#!/usr/bin/env bash
# kavren-rate guards the operator's files. Each refused case must exit 2
# with its message, print no report and leave every file in the folder as
# it was, byte for byte, with no file added. Then a second run against a
# running one (held in its first pass by an input that is a pipe) must be
# refused at once, naming the file in use, and change nothing, while the
# first run ends as if alone; standard input and output that are files are
# held as named ones are.
#   guard_files.sh KAVREN_RATE MODULE_DIR EXAMPLES EXPECTED
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 examples=$3 expected=$4
enter_work_folder 'exec 3>&- 4>&- 2>/dev/null'
mkdir files
cd files  # the runs' own output goes beside it
export COB_LIBRARY_PATH=$module_dir
EMPTY=""  # a shell variable that names nothing

# Every name in the folder, its kind, where a link points, and its bytes.
state() {
  find . -mindepth 1 -printf '%p %y %l\n' | sort
  find . -type f -print0 | sort -z | xargs -0 -r sha256sum
}

cp "$examples/tariffs.csv" tariffs.csv
cp "$examples/cdrs.csv" cdrs.csv
cp cdrs.csv other.csv
ln -s cdrs.csv link.csv
ln cdrs.csv hard.csv
ln -s not-yet.csv dangling.csv
printf 'record,id,call_type,duration,total\n1,KEEP,02,1,1\n' >keep.bills
printf 'id,duration,call_type,surcharge_flag\nABC,x,01,\n' >bad.csv

# arguments, with --tariffs tariffs.csv unless they name one (eval'd: a case
# may redirect) | the message
while IFS='|' read -r args message; do
  before=$(state)
  tariffs="--tariffs tariffs.csv"
  [[ $args == *--tariffs* ]] && tariffs=""
  eval "\"\${emulator[@]}\" \"\$rate\" $tariffs $args" >../run.out 2>../run.err </dev/null
  status=$?
  after=$(state)
  if [ "$status" != 2 ] || [ -s ../run.out ] || ! grep -qxF -- "$message" ../run.err || [ "$before" != "$after" ]; then
    fail "$args (exit $status)"
    cat ../run.err >&2
    diff <(echo "$before") <(echo "$after") >&2
  fi
done <<'TABLE'
--cdrs cdrs.csv --bills cdrs.csv|kavren-rate: --bills cdrs.csv is the same file as --cdrs cdrs.csv: it would be overwritten; nothing changed
--cdrs cdrs.csv --rejects tariffs.csv|kavren-rate: --rejects tariffs.csv is the same file as --tariffs tariffs.csv: it would be overwritten; nothing changed
--cdrs cdrs.csv --bills ./cdrs.csv|kavren-rate: --bills ./cdrs.csv is the same file as --cdrs cdrs.csv: it would be overwritten; nothing changed
--cdrs cdrs.csv --bills link.csv|kavren-rate: --bills link.csv is the same file as --cdrs cdrs.csv: it would be overwritten; nothing changed
--cdrs cdrs.csv --journal hard.csv|kavren-rate: --journal hard.csv is the same file as --cdrs cdrs.csv: it would be overwritten; nothing changed
--cdrs link.csv --bills ../files/hard.csv|kavren-rate: --bills ../files/hard.csv is the same file as --cdrs link.csv: it would be overwritten; nothing changed
--cdrs - --bills cdrs.csv <cdrs.csv|kavren-rate: --bills cdrs.csv is the same file as --cdrs (standard input): it would be overwritten; nothing changed
--cdrs cdrs.csv --bills keep.bills --rejects keep.bills|kavren-rate: --rejects keep.bills is the same file as --bills keep.bills; nothing changed
--cdrs cdrs.csv --bills keep.bills --journal ./keep.bills|kavren-rate: --journal ./keep.bills is the same file as --bills keep.bills; nothing changed
--cdrs cdrs.csv --bills new.csv --rejects ./new.csv|kavren-rate: --rejects ./new.csv is the same file as --bills new.csv; nothing changed
--cdrs cdrs.csv --bills dangling.csv --rejects not-yet.csv|kavren-rate: --rejects not-yet.csv is the same file as --bills dangling.csv; nothing changed
--cdrs cdrs.csv --bills keep.bills >>keep.bills|kavren-rate: standard output is the same file as --bills keep.bills; nothing changed
--cdrs cdrs.csv >>cdrs.csv|kavren-rate: standard output is the same file as --cdrs cdrs.csv: it would be overwritten; nothing changed
--cdrs cdrs.csv --bills keep.bills --rejects no-such-folder/r.csv|kavren-rate: no-such-folder/r.csv: cannot open: No such file or directory; nothing changed
--cdrs cdrs.csv --bills keep.bills --rejects .|kavren-rate: .: cannot open: Is a directory; nothing changed
--cdrs bad.csv --bills keep.bills --rejects new.rejects --journal new.journal|kavren-rate: 1 problem in the input; nothing rated
--cdrs cdrs.csv --bills ""|--bills: an empty path names no file
--cdrs "$EMPTY" --bills keep.bills|--cdrs: an empty path names no file
--tariffs - --cdrs - <cdrs.csv|kavren-rate: --tariffs and --cdrs cannot both read standard input
--cdrs cdrs.csv --journal /dev/null|kavren-rate: --journal /dev/null: not a regular file, and a run with --journal must be able to read its journal back
--cdrs cdrs.csv --journal new.journal --bills /dev/null|kavren-rate: --bills /dev/null: not a regular file, and a run with --journal must be able to cut it back
--cdrs cdrs.csv --report cdrs.csv|kavren-rate: --report cdrs.csv is the same file as --cdrs cdrs.csv: it would be overwritten; nothing changed
--cdrs - --report hard.csv <cdrs.csv|kavren-rate: --report hard.csv is the same file as --cdrs (standard input): it would be overwritten; nothing changed
--cdrs cdrs.csv --bills keep.bills --report ./keep.bills|kavren-rate: --report ./keep.bills is the same file as --bills keep.bills; nothing changed
--cdrs cdrs.csv --bills dangling.csv --report not-yet.csv|kavren-rate: --report not-yet.csv is the same file as --bills dangling.csv; nothing changed
--cdrs cdrs.csv --report .|kavren-rate: .: cannot open: Is a directory; nothing changed
--cdrs cdrs.csv --journal new.journal --report /dev/null|kavren-rate: --report /dev/null: not a regular file, and a run with --journal must be able to cut it back
TABLE

# A run held in its first pass, its locks taken: its CDRs come through a pipe.
rm -f new.csv
mkfifo cdrs.fifo
first=(--tariffs tariffs.csv --checkpoint 4 --cdrs cdrs.fifo --bills run.bills --rejects run.rejects --journal run.journal)
"${emulator[@]}" "$rate" "${first[@]}" >../first.out 2>../first.err &
pid=$!
exec 3>cdrs.fifo  # returns once the first run reads its CDRs: past its locks
# Another, reading its CDRs from standard input and writing its report to
# standard output, both files, and held by its tariffs in a pipe.
mkfifo tariffs.fifo
"${emulator[@]}" "$rate" --tariffs tariffs.fifo --checkpoint 4 --cdrs - <cdrs.csv >held.out 2>../held.err &
held=$!
exec 4>tariffs.fifo
# arguments of the second run (eval'd: a case may redirect) | the file it finds in use
while IFS='|' read -r args file; do
  before=$(state)
  eval "\"\${emulator[@]}\" \"\$rate\" --tariffs tariffs.csv $args" >../second.out 2>../second.err </dev/null
  status=$?
  after=$(state)
  if [ "$status" != 2 ] || [ -s ../second.out ] || [ "$before" != "$after" ] ||
     [ "$(drop_runtime_warnings ../second.err)" != "kavren-rate: $file: in use by another run; nothing changed" ]; then
    fail "a second run $args against a running one (exit $status)"
    cat ../second.err >&2
  fi
done <<'TABLE'
--cdrs cdrs.csv --bills run.bills --rejects run.rejects --journal run.journal|run.bills
--cdrs cdrs.csv --bills other.bills --rejects other.rejects --journal run.journal|run.journal
--cdrs cdrs.csv --bills other.bills --rejects run.rejects|run.rejects
--cdrs run.bills --bills other.bills|run.bills
--cdrs cdrs.csv --report run.bills|run.bills
--cdrs - --bills other.bills <run.rejects|standard input
--cdrs other.csv --bills cdrs.csv|cdrs.csv
--cdrs other.csv --report hard.csv|hard.csv
--cdrs other.csv --rejects held.out|held.out
--cdrs held.out|held.out
--cdrs - <held.out|standard input
--cdrs other.csv >>cdrs.csv|standard output
--cdrs other.csv >>run.journal|standard output
TABLE
cat tariffs.csv >&4
exec 4>&-
wait "$held"
status=$?
[ "$status" = 1 ] || { fail "the run on standard input and output ended with exit status $status"; cat ../held.err >&2; }
cmp -s held.out "$examples/kavren-rate.out" || fail "the report of the run on standard output differs"
cmp -s cdrs.csv "$examples/cdrs.csv" || fail "the file on the standard input of a run was changed"
cat cdrs.csv >&3
exec 3>&-
wait "$pid"
status=$?
[ "$status" = 1 ] || { fail "the first run ended with exit status $status"; cat ../first.err >&2; }
cmp -s ../first.out "$examples/kavren-rate.out" || fail "the first run's report differs"
cmp -s run.bills "$expected/example-bills.csv" || fail "the first run's bills differ"
cmp -s run.rejects "$expected/example-rejects.csv" || fail "the first run's rejects differ"
[ "$failures" -eq 0 ]
