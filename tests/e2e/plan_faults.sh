#!/usr/bin/env bash
# A plan binds the whole CDR file, and a parts folder holds one plan. A
# table of faults, each ending either with exit 2 and a message that names
# its cause while nothing is left that looks finished, or with exactly one
# run's bytes: the file re-delivered longer by a rename after the plan (CSV
# and fixed-length), appended to in place, other bytes of the same size
# (its last write tells; with its last write put back, its bytes tell); the
# file grown while the plan walks it; two plans racing into one new folder,
# 50 times; a relative --module-dir, and one with a line end; an empty file
# in two shards; a parts folder whose file system refuses locks, and inputs
# there, which are read without their lock.
#   plan_faults.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS RECORDS_TARIFFS NO_LOCKS GROW_ON_READ
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4 records_tariffs=$5 no_locks=$6 grow_on_read=$7
enter_work_folder
export COB_LIBRARY_PATH=$module_dir
run() { "${emulator[@]}" "$rate" "$@"; }

"${emulator[@]}" "$generate" 100 >day.csv
"${emulator[@]}" "$generate" 100 records >day.dat
"${emulator[@]}" "$generate" 300000 >big.csv

# A shard refused leaves none of its files; a merge refused writes none.
no_parts_of() {  # LABEL SHARD
  local left
  left=$(ls parts/shard-"$2".* 2>/dev/null)
  [ -z "$left" ] || fail "$1: shard $2 left $left"
}

# changed FILE FORMAT_TARIFFS HOW EXPECTED: the plan is made, then the file is
# changed by HOW; each shard and the merge are refused, naming EXPECTED.
changed() {
  local label=$1 file=$2 tariff_file=$3 how=$4 expected=$5 format=()
  [[ $file == *.dat ]] && format=(--format records)
  rm -rf parts merged.*
  cp -p "$file" "saved-$file"
  run plan --tariffs "$tariff_file" --cdrs "$file" "${format[@]}" --shards 2 --parts parts >/dev/null ||
    { fail "$label: plan"; return; }
  eval "$how"
  local k status
  for k in 0 1; do
    run --parts parts --shard "$k" >shard.out 2>shard.err
    status=$?
    [ "$status" = 2 ] || fail "$label: shard $k exited $status"
    grep -qF -- "$expected" shard.err || fail "$label: shard $k: $(cat shard.err)"
    no_parts_of "$label" "$k"
  done
  # Shards of the file as planned, then the file changed: the merge refuses.
  cp -p "saved-$file" "$file"
  rm -rf parts
  run plan --tariffs "$tariff_file" --cdrs "$file" "${format[@]}" --shards 2 --parts parts >/dev/null ||
    { fail "$label: plan again"; return; }
  for k in 0 1; do run --parts parts --shard "$k" >/dev/null 2>&1 || fail "$label: shard $k of the planned file"; done
  eval "$how"
  run merge --parts parts --report merged.out --bills merged.bills --rejects merged.rejects >merge.out 2>merge.err
  status=$?
  [ "$status" = 2 ] || fail "$label: merge exited $status"
  grep -qF -- "$expected" merge.err || fail "$label: merge: $(cat merge.err)"
  ls merged.* >/dev/null 2>&1 && fail "$label: the merge wrote $(ls merged.*)"
  [ -s merge.out ] && fail "$label: the merge printed $(cat merge.out)"
  mv "saved-$file" "$file"
}

size=$(stat -c %s day.csv)
changed "re-delivered longer (CSV)" day.csv "$tariffs" \
  "{ cat day.csv; printf 'LATE000001,60,02,\n'; } >day.new && mv day.new day.csv" \
  "changed since the plan in parts was made (its size: planned $size, now $((size + 18)))"
dat_size=$(stat -c %s day.dat)
changed "re-delivered longer (fixed-length)" day.dat "$records_tariffs" \
  "{ cat day.dat; tail -c 53 day.dat; } >day.new && mv day.new day.dat" \
  "changed since the plan in parts was made (its size: planned $dat_size, now $((dat_size + 53)))"
