#!/usr/bin/env bash
# Set-up and build, then every test: the plain build, the same tests built
# with AddressSanitizer and UndefinedBehaviorSanitizer, short fuzz runs, and
# the Debian package installed, used and removed again (as root, or through
# sudo without a password).
#   run-tests.sh                       every test in both builds
#   run-tests.sh --release-label LABEL the release build runs only the tests
#                                      labelled LABEL (ctest -L), the
#                                      sanitizer build every test: the Debian
#                                      13 root's run (scripts/test-debian13.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
release_tests=()
case ${1:-} in
  "") ;;
  --release-label) release_tests=(-L "${2:?run-tests.sh: --release-label needs a label}") ;;
  *) echo "run-tests.sh: unknown argument \"$1\" (only --release-label LABEL)" >&2; exit 2 ;;
esac
source "$root/scripts/setup.sh" tests
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)" "${release_tests[@]}"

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
