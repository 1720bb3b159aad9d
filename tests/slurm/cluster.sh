# shellcheck shell=bash
# Helpers for tests that run jobs on a Slurm cluster, such as the one- or two-node
# cluster of scripts/slurm-local.sh. Source this file. Accounting is off, so
# a job's end is read from the controller (scontrol), which keeps a finished
# job for MinJobAge seconds (an hour on that cluster).
#
# Every function first checks that SLURM_CONF names a slurm.conf: a Slurm
# command without it asks DNS where the controller is.

# Ends in these states, as scontrol prints them.
slurm_final_states=" BOOT_FAIL CANCELLED COMPLETED DEADLINE FAILED NODE_FAIL OUT_OF_MEMORY PREEMPTED TIMEOUT REVOKED SPECIAL_EXIT "

# slurm_need_conf: status 0 when SLURM_CONF names a file, else 1 with a
# message.
slurm_need_conf() {
  if [ -z "${SLURM_CONF:-}" ] || [ ! -f "$SLURM_CONF" ]; then
    # shellcheck disable=SC2016  # the command as the user types it
    echo "cluster.sh: SLURM_CONF names no slurm.conf; start a cluster first:" \
      'eval "$(bash scripts/slurm-local.sh up)"' >&2
    return 1
  fi
}

# slurm_run COMMAND [ARGUMENT...]: runs a Slurm command (scancel, scontrol,
# squeue...) only when SLURM_CONF names a file; its status, else 1.
slurm_run() {
  slurm_need_conf || return 1
  "$@"
}

# slurm_submit SBATCH_ARGUMENT...: submits with sbatch and prints the job's
# ID alone (for an array, the array's ID, which slurm_job_states and
# slurm_wait take). Status 1, with sbatch's message, if it was refused.
slurm_submit() {
  slurm_need_conf || return 1
  local out
  out=$(sbatch --parsable "$@") || return 1
  echo "${out%%;*}"
}

# slurm_job_states JOB: one line per record of JOB (a job, an array, or one
# task as ARRAY_TASK):
#   ID STATE EXIT REASON
# ID is ARRAY_TASK for an array's task (TASK may be a range such as [2-3]
# while those tasks wait), else the job's ID; EXIT is scontrol's ExitCode,
# STATUS:SIGNAL (0:0; 1:0 for exit status 1; 0:9 for killed by SIGKILL).
# Status 1 if the controller knows no such job.
slurm_job_states() {
  slurm_need_conf || return 1
  local out line id state exit reason
  out=$(scontrol show job -o "$1" 2>&1) || { echo "cluster.sh: job $1: $out" >&2; return 1; }
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    [[ $line =~ (^|\ )JobId=([^ ]+) ]] && id=${BASH_REMATCH[2]}
    [[ $line =~ \ ArrayJobId=([^ ]+)\ ArrayTaskId=([^ ]+) ]] &&
      id=${BASH_REMATCH[1]}_${BASH_REMATCH[2]}
    state='?'; exit='?'; reason='?'
    [[ $line =~ \ JobState=([^ ]+) ]] && state=${BASH_REMATCH[1]}
    [[ $line =~ \ ExitCode=([^ ]+) ]] && exit=${BASH_REMATCH[1]}
    [[ $line =~ \ Reason=([^ ]+) ]] && reason=${BASH_REMATCH[1]}
    echo "$id $state $exit $reason"
  done <<<"$out"
}

# slurm_wait JOB [SECONDS]: waits until every record of JOB has ended, then
# prints them as slurm_job_states does. A job that waits for a dependency
# that can no longer be met (PENDING DependencyNeverSatisfied) counts as
# ended: it would wait for ever. Status 0 when all COMPLETED, 1 when any
# ended otherwise, 2 when SECONDS (default 600) passed first or the job is
# unknown; the states as they were are printed then too.
slurm_wait() {
  local job=$1 limit=${2:-600} start=$SECONDS lines line state reason open
  while :; do
    lines=$(slurm_job_states "$job") || return 2
    open=0
    while read -r _ state _ reason; do
      [[ $slurm_final_states == *" $state "* ]] && continue
      [ "$state $reason" = "PENDING DependencyNeverSatisfied" ] && continue
      open=1
    done <<<"$lines"
    if [ "$open" -eq 0 ]; then
      echo "$lines"
      while read -r _ state _; do [ "$state" = COMPLETED ] || return 1; done <<<"$lines"
      return 0
    fi
    if [ $((SECONDS - start)) -ge "$limit" ]; then
      echo "$lines"
      echo "cluster.sh: job $job not ended after $limit s" >&2
      return 2
    fi
    sleep 0.2
  done
}
