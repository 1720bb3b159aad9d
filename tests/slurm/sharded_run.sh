#!/usr/bin/env bash
# A sharded rating through a real Slurm cluster of two nodes on this machine
# (scripts/slurm-local.sh up with KAVREN_SLURM_NODES=2, SLURM_CONF
# exported), with the scripts of examples/slurm/ as a shop uses them. Each
# case ends with the outputs of one run over the same file, byte for byte,
# brought there by examples/slurm/recover.sh run more than once:
#   killed     one task killed with SIGKILL mid-run (scancel --batch: the
#              task's batch step is the shard itself) and recover.sh run at
#              once, while the other five still run: it submits that shard
#              alone, and run again, nothing.
#   crash      the second node crashes mid-run (its slurmd and tasks
#              killed): its tasks are requeued, held, and run on the first
#              node, resuming from their journals; a task's first log is
#              kept (--open-mode=append).
#   partition  the second node's link is cut mid-run, with --no-requeue:
#              Slurm marks its tasks NODE_FAIL while they go on writing;
#              recover.sh submits none of them again, and the merge waits
#              for them.
# Then recover.sh's exit statuses, on a small file through the real module
# (on a cluster brought up afresh):
#   bad input  a shard's record is bad: once every job has ended, recover.sh
#              exits 2 and names the shard and the problem, submitting
#              nothing more
#   held       its jobs submitted held (--hold): it exits 4 naming them and
#              the scontrol release; a node drained is named with the
#              scontrol that resumes it, and no node left, said so
#   no outputs the merge's outputs' folder gone before the merge ran: once
#              every job has ended, it exits 2 and says so; made again, the
#              job merges
#   another    a second recover.sh at once exits 3, doing nothing
# Then submit.sh refuses a larger array than the cluster's MaxArraySize,
# before planning. The shards rate through a stand-in module that hands
# each call to the real one after a pause and holds every worker at its
# 2,000th call while the case's gate file is there: fewer calls than a
# shard's 12,500 between its 5 workers, so that no shard can finish before
# the case has killed, crashed or cut what it judges, however slow the
# machine; the case then opens the gate. It waits on states, never on time.
#   sharded_run.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS ENDING_MODULE_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
examples=$here/../../examples/slurm
cluster=$here/../../scripts/slurm-local.sh
source "$here/cluster.sh"
slurm_need_conf || exit 1
rate=$1 module_dir=$2 generate=$3 tariffs=$4 slow_dir=$5
work=$(mktemp -d)
cleanup() {
  slurm_run scancel --user=root 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
fail() {
  echo "FAILED: $*" >&2
  for f in "$work"/*/kavren-*.out "$work"/*/recover.*; do [ -e "$f" ] && { echo "== $f" >&2; cat "$f" >&2; }; done
  exit 1
}
node2=$(bash "$cluster" node2) || fail "the cluster has no second node"
# Both nodes idle, as the cluster comes up: every case needs both.
for n in "$(uname -n | cut -d. -f1)" "$node2"; do
  [ "$(slurm_run sinfo -h -n "$n" -o %T)" = idle ] || fail "node $n is not idle: bring the cluster up afresh"
done
shards=6
# The jobs find the program, the module and the parts by the environment
# sbatch passes on.
export KAVREN_RATE=$rate COB_LIBRARY_PATH=$slow_dir KAVREN_REAL_MODULE=$module_dir/KAVREN.so KAVREN_MERGE_WAIT=1
export KAVREN_END=hold KAVREN_END_AT_CALL=2000 KAVREN_HOLD=$work/gate

"$generate" 600000 >cdrs.csv
COB_LIBRARY_PATH=$module_dir "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --report one.report --bills one.bills \
  --rejects one.rejects >/dev/null 2>&1
one_status=$?
[ "$one_status" = 1 ] || fail "one run exited $one_status"

# recover.sh as the operator runs it, its output also kept as recover.*;
# it must exit 0.
recover() {
  local log
  log=$(mktemp "$case_dir/recover.XXXX")
  KAVREN_PARTS=$case_dir/parts KAVREN_OUT=$case_dir bash "$examples/recover.sh" --cpus-per-task=5 \
    --chdir="$case_dir" "$@" >"$log" 2>&1 || fail "recover.sh exited $?: $(cat "$log")"
  cat "$log"
}

# The shards the status of the parts names as running.
running() { "$rate" status --parts "$case_dir/parts" | sed -n 's/^kavren-rate: status: running: //p'; }

# Waits until every shard runs (holds its lock) and has journaled.
wait_all_running() {
  local k ok
  for ((i = 0; i < 6000; ++i)); do
    ok=1
    [ "$(running)" = "0-$((shards - 1))" ] || ok=0
    for ((k = 0; k < shards; ++k)); do
      [ "$(stat -c %s "$case_dir/parts/shard-$k.journal" 2>/dev/null || echo 0)" -gt 1600 ] || ok=0
    done
    [ "$ok" = 1 ] && return 0
    sleep 0.05
  done
  fail "the shards never all ran: $(running)"
}

# Each job of the case's jobs file, as Slurm tells it (ID STATE EXIT REASON).
case_jobs() { awk '{ print $2 }' "$case_dir/parts/slurm-jobs"; }

# recover.sh, then a wait until everything it queued has ended, until it
# says the merge is done; at most a few rounds.
recover_until_merged() {
  local round job
  for ((round = 0; round < 5; ++round)); do
    out=$(recover "$@")
    grep -q '^recover: merged by job' <<<"$out" && return 0
    for job in $(case_jobs); do slurm_wait "$job" 300 >/dev/null; [ $? -ne 2 ] || fail "job $job did not end"; done
  done
  fail "recover.sh never brought the merge"
}

# recover_exits STATUS PATTERN [OPTION...]: recover.sh, with the small
# case's options, exits STATUS and says PATTERN (a grep -E pattern).
recover_exits() {
  local want=$1 pattern=$2 log got=0
  shift 2
  log=$(mktemp "$case_dir/recover.XXXX")
  KAVREN_PARTS=$case_dir/parts KAVREN_OUT=$case_out bash "$examples/recover.sh" --cpus-per-task=1 \
    --chdir="$case_dir" "$@" >"$log" 2>&1 || got=$?
  [ "$got" = "$want" ] && grep -Eq -- "$pattern" "$log" ||
    fail "$case_name: recover.sh exited $got, not $want saying '$pattern': $(cat "$log")"
  out=$(cat "$log")
}

# Waits until every job of the case has ended.
wait_case_ended() {
  local job
  for job in $(case_jobs); do slurm_wait "$job" 300 >/dev/null; [ $? -ne 2 ] || fail "$case_name: job $job did not end"; done
}

same_as_one_run() {
  for part in report bills rejects; do
    cmp "one.$part" "$case_dir/rated.$part" >&2 || fail "$1: the merged $part differs from one run's"
  done
  grep -q "^merge $(awk '{ print $1 }' "$case_dir/parts/slurm-merged")\$" "$case_dir/parts/slurm-jobs" ||
    fail "$1: slurm-merged names no merge recover.sh submitted"
  echo "sharded through Slurm, $1 (at $SECONDS s): $(tail -n 1 "$case_dir/rated.report")" >&2
}

# A new case's folder and plan, its shards held until open_gate.
new_case() {
  case_dir=$work/$1
  mkdir -p "$case_dir"
  : >"$KAVREN_HOLD"
  "$rate" plan --tariffs "$tariffs" --cdrs cdrs.csv --shards "$shards" --parts "$case_dir/parts" \
    --module-dir "$slow_dir" >"$case_dir/plan.out" || fail "$1: plan"
}

open_gate() { rm -f "$KAVREN_HOLD"; }

# The node each task of ARRAY runs on, as "K NODE" lines.
task_nodes() {
  slurm_run scontrol show job -o "$1" | sed -n 's/.* ArrayTaskId=\([0-9]*\) .* NodeList=\([^ ]*\) .*/\1 \2/p'
}

# Waits until Slurm no longer counts ARRAY's tasks on the second node as running.
wait_node2_lost() {
  local k state left
  for ((i = 0; i < 1200; ++i)); do
    left=0
    for k in $1; do
      state=$(slurm_job_states "${array}_$k" | awk '{ print $2 }')
      [ "$state" = RUNNING ] && left=1
    done
    [ "$left" = 0 ] && return 0
    sleep 0.1
  done
  fail "Slurm still runs the second node's tasks"
}

# --- killed: a task killed mid-run, recover.sh at once, and again
new_case killed
export KAVREN_CALL_PAUSE=2000
out=$(recover -- --journal-interval 1)
grep -q "^recover: submitted shards --array=0-$((shards - 1)) as job " <<<"$out" || fail "killed: the first recover: $out"
array=$(awk '$1 == "shards" { print $2; exit }' "$case_dir/parts/slurm-jobs")
wait_all_running
victim=${array}_1
victim_id=$(slurm_run scontrol show job -o "$victim" | sed -n 's/^JobId=\([0-9]*\) .*/\1/p')
pids=$(slurm_run scontrol listpids "$victim_id" 2>/dev/null | awk 'NR > 1 { print $1 }')
workers=0
for pid in $pids; do
  [ "$(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")" = kavren-rate ] && workers=$((workers + 1))
done
[ "$workers" = 6 ] || fail "task 1 ran $workers kavren-rate processes, not the parent and 5 workers (pids: $pids)"
slurm_run scancel --batch --signal=KILL "$victim" || fail "scancel"
slurm_wait "$victim" 60 >victim.states
grep -q "^$victim FAILED 0:9 " victim.states || fail "task 1, killed: $(cat victim.states)"
[ "$(running)" != none ] || fail "killed: the other shards ended before recover.sh could see them run"
out=$(recover -- --journal-interval 1)
grep -q '^recover: submitted shards --array=1 as job ' <<<"$out" || fail "killed: recover.sh after the kill: $out"
grep -q '^recover: merge [0-9]* re-pointed' <<<"$out" || fail "killed: the merge not re-pointed: $out"
out=$(recover -- --journal-interval 1)
! grep -q '^recover: submitted' <<<"$out" || fail "killed: recover.sh run again submitted more: $out"
open_gate
recover_until_merged -- --journal-interval 1
same_as_one_run killed
# A finished merge is COMPLETED although records failed: afterok holds.
merge=$(awk '{ print $1 }' "$case_dir/parts/slurm-merged")
slurm_wait "$merge" 10 >states || fail "killed: the merge: $(cat states)"
out=$(recover)
grep -q '^recover: merged by job' <<<"$out" || fail "killed: recover.sh after the merge: $out"

# --- crash: the second node crashes mid-run; its tasks are requeued
new_case crash
recover >/dev/null
array=$(awk '$1 == "shards" { print $2; exit }' "$case_dir/parts/slurm-jobs")
wait_all_running
lost=$(task_nodes "$array" | awk -v n="$node2" '$2 == n { print $1 }')
[ -n "$lost" ] && [ "$(wc -w <<<"$lost")" -lt "$shards" ] ||
  fail "crash: the tasks did not run on both nodes: $(task_nodes "$array")"
bash "$cluster" crash || fail "crash"
out=$(recover)
! grep -q '^recover: submitted shards' <<<"$out" || fail "crash: recover.sh submitted tasks Slurm still holds: $out"
wait_node2_lost "$lost"
out=$(recover)
! grep -q '^recover: submitted shards' <<<"$out" || fail "crash: recover.sh submitted requeued tasks again: $out"
open_gate
recover_until_merged
same_as_one_run crash
# Each requeued task's log holds both attempts: the first, on the second
# node, and the one that finished.
for k in $lost; do
  log=$case_dir/kavren-shard-${array}_$k.out
  grep -q "^kavren-shard: task $k on $node2, attempt 0\$" "$log" && grep -q "^kavren-shard: task $k on .*, attempt 1\$" "$log" &&
    grep -q "^kavren-rate: shard $k of " "$log" || fail "crash: task $k's log: $(cat "$log")"
done

# --- partition: the second node cut off while its tasks go on writing
bash "$cluster" down >/dev/null 2>&1
conf=$(bash "$cluster" up 2>/dev/null) || fail "the cluster did not come up again"
eval "$conf"
new_case partition
recover --no-requeue -- --journal-interval 1 >/dev/null
array=$(awk '$1 == "shards" { print $2; exit }' "$case_dir/parts/slurm-jobs")
wait_all_running
cut_off=$(task_nodes "$array" | awk -v n="$node2" '$2 == n { print $1 }')
[ -n "$cut_off" ] || fail "partition: no task on $node2: $(task_nodes "$array")"
bash "$cluster" cut || fail "cut"
wait_node2_lost "$cut_off"
for k in $cut_off; do
  grep -q "^${array}_$k NODE_FAIL " <<<"$(slurm_job_states "${array}_$k")" ||
    fail "partition: task $k: $(slurm_job_states "${array}_$k")"
done
out=$(recover --no-requeue -- --journal-interval 1)
! grep -q '^recover: submitted shards' <<<"$out" || fail "partition: recover.sh submitted shards that run cut off: $out"
open_gate
recover_until_merged --no-requeue -- --journal-interval 1
same_as_one_run partition

# --- recover.sh's exit statuses: never 0 while nothing will merge
bash "$cluster" down >/dev/null 2>&1
conf=$(bash "$cluster" up 2>/dev/null) || fail "the cluster did not come up again"
eval "$conf"
"$generate" 6000 >small.csv
sed '5000s/^\([^,]*\),[0-9]*,/\1,x9,/' small.csv >bad.csv
# small_case NAME CDRS: a case of the file through the real module.
small_case() {
  case_name=$1 case_dir=$work/$1 case_out=$work/$1
  mkdir -p "$case_dir"
  "$rate" plan --tariffs "$tariffs" --cdrs "$2" --shards "$shards" --parts "$case_dir/parts" --module-dir "$module_dir" \
    >"$case_dir/plan.out" || fail "$1: plan"
}

small_case bad-input bad.csv
recover_exits 0 '^recover: submitted merge'
wait_case_ended
for round in 1 2; do
  recover_exits 2 '^recover: shards to mend: 4; '
  grep -q '^shard 4: failed: problems in its input' <<<"$out" || fail "bad input: the shard not named: $out"
  grep -q 'problem in the input' <<<"$out" || fail "bad input: the merge's report not told: $out"
  ! grep -q '^recover: submitted' <<<"$out" || fail "bad input: recover.sh submitted again: $out"
done
echo "recover.sh, bad input (at $SECONDS s): exit 2: $(grep '^recover: shards to mend' <<<"$out")" >&2

small_case held small.csv
case_out=$case_dir/out
mkdir "$case_out"
recover_exits 0 '^recover: submitted merge' --hold
recover_exits 4 "^recover: held in Slurm: .*; nothing merges until they are released: scontrol release [0-9,]+\$"
echo "recover.sh, held (at $SECONDS s): exit 4: $(grep '^recover: held' <<<"$out")" >&2
release=$(sed -n 's/.*: scontrol release \([0-9_,]*\)$/\1/p' <<<"$out")
node1=$(uname -n | cut -d. -f1)
slurm_run scontrol update nodename="$node2" state=drain reason=kavren-test || fail "drain $node2"
recover_exits 4 "^recover: node $node2: drained \\(kavren-test\\): takes no task; scontrol update nodename=$node2 state=resume frees it\$"
! grep -q '^recover: no node' <<<"$out" || fail "held: a node left, yet none said to take tasks: $out"
slurm_run scontrol update nodename="$node1" state=drain reason=kavren-test || fail "drain $node1"
recover_exits 4 '^recover: no node takes tasks: nothing queued can run$'
echo "recover.sh, no node (at $SECONDS s): exit 4: $(grep '^recover: node' <<<"$out" | paste -sd '|')" >&2
for n in "$node1" "$node2"; do slurm_run scontrol update nodename="$n" state=resume || fail "resume $n"; done
# The outputs' folder gone by the time the merge runs.
rm -rf "$case_out"
slurm_run scontrol release "$release" || fail "release $release"
wait_case_ended
[ ! -e "$case_dir/parts/slurm-merged" ] || fail "no outputs: merged: $(cat "$case_dir/parts/slurm-merged")"
for round in 1 2; do
  recover_exits 2 "^recover: KAVREN_OUT=$case_out: no such folder"
done
echo "recover.sh, no outputs' folder (at $SECONDS s): exit 2: $out" >&2
# Another recover.sh at it meanwhile: 3, and nothing done.
KAVREN_PARTS=$case_dir/parts KAVREN_OUT=$case_out flock "$case_dir/parts/slurm-jobs" bash "$examples/recover.sh" \
  >"$case_dir/recover.another" 2>&1
got=$?
[ "$got" = 3 ] && grep -q '^recover: another recover.sh is working on' "$case_dir/recover.another" ||
  fail "another recover.sh at once exited $got: $(cat "$case_dir/recover.another")"
mkdir "$case_out"
recover_exits 0 '^recover: submitted merge'
wait_case_ended
recover_exits 0 '^recover: merged by job'
cmp "$case_dir/parts/slurm-merged" <(echo "$(awk '$1 == "merge" { m = $2 } END { print m }' "$case_dir/parts/slurm-jobs") $case_out") ||
  fail "held: slurm-merged: $(cat "$case_dir/parts/slurm-merged")"

# --- an array larger than the cluster takes is refused before any plan
max=$(slurm_run scontrol show config | sed -n 's/^MaxArraySize *= *//p')
KAVREN_PARTS=$work/too-many/parts sh "$examples/submit.sh" "$tariffs" cdrs.csv "$((max + 1))" 2>too-many.err &&
  fail "submit.sh took $((max + 1)) shards"
grep -q "MaxArraySize=$max" too-many.err && [ ! -e "$work/too-many" ] || fail "submit.sh: $(cat too-many.err)"
echo "Slurm on two nodes: a killed task, a crashed node and a cut link each merged to one run's bytes" >&2
