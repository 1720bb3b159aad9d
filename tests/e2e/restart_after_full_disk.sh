#!/usr/bin/env bash
# A journaled run whose bills and rejects fill their disk (a small tmpfs)
# fails with exit status 2; once the disk has room, the same command resumes
# and finishes, and its files equal those of a run that never stopped.
# Then a table: each output (report, bills, rejects, journal) meets a full
# disk or a file-size limit, in a run and in a shard; the run ends with exit
# status 2 and a message naming the file and the cause, and the same
# command, once there is room, resumes to the bytes of a run that never
# stopped (which it could not if the last entry covered a byte the file
# lacks: the resume checks each file's length and digest against it).
# A run with TMPDIR on a disk far smaller than its spool would be finishes.
# Needs root for the mounts; skipped (77) otherwise.
#   restart_after_full_disk.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
# CASES, a regular expression over "FILE FAULT MODE", picks cases of the
# table and REPEAT runs each that many times (to show a race gone, by hand).
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
[ "$(id -u)" = 0 ] || { echo "skipped: mounting a small disk needs root" >&2; exit 77; }
mounts=()
unmount_disks() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; --i)); do umount "${mounts[i]}" 2>/dev/null; done
}
enter_work_folder unmount_disks
disk=$work/disk
mkdir "$disk"
mount -t tmpfs -o size=8M tmpfs "$disk" || { echo "skipped: cannot mount a tmpfs here" >&2; exit 77; }
mounts=("$disk")
export COB_LIBRARY_PATH=$module_dir TMPDIR=$work  # the spool stays off the small disk
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
# The journal's header, and each entry after it.
header=1240 entry=152

records=1000000
"${emulator[@]}" "$generate" $records >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --report whole.report --bills whole.bills \
  --rejects whole.rejects >/dev/null
[ $? = 1 ] || fail "the run that never stopped did not exit 1"
closing=$(tail -n 1 whole.report)

# Both outputs on one disk. An entry at almost every chunk of records. One
# process fills the disk (8 MiB of bills are some 200,000 records) over far
# more chunks and time than an entry's interval, however fast or loaded the
# machine: many workers could fill it within a few milliseconds. The rerun
# has workers.
args=(--tariffs "$tariffs" --cdrs cdrs.csv --bills "$disk/run.bills" --rejects "$disk/run.rejects"
      --journal "$disk/run.journal" --journal-interval 1)
"${emulator[@]}" "$rate" "${args[@]}" --jobs 1 >/dev/null 2>full.err
status=$?
[ "$status" = 2 ] || fail "a full disk ended the run with exit status $status"
grep -Eq 'cannot write( the journal)?: No space left on device' full.err || fail "a full disk: $(cat full.err)"
# the header and an entry at the start, then progress
[ "$(size_of "$disk/run.journal")" -gt $((header + entry)) ] || fail "no progress was recorded before the disk filled"

mount -o remount,size=128M "$disk" || fail "cannot give the disk room"
"${emulator[@]}" "$rate" "${args[@]}" --jobs 3 >/dev/null 2>resumed.err
status=$?
[ "$status" = 1 ] || { cat resumed.err >&2; fail "the resumed run ended with exit status $status"; }
cmp whole.bills "$disk/run.bills" || fail "bills of the resumed run differ"
cmp whole.rejects "$disk/run.rejects" || fail "rejects of the resumed run differ"
umount "$disk" && unset 'mounts[0]'

# Temporary space: a regular CDR file is read again, not spooled, so a run
# with TMPDIR on a disk of 1 MiB (its spool would need 53 MB) finishes, at
# one worker and at several.
mkdir tmp
mount -t tmpfs -o size=1M tmpfs tmp && mounts+=("$work/tmp") || fail "cannot mount the small TMPDIR"
for jobs in 1 4; do
  TMPDIR=$work/tmp "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --report small.report \
    --bills small.bills --rejects small.rejects --jobs "$jobs" >/dev/null 2>small.err
  status=$?
  [ "$status" = 1 ] || fail "TMPDIR on 1 MiB, --jobs $jobs: exit status $status: $(cat small.err)"
  for part in report bills rejects; do
    cmp -s "whole.$part" "small.$part" || fail "TMPDIR on 1 MiB, --jobs $jobs: its $part differ"
  done
