#!/usr/bin/env bash
# The copybook under every dialect the installed cobc ships (each *.conf of
# its configuration folder, so a new dialect is covered as it comes). Each
# dialect's hosts are compiled with the copybook as shipped; one that refuses
# it must refuse it at the copybook, and is compiled again with the COPY ...
# REPLACING docs/cobol.md gives for it, if any. Whatever compiles must lay out
# the block exactly: dialect-host's output equals bytes-host's (the same
# block filled as bytes), and layout-host's equals the expected layout.
#
#   dialects.sh COBC COPYBOOK_DIR HOST_SOURCES MODULE_PATH BYTES_HOST LAYOUT_EXPECTED [K=V...]
set -euo pipefail
source "$(dirname "$0")/lib/opening.sh"
cobc=$1 copybooks=$2 sources=$3 module_path=$4 bytes_host=$5 layout_expected=$6
shift 6
envs=("$@")

# Dialects that must take the copybook as shipped (gcos is new in 3.2).
required=(default cobol2002 cobol2014 ibm mvs mf bs2000 rm realia acu gcos)
# Dialects without BINARY-CHAR, and the one-byte usage that they have.
# mvs-strict and gcos-strict (3.2) have none: they refuse the copybook.
declare -A count_usage=(
  [acu-strict]="PIC 9(2) BINARY" [cobol85]="PIC 9(2) BINARY" [xopen]="PIC 9(2) BINARY"
  [ibm-strict]="PIC 9(2) COMP-5" [realia-strict]="PIC 9(2) COMP-5" [rm-strict]="PIC 9(2) COMP-5")

config_dir=$("$cobc" --info | sed -n 's/^COB_CONFIG_DIR *: *//p')
[ -d "$config_dir" ] || { echo "no configuration folder in cobc --info" >&2; exit 1; }
enter_work_folder
export COB_LIBRARY_PATH=$module_path
env "${envs[@]}" "${emulator[@]}" "$bytes_host" >reference.out

# compile DIALECT HOST [USAGE]: builds HOST-DIALECT, the COPY replaced when USAGE is given
compile() {
  local source=$sources/$2.cbl
  if [ -n "${3:-}" ]; then
    sed "s/^       COPY \"COMMONMEMORY.cpy\"\\./       COPY \"COMMONMEMORY.cpy\" REPLACING\\n           ==USAGE BINARY-CHAR UNSIGNED== BY ==$3==./" \
      "$source" >"$2-$1.cbl"
    source=$2-$1.cbl
  fi
  "$cobc" -x -std="$1" -I "$copybooks" -o "$2-$1" "$source" 2>"$2-$1.err"
}

# run HOST-DIALECT EXPECTED: its output must be EXPECTED byte for byte
run() {
  env "${envs[@]}" "${emulator[@]}" "./$1" >"$1.out" 2>"$1.stderr" </dev/null || { echo "$1: exit status $?" >&2; return 1; }
  cmp -s "$2" "$1.out" || { echo "$1: output differs from $2:" >&2; diff "$2" "$1.out" >&2; return 1; }
}

failures=0
fail() { echo "FAIL $dialect: $*" >&2; failures=$((failures + 1)); }
for conf in "$config_dir"/*.conf; do
  dialect=$(basename "$conf" .conf)
  usage=""
  if compile "$dialect" dialect-host; then
    result="as shipped"
  else
    if [[ " ${required[*]} " == *" $dialect "* ]]; then
      fail "must take the copybook as shipped"; cat "dialect-host-$dialect.err" >&2; continue
    fi
    if ! grep -q "COMMONMEMORY\.cpy:[0-9]*: error: 'BINARY-CHAR' is not defined" "dialect-host-$dialect.err"; then
      fail "refused, but not at the copybook's counts"; cat "dialect-host-$dialect.err" >&2; continue
    fi
    usage=${count_usage[$dialect]:-}
    if [ -z "$usage" ]; then
      printf '%-14s refused: %s\n' "$dialect" "$(grep -m 1 'error:' "dialect-host-$dialect.err")"
      continue
    fi
    compile "$dialect" dialect-host "$usage" || { fail "REPLACING $usage does not compile"; cat "dialect-host-$dialect.err" >&2; continue; }
    result="REPLACING ==USAGE BINARY-CHAR UNSIGNED== BY ==$usage=="
  fi
  compile "$dialect" layout-host "$usage" || { fail "layout-host does not compile"; cat "layout-host-$dialect.err" >&2; continue; }
  run "dialect-host-$dialect" reference.out || { fail "the block filled by name differs from the block filled as bytes"; continue; }
  run "layout-host-$dialect" "$layout_expected" || { fail "another layout"; continue; }
  printf '%-14s %s\n' "$dialect" "$result"
done
[ "$failures" -eq 0 ]
