# shellcheck shell=sh
# Sourced by submit.sh and recover.sh: whether this cluster takes an array.
#
# array_refusal COUNT HIGHEST: for an array of COUNT tasks whose highest
# index is HIGHEST, prints why the cluster would refuse it and returns 0;
# returns 1 when it takes it, 2 (with a message) when the cluster's limits
# cannot be read. The highest index must be below MaxArraySize, and the
# count within max_array_tasks where that is set.
array_refusal() {
  config=$(scontrol show config) || { echo "scontrol show config failed"; return 2; }
  max=$(printf '%s\n' "$config" | sed -n 's/^MaxArraySize *= *\([0-9]*\).*/\1/p')
  tasks=$(printf '%s\n' "$config" | sed -n 's/^SchedulerParameters *=.*max_array_tasks=\([0-9]*\).*/\1/p')
  [ -n "$max" ] || { echo "scontrol show config names no MaxArraySize"; return 2; }
  if [ "$2" -ge "$max" ] || { [ -n "$tasks" ] && [ "$1" -gt "$tasks" ]; }; then
    echo "this cluster takes arrays of at most ${tasks:-$max} tasks, numbered 0 to $((max - 1)) (MaxArraySize=$max${tasks:+, max_array_tasks=$tasks})"
    return 0
  fi
  return 1
}
