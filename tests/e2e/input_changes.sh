#!/usr/bin/env bash
# The CDR file is read the same way at every --jobs. One that changes while
# a run in one pass notes its pieces (grown, cut short, replaced under its
# name), with a journal or without, or while it rates them, is refused,
# naming it, and leaves no output behind, nor a temporary. One that changes
# while a journaled run rates (grown, cut short, replaced under its name,
# or other bytes of the same size with its last write put back), stops the
# run with exit 2 and nothing wrong billed, and the same command resumes to
# one run's bytes once it is as it was. One whose size says nothing of its
# content (a procfs file) is rated whole, as one process rates it.
# A read that fails while the pieces are read again (EIO, from a disk made to
# fail past a byte once rating has begun) stops the run the same way,
# saying where.
#   input_changes.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS FAIL_ON_REREAD ENDING_DIR
#
# The run is caught in its notes (it has read some of the file, and has no
# temporary for its bills yet) or while it rates (a journaled run's bills
# begun, less than a third of them written): it and its workers are
# stopped (SIGSTOP), the file is changed, and they go on (SIGCONT). The run
# shares one CPU at a low priority, so that on a busy machine this script
# still catches it; a run that got too far before it was stopped is done
# again with a larger file. A run without a journal is caught while it
# rates by a module call held (the stand-in module, ENDING_DIR) until the
# file is changed.
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4 fail_on_reread=$5 ending_dir=$6
enter_work_folder 'kill -CONT $(run_tree) 2>/dev/null'
mkdir spool
export COB_LIBRARY_PATH=$module_dir TMPDIR=$work/spool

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
# Bytes a process has read so far.
read_by() {
  local got
  got=$(awk '$1 == "rchar:" { print $2 }' "/proc/$1/io" 2>/dev/null)
  echo "${got:-0}"
}
# change_said HOW: what the run's message says of a change made by HOW (an
# extended pattern).
change_said() {
  case $1 in
    grown) echo 'grew from' ;;
    cut) echo 'cut short from' ;;
    replaced) echo 'name now leads to another file' ;;
    same-size) echo 'bytes [0-9]+ to [0-9]+ are not as they were checked' ;;
  esac
}
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
# until_read BYTES: waits until the run's processes have read BYTES, or it
# has ended; each look with the shell's own reads, no process started, so
# that a run whose notes are quick is seen in them.
until_read() {
  local stat pid ppid key value total
  while kill -0 "$run_pid" 2>/dev/null; do
    total=0
    for stat in /proc/[0-9]*/stat; do
      pid=${stat#/proc/} && pid=${pid%/stat}
      if [ "$pid" != "$run_pid" ]; then
        read -r _ _ _ ppid _ 2>/dev/null <"$stat" && [ "$ppid" = "$run_pid" ] || continue
      fi
      while read -r key value; do
        [ "$key" = rchar: ] && total=$((total + value))
      done 2>/dev/null <"/proc/$pid/io"
    done
    [ "$total" -ge "$1" ] && return
  done
}
stopped() {  # every process of the run is stopped, or has ended (a worker
  # the parent let go just before it was stopped stays a zombie meanwhile)
  local pid state
  for pid in $(run_tree); do
    state=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null) || continue
    [ "$state" = T ] || [ "$state" = Z ] || return 1
  done
}

