#!/usr/bin/env bash
# kavren-rate against the floor of its job, on generated CDRs and the
# example tariffs. The floor is build/bench/rate-floor: one plain process
# that writes the same report, bills and rejects byte for byte; "the floor
# on as many cores" is one such process a CPU, each over a slice of the
# file (whole --batch groups), its outputs in files of its own (or
# /dev/null), the closing line summed from their counts afterwards.
#
# In alternating rounds, every run with the previous outputs removed and
# the disk synced first, the best and the median wall time and the CPU
# (user and system, of the whole process tree) of: the default (as many
# workers as CPUs) with the report, bills and rejects to files and with
# every output to /dev/null; --jobs 1; the default on one CPU and on two
# (taskset); the floor on as many cores, to files and to /dev/null; the
# floor as one process. Then the ratios that the targets name, the user
# instructions a record at --jobs 1 (perf stat, where perf can count them),
# a run with TMPDIR on a 64 MiB tmpfs (as root), DuckDB writing the bills
# alone (where node finds @duckdb/node-api; never installed from here), and
# the largest proportional set size of the default's process tree.
# Builds first. Not a test: nothing here is asserted.
#   bench-rate.sh [--scale] [--baseline] [RECORDS] [ROUNDS]      default: 10000000 5
#     --scale     also 1M, 10M and 30M records: time a million and peak PSS
#     --baseline  also commit 66a9b98, the last version that rated in one
#                 process (built once from git into build/baseline-66a9b98/)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
scale=false baseline=false
while [ $# -gt 0 ]; do
  case $1 in
    --scale) scale=true ;;
    --baseline) baseline=true ;;
    -*) echo "usage: bench-rate.sh [--scale] [--baseline] [RECORDS] [ROUNDS]" >&2; exit 2 ;;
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
tariffs=$root/examples/tariffs.csv
cores=$(nproc)
[ -x "$floor" ] || { echo "bench-rate.sh: $floor not built (KAVREN_BENCH off?)" >&2; exit 2; }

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
labels=("default, files" "default, /dev/null" "--jobs 1, files" "one CPU, files" "two CPUs, files"
        "floor on $cores cores, files" "floor on $cores cores, /dev/null" "floor, one process, files")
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
    "floor, one process, files") echo "/dev/null $floor --tariffs $tariffs --cdrs $csv --report out.report ${files[*]}" ;;
    "66a9b98, files") echo "out.report $old --tariffs $tariffs --cdrs $csv ${files[*]}" ;;
    "66a9b98, /dev/null") echo "/dev/null $old --tariffs $tariffs --cdrs $csv ${nulls[*]}" ;;
  esac
}

