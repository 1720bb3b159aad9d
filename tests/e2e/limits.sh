#!/usr/bin/env bash
# Runs refused for want of a resource change no file: under a memory limit
# (ulimit -v), a limit of open files (ulimit -n) or of processes (ulimit -u,
# as the user nobody, since root has none), a run over bills and rejects
# that exist either ends as a whole run does or exits 2 with a message and
# leaves every file byte for byte as it was. A file-size limit (ulimit -f)
# is a write error like a full disk: exit 2, a message, and a journal the
# same command resumes from. An output that is a FIFO no program reads is
# refused at once, changing nothing.
#   limits.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
# Exits 77 (skipped) when no limit could be tried at all.
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
enter_work_folder
chmod 755 "$work"
export COB_LIBRARY_PATH=$module_dir
tried=0

records=300000
"${emulator[@]}" "$generate" $records >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills whole.bills --rejects whole.rejects >whole.report
[ $? = 1 ] || fail "the run that never stopped did not exit 1"
# Outputs that hold another run's rows, which a refused run must keep.
"${emulator[@]}" "$generate" 2000 >other.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs other.csv --bills kept.bills --rejects kept.rejects >/dev/null
chmod 644 cdrs.csv other.csv whole.* kept.*

# under LIMIT JOBS [USER]: a run over copies of the kept outputs with
# `ulimit LIMIT` (as USER when given); then checks that it either finished
# as a whole run does or was refused with a message and changed nothing.
refusals=0
under() {
  local limit=$1 jobs=$2 user=${3:-} status
  cp kept.bills run.bills
  cp kept.rejects run.rejects
  rm -f run.journal run.err
  chmod 666 run.bills run.rejects
  chmod 777 .
  local command="ulimit $limit && exec \"\$@\" >/dev/null 2>run.err"
  local args=(--tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills --rejects run.rejects --journal run.journal --jobs "$jobs")
  if [ -n "$user" ]; then
    setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups env "${leak_check[@]}" bash -c "$command" limit \
      "${emulator[@]}" "$rate" "${args[@]}"
  else
    env "${sanitizer_status[@]}" bash -c "$command" limit "${emulator[@]}" "$rate" "${args[@]}"
  fi
  status=$?
  tried=$((tried + 1))
  case $status in
    1)
      cmp -s whole.bills run.bills && cmp -s whole.rejects run.rejects ||
        { fail "ulimit $limit, --jobs $jobs: a whole run, other files"; cat run.err >&2; }
      ;;
    2)
      refusals=$((refusals + 1))
      if ! cmp -s kept.bills run.bills || ! cmp -s kept.rejects run.rejects || [ -e run.journal ] ||
         ! grep -q '^kavren-rate: ' run.err; then
        fail "ulimit $limit, --jobs $jobs: refused, but the files changed or no message"
        cat run.err >&2
        ls -l run.* >&2
      fi
      ;;
    127) tried=$((tried - 1)) ;;  # the program's own libraries could not be loaded: nothing was run
    86)
      # The sanitizers' own runtime failed under the limit (its report ends
      # the process with this status): that says nothing of the run's.
      if [ ${#leak_check[@]} -gt 0 ]; then
        echo "ulimit $limit, --jobs $jobs: the sanitizers' runtime could not run under it" >&2
        tried=$((tried - 1))
      else
        fail "ulimit $limit, --jobs $jobs: exit $status"
        cat run.err >&2
      fi
      ;;
    *)
      fail "ulimit $limit, --jobs $jobs: exit $status"
      cat run.err >&2
      ;;
  esac
}

# LeakSanitizer needs a thread of its own as the program ends, which a
# limit of processes may not leave it: under such a limit it is not run.
leak_check=()
# Its other failures there end the process with a status of their own.
sanitized=no
grep -q 'libasan' <<<"$(ldd "$rate" 2>/dev/null)" && sanitized=yes
[ "$sanitized" = yes ] &&
  leak_check=("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:exitcode=86")
# UndefinedBehaviorSanitizer's type checks read the process's own files,
# which a limit of open files may leave it none for: its report then ends
# the process with that status too.
sanitizer_status=()
[ "$sanitized" = yes ] &&
  sanitizer_status=("UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}exitcode=86")
leak_check+=("${sanitizer_status[@]}")

# Memory: the sanitizers' shadow memory and an emulator's guest space do
# not fit under such limits, so there they are not tried.
if [ -n "${TARGET_EMULATOR:-}" ]; then
  echo "ulimit -v not tried: the emulator reserves the guest's address space" >&2
