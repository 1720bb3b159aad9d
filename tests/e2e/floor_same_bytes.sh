#!/usr/bin/env bash
# The benchmark's floor program must write kavren-rate's three outputs byte
# for byte, or it measures other work: on a small generated file with a few
# rejects (at the first, a middle and the last record of a group, by the
# --batch of each case) and on its CRLF copy, the report with its closing
# line, the bills, the rejects and the exit status of rate-floor are those
# of kavren-rate; and its slices, concatenated with the closing line of
# their summed counts, are one whole run's.
#   floor_same_bytes.sh RATE_FLOOR KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
floor=$1 rate=$2 module_dir=$3 generate=$4 tariffs=$5
enter_work_folder
export COB_LIBRARY_PATH=$module_dir

# Rejects at records 500, 1500 and 2500; prefixes without a tariff too.
"${emulator[@]}" "$generate" 3000 >cdrs.csv
sed 's/$/\r/' cdrs.csv >cdrs-crlf.csv
head -c -1 cdrs.csv >cdrs-no-last-end.csv

# The cases: input, --batch, --checkpoint, --posted, slices.
while read -r input batch checkpoint posted slices; do
  label=$input-$batch-$checkpoint
  options=(--tariffs "$tariffs" --batch "$batch" --checkpoint "$checkpoint" --posted "$posted")
  "${emulator[@]}" "$rate" "${options[@]}" --cdrs "$input.csv" --bills "$label.bills" --rejects "$label.rejects" \
    >"$label.report" 2>/dev/null
  echo $? >"$label.status"
  "${emulator[@]}" "$floor" "${options[@]}" --cdrs "$input.csv" --bills "$label.floor-bills" \
    --rejects "$label.floor-rejects" >"$label.floor-report"
  echo $? >"$label.floor-status"
  for part in report bills rejects status; do
    cmp -s "$label.$part" "$label.floor-$part" ||
      { fail "$label: the floor's $part differs from kavren-rate's"; diff "$label.$part" "$label.floor-$part" | head -n 6 >&2; }
  done
  # The slices, one process each, their outputs concatenated.
  "${emulator[@]}" "$floor" slices "$slices" --cdrs "$input.csv" --batch "$batch" >"$label.slices"
  [ "$(wc -l <"$label.slices")" = "$slices" ] || fail "$label: not $slices slices"
  k=0
  while read -r from to first; do
    "${emulator[@]}" "$floor" "${options[@]}" --cdrs "$input.csv" --slice "$from" "$to" "$first" --counts "$label.counts-$k" \
      --bills "$label.bills-$k" --rejects "$label.rejects-$k" --report "$label.report-$k"
    k=$((k + 1))
  done <"$label.slices"
  parts() { for ((i = 0; i < k; ++i)); do cat "$label.$1-$i"; done; }
  { parts report; "${emulator[@]}" "$floor" close --posted "$posted" "$label".counts-*; } >"$label.sliced-report"
  echo $? >"$label.sliced-status"
  parts bills >"$label.sliced-bills"
  parts rejects >"$label.sliced-rejects"
  for part in report bills rejects status; do
    cmp -s "$label.$part" "$label.sliced-$part" || fail "$label: the floor's $part over $slices slices differs"
  done
done <<'EOF'
cdrs 8 8 0 4
cdrs 4 5 99999998 3
cdrs 3 5 17 7
cdrs 7 0 0 2
cdrs 1 1 0 5
cdrs-crlf 8 8 0 3
cdrs-no-last-end 6 4 0 2
EOF

# The file has what the cases need: rejects, and a reject that leaves the
# rest of its group for another call.
grep -qx 'kavren-rate: read=3000 billed=2997 failed=3 calls=378 posted=00002997' cdrs-8-8.report ||
  fail "cdrs-8-8: $(tail -n 1 cdrs-8-8.report)"
[ "$(wc -l <cdrs-8-8.rejects)" = 4 ] || fail "cdrs-8-8: not three rejects"

# A quoted field is not the floor's: refused, not rated another way.
printf 'id,duration,call_type,surcharge_flag\n"MOB1",60,01,\n' >quoted.csv
"${emulator[@]}" "$floor" --tariffs "$tariffs" --cdrs quoted.csv >/dev/null 2>quoted.err
[ $? = 2 ] || fail "quoted: not refused"
[ "$failures" -eq 0 ]
