#!/usr/bin/env bash
# A journaled run of a million records, killed with SIGKILL at random
# moments and run again after each kill until it finishes, must leave bills
# and rejects byte for byte equal to those of a run that never stopped.
# Then: a torn last journal entry is ignored; the finished run, run again,
# says so and changes nothing; a changed input is refused, changing nothing.
#   restart_after_kill.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
rate=$1 module_dir=$2 generate=$3 tariffs=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export COB_LIBRARY_PATH=$module_dir
fail() { echo "FAILED: $*" >&2; exit 1; }

"$generate" 1000000 >cdrs.csv
"$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills whole.bills --rejects whole.rejects >/dev/null
[ $? = 1 ] || fail "the uninterrupted run did not exit 1"
start=$(date +%s%N)
"$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills timed.bills --rejects timed.rejects >/dev/null
run_ms=$((($(date +%s%N) - start) / 1000000))  # a whole run's time here
[ "$(($(wc -l <whole.bills) + $(wc -l <whole.rejects) - 2))" = 1000000 ] || fail "not every record is in one file"

# An entry every 20 ms, so that a kill while rating always has progress behind it.
args=(--tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills --rejects run.rejects --journal run.journal
      --journal-interval 20)
kills=0 resumed=0 status=137
for attempt in $(seq 1 40); do
  "$rate" "${args[@]}" >/dev/null 2>run.err &
  pid=$!
  if [ "$attempt" = 1 ]; then
    # early: in the checking pass, before anything is rated
    sleep "$(awk -v ms="$run_ms" 'BEGIN { printf "%.3f", ms / 20000 }')"
    kill -KILL "$pid" 2>/dev/null && kills=$((kills + 1))
  elif [ "$attempt" -le 6 ]; then
    # once the journal has grown past its first entry, at a random moment
    # up to a tenth of a second later: while rating
    size=$(stat -c %s run.journal 2>/dev/null || echo 0)
    [ "$size" -lt 128 ] && size=128
    for _ in $(seq 1 1000); do
      [ "$(stat -c %s run.journal 2>/dev/null || echo 0)" -gt "$size" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.01
    done
    sleep "$(printf '0.%03d' $((RANDOM % 100)))"
    kill -KILL "$pid" 2>/dev/null && kills=$((kills + 1))
  fi
  wait "$pid" 2>/dev/null
  status=$?
  [ "$status" = 137 ] || break
  # after the third kill, a torn entry at the journal's end, as a power cut leaves it
  [ "$kills" = 3 ] && head -c 23 /dev/urandom >>run.journal
  [ "$(stat -c %s run.journal 2>/dev/null || echo 0)" -gt 128 ] && resumed=$((resumed + 1))
done
[ "$status" = 1 ] || { cat run.err >&2; fail "the restarted run ended with exit status $status"; }
cmp whole.bills run.bills || fail "bills of the interrupted run differ"
cmp whole.rejects run.rejects || fail "rejects of the interrupted run differ"
echo "killed $kills times, $resumed of the reruns resumed from a journal entry past the first" >&2
[ "$kills" -ge 3 ] && [ "$resumed" -ge 1 ] || fail "too few kills landed to show a restart"


# The finished run again: says so, exits with its status, rates nothing.
cp run.journal finished.journal
"$rate" "${args[@]}" >again.out 2>again.err
status=$?
[ "$status" = 1 ] || fail "a finished run run again exited $status"
[ -s again.out ] && fail "a finished run run again printed a report"
grep -q 'this run has finished (exit status 1); nothing rated' again.err || fail "a finished run run again: $(cat again.err)"
cmp -s run.journal finished.journal && cmp -s whole.bills run.bills || fail "a finished run run again changed its files"

# A changed input is refused with exit 2 and changes nothing.
sed -i '2s/,[0-9]*,/,1,/' cdrs.csv
"$rate" "${args[@]}" >changed.out 2>changed.err
status=$?
[ "$status" = 2 ] || fail "a changed input exited $status"
grep -q 'run.journal: written for other inputs or options; nothing changed' changed.err || fail "changed input: $(cat changed.err)"
cmp -s run.journal finished.journal && cmp -s whole.bills run.bills && cmp -s whole.rejects run.rejects ||
  fail "a changed input changed the files"
exit 0
