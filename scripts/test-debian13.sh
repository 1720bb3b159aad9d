#!/usr/bin/env bash
# The README's two commands in a fresh Debian 13 (trixie) root, as root:
# makes the root with mmdebstrap from Debian's packages (the mirror this
# machine uses), copies this checkout in without its build folders and .git,
# and runs there `bash scripts/run-example.sh`, whose report must be
# examples/kavren-rate.out, then `bash scripts/run-tests.sh --release-label
# arch` (the release build's arch tests, the sanitizer build's every test,
# fuzz and package tests; the set-up installs what they need inside the
# root), then the arm64 cross build and its arch tests under qemu (`bash
# scripts/test-cross.sh arm64`). /proc, /sys and /dev are
# mounted for the root in a mount namespace of its own, and unmounted
# whatever happens.
#
#   test-debian13.sh [FOLDER]    the root goes to FOLDER/root
#                                (default: build-debian13/ of this checkout)
#   test-debian13.sh --tools     only installs what it needs on this machine
#                                (mmdebstrap), for a caller that runs apt
#                                itself at the same time as this script
#
# The root is made afresh on every run; it is removed after a run that
# passes and kept after one that fails, for a look inside.
set -euo pipefail
checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
suite=trixie

# ---- inside the mount namespace: mount, run, unmount ----------------------
if [ "${1:-}" = --in-root ]; then
  target=$2
  mounted=()
  unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" || true; done
  }
  trap unmount_all EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  mount -t proc proc "$target/proc"
  mounted+=("$target/proc")
  mount -t sysfs sys "$target/sys"
  mounted+=("$target/sys")
  # The whole of /dev (pts, shm) as a slave copy: nothing unmounted here
  # reaches this machine's /dev.
  mount --rbind /dev "$target/dev"
  mounted+=("$target/dev")
  mount --make-rslave "$target/dev"
  in_root() {
    chroot "$target" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
  }
  echo "== Debian 13 root: bash scripts/run-example.sh" >&2
  in_root bash -c 'cd /root/kavren && bash scripts/run-example.sh' >"$target/root/example.out"
  if ! cmp -s "$checkout/examples/kavren-rate.out" "$target/root/example.out"; then
    echo "Debian 13 root: the example's report differs from examples/kavren-rate.out:" >&2
    diff "$checkout/examples/kavren-rate.out" "$target/root/example.out" >&2 || true
    exit 1
  fi
  echo "Debian 13 root: the example's report is examples/kavren-rate.out" >&2
  # What Debian 13 brings that Debian 12 does not: GnuCOBOL 3.2, gcc 14 and
  # its sanitizers, clang 19's fuzzers, its own packages. So the release
  # build runs the tests that depend on them (the arch label: the module
  # through cobc 3.2's runtime, the readers, the formats, valgrind's soak),
  # the sanitizer build every test, then the fuzzers and the package.
  echo "== Debian 13 root: bash scripts/run-tests.sh --release-label arch" >&2
  in_root bash -c 'cd /root/kavren && bash scripts/run-tests.sh --release-label arch'
  # arm64 cross-built and tested under qemu there too (gcc 14's cross
  # compiler, the target's cobc 3.2). Not s390x: the mirror carries no s390x
  # build of trixie's point-release C library, which the foreign libraries
  # must match.
  echo "== Debian 13 root: bash scripts/test-cross.sh arm64" >&2
  in_root bash -c 'cd /root/kavren && bash scripts/test-cross.sh arm64'
  exit 0
fi

# ---- on this machine: make the root, then run it in its own mounts --------
[ "$(id -u)" -eq 0 ] || { echo "test-debian13.sh: needs root (mmdebstrap, chroot, mount)" >&2; exit 2; }
SECONDS=0

missing_tools=()
for tool in mmdebstrap:mmdebstrap unshare:util-linux findmnt:util-linux; do
  command -v "${tool%%:*}" >/dev/null || missing_tools+=("${tool#*:}")
done
if [ ${#missing_tools[@]} -gt 0 ]; then
  echo "installing: ${missing_tools[*]}" >&2
  apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
    "${missing_tools[@]}" >&2
fi
[ "${1:-}" = --tools ] && exit 0
folder=${1:-$checkout/build-debian13}
target=$folder/root

# mounts_under DIR: the mount points at or below DIR, if any
mounts_under() { findmnt -rn -o TARGET | awk -v d="$1" '$0 == d || index($0, d "/") == 1'; }

# The mirror this machine's apt uses (deb822 or one-line sources), else Debian's.
mirror=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
         sed -n -e 's/^URIs: *\([^ ]*\).*/\1/p' -e 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p' |
         grep -v security || true)
mirror=${mirror%%$'\n'*}
mirror=${mirror:-http://deb.debian.org/debian}

if [ -n "$(mounts_under "$target")" ]; then
  echo "test-debian13.sh: something is still mounted under $target; not removing it:" >&2
  mounts_under "$target" >&2
  exit 1
fi
rm -rf --one-file-system "$target"
mkdir -p "$folder"
echo "== Debian 13 root: mmdebstrap $suite from $mirror" >&2
mmdebstrap --variant=minbase --quiet "$suite" "$target" "deb $mirror $suite main" >&2
mkdir "$target/root/kavren"
tar -C "$checkout" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$target/root/kavren" -xf -
echo "Debian 13 root: made in ${SECONDS} s" >&2

status=0
if unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private "$BASH" "$checkout/scripts/test-debian13.sh" --in-root "$target" || status=$?
else
  # No mount namespace here: the same steps, with only the trap to unmount.
  "$BASH" "$checkout/scripts/test-debian13.sh" --in-root "$target" || status=$?
fi

if [ -n "$(mounts_under "$target")" ]; then
  echo "test-debian13.sh: mounts left under $target:" >&2
  mounts_under "$target" >&2
  exit 1
fi
if [ "$status" -eq 0 ]; then
  rm -rf --one-file-system "$target"
  echo "Debian 13 root: passed in ${SECONDS} s" >&2
else
  echo "Debian 13 root: FAILED (exit status $status) after ${SECONDS} s; the root is kept in $target" >&2
fi
exit "$status"
