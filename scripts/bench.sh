#!/usr/bin/env bash
# All the performance figures: the call benchmark (KAVREN beside its floor),
# the per-call cost over a million calls with cancels, instructions per call
# under callgrind, and kavren-rate's throughput and peak memory beside its
# earlier version (scripts/bench-rate.sh). Builds first (release flags).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh" tests
build=$root/build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # no stray KAVREN.so in the working folder
export COB_LIBRARY_PATH=$build

echo "== call benchmark (standard output to /dev/null)"
"$build/bench/call_benchmark" --benchmark_min_time=0.5 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "== per-call cost over 1,000,000 calls, a cancel every 100"
"$build/bench/call_benchmark" --flatness
echo "== instructions per call"
bash "$root/scripts/callgrind.sh" "$build"

echo "== kavren-rate beside the version that held its input in memory"
bash "$root/scripts/bench-rate.sh"
