#!/usr/bin/env bash
# A timeline of one kavren-rate run from the scheduler's own record
# (perf sched): for each step of STEP milliseconds, how many of the run's
# workers were on a CPU, and how much of a CPU its parent's main thread,
# its writer threads and everything else on the machine took. A worker
# that waits for the writer, or a writer that holds the workers back,
# shows as workers below the CPUs given while the rest stays low.
#   timeline-rate.sh [-s STEP_MS] [-o FILE] -- KAVREN-RATE-COMMAND [ARG ...]
#     -o FILE   the command's standard output into FILE (a report on
#               standard output, as bench-rate.sh runs it), not /dev/null
# Needs perf with access to the scheduler's tracepoints (root, or
# kernel.perf_event_paranoid at most 1).
set -euo pipefail
step=20 output=/dev/null
while [ $# -gt 1 ]; do
  case $1 in
    -s) step=$2 ;;
    -o) output=$2 ;;
    *) break ;;
  esac
  shift 2
done
[ "${1:-}" = -- ] && shift
[ $# -gt 0 ] || { echo "usage: timeline-rate.sh [-s STEP_MS] [-o FILE] -- COMMAND [ARG ...]" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The command's own pid, so that other kavren-rate runs on the machine
# count as other work.
# shellcheck disable=SC2016
perf sched record -o "$work/sched.data" -- sh -c 'echo $$ >"$0"; exec "$@"' "$work/pid" "$@" \
  >"$output" 2>"$work/err" || [ $? -eq 1 ] || { cat "$work/err" >&2; exit 1; }
# Its workers: the processes it forked.
perf script -i "$work/sched.data" 2>/dev/null |
  awk -v root="$(cat "$work/pid")" '/sched_process_fork:/ && $0 ~ (" pid=" root " ") {
    sub(/.*child_pid=/, ""); print $1 }' >"$work/children"
perf sched timehist -i "$work/sched.data" 2>/dev/null | awk -v step="$step" -v root="$(cat "$work/pid")" \
  -v children="$work/children" '
  BEGIN { while ((getline c <children) > 0) forked[c] = 1 }
  # time cpu task wait delay run: each line ends a stretch on a CPU.
  NF >= 6 && $1 ~ /^[0-9]+\.[0-9]+$/ {
    end = $1 * 1000; run = $NF; task = $3
    if (run <= 0 || task ~ /^swapper|^<idle>/) next
    ids = task; sub(/^[^[]*\[/, "", ids); sub(/\].*/, "", ids)
    n = split(ids, id, "/"); tid = id[1]; pid = n > 1 ? id[2] : id[1]
    kind = pid == root ? (tid == root ? "main" : "writers") : (n == 1 && tid in forked) ? "workers" : "other"
    ends[NR] = end; runs[NR] = run; kinds[NR] = kind
    if (start == "" || end - run < start) start = end - run
    if (end > last) last = end
  }
  END {
    for (i in ends) {
      k = kinds[i]
      if (k != "other") { if (kstart == "" || ends[i] - runs[i] < kstart) kstart = ends[i] - runs[i]; if (ends[i] > kend) kend = ends[i] }
      # spread the stretch over the steps it covers
      from = ends[i] - runs[i]; to = ends[i]
      while (from < to) {
        b = int((from - start) / step); edge = start + (b + 1) * step
        piece = (to < edge ? to : edge) - from
        busy[k, b] += piece; from += piece
      }
    }
    printf "%8s %8s %6s %8s %6s\n", "ms", "workers", "main", "writers", "other"
    for (b = int((kstart - start) / step); b <= int((kend - start) / step); ++b)
      printf "%8d %8.2f %6.2f %8.2f %6.2f\n", (b * step + start - kstart), busy["workers", b] / step,
        busy["main", b] / step, busy["writers", b] / step, busy["other", b] / step
  }'
