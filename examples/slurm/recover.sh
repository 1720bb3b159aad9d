#!/usr/bin/env bash
# The one command that brings a sharded job to its merged outputs, from
# whatever state it is in: tasks running, killed, cancelled or finished, a
# node lost or cut off while its tasks go on writing, a merge pending,
# cancelled, failed or done. Run it as often as you like:
#   - it submits again only the shards that are neither running (holding
#     their journal's lock, on whatever node) nor finished nor still queued
#     in Slurm, nor failed for a cause a new task would meet again;
#   - it submits a merge when none is pending and none has succeeded, and
#     nothing stands in its way; a pending one is re-pointed at the shards
#     it submits (scontrol update);
#   - it says what holds the job up: held tasks, nodes that take no task,
#     jobs that cannot run as they are, shards to mend, and what frees them.
# Exit status (what each means is told in docs/slurm.md):
#   0  merged, or on its way: what is queued can run and will get there
#   2  nothing will merge until you mend something: bad input, a shard's
#      journal not its own, KAVREN_OUT missing or not writable, a failed
#      merge that still refuses, Slurm refusing a job, a parts folder it
#      cannot read or write, options it cannot take
#   3  another recover.sh is working on this folder: nothing done; run it
#      again later
#   4  nothing will merge until Slurm is told: held tasks or merge, jobs
#      that cannot run as they are, no node that takes tasks (the scontrol
#      that frees each is named)
#
#   KAVREN_PARTS=/shared/day/parts bash recover.sh [SBATCH_OPTION...] [-- SHARD_OPTION...]
# SBATCH_OPTION: given to every sbatch it runs, shards and merge alike
# (--partition=..., --chdir=...); KAVREN_SHARD_SBATCH and KAVREN_MERGE_SBATCH
# (options split at blanks) go to the shards' or the merge's alone. The
# shards get first, so that any option given overrides it, a job name with
# the parts folder in it and --cpus-per-task: $KAVREN_CPUS_PER_TASK, else
# the divisor of the smallest node's CPUs nearest to 4 (a 15-CPU node runs
# three tasks of 5). KAVREN_THROTTLE=N runs at most N of an array's tasks
# at once (--array=LIST%N); the list is recover.sh's own, so --array is
# refused as an option. SHARD_OPTION: given to each shard (shard.sbatch's
# OPTION). The merge's outputs go to $KAVREN_OUT, as in merge.sbatch. submit.sh
# plans and then runs this.
#
# What it submitted is kept in $KAVREN_PARTS/slurm-jobs ("shards JOB LIST",
# "merge JOB"), which it reads back to ask Slurm (squeue; no accounting
# needed) what is still queued; the merge that succeeded leaves
# $KAVREN_PARTS/slurm-merged.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rate=${KAVREN_RATE:-kavren-rate}
parts=${KAVREN_PARTS:?set KAVREN_PARTS to the parts folder}
out=${KAVREN_OUT:-$parts/..}
sbatch_options=() shard_options=() shard_sbatch=() merge_sbatch=()
read -r -a shard_sbatch <<<"${KAVREN_SHARD_SBATCH:-}"
read -r -a merge_sbatch <<<"${KAVREN_MERGE_SBATCH:-}"
while [ $# -gt 0 ]; do
  [ "$1" = -- ] && { shift; shard_options=("$@"); break; }
  sbatch_options+=("$1")
  shift
done
say() { echo "recover: $*"; }
refuse() { echo "recover: $*" >&2; exit 2; }

for o in "${sbatch_options[@]}" "${shard_sbatch[@]}" "${merge_sbatch[@]}"; do
  case $o in
    -a | -a* | --array | --array=*) refuse "$o: the --array list is recover.sh's own; a throttle is KAVREN_THROTTLE=N" ;;
  esac
done
case ${KAVREN_THROTTLE:-1} in '' | *[!0-9]* | 0) refuse "KAVREN_THROTTLE: a number of tasks above 0, not $KAVREN_THROTTLE" ;; esac

