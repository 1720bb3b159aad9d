#!/usr/bin/env bash
# A problem near the top of a large CDR file is said while the run is still
# reading the file, at every --jobs and with --journal; the count line
# follows once the whole file is checked.
#   early_problems.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
#
# One stream (any --jobs): the file is a FIFO whose writer holds it open
# after a few MiB, so the run cannot end its first pass; the problem must
# reach standard error all the same. In pieces (a regular file, workers):
# the file ends in a large hole, which the workers take long to read; once
# the problem is said, the run is stopped (SIGSTOP) and must still be in its
# first pass: no count line yet, and a SIGTERM ends it there (143).
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
writer= run_pid=
enter_work_folder end_case
export COB_LIBRARY_PATH=$module_dir
bad='cdrs.csv:3: duration: not a whole number'
# The top of the file: a good line, a bad one, then about 3 MiB of good ones.
top() {
  echo 'id,duration,call_type,surcharge_flag'
  echo 'GOOD1,60,02,'
  echo 'BAD2,6x,02,'
  "${emulator[@]}" "$generate" 150000 | tail -n +2
}
mkfifo errors
exec 4<>errors  # read here; held open both ways, so no open blocks

# first_said LABEL ARGS...: starts the run with standard error on the pipe
# and waits for its first line; true when it came while the run was alive.
first_said() {
  local label=$1 line
  shift
  while IFS= read -r -t 0.1 -u 4 line; do :; done  # what an earlier case left
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills "$label.bills" "$@" >"$label.out" 2>errors &
  run_pid=$!
  if ! IFS= read -r -t 120 -u 4 first; then
    fail "$label: nothing said while the run read the file"
    return 1
  fi
  [ "$first" = "$bad" ] || fail "$label: first said '$first'"
  kill -0 "$run_pid" 2>/dev/null || { fail "$label: said only once the run had ended"; return 1; }
}
# the_rest: what the run says after its first line, until it ends.
the_rest() {
  local line
  wait "$run_pid"
  echo $?
  run_pid=
  while IFS= read -r -t 1 -u 4 line; do echo "$line"; done
}

end_case() {
  [ -n "$writer" ] && kill "$writer"
  [ -n "$run_pid" ] && kill -KILL "$run_pid" && wait "$run_pid"
  writer= run_pid=
}

# One stream: a FIFO at one process and with workers.
for jobs in 1 4; do
  rm -f cdrs.csv
  mkfifo cdrs.csv
  { top; exec sleep 600; } >cdrs.csv &
  writer=$!
  if first_said "fifo-$jobs" --jobs "$jobs"; then
    kill "$writer"
    writer=
    the_rest >"fifo-$jobs.rest"
    [ "$(head -n 1 "fifo-$jobs.rest")" = 2 ] || fail "fifo-$jobs: status $(head -n 1 "fifo-$jobs.rest")"
    [ "$(tail -n +2 "fifo-$jobs.rest")" = 'kavren-rate: 1 problem in the input; nothing rated' ] ||
      fail "fifo-$jobs: then said: $(tail -n +2 "fifo-$jobs.rest")"
  fi
  end_case
done

# In pieces: the same top, then a hole of 64 GiB.
rm -f cdrs.csv
top >cdrs.csv
if ! truncate -s +64G cdrs.csv || [ "$(stat -c %b cdrs.csv)" -gt 100000 ]; then
  echo "SKIPPED: in pieces: no room for a sparse file of 64 GiB here" >&2
else
  for label in pieces journal; do
    extra=()
    [ "$label" = journal ] && extra=(--journal journal.j)
    if first_said "$label" --jobs 2 "${extra[@]}"; then
      kill -STOP "$run_pid"
      sleep 0.2
      if IFS= read -r -t 0.2 -u 4 line; then fail "$label: the first pass had ended: $line"; fi
      kill -TERM "$run_pid"
      kill -CONT "$run_pid"
      the_rest >"$label.rest"
      [ "$(head -n 1 "$label.rest")" = 143 ] || fail "$label: status $(head -n 1 "$label.rest"), not 143 (stopped in the first pass)"
    fi
    end_case
  done
fi
[ "$failures" -eq 0 ]
