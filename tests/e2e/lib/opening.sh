# Sourced first by the test scripts of tests/e2e, after their own `set`:
# - `emulator`, the command that runs the target's programs (TARGET_EMULATOR,
#   set by a cross build's tests; empty natively), as an array to put before
#   each of them: "${emulator[@]}" "$rate" ...;
# - `drop_runtime_warnings FILE`, the runtime's start-up warnings dropped
#   (runtime_warnings.sh);
# - `fail TEXT`, a failure said and counted in `failures`, which the
#   script's last line turns into its exit status (a script may define a
#   fail of its own instead);
# - `enter_work_folder [CLEANUP]`, a new folder of the script's own made,
#   entered and named `work`, removed when the script exits, after the
#   command CLEANUP when one is given (descriptors closed, processes ended);
# - `lib`, this folder, for the other helpers: processes.sh (a run's
#   processes and their states) and cdr_tables.sh (CDR files made to order).
lib=$(dirname "${BASH_SOURCE[0]}")
read -ra emulator <<<"${TARGET_EMULATOR:-}"
source "$lib/runtime_warnings.sh"
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
enter_work_folder() {
  work=$(mktemp -d) || exit 2
  trap "${1:+$1; }rm -rf \"\$work\"" EXIT
  cd "$work" || exit 2
}
