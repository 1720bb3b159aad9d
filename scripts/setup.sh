#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, where missing, then
# configures and builds into build/. Sourced by the other scripts, which
# name their purpose:
#   setup.sh example   the module, kavren-rate and the example COBOL host:
#                      what scripts/run-example.sh runs, and nothing more
#   setup.sh tests     everything: the tests, the benchmark and their tools
# A build/ already set up for the tests stays so: the example then builds
# only its own targets there.
set -euo pipefail

setup_for=${1:-}
case $setup_for in
  example | tests) ;;
  *) echo "setup.sh: say what for: example or tests (not \"$setup_for\")" >&2; exit 2 ;;
esac

# The same names on Debian 12 and 13: clang and libclang-rt-dev are the
# release's default clang (14 on Debian 12, 19 on Debian 13) and the
# sanitizer and fuzzer runtimes that belong to it; gnucobol3 is 3.1.2 or 3.2.
packages=(cmake make g++ gnucobol3 libcob4-dev libcli11-dev libcsv-dev libxxhash-dev)
if [ "$setup_for" = tests ]; then
  packages+=(googletest libgtest-dev libbenchmark-dev clang libclang-rt-dev valgrind binutils time dpkg-dev file
             lintian man-db)
fi
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/packages.sh"
mapfile -t missing < <(missing_packages "${packages[@]}")
install_packages -- "${missing[@]}"

if [ "$setup_for" = tests ]; then
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DKAVREN_TESTS=ON -DKAVREN_BENCH=ON >/dev/null
  cmake --build "$root/build" -j "$(nproc)" >&2
else
  configure=(-DCMAKE_BUILD_TYPE=Release)
  [ -f "$root/build/CMakeCache.txt" ] || configure+=(-DKAVREN_TESTS=OFF -DKAVREN_BENCH=OFF)
  cmake -S "$root" -B "$root/build" "${configure[@]}" >/dev/null
  cmake --build "$root/build" -j "$(nproc)" --target kavren-rate cobol-example-host >&2
fi
