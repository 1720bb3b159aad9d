#!/usr/bin/env bash
# A journaled run whose bills and rejects fill their disk (a small tmpfs)
# fails with exit status 2; once the disk has room, the same command resumes
# and finishes, and its files equal those of a run that never stopped.
# Needs root for the mount; skipped (77) otherwise.
#   restart_after_full_disk.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
# Programs of a cross build run under the emulator that TARGET_EMULATOR names.
read -ra emulator <<<"${TARGET_EMULATOR:-}"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
[ "$(id -u)" = 0 ] || { echo "skipped: mounting a small disk needs root" >&2; exit 77; }
work=$(mktemp -d)
disk=$work/disk
mkdir "$disk"
mount -t tmpfs -o size=8M tmpfs "$disk" || { echo "skipped: cannot mount a tmpfs here" >&2; rm -rf "$work"; exit 77; }
trap 'umount "$disk"; rm -rf "$work"' EXIT
cd "$work"
export COB_LIBRARY_PATH=$module_dir TMPDIR=$work  # the spool stays off the small disk
fail() { echo "FAILED: $*" >&2; exit 1; }

"${emulator[@]}" "$generate" 1000000 >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills whole.bills --rejects whole.rejects >/dev/null
# An entry at almost every chunk of records. One process fills the disk
# (8 MiB of bills are some 200,000 records) over far more chunks and time
# than an entry's interval, however fast or loaded the machine: many
# workers could fill it within a few milliseconds. The rerun has workers.
args=(--tariffs "$tariffs" --cdrs cdrs.csv --bills "$disk/run.bills" --rejects "$disk/run.rejects"
      --journal "$disk/run.journal" --journal-interval 1)
"${emulator[@]}" "$rate" "${args[@]}" --jobs 1 >/dev/null 2>full.err
status=$?
[ "$status" = 2 ] || fail "a full disk ended the run with exit status $status"
grep -Eq 'cannot write( the journal)?: No space left on device' full.err || fail "a full disk: $(cat full.err)"
# the header (1,240 bytes) and an entry (144) at the start, then progress
[ "$(stat -c %s "$disk/run.journal")" -gt 1384 ] || fail "no progress was recorded before the disk filled"

mount -o remount,size=128M "$disk" || fail "cannot give the disk room"
"${emulator[@]}" "$rate" "${args[@]}" --jobs 3 >/dev/null 2>resumed.err
status=$?
[ "$status" = 1 ] || { cat resumed.err >&2; fail "the resumed run ended with exit status $status"; }
cmp whole.bills "$disk/run.bills" || fail "bills of the resumed run differ"
cmp whole.rejects "$disk/run.rejects" || fail "rejects of the resumed run differ"
