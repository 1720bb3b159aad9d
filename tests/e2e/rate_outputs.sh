#!/usr/bin/env bash
# kavren-rate's bills and rejects files, and CSV as people export it. Each
# case rates a form of the example and must print the example's report and
# write the expected bills and rejects, byte for byte.
#   rate_outputs.sh KAVREN_RATE MODULE_DIR OTHER_MODULE_DIR EXAMPLES EXPECTED DATA
set -euo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 other_module_dir=$3 examples=$4 expected=$5 data=$6
enter_work_folder
export COB_LIBRARY_PATH=$module_dir

# check NAME TARIFFS CDRS REPORT BILLS REJECTS ARGS...: one run, its report and files
check() {
  local name=$1 tariffs=$2 cdrs=$3 report=$4 bills=$5 rejects=$6
  shift 6
  local status=0
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --checkpoint 4 --cdrs "$cdrs" --bills "$name.bills" \
    --rejects "$name.rejects" "$@" >"$name.out" 2>"$name.err" <"${stdin:-/dev/null}" || status=$?
  local problem=""
  [ "$status" = 1 ] || problem="exit status $status"
  cmp -s "$report" "$name.out" || problem="$problem; report differs"
  cmp -s "$bills" "$name.bills" || problem="$problem; bills differ"
  cmp -s "$rejects" "$name.rejects" || problem="$problem; rejects differ"
  if [ -n "$problem" ]; then
    echo "FAILED: $name: $problem" >&2
    diff "$bills" "$name.bills" >&2 || true
    cat "$name.err" >&2
    failures=$((failures + 1))
  fi
}

tariffs=$examples/tariffs.csv cdrs=$examples/cdrs.csv report=$examples/kavren-rate.out
bills=$expected/example-bills.csv rejects=$expected/example-rejects.csv
check plain "$tariffs" "$cdrs" "$report" "$bills" "$rejects"
stdin=$cdrs check from-stdin "$tariffs" - "$report" "$bills" "$rejects"
check records "$data/tariffs.dat" "$data/cdrs.dat" "$report" "$bills" "$rejects" --format records
# Bills that stayed the same under a module of another charge would be a
# fault: every total comes from the module's own report.
check other-module "$tariffs" "$cdrs" "$expected/other-charge.out" "$expected/other-charge-bills.csv" "$rejects" \
  --module-dir "$other_module_dir"

# CSV as spreadsheets export it: a byte-order mark and CRLF line ends,
# header names in capitals, semicolons, tabs.
{ printf '\357\273\277'; sed 's/$/\r/' "$cdrs"; } >bom-crlf.csv
check bom-and-crlf "$tariffs" bom-crlf.csv "$report" "$bills" "$rejects"
sed '1s/.*/\U&/' "$cdrs" >capitals.csv
check header-in-capitals "$tariffs" capitals.csv "$report" "$bills" "$rejects"
tr ',' ';' <"$cdrs" >semicolons.csv
tr ',' ';' <"$tariffs" >tariffs-semicolons.csv
check semicolons tariffs-semicolons.csv semicolons.csv "$report" "$bills" "$rejects" --delimiter ';'
tr ',' '\t' <"$cdrs" >tabs.csv
tr ',' '\t' <"$tariffs" >tariffs-tabs.csv
check tabs tariffs-tabs.csv tabs.csv "$report" "$bills" "$rejects" --delimiter tab

# Ids that need quoting on the way out keep their bytes.
printf 'id,duration,call_type,surcharge_flag\n"AB,1 ""q""",60,02,\n" LEAD",60,02,\nPLAIN,60,07,\n' >quoting.csv
"${emulator[@]}" "$rate" --tariffs "$examples/tariffs.csv" --cdrs quoting.csv --bills quoting.bills --rejects quoting.rejects >/dev/null || true
printf 'record,id,call_type,duration,total\n1,"AB,1 ""q""",02,60,150\n2," LEAD",02,60,150\n' >quoting.expected-bills
printf 'record,id,call_type,duration,reason\n3,PLAIN,07,60,unknown call type\n' >quoting.expected-rejects
for f in bills rejects; do
  cmp -s "quoting.expected-$f" "quoting.$f" || { fail "quoting: $f differ"; diff "quoting.expected-$f" "quoting.$f" >&2; }
done

# A bills file that cannot be written is a failed run, not a finished one.
if "${emulator[@]}" "$rate" --tariffs "$examples/tariffs.csv" --cdrs "$examples/cdrs.csv" --bills /dev/full >/dev/null 2>full.err; then
  fail "a full disk under --bills exited 0"
elif [ $? != 2 ] || ! grep -q '^kavren-rate: /dev/full: cannot write: No space left on device$' full.err; then
  fail "a full disk under --bills:"; cat full.err >&2
fi
[ "$failures" -eq 0 ]
