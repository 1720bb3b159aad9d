#!/usr/bin/env bash
# The library's only defined dynamic symbol is the entry KAVREN. NM names
# the target's nm in a cross build.
set -euo pipefail
symbols=$("${NM:-nm}" -D --defined-only "$1" | awk '{print $NF}')
if [ "$symbols" != "KAVREN" ]; then
  echo "defined dynamic symbols of $1:" >&2
  echo "$symbols" >&2
  exit 1
fi
