#!/usr/bin/env bash
# The CDR file is read the same way at every --jobs. One that changes while
# the first pass reads it (grown, cut short, replaced under its name) is
# refused, naming it, and leaves no output behind; one whose size says
# nothing of its content (a procfs file) is rated whole, as one process
# rates it.
#   input_changes.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
#
# The run is caught in its first pass: once its spool files hold some
# checked rows, it and its workers are stopped (SIGSTOP), the file is
# changed, and they go on (SIGCONT). The run shares one CPU at a low
# priority, so that on a busy machine this script still catches it; a run
# that got too far before it was stopped is done again with a larger file.
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
work=$(mktemp -d)
trap 'kill -CONT $(run_tree) 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"
mkdir spool
export COB_LIBRARY_PATH=$module_dir TMPDIR=$work/spool
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

run_pid=
# The run and its workers.
run_tree() {
  [ -n "$run_pid" ] || return 0
  echo "$run_pid"
  local stat
  for stat in /proc/[0-9]*/stat; do
    read -r _ _ _ ppid _ 2>/dev/null <"$stat" || continue
    [ "$ppid" = "$run_pid" ] && basename "$(dirname "$stat")"
  done
}
# Bytes in the run's spool files (unnamed files in $TMPDIR).
spooled() {
  local fd total=0
  for fd in /proc/"$run_pid"/fd/*; do
    [[ $(readlink "$fd" 2>/dev/null) == "$TMPDIR"/* ]] && total=$((total + $(stat -L -c %s "$fd" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
stopped() {  # every process of the run is stopped, or has ended (a worker
  # the parent let go just before it was stopped stays a zombie meanwhile)
  local pid state
  for pid in $(run_tree); do
    state=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null) || continue
    [ "$state" = T ] || [ "$state" = Z ] || return 1
  done
}

# change_while_read CASE JOBS: the run over big.csv, changed by CASE in its
# first pass; its status in CASE-JOBS.status.
change_while_read() {
  local how=$1 jobs=$2 records=400000 attempt
  local one_cpu
  one_cpu=$(taskset -cp $$ | sed 's/.*: //; s/[-,].*//')
  for attempt in 1 2 3 4 5 6; do
    records=$((records * 2))
    "${emulator[@]}" "$generate" "$records" >big.csv
    cp big.csv other.csv
    rm -f "$how-$jobs.bills"
    taskset -c "$one_cpu" nice -n 10 "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs big.csv --jobs "$jobs" \
      --bills "$how-$jobs.bills" >"$how-$jobs.out" 2>"$how-$jobs.err" &
    run_pid=$!
    # Rows spooled: the first pass is under way.
    while kill -0 "$run_pid" 2>/dev/null && [ "$(spooled)" -lt $((53 * 2000)) ]; do sleep 0.01; done
    kill -STOP $(run_tree) 2>/dev/null
    while kill -0 "$run_pid" 2>/dev/null && ! stopped; do sleep 0.01; done
    local far=$(spooled)
    # Still in its first pass: less than half spooled, and no bills begun (the
    # bills' header comes once the first pass is done).
    if kill -0 "$run_pid" 2>/dev/null && [ "$far" -lt $((53 * records / 2)) ] &&
      [ "$(stat -c %s "$how-$jobs.bills" 2>/dev/null || echo 0)" -eq 0 ]; then
      case $how in
        grown) "${emulator[@]}" "$generate" 1000 | tail -n +2 >>big.csv ;;
        cut) truncate -s $(($(stat -c %s big.csv) / 3)) big.csv ;;
        replaced) mv other.csv big.csv ;;
      esac
      kill -CONT $(run_tree)
      wait "$run_pid"
      echo $? >"$how-$jobs.status"
      run_pid=
      return
    fi
    # Too far (or done) before it was stopped: again, with more records.
    kill -CONT $(run_tree) 2>/dev/null
    wait "$run_pid"
    run_pid=
  done
  echo "never caught in its first pass" >"$how-$jobs.status"
}

for how in grown cut replaced; do
  for jobs in 1 4; do
    change_while_read "$how" "$jobs"
    label=$how-$jobs
    [ "$(cat "$label.status")" = 2 ] || fail "$label: status $(cat "$label.status"), not 2"
    grep -q '^kavren-rate: big\.csv: changed while it was read (.*); nothing rated$' "$label.err" ||
      fail "$label: $(tail -n 3 "$label.err")"
    [ -s "$label.out" ] && fail "$label: something was rated"
    [ -e "$label.bills" ] && fail "$label: the bills were left behind"
  done
done
grep -q 'grew from' grown-1.err && grep -q 'grew from' grown-4.err || fail "grown: not said so"
grep -q 'cut short from' cut-1.err && grep -q 'cut short from' cut-4.err || fail "cut: not said so"
grep -q "name now leads to another file" replaced-1.err && grep -q "name now leads to another file" replaced-4.err || fail "replaced: not said so"

# A procfs file: its size is 0 whatever it holds, so it is read in one
# stream at every --jobs. A process whose command line is a CDR file:
printf -v name 'id,duration,call_type,surcharge_flag,text_b\nX1,60,02,,T'
bash -c 'exec -a "$0" sleep 60' "$name" &
holder=$!
sleep 0.2
for jobs in 1 4; do
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs "/proc/$holder/cmdline" --jobs "$jobs" >"proc-$jobs.out" 2>"proc-$jobs.err"
  echo $? >"proc-$jobs.status"
done
kill "$holder"
grep -qx 'kavren-rate: read=1 billed=1 failed=0 calls=1 posted=00000001' proc-1.out || fail "procfs: $(cat proc-1.out proc-1.err)"
for part in out err status; do
  cmp -s "proc-1.$part" "proc-4.$part" || fail "procfs: $part differs with workers: $(cat "proc-4.$part")"
done
[ "$failures" -eq 0 ]
