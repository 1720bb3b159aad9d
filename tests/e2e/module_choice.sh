#!/usr/bin/env bash
# kavren-rate rates with the module it names, whatever the current folder
# holds: --module-dir, else the first folder of COB_LIBRARY_PATH with a
# KAVREN.so, else the one beside the program, else the runtime's module
# folder. Every run here starts in a folder holding a KAVREN.so of another
# charge, which is used only where that order finds it. A run with no module
# to load, or with a file that is not one, is refused with exit 2 and a
# message, and changes no file; --version shows the module a run would load
# and the digest a journal binds it by.
#   module_choice.sh KAVREN_RATE MODULE_DIR OTHER_MODULE_DIR NO_ENTRY_LIBRARY EXAMPLES RUNTIME_MODULE_DIR VERSION
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 other_dir=$3 no_entry=$4 examples=$5 runtime_dir=$6 version=$7
enter_work_folder
work=$(pwd -P)  # as /proc/self/exe names its folders
mkdir run clean empty text no-entry copy changed bin
cp "$other_dir/KAVREN.so" run/KAVREN.so
printf 'not a shared object, only text that happens to be named KAVREN.so\n' >text/KAVREN.so
cp "$no_entry" no-entry/KAVREN.so
cp "$module_dir/KAVREN.so" copy/
cp "$module_dir/KAVREN.so" changed/
printf 'x' >>changed/KAVREN.so  # still a library, but other bytes
# kavren-rate away from any KAVREN.so, for the runs that must search every folder.
cp "$rate" bin/kavren-rate
state() { find . -mindepth 1 -printf '%p %y\n' | sort; find . -type f -print0 | sort -z | xargs -0 -r sha256sum; }
inputs=(--tariffs "$examples/tariffs.csv" --cdrs "$examples/cdrs.csv" --checkpoint 4)

# What each module writes, rated from a folder with no KAVREN.so.
for which in real other; do
  dir=$module_dir
  [ "$which" = other ] && dir=$other_dir
  (cd clean && env -u COB_LIBRARY_PATH "${emulator[@]}" "$rate" "${inputs[@]}" --module-dir "$dir" \
     --bills "../$which.bills" >"../$which.out" 2>/dev/null)
  [ $? = 1 ] || fail "the $which module rated with an unexpected status"
done
cmp -s real.out "$examples/kavren-rate.out" || fail "the module's report is not the example's"
cmp -s real.bills other.bills && fail "the two modules bill alike"

# expect(env K=V... | -) | --jobs | arguments | the module that must rate
cd run
while IFS='|' read -r environment jobs arguments which; do
  read -ra settings <<<"${environment//MODULE_DIR/$module_dir}"
  [ "${settings[0]}" = - ] && settings=()
  read -ra args <<<"${arguments//MODULE_DIR/$module_dir}"
  [ "${args[0]}" = - ] && args=()
  rm -f run.bills
  env -u COB_LIBRARY_PATH "${settings[@]}" "${emulator[@]}" "$rate" "${inputs[@]}" "${args[@]}" --jobs "$jobs" \
    --bills run.bills >../run.out 2>../run.err
  status=$?
  if [ "$status" != 1 ] || ! cmp -s ../run.out "../$which.out" || ! cmp -s run.bills "../$which.bills"; then
    fail "with $environment $arguments --jobs $jobs: exit $status, not the $which module's bills"
    cat ../run.err >&2
  fi
done <<'TABLE'
-|1|--module-dir MODULE_DIR|real
-|3|--module-dir MODULE_DIR|real
COB_LIBRARY_PATH=MODULE_DIR|1|-|real
COB_LIBRARY_PATH=MODULE_DIR|3|-|real
COB_LIBRARY_PATH=../empty:MODULE_DIR:.|1|-|real
COB_LIBRARY_PATH=|1|-|real
COB_LIBRARY_PATH=MODULE_DIR|1|--module-dir .|other
COB_LIBRARY_PATH=.:MODULE_DIR|3|-|other
TABLE

# The 3.2 runtime says itself why a library it found could not be loaded
# ("warning: loading from existing path 'P' failed; ..."), before the
# message of kavren-rate's that this test compares.
drop_load_warning() { sed -E "/^warning: loading from existing path '.*' failed; /d"; }