# change_while_read CASE JOBS [JOURNAL]: the run over big.csv (with a
# journal when JOURNAL is given), changed by CASE in its notes; its status
# in CASE-JOBS[-journal].status.
change_while_read() {
  local how=$1 jobs=$2 journal=${3:-} records=400000 attempt label=$1-$2${3:+-journal}
  local one_cpu args
  one_cpu=$(taskset -cp $$ | sed 's/.*: //; s/[-,].*//')
  for attempt in 1 2 3 4 5 6; do
    records=$((records * 2))
    "${emulator[@]}" "$generate" "$records" >big.csv
    cp big.csv other.csv
    rm -f "$label".*
    args=(--tariffs "$tariffs" --cdrs big.csv --jobs "$jobs" --bills "$label.bills")
    [ -n "$journal" ] && args+=(--journal "$label.journal")
    taskset -c "$one_cpu" nice -n 10 "${emulator[@]}" "$rate" "${args[@]}" >"$label.out" 2>"$label.err" &
    run_pid=$!
    # More read than the header's first read: the notes are under way.
    until_read $((3 << 20))
    # The parent at once (the notes end, and the outputs are opened, by it
    # alone), then its workers.
    kill -STOP "$run_pid" 2>/dev/null
    kill -STOP $(run_tree) 2>/dev/null
    while kill -0 "$run_pid" 2>/dev/null && ! stopped; do sleep 0.01; done
    # Still before its sweeps: no temporary for its bills yet (it is made
    # once the notes are done, before any record is rated) and its bills
    # as the lock made them (renamed into place only at the end). A
    # journaled run's parent digests the whole file while the notes are
    # taken, and the notes end with a look at the file: less read by the
    # parent than the file holds, that look is still to come (after it, a
    # change is the sweep's, and a journaled run keeps its first entry).
    if kill -0 "$run_pid" 2>/dev/null && ! temporaries_of "$label" && [ "$(size_of "$label.bills")" -eq 0 ] &&
      { [ -z "$journal" ] || [ "$(read_by "$run_pid")" -lt "$(size_of big.csv)" ]; }; then
      change_cdrs "$how" other.csv
      kill -CONT $(run_tree)
      wait "$run_pid"
      echo $? >"$label.status"
      run_pid=
      return
    fi
    # Too far (or done) before it was stopped: again, with more records.
    kill -CONT $(run_tree) 2>/dev/null
    wait "$run_pid"
    run_pid=
  done
  echo "never caught in its notes" >"$label.status"
}

# change_while_swept CASE JOBS: the run over big.csv changed by CASE while
# it rates: each worker's 100th module call held (the stand-in module)
# until the file is changed; its status in swept-CASE-JOBS.status.
change_while_swept() {
  local how=$1 jobs=$2 label=swept-$1-$2
  "${emulator[@]}" "$generate" 200000 >big.csv
  cp big.csv other.csv
  rm -f "$label".* mark
  touch gate
  COB_LIBRARY_PATH=$ending_dir KAVREN_REAL_MODULE=$module_dir/KAVREN.so KAVREN_END=hold KAVREN_END_AT_CALL=100 \
    KAVREN_HOLD=$work/gate KAVREN_END_MARK=$work/mark \
    "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs big.csv --jobs "$jobs" --bills "$label.bills" \
    >"$label.out" 2>"$label.err" &
  run_pid=$!
  while kill -0 "$run_pid" 2>/dev/null && [ ! -e mark ]; do sleep 0.01; done
  [ -e mark ] && change_cdrs "$how" other.csv
  rm -f gate
  wait "$run_pid"
  echo $? >"$label.status"
  run_pid=
}

# temporaries_of LABEL: whether an output of LABEL has a temporary
# (.NAME.rating-XXXXXX, or a journaled run's .NAME.rating).
temporaries_of() { compgen -G ".$1.*.rating*" >/dev/null; }
# change_cdrs CASE OTHER: big.csv grown, cut short, or replaced by OTHER.
change_cdrs() {
  case $1 in
    grown) "${emulator[@]}" "$generate" 1000 | tail -n +2 >>big.csv ;;
    cut) truncate -s $(($(stat -c %s big.csv) / 3)) big.csv ;;
    replaced) mv "$2" big.csv ;;
  esac
}

