#!/usr/bin/env bash
# kavren-rate against the floor of its job, on generated CDRs and the
# example tariffs. The floor program is build/bench/rate-floor: one plain
# process that writes the same report, bills and rejects byte for byte;
# "the floor on as many cores" is one such process a CPU, each over a
# slice of the file (whole --batch groups), its outputs in files of its
# own (or /dev/null), the closing line summed from their counts
# afterwards. The floor of writing the files is build/bench/write-floor:
# three threads putting the run's three outputs' sizes into three files,
# their space reserved, the bills and rejects synced as kavren-rate syncs
# an output it puts in place. The floor of a run with files is the larger
# of the floor on as many cores to /dev/null and write-floor.
#
# In alternating rounds, every run from a fresh start (the previous
# outputs removed, the disk synced, memory as freshly freed as the last
# run's: fresh_start below), the best and the median wall time and the CPU
# (user and system, of the whole process tree) of: the default (as many
# workers as CPUs) with the report, bills and rejects to files and with
# every output to /dev/null; --jobs 1; the default on one CPU and on two
# (taskset); the floor on as many cores, to files and to /dev/null;
# write-floor; the floor as one process. Then the user instructions a
# record at --jobs 1 (scripts/callgrind-rate.sh, a million records, where
# valgrind is), a run and a shard with TMPDIR on an empty read-only tmpfs
# (as root), DuckDB writing the bills alone (where node finds
# @duckdb/node-api; never installed from here), the largest proportional
# set size of the default's process tree, and each target with its
# figure, met or not.
# Builds first. Not a test: nothing here is asserted.
#   bench-rate.sh [--scale] [--baseline] [--no-callgrind] [RECORDS] [ROUNDS]      default: 10000000 5
#     --scale         also 1M, 10M and 30M records: time a million and peak PSS
#     --baseline      also commit 66a9b98, the last version that rated in one
#                     process (built once from git into build/baseline-66a9b98/)
#     --no-callgrind  no instructions counted (they take a minute or two)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scale=false baseline=false callgrind=true
while [ $# -gt 0 ]; do
  case $1 in
    --scale) scale=true ;;
    --baseline) baseline=true ;;
    --no-callgrind) callgrind=false ;;
    -*) echo "usage: bench-rate.sh [--scale] [--baseline] [--no-callgrind] [RECORDS] [ROUNDS]" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
records=${1:-10000000}
rounds=${2:-5}
# shellcheck source=scripts/setup.sh
source "$root/scripts/setup.sh" tests
new=$root/build/kavren-rate
floor=$root/build/bench/rate-floor
write_floor=$root/build/bench/write-floor
tariffs=$root/examples/tariffs.csv
cores=$(nproc)
for program in "$floor" "$write_floor"; do
  [ -x "$program" ] || { echo "bench-rate.sh: $program not built (KAVREN_BENCH off?)" >&2; exit 2; }
done
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

old=
if $baseline; then
  base=66a9b98
  old_root=$root/build/baseline-$base
  if [ ! -x "$old_root/build/kavren-rate" ]; then
    rm -rf "$old_root" && mkdir -p "$old_root/src"
    git -C "$root" archive "$base" | tar -x -C "$old_root/src"
    cmake -S "$old_root/src" -B "$old_root/build" -DCMAKE_BUILD_TYPE=Release -DKAVREN_TESTS=OFF -DKAVREN_BENCH=OFF >/dev/null
    cmake --build "$old_root/build" -j "$cores" --target kavren-rate KAVREN >&2
  fi
  old=$old_root/build/kavren-rate
fi

data=$root/build/bench-data
mkdir -p "$data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # no stray KAVREN.so in the working folder
# cdrs_file N: the generated file of N records, made once.
cdrs_file() {
  local f=$data/cdrs-$1.csv
  [ -s "$f" ] || "$root/build/tests/generate-cdrs" "$1" csv >"$f"
  echo "$f"
}
csv=$(cdrs_file "$records")