[ -f "$parts/plan" ] || refuse "$parts: no plan here (kavren-rate plan makes one; submit.sh plans and submits)"
jobs_file=$parts/slurm-jobs
exec 9>>"$jobs_file" || refuse "$jobs_file: cannot write"
if ! flock -n 9; then
  echo "recover: another recover.sh is working on $parts; nothing done" >&2
  exit 3
fi

if [ -s "$parts/slurm-merged" ]; then
  say "merged by job $(head -n 1 "$parts/slurm-merged"); nothing to do"
  exit 0
fi
# The merge's outputs' folder, as merge.sbatch takes it: a merge that
# cannot write there fails, however often it is submitted.
[ -d "$out" ] || refuse "KAVREN_OUT=$out: no such folder; the merge would have nowhere to write: make it, or set KAVREN_OUT, then run this again"
[ -w "$out" ] || refuse "KAVREN_OUT=$out: cannot write there; the merge would fail: mend it, or set KAVREN_OUT, then run this again"
parts_path=$(cd "$parts" && pwd)

# Expands a list such as 0,2-5 to one number a line.
expand() {
  tr ',' '\n' <<<"$1" | awk -F- 'NF == 1 && $1 != "" { print $1 } NF == 2 { for (i = $1; i <= $2; i++) print i }'
}
# One number a line (sorted) to a list such as 0,2-5.
ranges() {
  awk 'NR == 1 { a = b = $1; next }
       $1 == b + 1 { b = $1; next }
       { printf "%s%s,", a, (a == b ? "" : "-" b); a = b = $1 }
       END { if (NR) printf "%s%s", a, (a == b ? "" : "-" b) }'
}
# The divisor of N nearest to 4 (the larger of two as near), at most 8.
cpus_of() {
  local n=$1 d best=1
  for ((d = 1; d <= 8 && d <= n; ++d)); do
    [ $((n % d)) -eq 0 ] || continue
    [ $(((d - 4) * (d - 4))) -le $(((best - 4) * (best - 4))) ] && best=$d
  done
  echo "$best"
}

# The shards as they are on disk: running (holding their lock), to submit
# (a task rates or resumes them) and to mend (a task would fail again).
status_out=$("$rate" status --parts "$parts" 2>&1) || { echo "$status_out" >&2; refuse "kavren-rate status failed"; }
running=$(sed -n 's/^kavren-rate: status: running: //p' <<<"$status_out")
to_submit=$(sed -n 's/^kavren-rate: status: to submit: //p' <<<"$status_out")
to_mend=$(sed -n 's/^kavren-rate: status: to mend: //p' <<<"$status_out")
if [ -z "$running" ] || [ -z "$to_submit" ] || [ -z "$to_mend" ]; then
  echo "$status_out" >&2
  refuse "kavren-rate status: not the lines expected"
fi
[ "$running" = none ] && running=
[ "$to_mend" = none ] && to_mend=
case $to_submit in none) to_submit= ;; --array=*) to_submit=${to_submit#--array=} ;; esac

# What Slurm still holds of the jobs this folder's jobs file names. A task
# that is neither ended nor waiting for ever counts as queued; one held, or
# pending for a reason that does not pass by itself, is said apart.
slurm_jobs=$(squeue -h -r -t all -u "$(id -un)" -o '%F %K %i %T %r') || refuse "squeue failed: cannot tell what is queued"
final=" BOOT_FAIL CANCELLED COMPLETED DEADLINE FAILED NODE_FAIL OUT_OF_MEMORY PREEMPTED TIMEOUT REVOKED "
declare -A shard_job=() merge_job=() array_queued=()
while read -r kind id _; do
  case $kind in shards) shard_job[$id]=1 ;; merge) merge_job[$id]=1 ;; esac
