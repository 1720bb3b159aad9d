#!/usr/bin/env bash
# A journaled run over a regular CDR file is read once, its outputs written
# under temporaries of one name each (.NAME.rating) and renamed once the
# journal says it has finished.
# - Killed with SIGKILL mid-run (at a journal entry past its first, its
#   parent frozen first so that it cannot end meanwhile), the outputs it
#   replaces are as they were; the same command, at another --jobs,
#   resumes into the temporaries and ends with one run's bytes in place and
#   no temporary behind.
# - Killed between the finished entry and the renames (held at a rename,
#   the journal finished, some outputs still under their temporary names):
#   the same command puts them in place.
# - A bad record as the last line refuses the run: the journal it made and
#   its temporaries are gone, the old outputs as they were. A shard refused
#   so, after it has written part of its parts, leaves only its problems:
#   the merge takes no part of it and says them, and status counts it
#   failed.
#   journal_one_pass.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS ON_FILE_CALL
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4 on_file_call=$5
enter_work_folder
export COB_LIBRARY_PATH=$module_dir
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
header=1240 entry=152
# word N (from 0) of the journal's last whole entry
last_word() {
  local entries=$((($(size_of run.journal) - header) / entry))
  od -An -tu8 --endian=little -j $((header + entry * (entries - 1) + 8 * $1)) -N 8 run.journal | tr -d ' '
}
temporaries() { find . -maxdepth 1 -name '.run.*' | sort; }

"${emulator[@]}" "$generate" 3000 >other.csv
# The outputs as another run left them.
old_outputs() {
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs other.csv --bills run.bills --rejects run.rejects \
    --report run.report >/dev/null
  chmod 640 run.bills
  for part in bills rejects report; do cp -p "run.$part" "old.$part"; done
}
old_as_they_were() {
  local part
  for part in bills rejects report; do cmp -s "old.$part" "run.$part" || return 1; done
  [ "$(stat -c %a run.bills)" = 640 ]
}
args=(--tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills --rejects run.rejects --report run.report
      --journal run.journal --journal-interval 20)

# Killed mid-run. Should a run end before its kill (a fast moment here),
# the case is tried again with twice the records.
records=500000 killed=0
for attempt in 1 2 3 4; do
  records=$((records * 2))
  "${emulator[@]}" "$generate" $records >cdrs.csv
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills whole.bills --rejects whole.rejects \
    --report whole.report >/dev/null
  rm -f run.* .run.*
  old_outputs
  "${emulator[@]}" "$rate" "${args[@]}" --jobs 2 >run.out 2>run.err &
  pid=$!
  while kill -0 "$pid" 2>/dev/null && [ "$(size_of run.journal)" -lt $((header + 3 * entry)) ]; do sleep 0.005; done
  kill -STOP "$pid" 2>/dev/null
  # mid-run: an entry past the first, none that says the run finished
  if kill -0 "$pid" 2>/dev/null && [ "$(last_word 0)" -lt "$records" ] && [ "$(($(last_word 6) >> 32))" = 0 ]; then
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    killed=1
    break
  fi
  kill -CONT "$pid" 2>/dev/null
  wait "$pid"
done
[ "$killed" = 1 ] || fail "no kill landed mid-run"
old_as_they_were || fail "a killed run changed the outputs it replaces"
[ "$(temporaries)" = "$(printf './.run.bills.rating\n./.run.rejects.rating\n./.run.report.rating')" ] ||
  fail "a killed run's temporaries: $(temporaries)"
"${emulator[@]}" "$rate" "${args[@]}" --jobs 3 >run.out 2>run.err
status=$?
[ "$status" = 1 ] || { cat run.err >&2; fail "the resumed run exited $status"; }
for part in bills rejects report; do cmp -s "whole.$part" "run.$part" || fail "the resumed run's $part differ"; done
[ -z "$(temporaries)" ] || fail "the resumed run left $(temporaries)"
[ -s run.out ] && fail "a run with --report wrote to standard output"
[ "$(stat -c %a run.bills)" = 640 ] || fail "the bills did not keep their mode"