# The first two CPUs this process may run on, for taskset.
cpu_list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
allowed=()
IFS=, read -ra ranges <<<"$cpu_list"
for r in "${ranges[@]}"; do
  if [[ $r == *-* ]]; then for ((c = ${r%-*}; c <= ${r#*-}; ++c)); do allowed+=("$c"); done; else allowed+=("$r"); fi
done
one_cpu=${allowed[0]}
two_cpus=${allowed[0]},${allowed[1]:-${allowed[0]}}

# The floor on as many cores: the slices, cut once (not timed), and a
# runner that starts one process a slice and sums their counts.
"$floor" slices "$cores" --cdrs "$csv" >"$work/slices"
cat >"$work/floor-many.sh" <<EOF
# floor-many.sh files|null
k=0 pids=()
while read -r from to first; do
  if [ "\$1" = files ]; then outs=(--report out.report-\$k --bills out.bills-\$k --rejects out.rejects-\$k)
  else outs=(--report /dev/null --bills /dev/null --rejects /dev/null); fi
  "$floor" --tariffs "$tariffs" --cdrs "$csv" --slice "\$from" "\$to" "\$first" --counts out.counts-\$k "\${outs[@]}" &
  pids+=(\$!)
  k=\$((k + 1))
done <"$work/slices"
for p in "\${pids[@]}"; do wait "\$p" || [ \$? -eq 1 ] || exit 2; done
"$floor" close out.counts-* >out.closing || [ \$? -eq 1 ]
EOF

files=(--bills out.bills --rejects out.rejects)
nulls=(--bills /dev/null --rejects /dev/null)

# The floor's outputs are kavren-rate's, or it measures other work; and
# kavren-rate's outputs give write-floor its sizes (and the tmpfs run
# below its bills' length and closing line).
same_bytes=yes
"$new" --tariffs "$tariffs" --cdrs "$csv" --bills rate.bills --rejects rate.rejects >rate.report 2>/dev/null || [ $? -eq 1 ]
bash "$work/floor-many.sh" files
for part in report bills rejects; do
  for ((k = 0; k < cores; ++k)); do cat "out.$part-$k" 2>/dev/null; done >"floor.$part"
  [ "$part" = report ] && cat out.closing >>floor.report
  cmp -s "rate.$part" "floor.$part" || same_bytes="NO: the $part differs"
done
report_size=$(stat -c %s rate.report) bills_size=$(stat -c %s rate.bills) rejects_size=$(stat -c %s rate.rejects)
closing=$(tail -n 1 rate.report)
rm -f floor.* out.* rate.*

labels=("default, files" "default, /dev/null" "--jobs 1, files" "one CPU, files" "two CPUs, files"
        "floor on $cores cores, files" "floor on $cores cores, /dev/null" "write-floor, three files"
        "floor, one process, files")
$baseline && labels+=("66a9b98, files" "66a9b98, /dev/null")
# command_of LABEL: what the run is, and where its report goes, as
# "REPORT COMMAND..." words.
command_of() {
  case $1 in
    "default, files") echo "out.report $new --tariffs $tariffs --cdrs $csv ${files[*]}" ;;
    "default, /dev/null") echo "/dev/null $new --tariffs $tariffs --cdrs $csv ${nulls[*]}" ;;
    "--jobs 1, files") echo "out.report $new --jobs 1 --tariffs $tariffs --cdrs $csv ${files[*]}" ;;
    "one CPU, files") echo "out.report taskset -c $one_cpu $new --tariffs $tariffs --cdrs $csv ${files[*]}" ;;
    "two CPUs, files") echo "out.report taskset -c $two_cpus $new --tariffs $tariffs --cdrs $csv ${files[*]}" ;;
    "floor on $cores cores, files") echo "/dev/null bash $work/floor-many.sh files" ;;
    "floor on $cores cores, /dev/null") echo "/dev/null bash $work/floor-many.sh null" ;;
    "write-floor, three files") echo "out.report $write_floor $report_size - $bills_size out.bills $rejects_size out.rejects" ;;
    "floor, one process, files") echo "/dev/null $floor --tariffs $tariffs --cdrs $csv --report out.report ${files[*]}" ;;
    "66a9b98, files") echo "out.report $old --tariffs $tariffs --cdrs $csv ${files[*]}" ;;
    "66a9b98, /dev/null") echo "/dev/null $old --tariffs $tariffs --cdrs $csv ${nulls[*]}" ;;
  esac
}