done <"$jobs_file"
queued_shards=() queued_arrays=() pending_merges=() running_merges=() stuck_merges=() held_shards=() blocked=() last_merge=
declare -A held_jobs=()
last_merge_id=$(awk '$1 == "merge" { m = $2 } END { print m }' "$jobs_file")
while read -r array task id state reason; do
  [ -n "$array" ] || continue
  [ -n "${shard_job[$array]:-}${merge_job[$id]:-}" ] || continue
  [ -n "${merge_job[$id]:-}" ] && [ "$id" = "$last_merge_id" ] && last_merge=$state
  [[ $final == *" $state "* ]] && continue
  case "$state $reason" in
    REQUEUE_HOLD* | SPECIAL_EXIT* | *[Hh]eld* | *Hold*)
      # An array's tasks are released by the array's ID.
      if [ -n "${shard_job[$array]:-}" ]; then held_shards+=("$task") held_jobs[$array]=1; else held_jobs[$id]=1; fi ;;
    *PartitionTimeLimit | *PartitionNodeLimit | *PartitionDown | *PartitionInactive | *InvalidAccount | *InvalidQOS | *BadConstraints)
      blocked+=("$id ($reason)") ;;
  esac
  if [ -n "${shard_job[$array]:-}" ]; then
    queued_shards+=("$task")
    array_queued[$array]=1
  elif [ "$state $reason" = "PENDING DependencyNeverSatisfied" ]; then stuck_merges+=("$id")
  elif [ "$state" = PENDING ]; then pending_merges+=("$id")
  else running_merges+=("$id"); fi
done <<<"$slurm_jobs"
queued_arrays=("${!array_queued[@]}")

# Shards to submit: as status names them, less those Slurm still holds (a
# task that has not yet taken its lock, or one requeued and held).
todo=$(comm -23 <(expand "$to_submit" | sort) <(printf '%s\n' "${queued_shards[@]}" | sed '/^$/d' | sort) | sort -n | ranges)