declare -A walls cpus
# time_one LABEL: one timed run after the last outputs are removed and
# synced; its wall and CPU times appended under LABEL. Exit status 1 (some
# records failed) is the generated file's.
time_one() {
  local label=$1 report start end user system
  local -a command
  read -ra command <<<"$(command_of "$label")"
  report=${command[0]}
  rm -f "$work"/out.*
  sync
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

# The floor's outputs are kavren-rate's, or it measures other work.
same_bytes=yes
rm -f "$work"/out.*
"$new" --tariffs "$tariffs" --cdrs "$csv" --bills rate.bills --rejects rate.rejects >rate.report 2>/dev/null || [ $? -eq 1 ]
bash "$work/floor-many.sh" files
for part in report bills rejects; do
  for ((k = 0; k < cores; ++k)); do cat "out.$part-$k" 2>/dev/null; done >"floor.$part"
  [ "$part" = report ] && cat out.closing >>floor.report
  cmp -s "rate.$part" "floor.$part" || same_bytes="NO: the $part differs"
done
rm -f floor.* out.*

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
# peak_pss CSV: the largest PSS (KiB) of a default run with files over CSV.
peak_pss() {
  rm -f "$work"/out.*
  "$new" --tariffs "$tariffs" --cdrs "$1" "${files[@]}" >"$work/out.report" 2>/dev/null &
  local pid=$! peak
  peak=$(watch_pss "$pid")
  wait "$pid" || true
  rm -f "$work"/out.*
  echo "$peak"
}
pss=$(peak_pss "$csv")

# User instructions a record at --jobs 1, and the floor's, where perf can count them.
perf_note=
if ! command -v perf >/dev/null; then
  perf_note="skipped: no perf here"
elif ! perf stat -x, -e instructions:u -o "$work/perf" true 2>/dev/null || ! grep -q '^[0-9]' "$work/perf"; then
  perf_note="skipped: perf cannot count instructions:u here ($(grep -o '<not [a-z ]*>' "$work/perf" 2>/dev/null | head -n 1 || true)); scripts/callgrind-rate.sh counts them under valgrind"
fi
instructions() {  # instructions COMMAND...: user instructions a record
  perf stat -x, -e instructions:u -o "$work/perf" "$@" >/dev/null 2>&1 || [ $? -eq 1 ]
  awk -F, -v r="$records" '/instructions/ { printf "%.0f", $1 / r }' "$work/perf"
}
if [ -z "$perf_note" ]; then
  ins_one=$(instructions "$new" --jobs 1 --tariffs "$tariffs" --cdrs "$csv" "${nulls[@]}")
  ins_floor=$(instructions "$floor" --tariffs "$tariffs" --cdrs "$csv" --report /dev/null "${nulls[@]}")
fi

# A run with TMPDIR on a 64 MiB tmpfs, in a mount namespace of its own.
tmpfs_note=
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  tmpfs_note="skipped: needs root and unshare to mount a tmpfs"
else
  mkdir -p "$work/small-tmp"
  rm -f "$work"/out.*
  tmpfs_status=0
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --mount --propagation private bash -c 'mount -t tmpfs -o size=64m tmpfs "$1" && shift && TMPDIR=$0 "$@"' \
    "$work/small-tmp" "$work/small-tmp" "$new" --tariffs "$tariffs" --cdrs "$csv" "${files[@]}" >"$work/out.report" \
    2>"$work/tmpfs.err" || tmpfs_status=$?
  if [ "$tmpfs_status" -le 1 ] && grep -q '^kavren-rate: read=' <<<"$(tail -n 1 "$work/out.report")"; then
    tmpfs_note="finished (exit status $tmpfs_status)"
  else
    tmpfs_note="did not finish (exit status $tmpfs_status): $(sed -n '/^libcob/!{p;q}' "$work/tmpfs.err")"
  fi
  rm -f "$work"/out.*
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

# Time and memory against the input's size.
declare -A scale_wall scale_pss
if $scale; then
  for n in 1000000 10000000 30000000; do
    echo "scale: $n records" >&2
    f=$(cdrs_file "$n")
    w=
    for ((i = 0; i < 3; ++i)); do
      rm -f "$work"/out.*
      sync
      /usr/bin/time -f '%e' -o "$work/time" "$new" --tariffs "$tariffs" --cdrs "$f" "${files[@]}" >"$work/out.report" \
        2>/dev/null || [ $? -eq 1 ]
      w+="$(tail -n 1 "$work/time") "
    done
    scale_wall[$n]=$(best "$w")
    scale_pss[$n]=$(peak_pss "$f")
  done
fi

echo "$records records ($(stat -c %s "$csv") bytes), $rounds rounds, $cores CPUs ($(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "the floor's outputs, over $cores slices, against kavren-rate's: $([ "$same_bytes" = yes ] && echo "the same bytes" || echo "$same_bytes")"
echo
echo "| run | wall, best | wall, median | CPU, median |"
echo "| --- | ---: | ---: | ---: |"
for label in "${labels[@]}"; do
  printf '| %s | %.3f s | %.3f s | %.2f s |\n' "$label" "$(wall_b "$label")" "$(wall_m "$label")" "$(cpu_m "$label")"
done
echo
fl="floor on $cores cores"
awk -v dm="$(wall_m "default, files")" -v db="$(wall_b "default, files")" -v fm="$(wall_m "$fl, files")" -v fb="$(wall_b "$fl, files")" \
    -v nm="$(wall_m "default, /dev/null")" -v nb="$(wall_b "default, /dev/null")" \
    -v gm="$(wall_m "$fl, /dev/null")" -v gb="$(wall_b "$fl, /dev/null")" \
    -v cd="$(cpu_m "default, files")" -v c1="$(cpu_m "--jobs 1, files")" \
    -v one="$(wall_m "one CPU, files")" -v two="$(wall_m "two CPUs, files")" 'BEGIN {
  printf "with files, the default against the floor on as many cores: %.2f times (medians), %.2f (bests) (target: at most 2.0)\n", dm / fm, db / fb
  printf "to /dev/null, the default against the floor on as many cores: %.2f times (medians), %.2f (bests) (target: at most 2.5)\n", nm / gm, nb / gb
  printf "CPU of the default against --jobs 1, with files: %.2f s against %.2f s, %.2f times (target: at most 1.15)\n", cd, c1, cd / c1
  printf "two CPUs against one, with files: %.2f times faster (medians) (target: at least 1.9)\n", one / two }'
if [ -z "$perf_note" ]; then
  echo "user instructions a record at --jobs 1, to /dev/null: $ins_one; the floor's: $ins_floor (target: at most 600)"
else
  echo "user instructions a record at --jobs 1: $perf_note (target: at most 600)"
fi
if [ -z "$duck_note" ]; then
  awk -v dm="$(median "$duck_walls")" -v db="$(best "$duck_walls")" -v dc="$(median "$duck_cpus")" -v km="$(wall_m "default, files")" \
      -v same="$duck_same" 'BEGIN {
    printf "DuckDB writing the bills alone: %.2f s best, %.2f s median, %.2f s of CPU, %s; the default with all three files %.2f times faster (medians) (target: at least 4)\n", db, dm, dc, same, dm / km }'
else
  echo "DuckDB writing the bills alone: $duck_note (target: kavren-rate at least 4 times faster)"
fi
echo "temporary space: $records records with TMPDIR on a 64 MiB tmpfs: $tmpfs_note (target: finishes)"
awk -v k="$pss" 'BEGIN { printf "largest PSS of the default'"'"'s process tree, with files: %.1f MiB\n", k / 1024 }'
if $scale; then
  for n in 1000000 10000000 30000000; do
    awk -v n="$n" -v w="${scale_wall[$n]}" -v k="${scale_pss[$n]}" 'BEGIN {
      printf "%d records: %.2f s best, %.3f s a million records, peak PSS %.1f MiB\n", n, w, w / (n / 1e6), k / 1024 }'
  done
fi
if $baseline; then
  awk -v nf="$(wall_m "default, files")" -v of="$(wall_m "66a9b98, files")" -v nn="$(wall_m "default, /dev/null")" \
      -v on="$(wall_m "66a9b98, /dev/null")" 'BEGIN {
    printf "against 66a9b98 (medians): %.2f times faster with files, %.2f to /dev/null\n", of / nf, on / nn }'
fi
