#!/usr/bin/env bash
# A shard is always journaled, its report included: killed with SIGKILL at
# random moments and run again, each time with another number of workers,
# it ends with the parts of a shard that never stopped, and the merge gives
# one run's outputs. A finished shard run again changes nothing and exits 0;
# a merge run twice gives the same bytes; a merge with a shard missing or
# unfinished names them as an --array list and exits 2. A shard is refused
# against another file, options or module than its plan's, and a parts
# folder holds one plan, and a plan of an older format is refused. Parts not as a finished journal left them are
# refused by the merge; on a file system that refuses locks a shard says so.
#   shard_restarts.sh KAVREN_RATE MODULE_DIR OTHER_MODULE_DIR GENERATE_CDRS TARIFFS NO_LOCKS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 other_module_dir=$3 generate=$4 tariffs=$5 no_locks=$6
enter_work_folder
export COB_LIBRARY_PATH=$module_dir

"${emulator[@]}" "$generate" 2400000 >cdrs.csv
options=(--batch 5 --checkpoint 7 --posted 99999000)
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv "${options[@]}" --bills one.bills --rejects one.rejects \
  >one.out 2>/dev/null
one_status=$?
[ "$one_status" = 1 ] || fail "one run exited $one_status"
"${emulator[@]}" "$rate" plan --tariffs "$tariffs" --cdrs cdrs.csv "${options[@]}" --shards 3 --parts parts >/dev/null ||
  fail "plan"
# The same plan again is the same plan; another is refused.
"${emulator[@]}" "$rate" plan --tariffs "$tariffs" --cdrs cdrs.csv "${options[@]}" --shards 3 --parts parts >/dev/null ||
  fail "the same plan again"
"${emulator[@]}" "$rate" plan --tariffs "$tariffs" --cdrs cdrs.csv "${options[@]}" --shards 4 --parts parts 2>plan.err &&
  fail "another plan in the same folder"
grep -q 'holds another plan' plan.err || fail "another plan: $(cat plan.err)"

# A plan of an older format (the number on its first line) is refused, by
# a shard and by the merge, for what it is.
mkdir old-plan && sed -E '1s/ [0-9]+$/ 2/' parts/plan >old-plan/plan
old_said='kavren-rate: old-plan/plan: a plan of an older kavren-rate (kavren-rate plan 2); finish it with that version, or plan again into a parts folder of its own'
"${emulator[@]}" "$rate" --parts old-plan --shard 0 >/dev/null 2>old.err && fail "a shard of an older plan"
grep -qxF "$old_said" old.err || fail "a shard of an older plan: $(cat old.err)"
"${emulator[@]}" "$rate" merge --parts old-plan >/dev/null 2>old.err && fail "a merge of an older plan"
grep -qxF "$old_said" old.err || fail "a merge of an older plan: $(cat old.err)"
[ "$(ls old-plan)" = plan ] || fail "an older plan's folder changed: $(ls old-plan)"

# Nothing rated yet: every shard is to be submitted.
"${emulator[@]}" "$rate" merge --parts parts 2>merge.err && fail "merge before any shard"
grep -q -- '--array=0-2$' merge.err || fail "merge before any shard: $(cat merge.err)"

"${emulator[@]}" "$rate" --parts parts --shard 0 >/dev/null 2>&1 || fail "shard 0"
# Shard 1, killed at random moments until it finishes. A kill counts when
# the run ended by it (a kill sent after the end finds an unreaped process
# and succeeds all the same); a shard that finished before any kill landed
# (a slow moment here) is rated again from the start.
jobs_of_attempt=(1 3 2 1 4 2 1 3 1 2)
kills=0
for attempt in "${!jobs_of_attempt[@]}"; do
  "${emulator[@]}" "$rate" --parts parts --shard 1 --jobs "${jobs_of_attempt[$attempt]}" --journal-interval 10 \
    >shard.out 2>shard.err &
  pid=$!
  sleep "$(printf "0.%03d" $((RANDOM % 150 + 5)))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  status=$?
  [ "$status" = 137 ] || [ "$status" = 0 ] || fail "shard 1, attempt $attempt: exit $status: $(cat shard.err)"
  [ "$status" = 137 ] && kills=$((kills + 1))
  [ "$status" = 0 ] && [ "$kills" -gt 0 ] && break
  [ "$status" = 0 ] && rm -f parts/shard-1.*
