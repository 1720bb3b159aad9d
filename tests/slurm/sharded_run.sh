#!/usr/bin/env bash
# A sharded rating through a real Slurm cluster (scripts/slurm-local.sh up,
# SLURM_CONF exported), with the scripts of examples/slurm/ as a shop uses
# them: the plan, the shards as an array, a merge after them. One task is
# killed mid-run with SIGKILL (scancel --batch --signal=KILL: the task's
# batch step is the shard itself; without --batch, Slurm cancels the task
# with SIGTERM, which the shard also stops at, resumably); the merge that waits on the array
# with --kill-on-invalid-dep=yes is cancelled rather than left waiting, and
# a second merge that waits without it is re-pointed (scontrol update) at
# the task submitted again; its outputs and exit status must be one run's,
# byte for byte. Inside the allocation a shard's default --jobs is the CPUs
# the allocation gives.
#   sharded_run.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
examples=$here/../../examples/slurm
source "$here/cluster.sh"
slurm_need_conf || exit 1
rate=$1 module_dir=$2 generate=$3 tariffs=$4
work=$(mktemp -d)
jobs_started=()
cleanup() {
  [ ${#jobs_started[@]} -eq 0 ] || slurm_run scancel "${jobs_started[@]}" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail() {
  echo "FAILED: $*" >&2
  for f in "$work"/kavren-*.out; do [ -e "$f" ] && { echo "== $f" >&2; cat "$f" >&2; }; done
  exit 1
}
# The jobs find the program, the module and the parts by the environment
# sbatch passes on.
export COB_LIBRARY_PATH=$module_dir KAVREN_RATE=$rate KAVREN_PARTS=$work/parts KAVREN_OUT=$work
shards=4

"$generate" 8000000 >cdrs.csv
"$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills one.bills --rejects one.rejects >one.out 2>/dev/null
one_status=$?
[ "$one_status" = 1 ] || fail "one run exited $one_status"

# The plan and the array; the shards go slowly enough (a journal entry every
# millisecond) to be caught mid-run.
"$rate" plan --tariffs "$tariffs" --cdrs cdrs.csv --shards "$shards" --parts parts >plan.out || fail "plan"
grep -q -- "--array=0-$((shards - 1))\$" plan.out || fail "plan: $(cat plan.out)"
array=$(slurm_submit --array="0-$((shards - 1))" --cpus-per-task=2 --chdir="$work" --output="$work/kavren-shard-%A_%a.out" \
  "$examples/shard.sbatch" --journal-interval 1) || fail "sbatch"
jobs_started+=("$array")
merge_cancelled=$(slurm_submit --dependency="afterok:$array" --kill-on-invalid-dep=yes --chdir="$work" \
  --output="$work/kavren-merge-%j.out" "$examples/merge.sbatch") || fail "sbatch merge"
merge=$(slurm_submit --dependency="afterok:$array" --chdir="$work" --output="$work/kavren-merge-%j.out" \
  "$examples/merge.sbatch") || fail "sbatch merge"
jobs_started+=("$merge_cancelled" "$merge")

# Task 2, killed once its journal has entries past the first.
victim=${array}_2
for ((i = 0; i < 3000; ++i)); do
  size=$(stat -c %s parts/shard-2.journal 2>/dev/null || echo 0)
  [ "$size" -gt 1600 ] && break
  sleep 0.005
done
# Its workers: as many as the CPUs of the allocation.
victim_id=$(slurm_run scontrol show job -o "$victim" | sed -n 's/^JobId=\([0-9]*\) .*/\1/p')
pids=$(slurm_run scontrol listpids "$victim_id" 2>/dev/null | awk 'NR > 1 { print $1 }')
workers=0
for pid in $pids; do
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$(readlink -f "$rate")" ] && workers=$((workers + 1))
done
slurm_run scancel --batch --signal=KILL "$victim" || fail "scancel"
slurm_wait "$victim" 60 >victim.states
grep -q "^$victim FAILED 0:9 " victim.states || fail "task 2, killed: $(cat victim.states)"
[ "$workers" = 3 ] || fail "task 2 ran $workers kavren-rate processes, not the parent and 2 workers (pids: $pids)"
for k in 0 1 3; do
  slurm_wait "${array}_$k" 300 >states || fail "task $k: $(cat states)"
done
# The merge with --kill-on-invalid-dep=yes is cancelled; the other waits.
slurm_wait "$merge_cancelled" 60 >states
grep -q "^$merge_cancelled CANCELLED " states || fail "the merge that could never run: $(cat states)"
slurm_job_states "$merge" >states
grep -q "^$merge PENDING .*DependencyNeverSatisfied" states || fail "the pending merge: $(cat states)"

# The shard submitted again, as the merge names it, and the pending merge
# re-pointed at it.
"$rate" merge --parts parts 2>merge.err
[ $? = 2 ] || fail "merge with a killed shard"
grep -q -- '--array=2$' merge.err || fail "merge with a killed shard: $(cat merge.err)"
out=$(cd "$work" && sh "$examples/resubmit.sh" "$merge" "${array}_0" "${array}_1" "${array}_3") || fail "resubmit: $out"
again=${out%% *}
jobs_started+=("$again")
slurm_wait "$again" 300 >states || fail "the shard submitted again: $(cat states)"
slurm_wait "$merge" 300 >states
# The merge exits as one run: 1, some records failed.
grep -q "^$merge FAILED $one_status:0 " states || fail "the merge: $(cat states)"
for part in report bills rejects; do
  one=one.$part
  [ "$part" = report ] && one=one.out
  cmp "$one" "rated.$part" >&2 || fail "the merged $part differs from one run's"
done
echo "sharded through Slurm: $(tail -n 1 rated.report)" >&2
