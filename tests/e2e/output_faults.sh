#!/usr/bin/env bash
# Standard output that fails: to /dev/full, and to a pipe whose reader has
# gone (SIGPIPE ignored). Every call must still return 0, write a zero
# status and post its records; the host's own lines go to standard error.
#   output_faults.sh C_HOST MODULE_DIR
set -euo pipefail
source "$(dirname "$0")/lib/opening.sh"
host=$1
export COB_LIBRARY_PATH=$2
enter_work_folder
cat >expected <<'END'
HOST: call result=0 status=00000000 posted=42
HOST: call-null result=0 status=FFFFFFFF posted=44
HOST: cancel result=0 status=FFFFFFFF posted=44
HOST: call result=0 status=00000000 posted=46
END
steps=(call call-null cancel call)
failed=0
"${emulator[@]}" "$host" --status-to-stderr "${steps[@]}" >/dev/full 2>dev-full || { echo "/dev/full: exit $?"; failed=1; }
"${emulator[@]}" "$host" --status-to-stderr --closed-pipe "${steps[@]}" 2>closed-pipe || { echo "closed pipe: exit $?"; failed=1; }
for run in dev-full closed-pipe; do
  if ! drop_runtime_warnings "$run" | cmp -s expected -; then
    echo "$run: host saw"
    cat "$run"
    failed=1
  fi
done
exit "$failed"