done
[ "$kills" -gt 0 ] || fail "shard 1 was never killed"
# An unfinished shard and a missing one are named for the next --array.
"${emulator[@]}" "$rate" merge --parts parts 2>merge.err
[ $? = 2 ] || fail "merge with shard 2 missing"
grep -q -- "--array=$([ "$status" = 0 ] && echo 2 || echo 1-2)\$" merge.err || fail "merge with a shard missing: $(cat merge.err)"
"${emulator[@]}" "$rate" --parts parts --shard 1 --jobs 2 >/dev/null 2>&1 || fail "shard 1, last run"

# A shard against other options, another module, another file: refused,
# with nothing of its parts written.
"${emulator[@]}" "$rate" --parts parts --shard 2 --batch 4 2>shard.err && fail "a shard with --batch"
"${emulator[@]}" "$rate" --parts parts --shard 3 2>shard.err && fail "a shard past the plan's"
grep -q 'has shards 0 to 2' shard.err || fail "a shard past the plan's: $(cat shard.err)"
"${emulator[@]}" "$rate" --parts parts --shard 2 --module-dir "$other_module_dir" 2>shard.err && fail "another module"
grep -q 'not the module the plan' shard.err || fail "another module: $(cat shard.err)"
cp -p cdrs.csv saved.csv
# One byte of the last record's id: still good input, but other bytes,
# written in place (its last write tells), then with its last write put
# back (its bytes tell).
printf 'X' | dd of=cdrs.csv bs=1 seek=$(($(stat -c %s cdrs.csv) - $(tail -n 1 cdrs.csv | wc -c))) conv=notrunc 2>/dev/null
"${emulator[@]}" "$rate" --parts parts --shard 2 2>shard.err && fail "another file"
grep -q 'changed since the plan in parts was made (its last write: planned' shard.err || fail "another file: $(cat shard.err)"
touch -r saved.csv cdrs.csv
"${emulator[@]}" "$rate" --parts parts --shard 2 2>shard.err && fail "other bytes"
grep -q 'are not those the plan' shard.err || fail "other bytes: $(cat shard.err)"
ls parts/shard-2.* >/dev/null 2>&1 && fail "a refused shard left files: $(ls parts)"
cat saved.csv >cdrs.csv
touch -r saved.csv cdrs.csv
"${emulator[@]}" "$rate" --parts parts --shard 2 >/dev/null 2>&1 || fail "shard 2"

# A finished shard run again changes nothing and exits 0.
cp -a parts before
"${emulator[@]}" "$rate" --parts parts --shard 1 2>again.err || fail "finished shard run again: exit $?"
grep -q 'this run has finished (exit status 1); nothing rated' again.err || fail "finished shard: $(cat again.err)"
diff -r before parts >/dev/null || fail "a finished shard run again changed its parts"

for round in 1 2; do
  rm -f merged.*
  [ "$round" = 2 ] && : >merged.bills  # an old file in the way is overwritten
  "${emulator[@]}" "$rate" merge --parts parts --report merged.out --bills merged.bills --rejects merged.rejects
  [ $? = "$one_status" ] || fail "merge $round: another exit status"
  for part in out bills rejects; do
    cmp "one.$part" "merged.$part" >&2 || fail "merge $round: $part differs from one run's"
  done
done

# A part that is not as its shard's finished journal left it.
cp parts/shard-2.bills saved.bills
echo extra >>parts/shard-2.bills
"${emulator[@]}" "$rate" merge --parts parts --bills merged.bills 2>merge.err && fail "merge with a part changed"
grep -q "shard-2.bills: not as shard 2's finished journal left it" merge.err || fail "a part changed: $(cat merge.err)"
mv saved.bills parts/shard-2.bills

# Where the file system refuses locks, a shard says so, not "in use", and
# changes nothing. (Not under an emulator, which does not take the kernel's
# filter that makes flock fail.)
if [ ${#emulator[@]} -eq 0 ]; then
  rm -f parts/shard-2.*
  "$no_locks" "$rate" --parts parts --shard 2 2>locks.err && fail "a shard without locks"
  grep -q 'the file system refuses locks (No locks available)' locks.err || fail "without locks: $(cat locks.err)"
  grep -q 'in use' locks.err && fail "without locks: said in use: $(cat locks.err)"
  ls parts/shard-2.* >/dev/null 2>&1 && fail "a shard without locks left files: $(ls parts)"
fi
echo "shard 1 killed $kills times" >&2
[ "$failures" -eq 0 ]