# Changed before anything is rated, or while the records are rated: nothing
# is kept, so nothing was rated.
for case in grown:1 grown:4 cut:1 cut:4 replaced:1 replaced:4 grown:4:journal \
  swept:grown:1 swept:grown:4 swept:cut:4 swept:replaced:1 swept:replaced:4; do
  IFS=: read -r how jobs journal <<<"$case"
  if [ "$how" = swept ]; then
    how=$jobs jobs=$journal journal=
    change_while_swept "$how" "$jobs"
    label=swept-$how-$jobs
  else
    change_while_read "$how" "$jobs" "$journal"
    label=$how-$jobs${journal:+-journal}
  fi
  [ "$(cat "$label.status")" = 2 ] || fail "$label: status $(cat "$label.status"), not 2"
  grep -q '^kavren-rate: big\.csv: changed while it was read (.*); nothing rated$' "$label.err" ||
    fail "$label: $(tail -n 3 "$label.err")"
  grep -Eq "$(change_said "$how")" "$label.err" || fail "$label: not said so: $(tail -n 1 "$label.err")"
  [ -s "$label.out" ] && fail "$label: something was rated"
  [ -e "$label.bills" ] && fail "$label: the bills were left behind"
  [ -e "$label.journal" ] && fail "$label: the journal was left behind"
  temporaries_of "$label" && fail "$label: a temporary was left behind"
done

# change_after_check CASE JOBS: the run over big.csv, with a journal,
# changed by CASE while its second pass reads the pieces again; its status
# in CASE-JOBS.status. The file is then put back as it was.
change_after_check() {
  local how=$1 jobs=$2 records=200000 attempt one_cpu
  one_cpu=$(taskset -cp $$ | sed 's/.*: //; s/[-,].*//')
  for attempt in 1 2 3 4 5 6; do
    records=$((records * 2))
    "${emulator[@]}" "$generate" "$records" >big.csv
    cp big.csv kept.csv
    rm -f "$how-$jobs".*
    local args=(--tariffs "$tariffs" --cdrs big.csv --jobs "$jobs" --bills "$how-$jobs.bills"
      --rejects "$how-$jobs.rejects" --report "$how-$jobs.report" --journal "$how-$jobs.journal")
    echo "${args[*]}" >"$how-$jobs.args"
    taskset -c "$one_cpu" nice -n 10 "${emulator[@]}" "$rate" "${args[@]}" 2>"$how-$jobs.err" &
    run_pid=$!
    # Bills written (under their temporary name until the run ends): the
    # rating is under way.
    while kill -0 "$run_pid" 2>/dev/null && [ "$(size_of ".$how-$jobs.bills.rating")" -lt 100000 ]; do sleep 0.01; done
    kill -STOP $(run_tree) 2>/dev/null
    while kill -0 "$run_pid" 2>/dev/null && ! stopped; do sleep 0.01; done
    # Less than a third of the bills (about 29 bytes a record) written.
    if kill -0 "$run_pid" 2>/dev/null && [ "$(size_of ".$how-$jobs.bills.rating")" -lt $((records * 10)) ]; then
      local size
      size=$(size_of big.csv)
      case $how in
        grown) "${emulator[@]}" "$generate" 1000 | tail -n +2 >>big.csv ;;
        cut) truncate -s $((size / 3)) big.csv ;;
        replaced) cp kept.csv other.csv && mv other.csv big.csv ;;
        same-size)
          # A digit of a duration near the end, the last write put back:
          # only the bytes tell.
          touch -r big.csv stamp
          local at=$((size - 200))
          at=$((at + $(tail -c 200 big.csv | grep -bo ',[0-9]' | head -n 1 | cut -d: -f1) + 1))
          local digit
          digit=$(dd if=big.csv bs=1 skip="$at" count=1 status=none)
          printf '%s' "$(((digit + 1) % 10))" | dd of=big.csv bs=1 seek="$at" conv=notrunc status=none
          touch -r stamp big.csv
          ;;
      esac
      kill -CONT $(run_tree)
      wait "$run_pid"
      echo $? >"$how-$jobs.status"
      run_pid=
      # As it was: the same bytes again (a copy, for a file replaced).
      cp kept.csv big.csv
      return
    fi
    kill -CONT $(run_tree) 2>/dev/null
    wait "$run_pid"
    run_pid=
  done
  echo "never caught in its second pass" >"$how-$jobs.status"
}

