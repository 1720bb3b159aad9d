#!/bin/sh
# Submits again only the shards that did not finish, as `kavren-rate merge`
# names them, and a merge after them. With the ID of a merge that still
# waits (one submitted without --kill-on-invalid-dep, or held), that merge
# is re-pointed at the new tasks instead (scontrol update), so that jobs
# that depend on it keep waiting for it.
#   KAVREN_PARTS=/shared/day/parts sh resubmit.sh [PENDING_MERGE_JOB [DONE_TASK...]]
# DONE_TASK: the tasks of the first array that finished (ARRAY_K), which a
# re-pointed merge still waits for.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rate=${KAVREN_RATE:-kavren-rate}
parts=${KAVREN_PARTS:?set KAVREN_PARTS to the parts folder}
# The merge refuses while shards are missing and names them: "--array=3,5-7".
status=0
"$rate" merge --parts "$parts" >/dev/null 2>"$parts/resubmit.err" || status=$?
if [ "$status" -ne 2 ]; then
  echo "every shard has finished; nothing to submit" >&2
  exit 0
fi
list=$(sed -n 's/.*--array=\([0-9,-]*\)$/\1/p' "$parts/resubmit.err")
if [ -z "$list" ]; then
  cat "$parts/resubmit.err" >&2  # bad input, or a shard's files changed: nothing to submit
  exit 2
fi
export KAVREN_PARTS
again=$(sbatch --parsable --array="$list" "$here/shard.sbatch")
again=${again%%;*}
if [ $# -gt 0 ]; then
  merge=$1
  shift
  dependency=afterok:$again
  for done_task in "$@"; do dependency=$dependency:$done_task; done
  scontrol update JobId="$merge" Dependency="$dependency"
else
  merge=$(sbatch --parsable --dependency="afterok:$again" --kill-on-invalid-dep=yes "$here/merge.sbatch")
  merge=${merge%%;*}
fi
echo "$again $merge"
