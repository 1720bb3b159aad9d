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
# `preloading LIBRARY`: sets `preload` to the words that put a test's
# fixture before a command ("${preload[@]}" NAME=VALUE... COMMAND...), beside
# the sanitizer's runtime where it is built in (which would otherwise refuse
# a library ahead of it). Words, not a function, so that a command started
# in the background is the program itself. An emulator does not take it.
preloading() {
  preload=(env LD_PRELOAD="$1" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
}
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
enter_work_folder() {
  work=$(mktemp -d) || exit 2
  trap "${1:+$1; }rm -rf \"\$work\"" EXIT
  cd "$work" || exit 2
}