done

# The shard of the table, as a run that never stopped rates it.
shard=1
"${emulator[@]}" "$rate" plan --tariffs "$tariffs" --cdrs cdrs.csv --shards 2 --parts ref >/dev/null &&
  "${emulator[@]}" "$rate" --parts ref --shard $shard >/dev/null
[ $? = 0 ] || fail "the shard that never stopped did not exit 0"

# The outputs a case names, each by its kind: in a run they are
# c/KIND/run.KIND, each in a folder of its own, where the run writes it
# under a temporary name; in a shard the parts c/parts/shard-1.KIND of a
# plan of its own.
output_path() { if [ "$mode" = run ]; then echo "c/$1/run.$1"; else echo "c/parts/shard-$shard.$1"; fi; }
reference() { if [ "$mode" = run ]; then echo "whole.$1"; else echo "ref/shard-$shard.$1"; fi; }

# A full disk for one file alone: a tmpfs of ROOM bytes holds it, so that
# no other output meets it first, whatever the writers' order: in a run,
# mounted on its folder, which holds its temporary too; in a shard, bound
# onto its path (a file of the parts folder).
small_disk_for() {
  local path=$1 room=$2
  mkdir -p small
  mount -t tmpfs -o "size=$room" tmpfs small || return 1
  mounts+=("$work/small")
  if [ "$mode" = run ]; then
    target=$(dirname "$path")
    mount --bind small "$target" || return 1
  else
    target=$path
    : >small/file
    : >"$path"
    mount --bind small/file "$path" || return 1
  fi
  mounts+=("$work/$target")
}
room_for_all() { mount -o remount,size=256M small; }
drop_small_disk() {
  local kept=() m
  umount "$work/$target" 2>/dev/null
  umount "$work/small" 2>/dev/null
  for m in "${mounts[@]}"; do [ "$m" = "$work/$target" ] || [ "$m" = "$work/small" ] || kept+=("$m"); done
  mounts=("${kept[@]}")
}

# A file-size limit set on the running parent once its first pass is done
# (the workers' spools, larger than the bills, keep no limit), while its
# report waits in a pipe no one reads yet, so that it cannot end before the
# limit: LIMIT bytes, or "journal" for one byte past the journal's length
# then. The report is standard output here, which no file-size limit meets.
run_then_limit() {
  local limit=$1 pid
  rm -f c/go c/pid c/status
  { "${emulator[@]}" "$rate" "${args[@]}" 2>c/err & echo $! >c/pid; wait $!; echo $? >c/status; } |
    { until [ -e c/go ]; do sleep 0.01; done; cat >/dev/null; } &
  local pipeline=$!
  until { [ -s c/pid ] && [ "$(size_of c/journal/run.journal)" -ge $((header + entry)) ]; } || [ -e c/status ]; do
    sleep 0.01
  done
  pid=$(cat c/pid)
  [ "$limit" = journal ] && limit=$(($(size_of c/journal/run.journal) + 1))
  prlimit --pid "$pid" --fsize="$limit" || fail "$name: cannot set a file-size limit on the run"
  touch c/go
  wait "$pipeline"
  status=$(cat c/status 2>/dev/null || echo none)
}

