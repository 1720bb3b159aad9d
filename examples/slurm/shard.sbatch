#!/bin/sh
# One shard of a plan, as one task of a Slurm array: task K rates shard K.
#   sbatch --array=0-7 shard.sbatch [OPTION...]   (the --array the plan printed)
# OPTION: what else a shard takes (--jobs, --module-dir, --journal-interval).
# The parts folder must be on a file system every node sees, with locks
# shared between nodes; so must the CDR and tariff files the plan names.
# Its default --jobs is the CPUs the allocation gives (--cpus-per-task, 1
# unless given: recover.sh gives a count that fits the nodes), as the task
# sees them. A time limit reached stops the task as scancel does; the shard
# resumes from its journal when submitted again.
#SBATCH --job-name=kavren-shard
#SBATCH --time=01:00:00
#SBATCH --output=kavren-shard-%A_%a.out
# Requeued after a node failure, a task starts again (after Slurm's hold of
# cred_expire, 120 s by default) and resumes from its journal; append keeps
# the first attempt's log.
#SBATCH --requeue
#SBATCH --open-mode=append
# Exit status:
#   0  the shard finished, failed records or not (the merge counts them),
#      so that the merge's afterok holds; a finished shard run again
#      changes nothing and exits 0 (its log says "this run has finished
#      (exit status 1); nothing rated": 1 is the status of the run that
#      finished it, some records failed)
#   2  bad input (the shard's problems, kept for the merge to report), or
#      its files not as its journal left them: nothing more written
#   3  another run holds this shard (its journal is locked, here or on
#      another node): this task changed nothing; the other goes on
#   128 + N  stopped by signal N (scancel, a kill): the same command resumes
# The same command after a kill, scancel or node failure resumes from the
# shard's journal.
# Which node, which attempt: a requeued task's log tells its attempts apart.
echo "kavren-shard: task $SLURM_ARRAY_TASK_ID on ${SLURMD_NODENAME:-$(uname -n)}, attempt ${SLURM_RESTART_COUNT:-0}" >&2
exec "${KAVREN_RATE:-kavren-rate}" --parts "${KAVREN_PARTS:?set KAVREN_PARTS to the parts folder}" \
  --shard "$SLURM_ARRAY_TASK_ID" "$@"
