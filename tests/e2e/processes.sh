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