# fresh_start RECORDS: the last outputs removed and the disk synced; then,
# so that every run finds memory in the same state, a scratch file as
# large as RECORDS' outputs written and removed. On a virtual machine
# whose free memory goes back to the host (a balloon's free page
# reporting), a page-cache page taken from memory the host took back
# costs the host a fault inside the guest's copy: 1 GB written into such
# pages took 0.3 to 1.7 s here, into pages just freed 0.17 to 0.2 s; which
# a run got depended on what the run before it had freed.
fresh_start() {
  rm -f "$work"/out.* "$work/scratch"
  sync
  dd if=/dev/zero of="$work/scratch" bs=1M status=none \
    count=$(((report_size + bills_size + rejects_size) * $1 / records / 1048576 + 256))
  rm -f "$work/scratch"
  sync
}

declare -A walls cpus
# time_one LABEL: one timed run from a fresh start; its wall and CPU times
# appended under LABEL. Exit status 1 (some records failed) is the
# generated file's.
time_one() {
  local label=$1 report start end user system
  local -a command
  read -ra command <<<"$(command_of "$label")"
  report=${command[0]}
  fresh_start "$records"
  start=$(date +%s%N)
  /usr/bin/time -f '%U %S' -o "$work/time" "${command[@]:1}" >"$report" 2>"$work/err" ||
    [ $? -eq 1 ] || { echo "bench-rate.sh: $label failed:" >&2; cat "$work/err" >&2; exit 1; }
  end=$(date +%s%N)
  read -r user system < <(tail -n 1 "$work/time")
  walls[$label]+="$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) / 1e9 }') "
  cpus[$label]+="$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }') "
}

for ((round = 1; round <= rounds; ++round)); do
  echo "round $round of $rounds" >&2
  for label in "${labels[@]}"; do time_one "$label"; done
done

best() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | sed -n 1p; }
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
wall_m() { median "${walls[$1]}"; }
wall_b() { best "${walls[$1]}"; }
cpu_m() { median "${cpus[$1]}"; }

# The largest total PSS (KiB) of process $1 and its children until it ends.
watch_pss() {
  local peak=0 total p v
  while kill -0 "$1" 2>/dev/null; do
    total=0
    for p in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
      v=$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null || true)
      total=$((total + ${v:-0}))
    done
    [ "$total" -gt "$peak" ] && peak=$total
    sleep 0.02
  done
  echo "$peak"
}
# peak_pss CSV RECORDS: the largest PSS (KiB) of a default run with files
# over CSV, of RECORDS records.
peak_pss() {
  fresh_start "$2"
  "$new" --tariffs "$tariffs" --cdrs "$1" "${files[@]}" >"$work/out.report" 2>/dev/null &
  local pid=$! peak
  peak=$(watch_pss "$pid")
  wait "$pid" || true
  rm -f "$work"/out.*
  echo "$peak"
}
pss=$(peak_pss "$csv" "$records")

# User instructions a record at --jobs 1 (perf cannot count them on every
# machine; callgrind can), kavren-rate's and the floor program's, over a
# million records.
ins_note='' ins_one='' ins_floor=''
if ! $callgrind; then
  ins_note="not counted (--no-callgrind)"
elif ! command -v valgrind >/dev/null; then
  ins_note="not counted: no valgrind here"
else
  echo "instructions: callgrind-rate.sh, a million records" >&2
  bash "$root/scripts/callgrind-rate.sh" "$root/build" 1000000 >"$work/callgrind-rate" 2>&1 || true
  ins_one=$(awk '/^whole run/ { printf "%.0f", $NF }' "$work/callgrind-rate")
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$floor" --tariffs "$tariffs" --cdrs "$(cdrs_file 1000000)" \
    --report /dev/null "${nulls[@]}" 2>"$work/floor-callgrind" || [ $? -eq 1 ]
  ins_floor=$(sed -n 's/.*Collected : //p' "$work/floor-callgrind" | awk '{ printf "%.0f", $1 / 1e6 }')
  [ -n "$ins_one" ] || ins_note="not counted: callgrind-rate.sh said $(head -n 1 "$work/callgrind-rate")"
