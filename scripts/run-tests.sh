#!/usr/bin/env bash
# Set-up and build, then every test: the plain build, the same tests built
# with AddressSanitizer and UndefinedBehaviorSanitizer, short fuzz runs, and
# the Debian package installed, used and removed again (as root, or through
# sudo without a password).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh" tests
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"

echo "== sanitizer build" >&2
cmake -S "$root" -B "$root/build-sanitize" -DKAVREN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$root/build-sanitize" -j "$(nproc)" >&2
ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$(nproc)"

echo "== short fuzz runs" >&2
bash "$root/scripts/fuzz.sh" 30

echo "== Debian package" >&2
if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
  deb=$(bash "$root/scripts/package.sh" | tail -n 1)
  bash "$root/tests/package/package_test.sh" "$deb"
else
  echo "skipped: installing the package needs root or sudo without a password" >&2
fi
