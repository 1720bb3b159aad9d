#!/bin/sh
# The merge, after every shard: the outputs of one run over the whole file.
#   sbatch --dependency=afterany:ARRAY_JOB merge.sbatch   (recover.sh submits it so)
# It first waits while shards still run (holding their journal's lock, on
# whatever node: one lost to Slurm may still be writing), then merges.
# Exit status, for Slurm to chain on (afterok):
#   0  merged: every record billed, or some failed (kavren-rate's 1; the
#      count of failed records stays in the closing line and this log);
#      $KAVREN_PARTS/slurm-merged then names this job
#   2  nothing merged: a shard missing or unfinished (named as an --array
#      list: recover.sh submits them), bad input (reported as one run
#      reports it), a part not as its journal left it, or no outputs'
#      folder ($KAVREN_OUT) it can write
#   128 + N  stopped by signal N; nothing that looks finished is left
#SBATCH --job-name=kavren-merge
#SBATCH --time=01:00:00
#SBATCH --output=kavren-merge-%j.out
parts=${KAVREN_PARTS:?set KAVREN_PARTS to the parts folder}
out=${KAVREN_OUT:-$parts/..}
if [ ! -d "$out" ] || [ ! -w "$out" ]; then
  echo "kavren-merge: KAVREN_OUT=$out: not a folder this node can write" >&2
  exit 2
fi
rate=${KAVREN_RATE:-kavren-rate}
# Seconds between two looks at shards still running.
wait=${KAVREN_MERGE_WAIT:-10}
while :; do
  running=$("$rate" status --parts "$parts" | sed -n 's/^kavren-rate: status: running: //p') || exit 2
  [ -n "$running" ] || { echo "kavren-merge: kavren-rate status printed no running line" >&2; exit 2; }
  [ "$running" = none ] && break
  echo "kavren-merge: waiting for shards still running: $running" >&2
  sleep "$wait"
done
status=0
"$rate" merge --parts "$parts" --report "$out/rated.report" --bills "$out/rated.bills" \
  --rejects "$out/rated.rejects" || status=$?
case $status in
  0 | 1)
    [ "$status" -eq 0 ] || echo "kavren-merge: merged; some records failed (the closing line counts them)" >&2
    echo "${SLURM_JOB_ID:-} $out" >"$parts/slurm-merged" || exit 2
    exit 0 ;;
  *) exit "$status" ;;
esac