fi

# A run and a shard with TMPDIR on an empty read-only tmpfs, in a mount
# namespace of their own: one that put anything in TMPDIR would fail. The
# run's bills and closing line are the reference run's; the shard is the
# second of a plan of four, rated whole.
tmpfs_note='' tmpfs_met="not measured"
# without_tmpdir COMMAND...: COMMAND with TMPDIR an empty read-only tmpfs.
without_tmpdir() {
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --mount --propagation private bash -c 'mount -t tmpfs -o ro,size=4k tmpfs "$0" && TMPDIR=$0 "$@"' \
    "$work/no-tmp" "$@"
}
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  tmpfs_note="needs root and unshare to mount a tmpfs"
else
  mkdir -p "$work/no-tmp"
  rm -f "$work"/out.*
  tmpfs_status=0 shard_status=0
  without_tmpdir "$new" --tariffs "$tariffs" --cdrs "$csv" "${files[@]}" >"$work/out.report" 2>"$work/tmpfs.err" ||
    tmpfs_status=$?
  "$new" plan --tariffs "$tariffs" --cdrs "$csv" --shards 4 --parts "$work/parts" >/dev/null 2>"$work/plan.err" ||
    shard_status=$?
  [ "$shard_status" -ne 0 ] || without_tmpdir "$new" --parts "$work/parts" --shard 1 >/dev/null 2>"$work/shard.err" ||
    shard_status=$?
  if [ "$tmpfs_status" -le 1 ] && [ "$(tail -n 1 "$work/out.report")" = "$closing" ] &&
     [ "$(stat -c %s "$work/out.bills")" = "$bills_size" ] && [ "$shard_status" -le 1 ]; then
    tmpfs_note="the run and a shard finished, the run with the same closing line and bills' length (exit statuses $tmpfs_status, $shard_status)"
    tmpfs_met=1
  else
    tmpfs_met=0
    tmpfs_note="the run's exit status $tmpfs_status, the shard's $shard_status: $(cat "$work/tmpfs.err" "$work/plan.err" "$work/shard.err" 2>/dev/null | sed -n '/^libcob/!{p;q}')"
  fi
  rm -rf "$work"/out.* "$work/parts"
fi

# DuckDB writing the bills alone, where node finds @duckdb/node-api (say
# where with NODE_PATH); best and median of three, and its bills compared.
duck_note=
if ! command -v node >/dev/null || ! node -e "require.resolve('@duckdb/node-api')" 2>/dev/null; then
  duck_note="skipped: node with @duckdb/node-api not found (NODE_PATH)"
else
  duck_walls='' duck_cpus=
  for ((i = 0; i < 3; ++i)); do
    rm -f "$work"/duck.bills
    sync
    /usr/bin/time -f '%e %U %S' -o "$work/time" node "$root/bench/duckdb_bills.cjs" "$tariffs" "$csv" "$work/duck.bills" \
      2>"$work/err" || { duck_note="failed: $(head -n 1 "$work/err")"; break; }
    read -r seconds user system < <(tail -n 1 "$work/time")
    duck_walls+="$seconds " duck_cpus+="$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }') "
  done
  if [ -z "$duck_note" ]; then
    "$new" --tariffs "$tariffs" --cdrs "$csv" --bills rate.bills >/dev/null 2>&1 || [ $? -eq 1 ]
    cmp -s rate.bills duck.bills && duck_same="the same bills byte for byte" || duck_same="OTHER BILLS than kavren-rate's"
    rm -f rate.bills duck.bills
  fi
fi