elif [ "$sanitized" = yes ]; then
  echo "ulimit -v not tried: the sanitizers reserve terabytes of address space" >&2
else
  refusals=0
  for kib in 60000 80000 100000 120000 160000; do
    for jobs in 1 4; do under "-v $kib" "$jobs"; done
  done
  [ "$refusals" -gt 0 ] || fail "no memory limit refused a run"
fi

# Open files, processes and threads: under an emulator its own descriptors
# and threads count against the limits, which then say nothing of the run's.
if [ -n "${TARGET_EMULATOR:-}" ]; then
  echo "ulimit -n and -u not tried: the emulator's own files and threads count against them" >&2
else
  refusals=0
  for files in 8 12 16 20 32; do under "-n $files" 4; done
  for files in 8 10; do under "-n $files" 1; done
  [ "$refusals" -gt 0 ] || fail "no limit of open files refused a run"
fi

# Processes and threads: root has no such limit, so the run is the user
# nobody's, who must be able to read the program and its module.
if [ -n "${TARGET_EMULATOR:-}" ]; then
  :
elif [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
  echo "ulimit -u not tried: it takes root, setpriv and the user nobody" >&2
elif ! setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups test -x "$rate" -a -r "$module_dir/KAVREN.so"; then
  echo "ulimit -u not tried: the user nobody cannot reach the program or its module" >&2
else
  refusals=0
  for processes in 1 2 3 4 5 6 7 8; do under "-u $processes" 4 nobody; done
  [ "$refusals" -gt 0 ] || fail "no limit of processes refused a run"
fi

# File size, as a write error. Under the spool's size: CDRs from standard
# input, which cannot be read again, are spooled; the first pass cannot
# spool them, and nothing is changed.
spool=$((records * 53))
report=$(stat -c %s whole.report)
cp kept.bills run.bills
cp kept.rejects run.rejects
bash -c "ulimit -f $((spool / 2048)) && exec \"\$@\" <cdrs.csv >/dev/null 2>run.err" limit "${emulator[@]}" "$rate" \
  --tariffs "$tariffs" --cdrs - --bills run.bills --rejects run.rejects --jobs 2
status=$?
[ "$status" = 2 ] && cmp -s kept.bills run.bills && cmp -s kept.rejects run.rejects ||
  { fail "ulimit -f under the spool's size: exit $status, or the files changed"; cat run.err >&2; }
grep -Eq '^kavren-rate: the spool file in .*: cannot write: File too large; .*53 bytes a record' run.err ||
  { fail "ulimit -f under the spool's size: no message that names the spool's needs"; cat run.err >&2; }
# Above the spool's size, but under the report's, which goes to a file: the
# run stops with exit 2 once the report cannot grow, and resumes.
if [ "$report" -gt $((spool + 2000000)) ]; then
  rm -f run.*
  args=(--tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills --rejects run.rejects --journal run.journal)
  bash -c "ulimit -f $(((spool + report) / 2048)) && exec \"\$@\" >run.report 2>run.err" limit "${emulator[@]}" "$rate" "${args[@]}"
  status=$?
  if [ "$status" != 2 ] ||
     ! grep -Eqx "kavren-rate: standard output: cannot write: File too large; stopped after [0-9]+ of $records records; the same command resumes from there" \
       <<<"$(drop_runtime_warnings run.err)"; then
    fail "ulimit -f under the report's size: exit $status"
    cat run.err >&2
  else
    "${emulator[@]}" "$rate" "${args[@]}" >/dev/null 2>run.err
    status=$?
    [ "$status" = 1 ] || { fail "the rerun after ulimit -f exited $status"; cat run.err >&2; }
    cmp -s whole.bills run.bills && cmp -s whole.rejects run.rejects || fail "the files after ulimit -f differ"
  fi
else
  fail "the report ($report bytes) is not larger than the spool ($spool bytes)"
fi

# A FIFO that no program reads, as the bills: refused at once, the rejects
# as they were.
rm -f run.*
mkfifo run.bills
cp kept.rejects run.rejects
timeout 20 "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills --rejects run.rejects \
  >run.out 2>run.err
status=$?
if [ "$status" != 2 ] || [ -s run.out ] || ! cmp -s kept.rejects run.rejects ||
   [ "$(drop_runtime_warnings run.err)" != "kavren-rate: run.bills: a FIFO that no program reads; nothing changed" ]; then
  fail "a FIFO with no reader as the bills: exit $status"
  cat run.err >&2
fi

[ "$tried" -gt 0 ] || exit 77
[ "$failures" -eq 0 ]