changed "appended in place" day.csv "$tariffs" "printf 'LATE000001,60,02,\n' >>day.csv" \
  "(its size: planned $size, now $((size + 18)))"
# The same size, the file put back by a rename: another inode.
changed "the same bytes, another file" day.csv "$tariffs" "cp day.csv day.new && mv day.new day.csv" \
  "(another file by that name: inode planned"
# One byte of the last record's duration, in place.
last_at=$((size - $(tail -n 1 day.csv | wc -c) + 11))
changed "other bytes of the same size" day.csv "$tariffs" \
  "printf 9 | dd of=day.csv bs=1 seek=$last_at conv=notrunc 2>/dev/null" "(its last write: planned"
# Its last write put back too: the shards' digests tell.
rm -rf parts
cp -p day.csv saved.csv
run plan --tariffs "$tariffs" --cdrs day.csv --shards 2 --parts parts >/dev/null || fail "plan for other bytes"
printf 9 | dd of=day.csv bs=1 seek=$last_at conv=notrunc 2>/dev/null
touch -r saved.csv day.csv
run --parts parts --shard 1 2>shard.err
[ $? = 2 ] || fail "other bytes, last write put back: shard 1 not refused"
grep -q "bytes [0-9]* to $size are not those the plan in parts was made for; nothing rated" shard.err ||
  fail "other bytes, last write put back: $(cat shard.err)"
no_parts_of "other bytes, last write put back" 1
mv saved.csv day.csv
# The header's bytes changed (still a good header), its last write put back:
# every shard reads it, and each is told of the header, not of its part.
rm -rf parts
cp -p day.csv saved.csv
run plan --tariffs "$tariffs" --cdrs day.csv --shards 2 --parts parts >/dev/null || fail "plan for another header"
header_end=$(head -n 1 day.csv | wc -c)
printf 'ID' | dd of=day.csv bs=1 conv=notrunc 2>/dev/null
touch -r saved.csv day.csv
for shard in 0 1; do
  run --parts parts --shard "$shard" 2>shard.err
  [ $? = 2 ] || fail "another header: shard $shard not refused"
  grep -qx "kavren-rate: .*day.csv: its header (bytes 0 to $header_end) is not the one the plan in parts was made for; nothing rated" shard.err ||
    fail "another header: shard $shard: $(cat shard.err)"
  no_parts_of "another header" "$shard"
done
mv saved.csv day.csv

# Grown while the plan walks it, as a plain run is refused: the walk's
# first read of a piece appends a record (not under an emulator, which does
# not take LD_PRELOAD).
if [ ${#emulator[@]} -eq 0 ]; then
  for jobs in 1 4; do
    rm -rf parts growing.csv.grown
    cp -p big.csv growing.csv
    big_size=$(stat -c %s big.csv)
    preloading "$grow_on_read"
    "${preload[@]}" GROW_FILE="$work/growing.csv" GROW_BYTES=$'LATE000001,60,02,\n' \
      "$rate" plan --tariffs "$tariffs" --cdrs growing.csv --shards 3 --parts parts --jobs "$jobs" >plan.out 2>plan.err
    status=$?
    [ -e growing.csv.grown ] || fail "grown during the plan, --jobs $jobs: the file never grew"
    rm -f growing.csv.grown
    [ "$status" = 2 ] || fail "grown during the plan, --jobs $jobs: plan exited $status: $(cat plan.out)"
    grep -qF "growing.csv: changed while it was read (it grew from $big_size to $((big_size + 18)) bytes)" plan.err ||
      fail "grown during the plan, --jobs $jobs: $(cat plan.err)"
    [ -e parts ] && fail "grown during the plan, --jobs $jobs: left $(ls -A parts)"
  done
fi

# Two plans of two files into one new folder at once, 50 times: exactly one
# is made, and the folder holds the winner's plan, whole.
"${emulator[@]}" "$generate" 2000 >other.csv
# Under an emulator (a cross build's tests) the race is the kernel's as
# natively: fewer rounds there.
races=50
[ "${#emulator[@]}" = 0 ] || races=10
for ((round = 0; round < races; ++round)); do
  folder=race-$round
  run plan --tariffs "$tariffs" --cdrs day.csv --shards 2 --parts "$folder" >a.out 2>a.err &
  a=$!
  run plan --tariffs "$tariffs" --cdrs other.csv --shards 3 --parts "$folder" >b.out 2>b.err &
  b=$!
  wait "$a"
  a_status=$?
  wait "$b"
  b_status=$?
  winner=''
  case "$a_status $b_status" in
    "0 2") winner=day.csv loser=b ;;
    "2 0") winner=other.csv loser=a ;;
    *) fail "race $round: the plans exited $a_status and $b_status" ;;
  esac
  [ -n "$winner" ] || continue
  grep -qE 'another plan is being made in this folder|holds another plan' "$loser.err" ||
    fail "race $round: the refused plan said $(cat "$loser.err")"
  [ "$(ls -A "$folder")" = plan ] || fail "race $round: the folder holds $(ls -A "$folder")"
  grep -qx "cdrs $work/$winner" "$folder/plan" || fail "race $round: the plan is not the winner's ($winner)"
  run --parts "$folder" --shard 1 >/dev/null 2>"$folder.err" || fail "race $round: the winner's shard 1: $(cat "$folder.err")"
