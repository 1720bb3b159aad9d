#!/usr/bin/env bash
# Only a stream is spooled: a regular CDR file, rated whole or as the
# shards of a plan, is read again and needs no TMPDIR, so with TMPDIR
# missing (or naming a file) it rates to the bytes of a run with one, at
# --jobs 1 and 3. Standard input is refused then, saying why, with nothing
# written. A spool that cannot be read back (a disk failing under it) stops
# the run, saying which records and where it stopped.
#   temporary_space.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS FAIL_ON_REREAD
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4 fail_on_reread=$5
enter_work_folder
export COB_LIBRARY_PATH=$module_dir

"${emulator[@]}" "$generate" 30000 >cdrs.csv
: >a-file
outputs() { echo --bills "$1.bills" --rejects "$1.rejects" --report "$1.report"; }
# shellcheck disable=SC2046
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv $(outputs one) 2>/dev/null
one_status=$?
same_as_one() {  # same_as_one LABEL STATUS
  [ "$2" = "$one_status" ] || fail "$1: exit status $2, not $one_status: $(head -n 3 "$1.err")"
  for part in bills rejects report; do
    cmp -s "one.$part" "$1.$part" || fail "$1: its $part differ from a run with TMPDIR"
  done
}

for tmpdir in "$work/missing" "$work/a-file"; do
  for jobs in 1 3; do
    label=file-${tmpdir##*/}-$jobs
    # shellcheck disable=SC2046
    TMPDIR=$tmpdir "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --jobs "$jobs" $(outputs "$label") \
      2>"$label.err"
    same_as_one "$label" $?
    label=shards-${tmpdir##*/}-$jobs
    rm -rf parts
    "${emulator[@]}" "$rate" plan --tariffs "$tariffs" --cdrs cdrs.csv --shards 3 --parts parts >/dev/null 2>&1 ||
      fail "$label: plan"
    for shard in 0 1 2; do
      TMPDIR=$tmpdir "${emulator[@]}" "$rate" --parts parts --shard "$shard" --jobs "$jobs" >/dev/null 2>"$label.err" ||
        fail "$label: shard $shard: $(head -n 3 "$label.err")"
    done
    # shellcheck disable=SC2046
    "${emulator[@]}" "$rate" merge --parts parts $(outputs "$label") 2>"$label.err"
    same_as_one "$label" $?
  done
  label=stdin-${tmpdir##*/}
  # shellcheck disable=SC2046
  TMPDIR=$tmpdir "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs - $(outputs "$label") <cdrs.csv 2>"$label.err"
  status=$?
  [ "$status" = 2 ] || fail "$label: exit status $status"
  grep -q "^kavren-rate: cannot make a spool file in $tmpdir: " "$label.err" || fail "$label: $(head -n 3 "$label.err")"
  for part in bills rejects report; do
    [ -e "$label.$part" ] && fail "$label: $part written"
  done
done
if [ ${#emulator[@]} -eq 0 ]; then
  mkdir spool
  for jobs in 1 3; do
    label=spool-unread-$jobs
    preloading "$fail_on_reread"
    # shellcheck disable=SC2046
    TMPDIR=$work/spool "${preload[@]}" FAIL_FILE="$work/spool" FAIL_FROM=0 "$rate" --tariffs "$tariffs" --cdrs - \
      --jobs "$jobs" $(outputs "$label") <cdrs.csv 2>"$label.err"
    status=$?
    [ "$status" = 2 ] || fail "$label: exit status $status: $(head -n 3 "$label.err")"
    grep -Eq '^kavren-rate: the spool file: cannot read records 1 to [0-9]+ back: Input/output error; rating stopped at record 1$' \
      "$label.err" || fail "$label: $(head -n 3 "$label.err")"
  done
fi
[ "$failures" -eq 0 ]
