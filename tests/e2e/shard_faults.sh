#!/usr/bin/env bash
# What goes wrong around a plan of shards never ends in success with other
# bytes: each case ends with exit 2 and a message naming the cause while
# nothing is left that looks finished (no closing line, the files the merge
# made gone, files that were there before as they were), or with the exact
# bytes and exit status of one run. The table, one row a fault:
#   edited-part   a bill's total changed in place, same length: refused, naming the part
#   changed-after-check  the same digit changed after the merge checked the
#                 part, before it copied it (on-file-call.so at the part's
#                 second open, the copy's): by a write with its last write
#                 put back, and through a shared mapping on tmpfs, where the
#                 last write does not move: refused, naming the part, an
#                 old report as it was
#   swapped-parts two report parts of equal length swapped: refused
#   size-limit    the merge's outputs past `ulimit -f`: refused, nothing looks finished
#   full-disk     the merge's outputs on a small full tmpfs (as root): the same
#   stale-problems a shard's problems, then the file mended and the shards rerun:
#                 one run's bytes; a problems file older than the shard's
#                 finished journal no longer holds, a newer one does
# Durability (each output and its folder synced before exit 0) is not
# shown here; it is read in merge.cpp's check_and_write.
#   shard_faults.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS ON_FILE_CALL
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4 on_file_call=$5
mounted=0
shm=
enter_work_folder '[ "$mounted" = 0 ] || umount "$disk"; rm -rf $shm'
disk=$work/disk
export COB_LIBRARY_PATH=$module_dir

shards=6
"${emulator[@]}" "$generate" 200000 >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --report one.out --bills one.bills --rejects one.rejects \
  2>/dev/null
one_status=$?
[ "$one_status" = 1 ] || fail "one run exited $one_status"
"${emulator[@]}" "$rate" plan --tariffs "$tariffs" --cdrs cdrs.csv --shards "$shards" --parts parts >/dev/null ||
  fail "plan"
rate_shards() {
  local k
  for ((k = 0; k < shards; ++k)); do
    "${emulator[@]}" "$rate" --parts parts --shard "$k" --jobs 2 >/dev/null 2>shard.err ||
      fail "$1: shard $k exited $?: $(cat shard.err)"
  done
}
rate_shards "the first rating"

# merge_gives_one_run LABEL: the merge's files and status are one run's.
merge_gives_one_run() {
  rm -f merged.*
  "${emulator[@]}" "$rate" merge --parts parts --report merged.out --bills merged.bills --rejects merged.rejects \
    2>merge.err
  local status=$?
  [ "$status" = "$one_status" ] || fail "$1: merge exited $status: $(cat merge.err)"
  for kind in out bills rejects; do
    cmp -s "one.$kind" "merged.$kind" || fail "$1: merged.$kind is not one run's"
  done
}

# refused LABEL PATTERN DIR [OPTIONS...]: the merge of $parts_at (the
# parts folder, unless a case says otherwise) into DIR exits 2 saying
# PATTERN; the outputs it was to make are not there, those that were there
# are as they were, nothing in DIR holds a closing line, and no file of the
# merge's own is left; the merge without outputs prints nothing.
parts_at=$work/parts
refused() {
  local label=$1 pattern=$2 dir=$3 f
  shift 3
  rm -rf saved && mkdir saved
  (cd "$dir" && ls -A) >before.list
  for f in $(cat before.list); do cp "$dir/$f" "saved/$f"; done
  "$@" "${emulator[@]}" "$rate" merge --parts "$parts_at" --report "$dir/m.out" --bills "$dir/m.bills" \
    --rejects "$dir/m.rejects" >/dev/null 2>refused.all-err
  local status=$?
  drop_runtime_warnings refused.all-err >refused.err
  [ "$status" = 2 ] || fail "$label: merge exited $status"
  grep -Eq -- "$pattern" refused.err || fail "$label: $(cat refused.err)"
  (cd "$dir" && ls -A) >after.list
  cmp -s before.list after.list || fail "$label: files left: $(diff before.list after.list | tr '\n' ' ')"
  for f in $(cat before.list); do
    cmp -s "saved/$f" "$dir/$f" || fail "$label: $dir/$f changed"
  done
}

# digit_to_change PART: the offset of the first digit of the first bill's
# total that does not begin with 9; a 9 there gives the same length, other
# bytes.
digit_to_change() {
  local part=$1 line
  line=$(grep -n -m 1 ',[1-8][0-9]*$' "$part" | cut -d: -f1)
  echo $(($(head -n "$line" "$part" | wc -c) - $(sed -n "${line}p" "$part" | awk -F, '{ print length($NF) }') - 1))
}

