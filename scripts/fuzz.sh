#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang and runs each for SECONDS
# (default 30) from the checked-in seed corpus; new inputs go to a scratch
# corpus, so the checked-in one stays as it is.
#   fuzz.sh [SECONDS] [module|input]...
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(module input)

CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DKAVREN_FUZZ=ON -DKAVREN_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build-fuzz" -j "$(nproc)" --target "${targets[@]/%/_fuzzer}" >&2

scratch=$root/build-fuzz/corpus
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target"
  echo "== fuzzing $target for ${seconds}s" >&2
  "$root/build-fuzz/tests/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$root/build-fuzz/${target}-" "$scratch/$target" "$root/tests/fuzz/corpus/$target" 2>&1 |
    grep -E '^(stat::|Done|==[0-9]+==ERROR|SUMMARY|check failed|badly formed|artifact)' >&2
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzzer $target failed" >&2; exit 1; }
done