# one_case FILE FAULT MODE
one_case() {
  file=$1 fault=$2 mode=$3 name="$*"
  local path cause resumed expected_status kinds kind limit jobs room interval=1 target
  rm -rf c && mkdir c c/report c/bills c/rejects c/journal
  # A report that fails is told at the stop, which records the last point
  # whose bytes are written: no entry of the interval's finds it first.
  [ "$file" = report ] && interval=20000
  path=$(output_path "$file")
  if [ "$mode" = run ]; then
    expected_status=1
    jobs=1
    kinds=(report bills rejects)
    # A limit on the running parent reaches the file only with the report
    # in a pipe, and only when no other output outgrows the file: the
    # rejects are written without the bills, the journal without either.
    if [ "$fault" = ulimit ] && [ "$file" != report ]; then
      jobs=2
      case $file in
        bills) kinds=(bills rejects) ;;
        rejects) kinds=(rejects) ;;
        journal) kinds=() ;;
      esac
    fi
    args=(--tariffs "$tariffs" --cdrs cdrs.csv --journal "$(output_path journal)" --journal-interval $interval --jobs $jobs)
    for kind in "${kinds[@]}"; do args+=("--$kind" "$(output_path "$kind")"); done
  else
    expected_status=0
    kinds=(report bills rejects)
    "${emulator[@]}" "$rate" plan --tariffs "$tariffs" --cdrs cdrs.csv --shards 2 --parts c/parts >/dev/null ||
      { fail "$name: cannot plan"; return; }
    args=(--parts c/parts --shard $shard --journal-interval $interval --jobs 1)
  fi

  case $fault in
    disk)
      cause='No space left on device'
      # Room for part of the file: for the journal a page (its header and
      # 23 entries of the hundreds a chunk each at --journal-interval 1).
      case $file in
        report) room=16M ;;
        bills) room=8M ;;
        rejects) room=16K ;;
        journal) room=4K ;;
      esac
      small_disk_for "$path" "$room" || { fail "$name: cannot mount a small disk"; drop_small_disk; return; }
      "${emulator[@]}" "$rate" "${args[@]}" >c/stdout 2>c/err
      status=$?
      ;;
    ulimit)
      cause='File too large'
      case $file in
        report)
          # Past the spool (53 bytes a record) and the bills, short of the
          # report (some 70): only the report meets it.
          limit=$(($(size_of "$(reference report)") * 7 / 8 / 1024))
          bash -c "ulimit -f $limit && exec \"\$@\" >c/stdout 2>c/err" limit "${emulator[@]}" "$rate" "${args[@]}"
          status=$?
          ;;
        bills) run_then_limit $(($(size_of whole.bills) / 2)) ;;
        rejects)
          # Past the journal's most (an entry each chunk and a few more).
          limit=$((header + entry * (records / 4096 + 4)))
          [ "$(size_of whole.rejects)" -gt $((limit + 4096)) ] || fail "$name: the rejects are not larger than a journal"
          run_then_limit $(((limit + $(size_of whole.rejects)) / 2))
          ;;
        journal) run_then_limit journal ;;
      esac
      ;;
  esac

  if [ "$status" != 2 ]; then
    fail "$name: exit status $status"
    cat c/err >&2
  elif ! grep -Eq "^kavren-rate: ${path//./\\.}: cannot write( the journal)?: $cause(;|\$)" c/err; then
    fail "$name: no message that names $path and the cause"
    cat c/err >&2
  fi

  echo "$name: $(grep -m 1 "cannot write" c/err)" >&2

  # Room again; the same command resumes and finishes.
  [ "$fault" = disk ] && { room_for_all || fail "$name: cannot give the disk room"; }
  "${emulator[@]}" "$rate" "${args[@]}" >c/stdout 2>c/resumed.err
  resumed=$?
  if [ "$resumed" != "$expected_status" ]; then
    fail "$name: the resumed run exited $resumed"
    cat c/resumed.err >&2
  fi
  for kind in "${kinds[@]}"; do
    cmp -s "$(reference "$kind")" "$(output_path "$kind")" || fail "$name: the resumed $kind differ"
  done
  # With the report in a pipe, the whole job's counts tell the resume.
  if [ "$mode" = run ] && [ "${#kinds[@]}" -lt 3 ] && [ "$(tail -n 1 c/stdout)" != "$closing" ]; then
    fail "$name: the resumed run's closing line: $(tail -n 1 c/stdout)"
  fi
  [ "$fault" = disk ] && drop_small_disk
  return 0
}

# file | fault | run, shard. A file-size limit is the process's, for every
# file it writes: in a shard it meets the report part first, which is always
# larger than the bills, rejects and journal, so those three are not tried.
while read -r file fault modes; do
  for mode in $modes; do
    [[ "$file $fault $mode" =~ ${CASES:-.} ]] || continue
    for ((round = 0; round < ${REPEAT:-1}; ++round)); do one_case "$file" "$fault" "$mode"; done
  done
done <<'TABLE'
report disk run shard
bills disk run shard
rejects disk run shard
journal disk run shard
report ulimit run shard
bills ulimit run
rejects ulimit run
journal ulimit run
TABLE

[ "$failures" -eq 0 ]