# Time and memory against the input's size: five runs of each size in
# alternating rounds, the best wall time and the median CPU; then the
# peak PSS of each.
declare -A scale_walls scale_cpus scale_wall scale_cpu scale_pss
sizes=(1000000 10000000 30000000)
if $scale; then
  for n in "${sizes[@]}"; do cdrs_file "$n" >/dev/null; done
  for ((i = 1; i <= 5; ++i)); do
    echo "scale: round $i of 5" >&2
    for n in "${sizes[@]}"; do
      fresh_start "$n"
      /usr/bin/time -f '%e %U %S' -o "$work/time" "$new" --tariffs "$tariffs" --cdrs "$(cdrs_file "$n")" "${files[@]}" \
        >"$work/out.report" 2>/dev/null || [ $? -eq 1 ]
      read -r seconds user system < <(tail -n 1 "$work/time")
      scale_walls[$n]+="$seconds " scale_cpus[$n]+="$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }') "
    done
  done
  for n in "${sizes[@]}"; do
    scale_wall[$n]=$(best "${scale_walls[$n]}") scale_cpu[$n]=$(median "${scale_cpus[$n]}")
    scale_pss[$n]=$(peak_pss "$(cdrs_file "$n")" "$n")
  done
fi

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
echo "$records records ($(stat -c %s "$csv") bytes), $rounds rounds, $cores CPUs ($(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), load average $load_before before, $load_after after"
echo "the floor's outputs, over $cores slices, against kavren-rate's: $([ "$same_bytes" = yes ] && echo "the same bytes" || echo "$same_bytes")"
echo "write-floor's sizes: report $report_size, bills $bills_size, rejects $rejects_size bytes"
echo
echo "| run | wall, best | wall, median | CPU, median |"
echo "| --- | ---: | ---: | ---: |"
for label in "${labels[@]}"; do
  printf '| %s | %.3f s | %.3f s | %.2f s |\n' "$label" "$(wall_b "$label")" "$(wall_m "$label")" "$(cpu_m "$label")"
done
echo

# target TEXT FIGURE MET: one line of the targets' table.
target() {
  local verdict=$3
  case $3 in 1) verdict=met ;; 0) verdict="not met" ;; esac
  printf '| %s | %s | %s |\n' "$1" "$2" "$verdict"
}
# ratio A B: A / B to two places; at_most / at_least X LIMIT: 1 or 0.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
at_most() { awk -v x="$1" -v l="$2" 'BEGIN { print (x <= l) ? 1 : 0 }'; }
at_least() { awk -v x="$1" -v l="$2" 'BEGIN { print (x >= l) ? 1 : 0 }'; }
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b) ? a : b }'; }

fl="floor on $cores cores"
floor_files_m=$(larger "$(wall_m "$fl, /dev/null")" "$(wall_m "write-floor, three files")")
floor_files_b=$(larger "$(wall_b "$fl, /dev/null")" "$(wall_b "write-floor, three files")")
echo "Targets (medians decide; the floor of the same three files is the larger of the floor on $cores cores to /dev/null and write-floor):"
echo
echo "| target | figure | |"
echo "| --- | --- | --- |"
r=$(ratio "$(wall_m "default, files")" "$floor_files_m")
target "with files, at most 1.3 times the floor of the same three files" \
  "$r times ($(wall_m "default, files") s against $floor_files_m s; bests $(ratio "$(wall_b "default, files")" "$floor_files_b"))" \
  "$(at_most "$r" 1.3)"
r=$(ratio "$(wall_m "default, /dev/null")" "$(wall_m "$fl, /dev/null")")
target "to /dev/null, at most 1.5 times the floor on $cores cores" \
  "$r times ($(wall_m "default, /dev/null") s against $(wall_m "$fl, /dev/null") s; bests $(ratio "$(wall_b "default, /dev/null")" "$(wall_b "$fl, /dev/null")"))" \
  "$(at_most "$r" 1.5)"
if [ -n "$ins_one" ]; then
  target "at most 600 user instructions a record at --jobs 1 (callgrind, 1M records)" \
    "$ins_one (the floor program: $ins_floor)" "$(at_most "$ins_one" 600)"
else
  target "at most 600 user instructions a record at --jobs 1" "$ins_note" "not measured"
