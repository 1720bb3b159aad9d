#!/usr/bin/env bash
# Installs what cross builds for arm64 and s390x need, where missing: the
# foreign architectures, Debian's cross compilers, qemu-user, and the target's
# own libraries (libcob, libcsv, libxxhash, GoogleTest, GMP). Then unpacks the target's
# own GnuCOBOL (not installed: it would replace the machine's cobc) into
# build-ARCH/target-cobol/, whose cobc, run under qemu, writes the C of the
# COBOL test hosts for that architecture.
#
#   setup-cross.sh [ARCH...]     (default: arm64 s390x)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(arm64 s390x)

source "$root/scripts/lib/packages.sh"

for arch in "${arches[@]}"; do
  case $arch in arm64|s390x) ;; *) echo "setup-cross.sh: no cross build for $arch (arm64 or s390x)" >&2; exit 2 ;; esac
  if ! grep -qx "$arch" <<<"$(dpkg --print-foreign-architectures)"; then
    echo "adding the foreign architecture $arch" >&2
    as_root dpkg --add-architecture "$arch"
    packages_updated=no
  fi
done

host_packages=(qemu-user-static cmake make libcli11-dev gnucobol3)
target_packages=()
for arch in "${arches[@]}"; do
  host_packages+=("crossbuild-essential-$arch")
  for p in libcob4-dev libcsv-dev libxxhash-dev libgtest-dev libgmp-dev; do target_packages+=("$p:$arch"); done
done
mapfile -t missing < <(missing_packages "${host_packages[@]}")
install_packages -- "${missing[@]}"
# From the release itself: its security suite carries no s390x, so the
# foreign libc cannot follow a newer one from there.
release=$(. /etc/os-release && echo "$VERSION_CODENAME")
mapfile -t missing < <(missing_packages "${target_packages[@]}")
install_packages -t "$release" -- "${missing[@]}"

# The target's cobc, its version the machine's own, unpacked beside its build.
version=$(dpkg-query -W -f='${Version}' "gnucobol3:$(dpkg --print-architecture)")
for arch in "${arches[@]}"; do
  dir=$root/build-$arch/target-cobol
  stamp=$dir/.unpacked
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "gnucobol3:$arch=$version" ] && continue
  rm -rf "$dir"
  mkdir -p "$dir/download"
  download() { (cd "$dir/download" && apt-get download -qq -o APT::Sandbox::User=root "gnucobol3:$arch=$version" >&2); }
  download 2>/dev/null || { update_package_lists; download; }
  dpkg-deb -x "$dir"/download/gnucobol3_*.deb "$dir"
  rm -rf "$dir/download"
  echo "gnucobol3:$arch=$version" >"$stamp"
done
