# Sourced by the tests that watch a run's processes.

# children PID: the processes whose parent is PID.
children() {
  local stat rest
  for stat in /proc/[0-9]*/stat; do
    { read -r rest <"$stat"; } 2>/dev/null || continue
    rest=${rest##*) }  # after the command's name: state, parent, ...
    set -- "$1" $rest
    [ "$3" = "$1" ] && { stat=${stat#/proc/}; echo "${stat%/stat}"; }
    set -- "$1"
  done
}

# gone PID: whether the process has ended (or is a zombie nobody has reaped yet).
gone() {
  local rest
  { read -r rest <"/proc/$1/stat"; } 2>/dev/null || return 0
  rest=${rest##*) }
  [ "${rest%% *}" = Z ]
}

# ends_within SECONDS PID: whether the process ends in that time.
ends_within() {
  local i
  for ((i = 0; i < $1 * 10; ++i)); do
    gone "$2" && return 0
    sleep 0.1
  done
  return 1
}

# The processes a test started that may outlive it (a run, its stopped
# workers), and its end: end_test kills them and closes the reader of a
# run's report on descriptor 4; the cleanup of the test's work folder
# (enter_work_folder end_test).
pids=()
end_test() {
  exec 4<&- 2>/dev/null
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
}
