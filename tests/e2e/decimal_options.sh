#!/usr/bin/env bash
# Numeric options are decimal however many leading zeros they carry: each
# row's two spellings must give the same report and exit status, and the
# closing line must show the posted count that the plain spelling gives.
#   decimal_options.sh KAVREN_RATE MODULE_DIR EXAMPLES
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 examples=$3
enter_work_folder
export COB_LIBRARY_PATH=$module_dir

# leading zeros | plain | posted count at the end (35 records posted)
while IFS='|' read -r zeros plain posted; do
  # shellcheck disable=SC2086
  "${emulator[@]}" "$rate" --tariffs "$examples/tariffs.csv" --cdrs "$examples/cdrs.csv" $zeros >zeros.out 2>zeros.err
  zeros_status=$?
  # shellcheck disable=SC2086
  "${emulator[@]}" "$rate" --tariffs "$examples/tariffs.csv" --cdrs "$examples/cdrs.csv" $plain >plain.out 2>plain.err
  plain_status=$?
  if [ "$zeros_status" != "$plain_status" ] || ! cmp -s plain.out zeros.out ||
     ! cmp -s <(drop_runtime_warnings plain.err) <(drop_runtime_warnings zeros.err) ||
     [ "$(tail -n 1 zeros.out | sed 's/.*posted=//')" != "$posted" ]; then
    echo "FAILED: '$zeros' against '$plain' (exit $zeros_status, $plain_status)"
    diff plain.out zeros.out >zeros.diff
    head -n 10 zeros.diff
    failures=$((failures + 1))
  fi
done <<'TABLE'
--posted 00000035|--posted 35|00000070
--posted 00000009|--posted 9|00000044
--posted 0099999990|--posted 99999990|00000025
--checkpoint 010|--checkpoint 10|00000035
--batch 03 --checkpoint 02|--batch 3 --checkpoint 2|00000035
--checkpoint 0000000000000000000000004 --batch 08|--checkpoint 4 --batch 8|00000035
--journal-interval 0250 --checkpoint 00|--journal-interval 250 --checkpoint 0|00000035
--checkpoint 004 --batch 08 --posted 00|--checkpoint 4 --batch 8 --posted 0|00000035
--jobs 003 --batch 02|--jobs 3 --batch 2|00000035
--call-limit 0600 --jobs 02|--call-limit 600 --jobs 2|00000035
TABLE
[ "$failures" -eq 0 ]