# Killed between the finished entry and the renames: held (on_file_call.cpp
# pauses it) at the rename onto run.bills, the first, or onto run.rejects,
# the bills renamed already, then killed; natively only, as the preload
# takes no emulator. Under one, the files as that kill leaves them are made
# from the finished run's.
cp run.journal finished.journal
for renamed in none bills; do
  onto=bills
  [ "$renamed" = bills ] && onto=rejects
  rm -f run.* .run.* mark
  old_outputs
  if [ ${#emulator[@]} -eq 0 ]; then
    preloading "$on_file_call"
    "${preload[@]}" ON_FILE="$(realpath .)/run.$onto" ON_CALL=rename ON_COUNT=1 ON_DO=pause ON_MARK="$work/mark" \
      "$rate" "${args[@]}" --jobs 2 >run.out 2>run.err &
    pid=$!
    while kill -0 "$pid" 2>/dev/null && [ ! -e mark ]; do sleep 0.01; done
    [ -e mark ] || fail "renamed $renamed: the run never came to its rename onto run.$onto"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null
    [ "$(($(last_word 6) >> 32))" = 2 ] || fail "renamed $renamed: the journal does not say the run finished"
    [ -e ".run.$onto.rating" ] || fail "renamed $renamed: no temporary left for run.$onto"
  else
    cp finished.journal run.journal
    for part in bills rejects report; do
      if [ "$part" = "$renamed" ]; then cp -p "whole.$part" "run.$part"; continue; fi
      cp -p "whole.$part" ".run.$part.rating"
    done
  fi
  "${emulator[@]}" "$rate" "${args[@]}" >run.out 2>run.err
  status=$?
  [ "$status" = 1 ] && grep -qx 'kavren-rate: run.journal: this run has finished (exit status 1); its outputs put in place' run.err ||
    { cat run.err >&2; fail "renamed $renamed: the rerun after the finished entry exited $status"; }
  for part in bills rejects report; do cmp -s "whole.$part" "run.$part" || fail "renamed $renamed: its $part differ"; done
  [ -z "$(temporaries)" ] || fail "renamed $renamed: left $(temporaries)"
done

# A bad record as the last line: refused, and nothing of the run is left.
rm -f run.* .run.*
old_outputs
{ cat other.csv; echo 'X1,notanumber,02,'; } >cdrs.csv
"${emulator[@]}" "$rate" "${args[@]}" >run.out 2>run.err
status=$?
[ "$status" = 2 ] && grep -q 'problem.* in the input; nothing rated' run.err || { cat run.err >&2; fail "a bad last record exited $status"; }
[ -e run.journal ] && fail "a refused run left its journal"
[ -z "$(temporaries)" ] || fail "a refused run left $(temporaries)"
old_as_they_were || fail "a refused run changed the outputs"

"${emulator[@]}" "$generate" 200000 | { cat; echo 'X1,notanumber,02,'; } >cdrs.csv
"${emulator[@]}" "$rate" plan --tariffs "$tariffs" --cdrs cdrs.csv --shards 2 --parts parts >/dev/null ||
  fail "cannot plan"
"${emulator[@]}" "$rate" --parts parts --shard 1 --jobs 2 >shard.out 2>shard.err
status=$?
[ "$status" = 2 ] || { cat shard.err >&2; fail "a shard with a bad last record exited $status"; }
[ "$(cd parts && find . -mindepth 1 | sort | tr '\n' ' ')" = "./plan ./shard-1.problems " ] ||
  fail "a refused shard left: $(cd parts && find . -mindepth 1 | sort | tr '\n' ' ')"
"${emulator[@]}" "$rate" --parts parts --shard 0 >/dev/null 2>&1 || fail "shard 0 did not finish"
"${emulator[@]}" "$rate" merge --parts parts >merge.out 2>merge.err
status=$?
[ "$status" = 2 ] && grep -q ':200002: duration: not a whole number' merge.err && [ ! -s merge.out ] ||
  { cat merge.err >&2; fail "the merge after a refused shard exited $status"; }
"${emulator[@]}" "$rate" status --parts parts >status.out 2>&1
grep -q '^shard 1: failed: problems in its input' status.out || fail "status: $(cat status.out)"
[ "$failures" -eq 0 ]