done
# The same plan again changes nothing.
before=$(stat -c %i.%Y race-0/plan)
cp race-0/plan plan.before
if grep -qx "cdrs $work/day.csv" race-0/plan; then again=(--cdrs day.csv --shards 2); else again=(--cdrs other.csv --shards 3); fi
run plan --tariffs "$tariffs" "${again[@]}" --parts race-0 >/dev/null || fail "the same plan again"
cmp -s plan.before race-0/plan && [ "$(stat -c %i.%Y race-0/plan)" = "$before" ] || fail "the same plan again changed it"
[ "$(ls -A race-0 | tr '\n' ' ')" = "plan shard-1.bills shard-1.journal shard-1.rejects shard-1.report " ] ||
  fail "the same plan again left $(ls -A race-0)"

# A relative --module-dir is recorded absolute: a shard started from
# another folder finds it, and where it is gone the message names the
# plan's module, not a --module-dir the shard was never given.
mkdir -p elsewhere module-copy
cp "$module_dir/KAVREN.so" module-copy/
rm -rf parts
(unset COB_LIBRARY_PATH; run plan --tariffs "$tariffs" --cdrs day.csv --shards 2 --parts parts --module-dir module-copy) \
  >/dev/null || fail "plan with a relative --module-dir"
grep -qx "module $work/module-copy/KAVREN.so" parts/plan || fail "relative --module-dir: $(grep '^module ' parts/plan)"
(cd elsewhere && unset COB_LIBRARY_PATH && run --parts ../parts --shard 0 >/dev/null 2>shard.err) ||
  fail "a shard from another folder: $(cat elsewhere/shard.err)"
mv module-copy moved
(cd elsewhere && unset COB_LIBRARY_PATH && run --parts ../parts --shard 1 >/dev/null 2>shard.err)
[ $? = 2 ] || fail "the plan's module gone: not refused"
grep -qF "folders searched, in order: $work/module-copy (the plan's module); put the plan's module back there" elsewhere/shard.err ||
  fail "the plan's module gone: $(cat elsewhere/shard.err)"
grep -q -- '--module-dir' elsewhere/shard.err && fail "the plan's module gone: names --module-dir: $(cat elsewhere/shard.err)"
no_parts_of "the plan's module gone" 1
mv moved module-copy

