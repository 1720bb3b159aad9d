#!/usr/bin/env bash
# kavren-rate's speed side by side with commit 66a9b98 (the last version
# that rated in one process), in one run, on generated CDRs: the default
# (as many workers as CPUs) with the report, bills and rejects written to
# files and with every output sent to /dev/null, --jobs 1, and the default
# on two CPUs (taskset -c 0,1); each the best and the median wall time of
# alternating rounds, every run with the previous outputs removed and the
# disk synced first. Beside them, in the same rounds, this machine's floor
# for the same bytes: the input read once while three writers write files
# of the report's, the bills' and the rejects' sizes. Then the CPU time
# (user and system, of the whole process tree) of the default against
# --jobs 1, the targets, and the largest proportional set size of the
# default's process tree (in a run of its own). Builds first; the old version is built once
# from git into build/baseline-66a9b98/.
#   bench-rate.sh [RECORDS] [ROUNDS]      default: 10000000 5
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh" tests
records=${1:-10000000}
rounds=${2:-5}
baseline=66a9b98
old=$root/build/baseline-$baseline
if [ ! -x "$old/build/kavren-rate" ]; then
  rm -rf "$old" && mkdir -p "$old/src"
  git -C "$root" archive "$baseline" | tar -x -C "$old/src"
  cmake -S "$old/src" -B "$old/build" -DCMAKE_BUILD_TYPE=Release -DKAVREN_TESTS=OFF -DKAVREN_BENCH=OFF >/dev/null
  cmake --build "$old/build" -j "$(nproc)" --target kavren-rate KAVREN >&2
fi
data=$root/build/bench-data
mkdir -p "$data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # no stray KAVREN.so in the working folder
tariffs=$root/examples/tariffs.csv
csv=$data/cdrs-$records.csv
[ -s "$csv" ] || "$root/build/tests/generate-cdrs" "$records" csv >"$csv"
new=$root/build/kavren-rate
old=$old/build/kavren-rate

# The floor: the input read once, and the three files written at once, each
# by a writer of its own, its space reserved first (where the file system
# can), in writes of 256 KiB, about a chunk's.
sizes=()
"$new" --tariffs "$tariffs" --cdrs "$csv" --bills out.bills --rejects out.rejects >out.report 2>/dev/null || [ $? -eq 1 ]
for f in out.report out.bills out.rejects; do sizes+=("$(stat -c %s "$f")"); done
floor() {
  cat "$csv" >/dev/null &
  local i=0 f
  for f in out.report out.bills out.rejects; do
    { : >"$f"; fallocate --keep-size -l "${sizes[$i]}" "$f" 2>/dev/null || true
      dd if=/dev/zero of="$f" bs=256K iflag=count_bytes count="${sizes[$i]}" conv=notrunc status=none; } &
    i=$((i + 1))
  done
  wait
}
export -f floor
export csv
export sizes_0=${sizes[0]} sizes_1=${sizes[1]} sizes_2=${sizes[2]}

# The runs, by label: what to run, where the report goes, and where the
# bills and rejects go (files or /dev/null).
labels=("default, files" "default, /dev/null" "--jobs 1, files" "two CPUs, files" "floor, files")
run_of() {
  local version=$1 label=$2
  case $label in
    "default, files") echo "$version --tariffs $tariffs --cdrs $csv --bills out.bills --rejects out.rejects" ;;
    "default, /dev/null") echo "$version --tariffs $tariffs --cdrs $csv --bills /dev/null --rejects /dev/null" ;;
    "--jobs 1, files")
      if [ "$version" = "$new" ]; then echo "$version --jobs 1 --tariffs $tariffs --cdrs $csv --bills out.bills --rejects out.rejects"
      else echo "$version --tariffs $tariffs --cdrs $csv --bills out.bills --rejects out.rejects"; fi ;;
    "two CPUs, files") echo "taskset -c 0,1 $version --tariffs $tariffs --cdrs $csv --bills out.bills --rejects out.rejects" ;;
  esac
}
report_of() { case $1 in *"/dev/null"*) echo /dev/null ;; *) echo "$work/out.report" ;; esac; }