# A merge that failed while nothing is left to run: ask the merge why
# before submitting another; bad input will not mend by itself.
nothing_left() { [ -z "$todo" ] && [ -z "$running" ] && [ ${#queued_shards[@]} -eq 0 ]; }
if { [ "$last_merge" = FAILED ] || [ -n "$to_mend" ]; } && nothing_left &&
   [ ${#pending_merges[@]} -eq 0 ] && [ ${#running_merges[@]} -eq 0 ]; then
  probe_status=0
  probe=$("$rate" merge --parts "$parts" 2>&1 >/dev/null) || probe_status=$?
  if [ "$probe_status" -eq 2 ] && ! grep -q -- '--array=' <<<"$probe"; then
    echo "$probe" >&2
    [ -n "$to_mend" ] || refuse "merge job $last_merge_id failed, and the merge still refuses as above: mend the cause, then run this again"
  fi
fi

# Merges that wait for ever: cancelled, as they can never run.
[ ${#stuck_merges[@]} -eq 0 ] || { scancel "${stuck_merges[@]}" || true; say "cancelled merge ${stuck_merges[*]}: it waited for a shard that will never succeed"; }

[ -z "$running" ] || say "shards running: $running"
[ ${#queued_shards[@]} -eq 0 ] || say "shards queued in Slurm: $(printf '%s\n' "${queued_shards[@]}" | sort -n | ranges)"
if [ -n "$todo" ]; then
  . "$here/array_limit.sh"
  highest=$(expand "$todo" | tail -n 1)
  if said=$(array_refusal "$(expand "$todo" | wc -l)" "$highest"); then
    refuse "shards --array=$todo: $said; plan fewer shards"
  elif [ $? -eq 2 ]; then
    refuse "$said"
  fi
  smallest=$(sinfo -h -N -o '%c' 2>/dev/null | sort -n | head -n 1) || smallest=
  defaults=(--job-name="kavren-shard:$parts_path" --cpus-per-task="${KAVREN_CPUS_PER_TASK:-$(cpus_of "${smallest:-1}")}")
  array=$(sbatch --parsable --array="$todo${KAVREN_THROTTLE:+%$KAVREN_THROTTLE}" "${defaults[@]}" "${sbatch_options[@]}" \
    "${shard_sbatch[@]}" "$here/shard.sbatch" "${shard_options[@]}") ||
    refuse "sbatch refused the shards --array=$todo"
  array=${array%%;*}
  echo "shards $array $todo" >&9
  queued_arrays+=("$array")
  say "submitted shards --array=$todo as job $array"
fi

# The merge waits for every shard job still queued; afterany, since a task
# lost with its node may have finished its shard all the same: the merge
# asks the parts, not Slurm, and waits for shards still running. None is
# submitted while shards are to mend: it could only fail.
dependency=
[ ${#queued_arrays[@]} -eq 0 ] || dependency=afterany:$(IFS=:; echo "${queued_arrays[*]}")
if [ ${#pending_merges[@]} -gt 0 ]; then
  if [ -n "$todo" ]; then
    for m in "${pending_merges[@]}"; do
      scontrol update JobId="$m" Dependency="$dependency" || refuse "scontrol could not re-point merge $m"
    done
    say "merge ${pending_merges[*]} re-pointed: now after $dependency"
  else
    say "merge ${pending_merges[*]} pending"
  fi
elif [ ${#running_merges[@]} -gt 0 ] && [ -z "$todo" ]; then
  say "merge ${running_merges[*]} running"
elif [ -z "$to_mend" ]; then
  merge=$(sbatch --parsable ${dependency:+--dependency="$dependency"} --job-name="kavren-merge:$parts_path" \
    "${sbatch_options[@]}" "${merge_sbatch[@]}" "$here/merge.sbatch") ||
    refuse "sbatch refused the merge"
  merge=${merge%%;*}
  echo "merge $merge" >&9
  say "submitted merge as job $merge${dependency:+, after $dependency}"
fi

# What holds the job up, worst last. Nodes are told when anything waits
# for one.
status=0
if [ ${#held_jobs[@]} -gt 0 ]; then
  held=$(printf '%s\n' "${!held_jobs[@]}" | sort -n | paste -sd ,)
  shards_held=
  [ ${#held_shards[@]} -eq 0 ] || shards_held=" (shards $(printf '%s\n' "${held_shards[@]}" | sort -n | ranges))"
  say "held in Slurm: jobs $held$shards_held; nothing merges until they are released: scontrol release $held"
  status=4
fi
if [ ${#blocked[@]} -gt 0 ]; then
  say "cannot run as they are: ${blocked[*]}; nothing merges until they are changed (scontrol update) or cancelled and this run again"
  status=4
fi
if [ ${#queued_shards[@]} -gt 0 ] || [ -n "$todo" ] || [ ${#pending_merges[@]} -gt 0 ] || [ -n "${merge:-}" ]; then
  if nodes=$(sinfo -h -N -o '%N %T %E' | sort -u); then
    usable=0
    while read -r node state why; do
      case $state in
        idle | idle~ | mixed | mixed~ | allocated | completing | planned) usable=1 ;;
        *drain* | *down* | *fail* | *maint* | *inval* | *reboot* | *unk* | *'*')
          say "node $node: $state${why:+ ($why)}: takes no task; scontrol update nodename=$node state=resume frees it" ;;
      esac
    done <<<"$nodes"
    if [ "$usable" = 0 ]; then
      say "no node takes tasks: nothing queued can run"
      status=4
    fi
  else
    say "sinfo failed: cannot tell whether a node takes tasks"
  fi
fi
# Shards a new task would fail on again: nothing merges until they are
# mended; status says why of each.
if [ -n "$to_mend" ]; then
  echo "recover: shards to mend: $to_mend; a new task would fail on them as before, and nothing will merge until they are mended:" >&2
  grep -E "^shard ($(expand "$to_mend" | paste -sd '|')): " <<<"$status_out" >&2
  status=2
fi
exit "$status"
