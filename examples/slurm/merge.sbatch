#!/bin/sh
# The merge, after every shard: the outputs of one run over the whole file.
#   sbatch --dependency=afterok:ARRAY_JOB --kill-on-invalid-dep=yes merge.sbatch
# Exit status as one run: 0 every record billed, 1 some failed, 2 a shard
# missing or unfinished (its message names them as an --array list) or bad
# input (reported as one run reports it, nothing written).
#SBATCH --job-name=kavren-merge
#SBATCH --output=kavren-merge-%j.out
parts=${KAVREN_PARTS:?set KAVREN_PARTS to the parts folder}
out=${KAVREN_OUT:-$parts/..}
exec "${KAVREN_RATE:-kavren-rate}" merge --parts "$parts" --report "$out/rated.report" --bills "$out/rated.bills" \
  --rejects "$out/rated.rejects"
