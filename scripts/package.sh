#!/usr/bin/env bash
# Set-up and build, then the Debian package: leaves build/kavren_<version>_<arch>.deb.
# With --arch arm64 or --arch s390x: the cross build's package, build-ARCH/kavren_<version>_ARCH.deb.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "${1:-}" = --arch ]; then
  arch=${2:?--arch needs arm64 or s390x}
  build=$root/build-$arch
  bash "$root/scripts/setup-cross.sh" "$arch"
  case $arch in arm64) triplet=aarch64-linux-gnu ;; *) triplet=$arch-linux-gnu ;; esac
  cmake -S "$root" -B "$build" --toolchain "$root/cmake/toolchains/$triplet.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DKAVREN_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" >&2
  # dpkg-shlibdeps reads the dependencies off the target's own libraries
  cpack_args=(-D CPACK_DEBIAN_PACKAGE_ARCHITECTURE="$arch")
else
  build=$root/build
  source "$root/scripts/setup.sh" tests
  cpack_args=()
fi
rm -rf "$build/cpack" "$build"/kavren_*.deb
(cd "$build" && cpack -G DEB "${cpack_args[@]}" >&2)
mv "$build"/cpack/kavren_*.deb "$build/"
ls "$build"/kavren_*.deb
