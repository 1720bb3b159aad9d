#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, where missing,
# then configures and builds into build/. Sourced by the other scripts.
set -euo pipefail

# The same names on Debian 12 and 13: clang and libclang-rt-dev are the
# release's default clang (14 on Debian 12, 19 on Debian 13) and the
# sanitizer and fuzzer runtimes that belong to it; gnucobol3 is 3.1.2 or 3.2.
packages=(cmake make g++ gnucobol3 libcob4-dev googletest libgtest-dev libbenchmark-dev
          libcli11-dev libcsv-dev libxxhash-dev clang libclang-rt-dev valgrind binutils time dpkg-dev file
          lintian man-db)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "installing: ${missing[*]}" >&2
  # Wait for another apt or dpkg run to finish instead of failing.
  apt=(apt-get -o DPkg::Lock::Timeout=600)
  "${sudo_cmd[@]}" "${apt[@]}" update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j "$(nproc)" >&2
