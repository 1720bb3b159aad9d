#!/usr/bin/env bash
# Writes N generated CDRs on standard output, for load runs against the
# example tariffs: CSV with a header, or fixed-length records. Builds first.
#   generate-cdrs.sh N [csv|records]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh" tests >/dev/null
exec "$root/build/tests/generate-cdrs" "$@"
