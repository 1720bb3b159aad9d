#!/usr/bin/env bash
# Set-up and build, then the main job on the bundled example.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"  # a folder of its own: no stray KAVREN.so in it
COB_LIBRARY_PATH="$root/build" "$root/build/example-host"
