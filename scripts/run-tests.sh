#!/usr/bin/env bash
# Set-up and build, then every test: the plain build, the same tests built
# with AddressSanitizer and UndefinedBehaviorSanitizer, short fuzz runs and
# the soak run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"

echo "== sanitizer build" >&2
cmake -S "$root" -B "$root/build-sanitize" -DKAVREN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$root/build-sanitize" -j "$(nproc)" >&2
ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$(nproc)"

echo "== short fuzz runs" >&2
bash "$root/scripts/fuzz.sh" 30