# Refused runs, over outputs of an earlier run: exit 2, the message, no
# file changed. KAVREN_RATE is the program; bin/kavren-rate has no module
# beside it.
printf 'old bills\n' >run.bills
printf 'old rejects\n' >run.rejects
runtime_module=$runtime_dir/KAVREN.so
while IFS='|' read -r environment jobs program arguments message; do
  if [ "$program" = bin ] && [ -e "$runtime_module" ]; then
    echo "skipped: $runtime_module is installed, so every search finds a module" >&2
    continue
  fi
  read -ra settings <<<"${environment//MODULE_DIR/$module_dir}"
  [ "${settings[0]}" = - ] && settings=()
  read -ra args <<<"${arguments//MODULE_DIR/$module_dir}"
  [ "${args[0]}" = - ] && args=()
  message=${message//MODULE_DIR/$module_dir}
  message=${message//BIN/$work/bin}
  message=${message//RUNTIME/$runtime_dir}
  message=${message//HERE/$(pwd -P)}
  command=$rate
  [ "$program" = bin ] && command=../bin/kavren-rate
  before=$(state)
  env -u COB_LIBRARY_PATH "${settings[@]}" "${emulator[@]}" "$command" "${inputs[@]}" "${args[@]}" --jobs "$jobs" \
    --bills run.bills --rejects run.rejects >../run.out 2>../run.err
  status=$?
  if [ "$status" != 2 ] || [ -s ../run.out ] || [ "$before" != "$(state)" ] ||
     [ "$(drop_runtime_warnings ../run.err | drop_load_warning)" != "$message" ]; then
    fail "with $environment $arguments --jobs $jobs: exit $status"
    cat ../run.err >&2
  fi
done <<'TABLE'
-|1|rate|--module-dir ../empty|kavren-rate: no KAVREN.so to load; folders searched, in order: ../empty (--module-dir); name the folder that holds it with --module-dir DIR, or put it on COB_LIBRARY_PATH
-|3|rate|--module-dir ../empty|kavren-rate: no KAVREN.so to load; folders searched, in order: ../empty (--module-dir); name the folder that holds it with --module-dir DIR, or put it on COB_LIBRARY_PATH
COB_LIBRARY_PATH=../empty:../gone|1|bin|-|kavren-rate: no KAVREN.so to load; folders searched, in order: ../empty (COB_LIBRARY_PATH), ../gone (COB_LIBRARY_PATH), BIN (beside kavren-rate), RUNTIME (the runtime's module folder); name the folder that holds it with --module-dir DIR, or put it on COB_LIBRARY_PATH
-|3|bin|-|kavren-rate: no KAVREN.so to load; folders searched, in order: BIN (beside kavren-rate), RUNTIME (the runtime's module folder); name the folder that holds it with --module-dir DIR, or put it on COB_LIBRARY_PATH
-|1|rate|--module-dir ../text|kavren-rate: ../text/KAVREN.so: not a library
COB_LIBRARY_PATH=../text|3|rate|-|kavren-rate: ../text/KAVREN.so: not a library
-|1|rate|--module-dir ../no-entry|kavren-rate: ../no-entry/KAVREN.so: a library without the entry point KAVREN
-|3|rate|--module-dir ../no-entry|kavren-rate: ../no-entry/KAVREN.so: a library without the entry point KAVREN
COB_PRE_LOAD=KAVREN|1|rate|--module-dir MODULE_DIR|kavren-rate: the runtime took KAVREN from HERE/KAVREN.so, not from MODULE_DIR/KAVREN.so as named: see COB_PRE_LOAD and LD_PRELOAD
COB_PRE_LOAD=KAVREN|3|rate|--module-dir MODULE_DIR|kavren-rate: the runtime took KAVREN from HERE/KAVREN.so, not from MODULE_DIR/KAVREN.so as named: see COB_PRE_LOAD and LD_PRELOAD
TABLE

# --version: the program's version, the runtime's, the module and its digest.
show_version() {
  env -u COB_LIBRARY_PATH "$@" >../version.out 2>../version.err
  status=$?
  sed -n 1p ../version.out >../version.program
  sed -n 2p ../version.out >../version.runtime
  sed -n '3,$p' ../version.out >../version.module
}
digest_line() {
  env -u COB_LIBRARY_PATH "${emulator[@]}" "$rate" --version --module-dir "$1" 2>/dev/null | sed -n 4p
}
show_version "${emulator[@]}" "$rate" --version --module-dir "$module_dir"
[ "$status" = 0 ] && [ ! -s ../version.err ] && [ "$(cat ../version.program)" = "kavren-rate $version" ] &&
  grep -qxE 'GnuCOBOL runtime [0-9]+\.[0-9]+\.[0-9]+' ../version.runtime &&
  grep -qxE "module digest [0-9a-f]{32}" <(sed -n 2p ../version.module) &&
  [ "$(sed -n 1p ../version.module)" = "module $module_dir/KAVREN.so" ] && [ "$(wc -l <../version.module)" = 2 ] ||
  { fail "--version: exit $status"; cat ../version.out ../version.err >&2; }
digest=$(sed -n 2p ../version.module)
# The digest is the one a journal binds the module by: its words follow the
# magic, the digest of all bindings and those of the two inputs.
rm -f run.bills run.rejects
env -u COB_LIBRARY_PATH "${emulator[@]}" "$rate" "${inputs[@]}" --module-dir "$module_dir" --bills run.bills \
  --journal run.journal >/dev/null 2>&1
bound=$(od -An -tx8 --endian=little -j 56 -N 16 run.journal | tr -d ' \n')
[ "$digest" = "module digest $bound" ] || fail "--version shows $digest; the journal binds $bound"
[ "$(digest_line ../copy)" = "$digest" ] || fail "a copy of the module has another digest"
[ "$(digest_line ../changed)" != "$digest" ] || fail "a changed module has the same digest"
# The current folder's module, where the order finds it.
show_version env COB_LIBRARY_PATH=.:"$module_dir" "${emulator[@]}" "$rate" --version
[ "$status" = 0 ] && [ "$(sed -n 1p ../version.module)" = "module ./KAVREN.so" ] ||
  { fail "--version with . first on COB_LIBRARY_PATH: exit $status"; cat ../version.out ../version.err >&2; }
# No module: the versions, then the folders searched; exit 2.
if [ -e "$runtime_module" ]; then
  echo "skipped: $runtime_module is installed, so every search finds a module" >&2
else
  show_version env COB_LIBRARY_PATH=../empty "${emulator[@]}" ../bin/kavren-rate --version
  [ "$status" = 2 ] && [ "$(cat ../version.program)" = "kavren-rate $version" ] && [ ! -s ../version.module ] &&
    [ "$(drop_runtime_warnings ../version.err)" = "kavren-rate: no KAVREN.so to load; folders searched, in order: ../empty (COB_LIBRARY_PATH), $work/bin (beside kavren-rate), $runtime_dir (the runtime's module folder); name the folder that holds it with --module-dir DIR, or put it on COB_LIBRARY_PATH" ] ||
    { fail "--version with no module: exit $status"; cat ../version.out ../version.err >&2; }
fi
[ "$failures" -eq 0 ]
