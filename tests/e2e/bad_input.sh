#!/usr/bin/env bash
# Runs every case of a bad-input table against kavren-rate: exit status 2,
# nothing on standard output, and exactly the expected standard error, in
# one process and with workers checking the input in pieces. A file written
# as "--- NAME | COMMAND" is piped through COMMAND (bytes that a table
# cannot hold: CR line ends, control bytes, a large file).
#   bad_input.sh KAVREN_RATE MODULE_DIR CASES GOOD_TARIFFS GOOD_CDRS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 cases=$3 good_tariffs=$4 good_cdrs=$5
total=0
enter_work_folder

run_case() {
  [ -n "$title" ] || return 0
  total=$((total + 1))
  local dir=$work/$total
  (
    cd "$dir"
    # The blank lines that part the cases belong to no file.
    for f in *; do sed -i -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$f"; done
    if [ -f ../filters.$total ]; then
      while IFS=$'\t' read -r name command; do
        bash -c "$command" <"$name" >"$name.filtered" && mv "$name.filtered" "$name"
      done <../filters.$total
    fi
    [ -f tariffs.csv ] || cp "$good_tariffs" tariffs.csv
    [ -f cdrs.csv ] || cp "$good_cdrs" cdrs.csv
    defaults=()
    [[ $args == *--tariffs* ]] || defaults+=(--tariffs tariffs.csv)
    [[ $args == *--cdrs* ]] || defaults+=(--cdrs cdrs.csv)
    for jobs in 1 3; do
      # shellcheck disable=SC2086
      COB_LIBRARY_PATH=$module_dir "${emulator[@]}" "$rate" "${defaults[@]}" --jobs $jobs $args >out-$jobs 2>err-$jobs
      echo $? >status-$jobs
      drop_runtime_warnings err-$jobs >own-err-$jobs
    done
  )
  # A case counts once, however many of its runs fail.
  local jobs case_failed=0
  for jobs in 1 3; do
    if [ "$(cat "$dir/status-$jobs")" != 2 ] || [ -s "$dir/out-$jobs" ] || ! cmp -s "$dir/expected" "$dir/own-err-$jobs"; then
      case_failed=1
      echo "FAILED: $title, --jobs $jobs (exit $(cat "$dir/status-$jobs"))"
      diff "$dir/expected" "$dir/own-err-$jobs"
      [ -s "$dir/out-$jobs" ] && { echo "standard output:"; cat "$dir/out-$jobs"; }
    fi
  done
  failures=$((failures + case_failed))
}

title="" target="" args=""
while IFS= read -r line || [ -n "$line" ]; do
  case $line in
    '### '*)
      run_case
      title=${line#'### '} args="" target=""
      mkdir -p "$work/$((total + 1))" ;;
    '--- args') target=args ;;
    '--- stderr') target=$work/$((total + 1))/expected; : >"$target" ;;
    '--- '*' | '*)
      name=${line#'--- '} name=${name%% | *}
      printf '%s\t%s\n' "$name" "${line#*' | '}" >>"$work/filters.$((total + 1))"
      target=$work/$((total + 1))/$name; : >"$target" ;;
    '--- '*) target=$work/$((total + 1))/${line#'--- '}; : >"$target" ;;
    *)
      if [ -z "$title" ]; then continue
      elif [ "$target" = args ]; then args="$args $line"
      elif [ -n "$target" ]; then printf '%s\n' "$line" >>"$target"
      fi ;;
  esac
done <"$cases"
run_case
echo "$((total - failures)) of $total bad-input cases passed"
[ "$failures" -eq 0 ]
