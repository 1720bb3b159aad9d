#!/usr/bin/env bash
# Runs a host program in a folder of its own (so no stray KAVREN.so in the
# working folder is picked up), with the module found on COB_LIBRARY_PATH,
# and compares the exact bytes it printed with an expected file.
#
#   run_host.sh MODULE_DIR EXPECTED [options] -- COMMAND [ARGS...]
#     --pipe       standard output goes through a pipe instead of a file
#     --loads N    the module must be loaded N times (physical cancel)
#     --env K=V    extra environment for the host
#     --status N   the host must exit with N (default 0)
#     --stdin F    standard input comes from F
set -euo pipefail

module_dir=$1 expected=$2
shift 2
via=file loads="" envs=() status=0 input=/dev/null
while [ "$1" != "--" ]; do
  case $1 in
    --pipe) via=pipe ;;
    --loads) loads=$2; shift ;;
    --env) envs+=("$2"); shift ;;
    --status) status=$2; shift ;;
    --stdin) input=$2; shift ;;
    *) echo "run_host.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export COB_LIBRARY_PATH=$module_dir
[ -n "$loads" ] && envs+=(LD_DEBUG=files LD_DEBUG_OUTPUT="$work/ld")
set +e
if [ "$via" = pipe ]; then
  env "${envs[@]}" "$@" <"$input" 2>"$work/stderr" | cat >"$work/stdout"
  exited=${PIPESTATUS[0]}
else
  env "${envs[@]}" "$@" <"$input" >"$work/stdout" 2>"$work/stderr"
  exited=$?
fi
set -e

if [ "$exited" != "$status" ]; then
  echo "exit status $exited, expected $status" >&2
  cat "$work/stderr" >&2
  exit 1
fi

if ! cmp -s "$expected" "$work/stdout"; then
  echo "output differs from $expected:" >&2
  diff "$expected" "$work/stdout" >&2 || true
  cat "$work/stderr" >&2
  exit 1
fi
if [ -n "$loads" ]; then
  seen=$(cat "$work"/ld.* | grep -c 'calling init: .*/KAVREN\.so$' || true)
  if [ "$seen" != "$loads" ]; then
    echo "KAVREN.so was loaded $seen times, expected $loads" >&2
    exit 1
  fi
fi
