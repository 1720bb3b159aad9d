#!/usr/bin/env bash
# Set-up and build, then the main job: kavren-rate rates the example CDR file
# through KAVREN.so and prints the report. With --cobol, the example COBOL
# host runs instead.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh" example
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # a folder of its own: no stray KAVREN.so in it
export COB_LIBRARY_PATH="$root/build"
if [ "${1:-}" = --cobol ]; then
  "$root/build/example-host"
else
  # One record of the example has an unknown call type, so the run ends
  # with exit status 1; the example itself has worked.
  "$root/build/kavren-rate" --tariffs "$root/examples/tariffs.csv" --cdrs "$root/examples/cdrs.csv" --checkpoint 4 || [ $? -eq 1 ]
fi