# resumes_as_one_run LABEL ONE ARGS...: nothing wrong billed, what the
# stopped run LABEL wrote (under the outputs' temporary names, until the run
# ends) being the start of one run's outputs (one.*, of exit status ONE);
# and its command, ARGS, resumes to them.
resumes_as_one_run() {
  local label=$1 one=$2 part status
  shift 2
  for part in bills rejects report; do
    cmp -s -n "$(size_of ".$label.$part.rating")" ".$label.$part.rating" "one.$part" ||
      fail "$label: its $part are not one run's"
  done
  "${emulator[@]}" "$rate" "$@" 2>"$label.resume.err"
  status=$?
  [ "$status" = "$one" ] || fail "$label: the resume exited $status, not $one: $(tail -n 2 "$label.resume.err")"
  for part in bills rejects report; do
    cmp -s "$label.$part" "one.$part" || fail "$label: after the resume, its $part are not one run's"
  done
}

for case in grown:1 cut:4 replaced:1 same-size:1 same-size:4; do
  how=${case%:*} jobs=${case#*:}
  change_after_check "$how" "$jobs"
  label=$how-$jobs
  if [ "$(cat "$label.status")" != 2 ]; then
    fail "$label, after the check: status $(cat "$label.status"), not 2"
    continue
  fi
  grep -Eq '^kavren-rate: big\.csv: changed while it was read \(.*\); rating stopped at record [0-9]+$' "$label.err" ||
    fail "$label, after the check: $(tail -n 3 "$label.err")"
  grep -Eq "$(change_said "$how")" "$label.err" || fail "$label, after the check: not said so: $(tail -n 1 "$label.err")"
  # One run's bytes, from the file as it was.
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs big.csv --bills one.bills --rejects one.rejects \
    --report one.report 2>/dev/null
  one=$?
  read -ra args <"$label.args"
  resumes_as_one_run "$label" "$one" "${args[@]}"
done

# A read error in the second pass, past byte 3,000,000 (not under an
# emulator, which does not take LD_PRELOAD): exit 2, the record where
# rating stopped said, the chunks before it written and nothing wrong; the
# same command resumes to one run's bytes once the disk reads again.
if [ ${#emulator[@]} -eq 0 ]; then
  "$generate" 200000 >big.csv
  "$rate" --tariffs "$tariffs" --cdrs big.csv --bills one.bills --rejects one.rejects --report one.report 2>/dev/null
  one=$?
  for jobs in 1 4; do
    label=read-error-$jobs
    rm -f "$label".*
    args=(--tariffs "$tariffs" --cdrs big.csv --jobs "$jobs" --bills "$label.bills" --rejects "$label.rejects"
      --report "$label.report" --journal "$label.journal")
    preloading "$fail_on_reread"
    "${preload[@]}" FAIL_FILE="$work/big.csv" FAIL_FROM=3000000 "$rate" "${args[@]}" 2>"$label.err"
    status=$?
    [ "$status" = 2 ] || fail "$label: status $status, not 2: $(tail -n 2 "$label.err")"
    stopped_at=$(sed -En 's/^kavren-rate: big\.csv: cannot read: Input\/output error; rating stopped at record ([0-9]+)$/\1/p' "$label.err")
    written=$(($(wc -l <".$label.bills.rating") + $(wc -l <".$label.rejects.rating") - 2))
    [ -n "$stopped_at" ] && [ "$stopped_at" -gt 1 ] && [ "$written" = $((stopped_at - 1)) ] ||
      fail "$label: $written records written, and: $(tail -n 2 "$label.err")"
    resumes_as_one_run "$label" "$one" "${args[@]}"
  done
fi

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
