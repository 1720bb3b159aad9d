#!/usr/bin/env bash
# The one command that brings a sharded job to its merged outputs, from
# whatever state it is in: tasks running, killed, cancelled or finished, a
# node lost or cut off while its tasks go on writing, a merge pending,
# cancelled, failed or done. Run it as often as you like:
#   - it submits again only the shards that are neither running (holding
#     their journal's lock, on whatever node) nor finished nor still queued
#     in Slurm;
#   - it submits a merge when none is pending and none has succeeded; a
#     pending one is re-pointed at the shards it submits (scontrol update);
#   - it exits 0 only when the merge has succeeded or something is queued
#     that will get there; 2 with the reason otherwise (bad input the
#     merge names, Slurm refusing a job, a parts folder it cannot read).
#
#   KAVREN_PARTS=/shared/day/parts bash recover.sh [SBATCH_OPTION...] [-- SHARD_OPTION...]
# SBATCH_OPTION: given to every sbatch it runs, shards and merge alike
# (--partition=..., --chdir=...); SHARD_OPTION: given to each shard
# (shard.sbatch's OPTION). The merge's outputs go to $KAVREN_OUT, as in
# merge.sbatch. submit.sh plans and then runs this.
#
# What it submitted is kept in $KAVREN_PARTS/slurm-jobs ("shards JOB LIST",
# "merge JOB"), which it reads back to ask Slurm (squeue; no accounting
# needed) what is still queued; the merge that succeeded leaves
# $KAVREN_PARTS/slurm-merged. Two of it at once on one folder: the second
# is refused.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rate=${KAVREN_RATE:-kavren-rate}
parts=${KAVREN_PARTS:?set KAVREN_PARTS to the parts folder}
sbatch_options=() shard_options=()
while [ $# -gt 0 ]; do
  [ "$1" = -- ] && { shift; shard_options=("$@"); break; }
  sbatch_options+=("$1")
  shift
done
say() { echo "recover: $*"; }
refuse() { echo "recover: $*" >&2; exit 2; }

[ -f "$parts/plan" ] || refuse "$parts: no plan here (kavren-rate plan makes one; submit.sh plans and submits)"
jobs_file=$parts/slurm-jobs
exec 9>>"$jobs_file" || refuse "$jobs_file: cannot write"
flock -n 9 || refuse "another recover.sh is working on $parts"

if [ -s "$parts/slurm-merged" ]; then
  say "merged by job $(head -n 1 "$parts/slurm-merged"); nothing to do"
  exit 0
fi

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

# The shards as they are on disk: running (holding their lock) and those to
# submit (neither running nor finished).
status_out=$("$rate" status --parts "$parts" 2>&1) || { echo "$status_out" >&2; refuse "kavren-rate status failed"; }
running=$(sed -n 's/^kavren-rate: status: running: //p' <<<"$status_out")
to_submit=$(sed -n 's/^kavren-rate: status: to submit: //p' <<<"$status_out")
if [ -z "$running" ] || [ -z "$to_submit" ]; then
  echo "$status_out" >&2
  refuse "kavren-rate status: not the lines expected"
fi
[ "$running" = none ] && running=
case $to_submit in none) to_submit= ;; --array=*) to_submit=${to_submit#--array=} ;; esac

# What Slurm still holds of the jobs this folder's jobs file names. A task
# that is neither ended nor waiting for ever counts as queued.
slurm_jobs=$(squeue -h -r -t all -u "$(id -un)" -o '%F %K %i %T %r') || refuse "squeue failed: cannot tell what is queued"
final=" BOOT_FAIL CANCELLED COMPLETED DEADLINE FAILED NODE_FAIL OUT_OF_MEMORY PREEMPTED TIMEOUT REVOKED SPECIAL_EXIT "
declare -A shard_job=() merge_job=()
while read -r kind id _; do
  case $kind in shards) shard_job[$id]=1 ;; merge) merge_job[$id]=1 ;; esac
done <"$jobs_file"
queued_shards=() queued_arrays=() pending_merges=() running_merges=() stuck_merges=() last_merge=
declare -A array_queued=()
last_merge_id=$(awk '$1 == "merge" { m = $2 } END { print m }' "$jobs_file")
while read -r array task id state reason; do
  [ -n "$array" ] || continue
  if [ -n "${shard_job[$array]:-}" ]; then
    [[ $final == *" $state "* ]] && continue
    queued_shards+=("$task")
    array_queued[$array]=1
  elif [ -n "${merge_job[$id]:-}" ]; then
    [ "$id" = "$last_merge_id" ] && last_merge=$state
    if [[ $final == *" $state "* ]]; then continue
    elif [ "$state $reason" = "PENDING DependencyNeverSatisfied" ]; then stuck_merges+=("$id")
    elif [ "$state" = PENDING ]; then pending_merges+=("$id")
    else running_merges+=("$id"); fi
  fi
done <<<"$slurm_jobs"
queued_arrays=("${!array_queued[@]}")

# Shards to submit: as status names them, less those Slurm still holds (a
# task that has not yet taken its lock, or one requeued and held).
todo=$(comm -23 <(expand "$to_submit" | sort) <(printf '%s\n' "${queued_shards[@]}" | sed '/^$/d' | sort) | sort -n | ranges)

# A merge that failed while nothing is left to run: ask the merge why
# before submitting another; bad input will not mend by itself.
if [ "$last_merge" = FAILED ] && [ -z "$todo" ] && [ -z "$running" ] && [ ${#queued_shards[@]} -eq 0 ] &&
   [ ${#pending_merges[@]} -eq 0 ] && [ ${#running_merges[@]} -eq 0 ]; then
  probe_status=0
  probe=$("$rate" merge --parts "$parts" 2>&1 >/dev/null) || probe_status=$?
  if [ "$probe_status" -eq 2 ] && ! grep -q -- '--array=' <<<"$probe"; then
    echo "$probe" >&2
    refuse "merge job $last_merge_id failed, and the merge still refuses as above: mend the cause, then run this again"
  fi
fi

# Merges that wait for ever: cancelled, as they can never run.
[ ${#stuck_merges[@]} -eq 0 ] || { scancel "${stuck_merges[@]}" || true; say "cancelled merge ${stuck_merges[*]}: it waited for a shard that will never succeed"; }

[ -z "$running" ] || say "shards running: $running"
[ ${#queued_shards[@]} -eq 0 ] || say "shards queued in Slurm: $(printf '%s\n' "${queued_shards[@]}" | sort -n | ranges)"
if [ -n "$todo" ]; then
  array=$(sbatch --parsable --array="$todo" "${sbatch_options[@]}" "$here/shard.sbatch" "${shard_options[@]}") ||
    refuse "sbatch refused the shards --array=$todo"
  array=${array%%;*}
  echo "shards $array $todo" >&9
  queued_arrays+=("$array")
  say "submitted shards --array=$todo as job $array"
fi

# The merge waits for every shard job still queued; afterany, since a task
# lost with its node may have finished its shard all the same: the merge
# asks the parts, not Slurm, and waits for shards still running.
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
else
  merge=$(sbatch --parsable ${dependency:+--dependency="$dependency"} "${sbatch_options[@]}" "$here/merge.sbatch") ||
    refuse "sbatch refused the merge"
  merge=${merge%%;*}
  echo "merge $merge" >&9
  say "submitted merge as job $merge${dependency:+, after $dependency}"
fi
