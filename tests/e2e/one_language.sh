#!/usr/bin/env bash
# kavren-rate's messages, the system's (strerror) and the runtime's among
# them, are the same English at every --jobs whatever LANG says, and the
# runtime's warning about a COB_ setting is said once, not once a worker.
# The report is the same bytes under any LANG.
#   one_language.sh KAVREN_RATE MODULE_DIR TARIFFS CDRS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 tariffs=$3 cdrs=$4
enter_work_folder
export COB_LIBRARY_PATH=$module_dir
unset LC_ALL LC_MESSAGES LANGUAGE

# run LABEL LANG ARGS...: the report to LABEL.out, or to /dev/full with
# ARGS "full"; a COB_ setting the runtime refuses, so that it warns.
run() {
  local label=$1 lang=$2 out
  shift 2
  out=$label.out
  [ "${1:-}" = full ] && { out=/dev/full; shift; }
  LANG=$lang COB_PHYSICAL_CANCEL=sometimes "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs "$cdrs" "$@" \
    >"$out" 2>"$label.all-err"
  echo $? >"$label.status"
  drop_runtime_warnings "$label.all-err" >"$label.err"
}

# A German locale: the system's, else one made here for this test alone.
german=de_DE.UTF-8
if ! grep -qix 'de_DE\.utf-\?8' <<<"$(locale -a 2>/dev/null)"; then
  if [ -n "${TARGET_EMULATOR:-}" ]; then
    # The host's localedef writes its own byte order and word sizes, which
    # the target's C library may not read.
    german=
    echo "SKIPPED: LANG=de_DE.UTF-8: no German locale on the target, and a made one would be the host's" >&2
  elif mkdir locales && localedef -i de_DE -f UTF-8 locales/de_DE.UTF-8 2>/dev/null; then
    export LOCPATH=$work/locales
  else
    german=
    echo "SKIPPED: LANG=de_DE.UTF-8: no German locale installed, and localedef could not make one" >&2
  fi
fi

langs=(C)
[ -n "$german" ] && langs+=("$german")
for lang in "${langs[@]}"; do
  for jobs in 1 4; do
    run "$lang-$jobs" "$lang" --jobs "$jobs"
    run "$lang-$jobs-full" "$lang" full --jobs "$jobs"
  done
done
for lang in "${langs[@]}"; do
  for jobs in 1 4; do
    for label in "$lang-$jobs" "$lang-$jobs-full"; do
      reference=C-1${label#"$lang-$jobs"}
      for part in out err status; do
        [ -e "$label.$part" ] || continue
        cmp -s "$reference.$part" "$label.$part" || fail "$label: $part differs from $reference's: $(head -n 5 "$label.$part")"
      done
    done
  done
done
grep -q 'standard output: cannot write: No space left on device' C-1-full.err || fail "full: $(cat C-1-full.err)"
said=$(grep -c "configuration tag 'COB_PHYSICAL_CANCEL'" C-4.err)
[ "$said" = 1 ] || fail "the COB_ warning was said $said times with 4 workers"
[ "$(cat C-1.status)" = 1 ] || fail "the example rated with status $(cat C-1.status)"
[ "$failures" -eq 0 ]
