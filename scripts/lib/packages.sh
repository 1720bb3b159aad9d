# shellcheck shell=bash
# Debian packages for the set-up scripts, which source this file: whether a
# package is installed, and installing those that are missing.

# package_installed NAME[:ARCH]: NAME installed for ARCH, or, with no ARCH,
# for this machine's own architecture or for all. dpkg-query prints a line
# for each architecture's copy it holds, and a machine that ran the cross
# builds holds arm64 and s390x copies of some packages beside its own.
package_installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" != "$1" ] || arch=$(dpkg --print-architecture)
  grep -qx -e "$arch install ok installed" -e "all install ok installed" \
    <<<"$(dpkg-query -W -f='${Architecture} ${Status}\n' "$name" 2>/dev/null)"
}

# missing_packages NAME[:ARCH]...: those not installed, one a line
missing_packages() {
  local p
  for p in "$@"; do package_installed "$p" || echo "$p"; done
}

# as_root COMMAND...: COMMAND as root, through sudo when not root
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt_get ARG...: apt-get as root without questions, waiting for another apt
# or dpkg run to finish instead of failing
apt_get() { as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }

# update_package_lists: apt-get update, once a run of the calling script
# (packages_updated=no asks for it again, as after adding an architecture)
packages_updated=no
update_package_lists() {
  [ "$packages_updated" = yes ] && return 0
  apt_get update -qq >&2
  packages_updated=yes
}

# install_packages [APT-GET OPTION...] -- NAME[:ARCH]...: installs them
# without recommended extras; nothing at all when none is named
install_packages() {
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  [ $# -gt 0 ] || return 0
  echo "installing: $*" >&2
  update_package_lists
  apt_get install -y -qq --no-install-recommends "${options[@]}" "$@" >&2
}
