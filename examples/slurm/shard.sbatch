#!/bin/sh
# One shard of a plan, as one task of a Slurm array: task K rates shard K.
#   sbatch --array=0-7 shard.sbatch [OPTION...]   (the --array the plan printed)
# OPTION: what else a shard takes (--jobs, --module-dir, --journal-interval).
# The parts folder must be on a file system every node sees; so must the
# CDR and tariff files the plan names. Its default --jobs is the CPUs the
# allocation gives (--cpus-per-task), as the task sees them.
#SBATCH --job-name=kavren-shard
#SBATCH --cpus-per-task=8
#SBATCH --output=kavren-shard-%A_%a.out
# The same command after a kill, scancel or node failure resumes from the
# shard's journal; a finished shard run again changes nothing. A shard that
# finished exits 0 even if records failed, so that the merge's afterok holds.
exec "${KAVREN_RATE:-kavren-rate}" --parts "${KAVREN_PARTS:?set KAVREN_PARTS to the parts folder}" \
  --shard "$SLURM_ARRAY_TASK_ID" "$@"
