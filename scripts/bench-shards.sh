#!/usr/bin/env bash
# A file rated past one machine, measured in one run: RECORDS generated
# CDRs (default 10 million) as each of SHARDS shard counts (default "8 256
# 4000") through the local one-node Slurm cluster (scripts/slurm-local.sh,
# started here unless SLURM_CONF already names one, and stopped again),
# against one run at the default --jobs. A count the cluster's
# MaxArraySize does not take as one array (4,000 with slurm-local.sh's
# limit) runs its shards as plain processes instead, as many at once as
# there are CPUs, each at --jobs 1, and then the merges, all timed the same
# way. Reports the plan, each shard's own time (up to ten shards; past that
# the slowest and the sum), the scheduling
# gaps (submission to the first shard's start, the last shard's end to the
# merge's start, which includes a sync of the shards' writes so that the
# merge does not pay for their writeback), the merge with and without output files, and cat of the
# same parts into one file. Every output goes to files. As root; builds first.
#   bench-shards.sh [RECORDS ["SHARDS..."]]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "bench-shards.sh: the local Slurm cluster needs root" >&2; exit 2; }
source "$root/scripts/setup.sh" tests >&2
records=${1:-10000000} shard_counts=${2:-8 256 4000}
rate=$root/build/kavren-rate
tariffs=$root/examples/tariffs.csv
data=$root/build/bench-data
mkdir -p "$data"
csv=$data/cdrs-$records.csv
[ -s "$csv" ] || "$root/build/tests/generate-cdrs" "$records" csv >"$csv"
started_cluster=0
if [ -z "${SLURM_CONF:-}" ]; then
  conf=$(bash "$root/scripts/slurm-local.sh" up)
  eval "$conf"
  started_cluster=1
fi
source "$root/tests/slurm/cluster.sh"
work=$(mktemp -d)
finish() {
  cd / && rm -rf "$work"
  [ "$started_cluster" = 0 ] || bash "$root/scripts/slurm-local.sh" down
}
trap finish EXIT
cd "$work"
export COB_LIBRARY_PATH=$root/build
now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
cpus=$(nproc)
max_array=$(scontrol show config | awk '$1 == "MaxArraySize" { print $3 }')
sync

t0=$(now)
"$rate" --tariffs "$tariffs" --cdrs "$csv" --report one.report --bills one.bills --rejects one.rejects \
  2>/dev/null || [ $? = 1 ]
t1=$(now)
echo "one run, --jobs $cpus (default): $(seconds "$t0" "$t1") s" >&2
rm -f one.*
sync

# The shards' start and end times, by the same clock, in shard-K.out.
shard_times() {
  local shards=$1 first_start='' last_end='' slowest=0 sum=0 s e k
  for ((k = 0; k < shards; ++k)); do
    { read -r s; read -r e; } <"shard-$k.out"
    [ "$shards" -le 10 ] &&
      echo "shard $k: $(seconds "$s" "$e") s (from $(seconds "$submitted" "$s") s to $(seconds "$submitted" "$e") s after submission)" >&2
    slowest=$(awk -v a="$slowest" -v b="$(seconds "$s" "$e")" 'BEGIN { print (b > a ? b : a) }')
    sum=$(awk -v a="$sum" -v b="$(seconds "$s" "$e")" 'BEGIN { print a + b }')
    [ -z "$first_start" ] || awk -v a="$s" -v b="$first_start" 'BEGIN { exit !(a < b) }' && first_start=$s
    [ -z "$last_end" ] || awk -v a="$e" -v b="$last_end" 'BEGIN { exit !(a > b) }' && last_end=$e
  done
  [ "$shards" -le 10 ] || echo "shards: the slowest $slowest s, all together $sum s" >&2
  echo "$first_start $last_end"
}

for shards in $shard_counts; do
  echo "== $shards shards" >&2
  rm -rf parts ./*.out closing.txt rated.* cat.*
  per_shard=$((cpus / shards > 0 ? cpus / shards : 1))
  t0=$(now)
  "$rate" plan --tariffs "$tariffs" --cdrs "$csv" --shards "$shards" --parts parts >/dev/null
  t1=$(now)
  echo "plan: $(seconds "$t0" "$t1") s ($records records, $shards shards, $(stat -c %s "$csv") bytes, plan $(stat -c %s parts/plan) bytes)" >&2
  export KAVREN_RATE=$rate KAVREN_PARTS=$work/parts
  merge_script='sync; date +%s.%N; "$KAVREN_RATE" merge --parts "$KAVREN_PARTS" >closing.txt; date +%s.%N
          "$KAVREN_RATE" merge --parts "$KAVREN_PARTS" --report rated.report --bills rated.bills --rejects rated.rejects
          date +%s.%N'
  submitted=$(now)
  if [ -n "$max_array" ] && [ "$shards" -lt "$max_array" ]; then
    # Each task writes when it started and ended, by the same clock.
    array=$(slurm_submit --array="0-$((shards - 1))" --cpus-per-task="$per_shard" --chdir="$work" --output="$work/shard-%a.out" \
      --wrap 'date +%s.%N; "$KAVREN_RATE" --parts "$KAVREN_PARTS" --shard "$SLURM_ARRAY_TASK_ID" >/dev/null; s=$?; date +%s.%N; exit $s')
    merge=$(slurm_submit --dependency="afterok:$array" --kill-on-invalid-dep=yes --chdir="$work" --output="$work/merge.out" \
      --wrap "$merge_script")
    slurm_wait "$merge" 1200 >/dev/null || true
  else
    echo "($shards shards: past MaxArraySize=${max_array:-?}; the shards run as plain processes, $cpus at once)" >&2
    seq 0 $((shards - 1)) | xargs -P "$cpus" -I K sh -c \
      'date +%s.%N >shard-K.out; "$KAVREN_RATE" --parts "$KAVREN_PARTS" --shard K --jobs 1 >/dev/null; s=$?; date +%s.%N >>shard-K.out; exit $s'
    sh -c "$merge_script" >merge.out
  fi
  ended=$(now)
  read -r first_start last_end <<<"$(shard_times "$shards")"
  { read -r m0; read -r m1; read -r m2; } <merge.out
  echo "scheduling: submission to the first shard's start $(seconds "$submitted" "$first_start") s;" \
    "the last shard's end to the merge's start $(seconds "$last_end" "$m0") s" >&2
  echo "merge without output files: $(seconds "$m0" "$m1") s; with --report, --bills, --rejects: $(seconds "$m1" "$m2") s" >&2
  sync
  t0=$(now)
  for kind in report bills rejects; do
    for ((k = 0; k < shards; ++k)); do echo "parts/shard-$k.$kind"; done | xargs cat >"cat.$kind"  # in shard order
  done
  t1=$(now)
  echo "cat of the same parts into one file each: $(seconds "$t0" "$t1") s" >&2
  echo "sharded, submission to the merge's end: $(seconds "$submitted" "$ended") s; closing line: $(cat closing.txt)" >&2
done