# Any path with a line end is refused when the plan is made.
mkdir -p $'line\nend'
cp "$module_dir/KAVREN.so" $'line\nend/'
for option in --module-dir --parts; do
  rm -rf parts
  if [ "$option" = --module-dir ]; then
    run plan --tariffs "$tariffs" --cdrs day.csv --shards 2 --parts parts --module-dir $'line\nend' >/dev/null 2>plan.err
  else
    run plan --tariffs "$tariffs" --cdrs day.csv --shards 2 --parts $'line\nend/parts' >/dev/null 2>plan.err
  fi
  status=$?
  [ "$status" = 2 ] || fail "a line end in $option: plan exited $status"
  grep -qx 'kavren-rate: plan: a path with a line end cannot go in a plan' plan.err || fail "a line end in $option: $(cat plan.err)"
  [ -e parts ] || [ -e $'line\nend/parts' ] && fail "a line end in $option: a parts folder was made"
done

# An empty file in two shards: one problem, as one run says it.
: >empty.csv
run --tariffs "$tariffs" --cdrs empty.csv --bills one.bills --rejects one.rejects >/dev/null 2>one.all-err
one_status=$?
drop_runtime_warnings one.all-err >one.err
rm -rf parts
run plan --tariffs "$tariffs" --cdrs empty.csv --shards 2 --parts parts >/dev/null || fail "plan of an empty file"
for k in 0 1; do run --parts parts --shard "$k" >/dev/null 2>&1; done
run merge --parts parts --bills merged.bills 2>merge.all-err
status=$?
drop_runtime_warnings merge.all-err >merge.err
[ "$status" = 2 ] && [ "$one_status" = 2 ] || fail "an empty file: the merge exited $status, one run $one_status"
cmp -s one.err merge.err || { fail "an empty file: the merge's messages are not one run's"; diff one.err merge.err >&2; }
[ "$(grep -c 'header' merge.err)" = 1 ] || fail "an empty file: $(cat merge.err)"
[ -e merged.bills ] && fail "an empty file: the merge wrote its bills"

# A parts folder whose file system refuses locks: refused before anything
# is walked or written, new or there already. Inputs there are read without
# their lock, and a run says so (not under an emulator, which does not take
# the kernel's filter).
if [ ${#emulator[@]} -eq 0 ]; then
  for folder in new-parts existing-parts; do
    rm -rf "$folder"
    [ "$folder" = existing-parts ] && mkdir "$folder"
    "$no_locks" "$rate" plan --tariffs "$tariffs" --cdrs day.csv --shards 2 --parts "$folder" >plan.out 2>plan.err
    status=$?
    [ "$status" = 2 ] || fail "a parts folder without locks ($folder): plan exited $status"
    grep -qF "kavren-rate: $folder: the file system refuses locks (No locks available)" plan.err ||
      fail "a parts folder without locks ($folder): $(cat plan.err)"
    if [ "$folder" = new-parts ]; then
      [ -e "$folder" ] && fail "a parts folder without locks: made $folder"
    else
      [ -z "$(ls -A "$folder")" ] || fail "a parts folder without locks: left $(ls -A "$folder")"
    fi
    [ -s plan.out ] && fail "a parts folder without locks ($folder): said $(cat plan.out)"
  done
  run --tariffs "$tariffs" --cdrs day.csv --bills one.bills --rejects one.rejects >one.out 2>/dev/null
  one_status=$?
  # The report through a pipe: standard output as a file would be locked.
  { "$no_locks" "$rate" --tariffs "$tariffs" --cdrs day.csv --bills /dev/null --rejects /dev/null 2>unlocked.err
    echo $? >unlocked.status; } | cat >unlocked.out
  status=$(cat unlocked.status)
  [ "$status" = "$one_status" ] || fail "inputs without locks: exit $status, one run $one_status: $(cat unlocked.err)"
  for input in "$tariffs" day.csv; do
    grep -qF "kavren-rate: $input: the file system refuses locks (No locks available); read without its lock" unlocked.err ||
      fail "inputs without locks: $input: $(cat unlocked.err)"
  done
  cmp -s one.out unlocked.out || fail "inputs without locks: another report than one run's"
fi
[ "$failures" -eq 0 ]