declare -A walls cpus
# time_one KEY COMMAND REPORT: one timed run after the last outputs are
# removed and synced; its wall and CPU times appended under KEY.
time_one() {
  local key=$1 command=$2 report=$3 seconds user system
  rm -f "$work"/out.*
  sync
  if [ "$command" = floor ]; then
    /usr/bin/time -f '%e %U %S' -o "$work/time" bash -c 'sizes=("$sizes_0" "$sizes_1" "$sizes_2"); floor'
  else
    # shellcheck disable=SC2086
    /usr/bin/time -f '%e %U %S' -o "$work/time" $command >"$report" 2>"$work/err" ||
      [ $? -eq 1 ] || { cat "$work/err" >&2; exit 1; }
  fi
  read -r seconds user system < <(tail -n 1 "$work/time")
  walls[$key]+="$seconds "
  cpus[$key]+="$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }') "
}

for ((round = 1; round <= rounds; ++round)); do
  echo "round $round of $rounds" >&2
  for label in "${labels[@]}"; do
    if [ "$label" = "floor, files" ]; then
      time_one "floor" floor ""
      continue
    fi
    time_one "new $label" "$(run_of "$new" "$label")" "$(report_of "$label")"
    # 66a9b98 rates in one process: its default, --jobs 1 and two CPUs are one run
    case $label in
      "default, files" | "default, /dev/null") time_one "old $label" "$(run_of "$old" "$label")" "$(report_of "$label")" ;;
    esac
  done
done
for label in "--jobs 1, files" "two CPUs, files"; do walls["old $label"]=${walls["old default, files"]}; done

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
rm -f "$work"/out.*
# shellcheck disable=SC2046
$(run_of "$new" "default, files") >"$work/out.report" 2>/dev/null &
pss=$(watch_pss $!)
wait $! || true

best() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | sed -n 1p; }
median() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

cores=$(nproc)
echo "$records records, $rounds rounds, $cores CPUs ($(grep -m 1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'))"
echo
echo "| run | wall, best | wall, median | 66a9b98, best | 66a9b98, median | faster than 66a9b98 (medians) |"
echo "| --- | ---: | ---: | ---: | ---: | ---: |"
for label in "default, files" "default, /dev/null" "--jobs 1, files" "two CPUs, files"; do
  nb=$(best "${walls["new $label"]}") nm=$(median "${walls["new $label"]}")
  ob=$(best "${walls["old $label"]}") om=$(median "${walls["old $label"]}")
  awk -v l="$label" -v nb="$nb" -v nm="$nm" -v ob="$ob" -v om="$om" 'BEGIN {
    printf "| %s | %.2f s | %.2f s | %.2f s | %.2f s | %.2f× |\n", l, nb, nm, ob, om, om / nm }'
done
fb=$(best "${walls[floor]}") fm=$(median "${walls[floor]}")
awk -v fb="$fb" -v fm="$fm" 'BEGIN { printf "| the floor: input read, three files written | %.2f s | %.2f s | | | |\n", fb, fm }'

echo
cpu_def=$(median "${cpus["new default, files"]}") cpu_one=$(median "${cpus["new --jobs 1, files"]}")
awk -v def_m="$(median "${walls["new default, files"]}")" -v def_b="$(best "${walls["new default, files"]}")" \
    -v null_m="$(median "${walls["new default, /dev/null"]}")" -v old_null="$(median "${walls["old default, /dev/null"]}")" \
    -v one_m="$(median "${walls["new --jobs 1, files"]}")" -v old_m="$(median "${walls["old default, files"]}")" \
    -v two_m="$(median "${walls["new two CPUs, files"]}")" -v fm="$fm" -v fb="$fb" \
    -v cpu_def="$cpu_def" -v cpu_one="$cpu_one" 'BEGIN {
  printf "every output to /dev/null: the default %.1f times faster than 66a9b98 (target: at least 10)\n", old_null / null_m
  printf "--jobs 1: %.2f of 66a9b98'"'"'s wall time (target: at most 0.6)\n", one_m / old_m
  printf "two CPUs: the default %.2f times faster than 66a9b98 (target: at least 1.9)\n", old_m / two_m
  printf "CPU of the default against --jobs 1: %.2f s against %.2f s, %.2f times (target: at most 1.15)\n", cpu_def, cpu_one, cpu_def / cpu_one
  printf "with files, the default against the floor: %.2f times (medians), %.2f (bests) (target: at most 1.3)\n", def_m / fm, def_b / fb }'
awk -v k="$pss" -v c="$cores" 'BEGIN { printf "largest PSS of the default'"'"'s process tree: %.1f MiB (bound: %d MiB)\n", k / 1024, 64 + 16 * c }'
