#!/usr/bin/env bash
# Checks build/kavren_*.deb with lintian (any error or warning fails), then
# installs it and, with no environment at all: builds a COBOL host with a
# plain cobc -x and runs it, builds it again linked statically against the
# installed KAVREN.so and runs it, runs the installed kavren-rate on the
# example, and finds its manual page. Removes the package at the end, also
# when a step fails, and checks that no file of it is left. A system
# that already has the package, or any of its files, is left alone.
#   package_test.sh DEB
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
deb=$(realpath "$1")  # a path apt takes for a file, not a package's name
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
# Installed and removed through apt, which waits for another apt or dpkg run
# to finish (dpkg alone fails at once on its lock).
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq)

if grep -q ' installed$' <<<"$(dpkg-query -W -f='${Status}' kavren 2>/dev/null)"; then
  echo "package_test: kavren is already installed; not touching it" >&2
  exit 1
fi
mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$')
for f in "${files[@]}"; do
  if [ -e "$f" ]; then echo "package_test: $f exists already; not installing over it" >&2; exit 1; fi
done

work=$(mktemp -d)
chmod 755 "$work"
installed=no
cleanup() {
  if [ "$installed" = yes ]; then "${sudo_cmd[@]}" "${apt[@]}" remove kavren >/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Every finding is shown; an error or a warning fails. (As root, lintian
# also says that it would rather not run as root: that is no finding.)
set +e
lintian --fail-on error,warning "$deb" >"$work/lintian.out" 2>&1
linted=$?
set -e
grep -v '^running with root privileges is not recommended!$' "$work/lintian.out" >&2 || true
if [ "$linted" != 0 ]; then
  echo "package_test: lintian finds errors or warnings in $(basename "$deb") (exit status $linted)" >&2
  exit 1
fi
echo "package_test: lintian: ok" >&2

installed=yes
"${sudo_cmd[@]}" "${apt[@]}" install --no-install-recommends "$deb" >/dev/null
module=$(dpkg -L kavren | grep '/KAVREN\.so$')

cd "$work"
cp "$root/examples/example-host.cbl" "$root/examples/example-batch.cpy" .
check() {  # NAME EXPECTED STATUS COMMAND...: run with an empty environment
  local name=$1 expected=$2 status=$3
  shift 3
  set +e
  env -i "$@" >"$name.out" 2>"$name.err" </dev/null
  local exited=$?
  set -e
  if [ "$exited" != "$status" ] || ! cmp -s "$expected" "$name.out"; then
    echo "package_test: $name: exit status $exited (expected $status)" >&2
    diff "$expected" "$name.out" >&2 || true
    cat "$name.err" >&2
    return 1
  fi
  echo "package_test: $name: ok" >&2
}

# Dynamic CALL: module and copybook found where the runtime and cobc look.
cobc -x -o dynamic-host example-host.cbl
check dynamic-host "$root/examples/example-host.out" 0 ./dynamic-host
# Static CALL, linked against the installed library by its full path.
sed 's/CALL "KAVREN"/CALL STATIC "KAVREN"/' example-host.cbl >static-host.cbl
cobc -x -fstatic-call -o static-host static-host.cbl "$module"
check static-host "$root/examples/example-host.out" 0 ./static-host
# The installed kavren-rate finds the installed module by itself.
check kavren-rate "$root/examples/kavren-rate.out" 1 /usr/bin/kavren-rate \
  --tariffs "$root/examples/tariffs.csv" --cdrs "$root/examples/cdrs.csv" --checkpoint 4
# man finds kavren-rate(1) where the package put it.
echo /usr/share/man/man1/kavren-rate.1.gz >manual.expected
check manual manual.expected 0 /usr/bin/man -w kavren-rate

"${sudo_cmd[@]}" "${apt[@]}" remove kavren >/dev/null
installed=no
for f in "${files[@]}"; do
  if [ -e "$f" ]; then echo "package_test: $f is left after the package's removal" >&2; exit 1; fi
done
echo "package_test: installed, used and removed $(basename "$deb")" >&2