fi
r=$(ratio "$(cpu_m "default, files")" "$(cpu_m "--jobs 1, files")")
target "CPU of the default at most 1.15 times that of --jobs 1, with files" \
  "$r times ($(cpu_m "default, files") s against $(cpu_m "--jobs 1, files") s)" "$(at_most "$r" 1.15)"
r=$(ratio "$(wall_m "one CPU, files")" "$(wall_m "two CPUs, files")")
target "two CPUs at least 1.9 times faster than one, with files" \
  "$r times ($(wall_m "two CPUs, files") s against $(wall_m "one CPU, files") s)" "$(at_least "$r" 1.9)"
if [ -z "$duck_note" ]; then
  r=$(ratio "$(median "$duck_walls")" "$(wall_m "default, files")")
  target "at least 5 times faster than DuckDB writing the bills alone" \
    "$r times (DuckDB $(median "$duck_walls") s, best $(best "$duck_walls") s, $(median "$duck_cpus") s of CPU, $duck_same)" \
    "$(at_least "$r" 5)"
else
  target "at least 5 times faster than DuckDB writing the bills alone" "$duck_note" "not measured"
fi
if $scale; then
  # Linear: a fixed start and a cost a record, so the added time a
  # million records from 10M to 30M at most 1.25 times that from 1M to
  # 10M (less is no fault: a longer run spreads its start and end).
  # Flat: no peak PSS above 1.25 times the 10M run's (1M's chunks are
  # smaller than 10M's and 30M's, and take less).
  t1=${scale_wall[1000000]} t10=${scale_wall[10000000]} t30=${scale_wall[30000000]}
  slope_low=$(awk -v a="$t1" -v b="$t10" 'BEGIN { printf "%.4f", (b - a) / 9 }')
  slope_high=$(awk -v a="$t10" -v b="$t30" 'BEGIN { printf "%.4f", (b - a) / 20 }')
  slopes=$(ratio "$slope_high" "$slope_low")
  target "time linear at 1M, 10M and 30M records (the time a million added from 10M to 30M at most 1.25 times that from 1M to 10M)" \
    "1M $t1 s, 10M $t10 s, 30M $t30 s (bests of 5): $slope_low s and $slope_high s a million added, $slopes times; CPU (medians) ${scale_cpu[1000000]} s, ${scale_cpu[10000000]} s, ${scale_cpu[30000000]} s" \
    "$(at_most "$slopes" 1.25)"
  pss_most=$(larger "${scale_pss[1000000]}" "${scale_pss[30000000]}")
  mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
  target "memory flat at 1M, 10M and 30M records (no peak PSS above 1.25 times the 10M run's)" \
    "$(mib "${scale_pss[1000000]}") MiB, $(mib "${scale_pss[10000000]}") MiB, $(mib "${scale_pss[30000000]}") MiB: $(ratio "$pss_most" "${scale_pss[10000000]}") times" \
    "$(at_most "$(ratio "$pss_most" "${scale_pss[10000000]}")" 1.25)"
else
  target "time linear and memory flat at 1M, 10M and 30M records" "not measured (--scale)" "not measured"
fi
target "no temporary space in TMPDIR for a regular file or a shard (TMPDIR an empty read-only tmpfs)" "$tmpfs_note" "$tmpfs_met"
echo
awk -v k="$pss" 'BEGIN { printf "largest PSS of the default'"'"'s process tree, with files, %d records: %.1f MiB\n", '"$records"', k / 1024 }'
[ -z "$ins_one" ] || { echo; echo "instructions a record by stage (callgrind-rate.sh):"; cat "$work/callgrind-rate"; }
if $baseline; then
  awk -v nf="$(wall_m "default, files")" -v of="$(wall_m "66a9b98, files")" -v nn="$(wall_m "default, /dev/null")" \
      -v on="$(wall_m "66a9b98, /dev/null")" 'BEGIN {
    printf "against 66a9b98 (medians): %.2f times faster with files, %.2f to /dev/null\n", of / nf, on / nn }'
fi
