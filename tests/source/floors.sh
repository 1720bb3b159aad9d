#!/usr/bin/env bash
# The floors of kavren-rate's source, as the design note's table gives them:
# every file of src/kavren-rate is in the table, and each includes only
# files on floors strictly below its own (which also rules out circles).
# Fails on a file missing from the table, a row for a file that is gone,
# and any include that reaches sideways or up.
#   floors.sh ROOT
set -euo pipefail
root=${1:?usage: floors.sh ROOT}
src=$root/src/kavren-rate
table=$root/docs/design.md

declare -A floor
while IFS='|' read -r _ level name _; do
  level=${level//[[:space:]]/}
  name=${name//[[:space:]\`]/}
  [[ $level =~ ^[0-9]+$ && -n $name ]] && floor[$name]=$level
done < <(sed -n '/^## The floors of the source/,/^## /p' "$table")
[ "${#floor[@]}" -gt 0 ] || { echo "floors.sh: no floors table in $table" >&2; exit 1; }

faults=0
declare -A seen
for file in "$src"/*.h "$src"/*.cpp; do
  name=$(basename "${file%.*}")
  seen[$name]=1
  if [ -z "${floor[$name]:-}" ]; then
    echo "floors.sh: src/kavren-rate/$(basename "$file"): not in the floors table of docs/design.md" >&2
    faults=$((faults + 1))
    continue
  fi
  while read -r included; do
    target=${included%.h}
    [ "$target" = "$name" ] && continue  # a file's own header
    [ -n "${floor[$target]:-}" ] || continue  # the shared and module headers, libraries
    if [ "${floor[$target]}" -ge "${floor[$name]}" ]; then
      echo "floors.sh: src/kavren-rate/$(basename "$file") (floor ${floor[$name]}) includes $included (floor ${floor[$target]})" >&2
      faults=$((faults + 1))
    fi
  done < <(sed -n 's/^#include "\([^"/]*\)".*/\1/p' "$file")
done
for name in "${!floor[@]}"; do
  if [ -z "${seen[$name]:-}" ]; then
    echo "floors.sh: docs/design.md names $name, which src/kavren-rate does not hold" >&2
    faults=$((faults + 1))
  fi
done
[ "$faults" -eq 0 ] || exit 1
echo "floors.sh: ${#seen[@]} files on their floors"
