#!/usr/bin/env bash
# The rating rules for users (docs/rating.md) hold: the page's tariff and
# record tables are the tariff file and the CDR file of examples/rating/,
# which are rated through the real module; each record's bill line must
# show the page's duration and total, and each report the page shows must be
# the run's, byte for byte, as must the page's standard error. The page is
# read, not copied, so that it, the example files and this test cannot drift
# apart.
#   rating_rules.sh KAVREN_RATE MODULE_DIR RATING_PAGE EXAMPLE_FOLDER
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 page=$3 examples=$4
enter_work_folder
export COB_LIBRARY_PATH=$module_dir

# table NAME: the rows of the page's table after "<!-- rating-rules: NAME -->",
# its heading first, each cell trimmed and the cells joined by "|" (an
# empty cell stays one).
table() {
  awk -v marker="<!-- rating-rules: $1 -->" '
    $0 == marker { inside = 1; next }
    inside && !/^\|/ { if (seen) exit; next }
    inside {
      seen = 1
      if ($0 ~ /^\| *---/) next
      line = $0
      sub(/^\| */, "", line); sub(/ *\|$/, "", line)
      n = split(line, cells, / *\| */)
      row = cells[1]
      for (i = 2; i <= n; i++) row = row "|" cells[i]
      print row
    }' "$page"
}

# The tariff table as it stands; the records with the four columns rating
# reads, and the bill line each must get.
table tariffs >tariffs.table
tr '|' ',' <tariffs.table >tariffs.csv
table records >records.table
[ "$(wc -l <tariffs.csv)" -ge 2 ] && [ "$(wc -l <records.table)" -ge 2 ] ||
  { echo "FAILED: $page holds no rating-rules tables" >&2; exit 1; }
echo "id,call_type,duration,surcharge_flag" >cdrs.csv
: >expected.bills
while IFS='|' read -r id type duration flag _row _worked shown total; do
  echo "$id,$type,$duration,$flag" >>cdrs.csv
  printf 'BILL: %-10s TYPE:%s DUR:%09d TOTAL:%09d\n' "$id" "$type" "$((10#$shown))" "$((10#$total))" >>expected.bills
done < <(tail -n +2 records.table)
# The files a user rates are the tables, byte for byte.
for file in tariffs.csv cdrs.csv; do
  cmp -s "$file" "$examples/$file" || { fail "$examples/$file is not the table of $page"; diff "$file" "$examples/$file" >&2; }
done
cp "$examples/tariffs.csv" "$examples/cdrs.csv" .

"${emulator[@]}" "$rate" --tariffs tariffs.csv --cdrs cdrs.csv >all.out 2>all.err
status=$?
grep '^BILL: ' all.out >all.bills
if [ "$status" != 0 ] || ! cmp -s expected.bills all.bills; then
  fail "the records' bill lines differ from the page's (exit status $status)"
  diff expected.bills all.bills >&2
  cat all.err >&2
fi

# What the page says the run says on standard error.
awk '$0 == "<!-- rating-rules: standard error -->" { found = 1; next }
  found && /^```/ { if (inside) exit; inside = 1; next }
  inside { print }' "$page" >expected.err
drop_runtime_warnings all.err >said.err
[ -s expected.err ] && cmp -s expected.err said.err ||
  { fail "the run's standard error differs from the page's"; diff expected.err said.err >&2; }

# Each report the page shows: "<!-- rating-rules: report ARGS -->", then a
# fenced block; "(the first module call)" after ARGS compares that call alone.
reports=0
while IFS= read -r marker; do
  reports=$((reports + 1))
  args=${marker#'<!-- rating-rules: report '} args=${args%' -->'}
  first_call=no
  if [[ $args == *' (the first module call)' ]]; then first_call=yes args=${args%' (the first module call)'}; fi
  awk -v marker="$marker" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$page" >"report-$reports.expected"
  # shellcheck disable=SC2086
  "${emulator[@]}" "$rate" --tariffs tariffs.csv --cdrs cdrs.csv $args >"report-$reports.out" 2>"report-$reports.err"
  status=$?
  if [ "$first_call" = yes ]; then
    sed '/^KAVREN: billed=/q' "report-$reports.out" >"report-$reports.first"
    mv "report-$reports.first" "report-$reports.out"
  fi
  if [ "$status" != 0 ] || ! cmp -s "report-$reports.expected" "report-$reports.out"; then
    fail "the report of $args differs from the page's (exit status $status)"
    diff "report-$reports.expected" "report-$reports.out" >&2
    cat "report-$reports.err" >&2
  fi
done < <(grep '^<!-- rating-rules: report ' "$page")
[ "$reports" -gt 0 ] || fail "$page shows no report"
[ "$failures" -eq 0 ]
