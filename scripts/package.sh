#!/usr/bin/env bash
# Set-up and build, then the Debian package: leaves build/kavren_<version>_<arch>.deb.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
rm -rf "$root/build/cpack" "$root"/build/kavren_*.deb
(cd "$root/build" && cpack -G DEB >&2)
mv "$root"/build/cpack/kavren_*.deb "$root/build/"
ls "$root"/build/kavren_*.deb
