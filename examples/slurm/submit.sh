#!/bin/sh
# Plans a CDR file into shards, submits them as one array, and a merge that
# runs once every shard has finished. Prints the two job IDs.
#   KAVREN_PARTS=/shared/day/parts sh submit.sh TARIFFS CDRS SHARDS [PLAN OPTIONS...]
# e.g. sh submit.sh tariffs.csv /shared/day/cdrs.csv 64 --batch 8 --checkpoint 8
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rate=${KAVREN_RATE:-kavren-rate}
parts=${KAVREN_PARTS:?set KAVREN_PARTS to the parts folder}
tariffs=$1 cdrs=$2 shards=$3
shift 3
# The plan walks the file once on this machine, with all its CPUs.
"$rate" plan --tariffs "$tariffs" --cdrs "$cdrs" --shards "$shards" --parts "$parts" "$@" >&2
export KAVREN_PARTS
array=$(sbatch --parsable --array="0-$((shards - 1))" "$here/shard.sbatch")
array=${array%%;*}
# afterok: every task must exit 0. --kill-on-invalid-dep=yes: if a task
# fails or is cancelled, the merge is cancelled instead of waiting for ever.
merge=$(sbatch --parsable --dependency="afterok:$array" --kill-on-invalid-dep=yes "$here/merge.sbatch")
echo "${array} ${merge%%;*}"