case_edited_part() {
  local part=parts/shard-1.bills at
  at=$(digit_to_change "$part")
  cp "$part" saved.part
  printf 9 | dd of="$part" bs=1 seek="$at" conv=notrunc 2>/dev/null
  [ "$(stat -c %s "$part")" = "$(stat -c %s saved.part)" ] && ! cmp -s "$part" saved.part ||
    fail "edited-part: the fixture did not change one byte"
  mkdir -p out && rm -f out/*
  refused edited-part "parts/shard-1.bills: not as shard 1's finished journal left it \([0-9]+ bytes, other bytes\)" out
  # A file there before is left as it was.
  echo "an old report" >out/m.out
  refused edited-part "parts/shard-1.bills: not as shard 1's finished journal left it" out
  "${emulator[@]}" "$rate" merge --parts parts >closing.out 2>/dev/null
  [ $? = 2 ] && [ ! -s closing.out ] || fail "edited-part: the merge without outputs vouched for the part"
  mv saved.part "$part"
  merge_gives_one_run "edited-part, put back"
}

# A part changed between the merge's check of it and its copy, by HOW
# (write, map) in the parts folder FOLDER: its size and last write as they
# were when it was checked (the fixture marks it done only then), its bytes
# other.
changed_after_check() {
  local how=$1 folder=$2 part=$2/shard-1.bills at
  at=$(digit_to_change "$part")
  cp "$part" saved.part
  mkdir -p out && rm -f out/* changed.mark
  echo "an old report" >out/m.out
  preloading "$on_file_call"
  parts_at=$folder refused "changed-after-check, $how" \
    "$part: changed while the merge copied it: not as shard 1's finished journal left it" out \
    "${preload[@]}" ON_FILE="$(realpath "$part")" ON_CALL=open ON_COUNT=2 ON_DO="$how" \
    ON_OFFSET="$at" ON_BYTE=9 ON_MARK="$work/changed.mark"
  [ -e changed.mark ] && ! cmp -s "$part" saved.part ||
    fail "changed-after-check, $how: the fixture did not change the part behind its last write"
  mv saved.part "$part"
}

case_changed_after_check() {
  # The fixture comes in through LD_PRELOAD, which an emulator does not take.
  if [ ${#emulator[@]} -ne 0 ]; then
    echo "changed-after-check: skipped under an emulator" >&2
    return
  fi
  changed_after_check write "$work/parts"
  if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" != tmpfs ]; then
    echo "changed-after-check, map: skipped, no tmpfs at /dev/shm" >&2
    return
  fi
  shm=$(mktemp -d /dev/shm/shard-faults.XXXXXX)
  cp -a parts "$shm/parts"
  changed_after_check map "$shm/parts"
  rm -rf "$shm"
  shm=
  merge_gives_one_run "changed-after-check, put back"
}

case_swapped_parts() {
  local a b
  read -r a b < <(for ((k = 0; k < shards; ++k)); do echo "$(stat -c %s "parts/shard-$k.report") $k"; done |
    sort -n | awk 'prev == $1 { print last, $2; exit } { prev = $1; last = $2 }')
  [ -n "$b" ] || { fail "swapped-parts: no two report parts of equal length"; return; }
  mv "parts/shard-$a.report" swap && mv "parts/shard-$b.report" "parts/shard-$a.report" && mv swap "parts/shard-$b.report"
  mkdir -p out && rm -f out/*
  refused swapped-parts "parts/shard-$a.report: not as shard $a's finished journal left it \([0-9]+ bytes, other bytes\)" out
  mv "parts/shard-$a.report" swap && mv "parts/shard-$b.report" "parts/shard-$a.report" && mv swap "parts/shard-$b.report"
  merge_gives_one_run "swapped-parts, put back"
}

# The bills and rejects fit, the report does not (SIGXFSZ ignored: the
# write fails).
case_size_limit() {
  mkdir -p out && rm -f out/*
  local limit=$((($(stat -c %s one.bills) + 1023) / 1024 + 1))
  [ "$(stat -c %s one.out)" -gt $((limit * 1024)) ] || fail "size-limit: the report would fit"
  refused size-limit "m.out: cannot write: File too large" out bash -c "trap '' XFSZ; ulimit -f $limit; exec \"\$@\"" bash
  printf 'an old report\nkavren-rate: read=1 billed=1 failed=0 calls=1 posted=00000001 (old)\n' >out/m.out
  echo "old bills" >out/m.bills
  refused size-limit "m.out: cannot write: File too large" out bash -c "trap '' XFSZ; ulimit -f $limit; exec \"\$@\"" bash
}

case_full_disk() {
  if [ "$(id -u)" != 0 ]; then
    echo "full-disk: skipped, mounting a small disk needs root" >&2
    return
  fi
  mkdir -p "$disk"
  mount -t tmpfs -o size=5M tmpfs "$disk" || { echo "full-disk: skipped, cannot mount a tmpfs here" >&2; return; }
  mounted=1
  refused full-disk "cannot write: No space left on device" "$disk"
  printf 'an old report\nkavren-rate: read=1 billed=1 failed=0 calls=1 posted=00000001 (old)\n' >"$disk/m.out"
  echo "old rejects" >"$disk/m.rejects"
  refused full-disk "cannot write: No space left on device" "$disk"
  # Room enough: one run's bytes there, and no file of the merge's own left.
  mount -o remount,size=64M "$disk" || fail "full-disk: cannot give the disk room"
  "${emulator[@]}" "$rate" merge --parts parts --report "$disk/m.out" --bills "$disk/m.bills" \
    --rejects "$disk/m.rejects" 2>/dev/null
  [ $? = "$one_status" ] || fail "full-disk: the merge with room exited otherwise"
  cmp -s one.out "$disk/m.out" && cmp -s one.bills "$disk/m.bills" && cmp -s one.rejects "$disk/m.rejects" ||
    fail "full-disk: the merge with room is not one run's"
  [ "$(ls -A "$disk" | wc -l)" = 3 ] || fail "full-disk: files left: $(ls -A "$disk")"
  umount "$disk" && mounted=0
}

# A record of shard 2 made bad (a duration of x), then mended.
case_stale_problems() {
  local line at
  line=$(($(awk '$1 == "shard" && $2 == 2 { print $11 }' parts/plan) + 5))
  at=$(($(head -n $((line - 1)) cdrs.csv | wc -c) + $(sed -n "${line}p" cdrs.csv | cut -d, -f1 | wc -c)))
  # Edited in place with its last write put back, so that the shard reads
  # the record (a file the plan no longer matches is refused before that).
  touch -r cdrs.csv stamp
  local was
  was=$(dd if=cdrs.csv bs=1 skip="$at" count=1 2>/dev/null)
  rm -f parts/shard-2.*
  printf x | dd of=cdrs.csv bs=1 seek="$at" conv=notrunc 2>/dev/null
  touch -r stamp cdrs.csv
  "${emulator[@]}" "$rate" --parts parts --shard 2 >/dev/null 2>shard.err
  [ $? = 2 ] || fail "stale-problems: the shard with a bad record exited otherwise: $(cat shard.err)"
  [ -e parts/shard-2.problems ] || { fail "stale-problems: no problems kept"; return; }
  cp parts/shard-2.problems problems.saved
  "${emulator[@]}" "$rate" merge --parts parts 2>merge.err
  [ $? = 2 ] && grep -q "^cdrs.csv:$line: duration" merge.err || fail "stale-problems: the merge of a bad part: $(cat merge.err)"
  printf %s "$was" | dd of=cdrs.csv bs=1 seek="$at" conv=notrunc 2>/dev/null
  touch -r stamp cdrs.csv
  rate_shards stale-problems
  [ -e parts/shard-2.problems ] && fail "stale-problems: the finished shard left its problems file"
  merge_gives_one_run "stale-problems, mended"
  # Problems older than the shard's finished journal no longer hold ...
  cp problems.saved parts/shard-2.problems
  touch -d '-1 hour' parts/shard-2.problems
  merge_gives_one_run "stale-problems, an older problems file"
  # ... and newer ones do.
  touch -d '+1 hour' parts/shard-2.problems
  "${emulator[@]}" "$rate" merge --parts parts --bills merged.bills 2>merge.err
  [ $? = 2 ] && grep -q "^cdrs.csv:$line: duration" merge.err || fail "stale-problems: newer problems: $(cat merge.err)"
  rm -f parts/shard-2.problems
}

for fault in edited_part changed_after_check swapped_parts size_limit full_disk stale_problems; do
  "case_$fault"
done
[ "$failures" -eq 0 ]
