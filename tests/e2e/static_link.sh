#!/usr/bin/env bash
# The example host with CALL STATIC, linked by cobc -fstatic-call against
# KAVREN.so by its full path, runs with no environment at all.
#   static_link.sh COBC COPYBOOK_DIR EXAMPLES_DIR KAVREN_SO [K=V...]
set -euo pipefail
source "$(dirname "$0")/lib/opening.sh"
cobc=$1 copybooks=$2 examples=$3 module=$4
shift 4
enter_work_folder
sed 's/CALL "KAVREN"/CALL STATIC "KAVREN"/' "$examples/example-host.cbl" >static-host.cbl
"$cobc" -x -fstatic-call -I "$copybooks" -I "$examples" -o static-host static-host.cbl "$module"
env -i "$@" "${emulator[@]}" ./static-host >out </dev/null
cmp "$examples/example-host.out" out
