#!/usr/bin/env bash
# A record's 4096 bytes count every byte of it, the blanks that begin its
# line too, wherever the reads fall: each line of the table stands across
# the end of standard input's first read (1 MiB) and across the end of the
# first read of the file's first piece (1 MiB after the header), and the
# file at --jobs 1 and 3 and standard input give the verdict the table
# says: refused at that line, or rated.
#   csv_record_bound.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 tariffs=$4
enter_work_folder
export COB_LIBRARY_PATH=$module_dir

header='id,duration,call_type,surcharge_flag'
spaces() { head -c "$1" /dev/zero | tr '\0' ' '; }
# The table: a line (made by line_of from its name) and its verdict.
cases=(
  "blanks-4086 rated"
  "blanks-4087 refused"
  "blanks-4090 refused"
  "blanks-4097 refused"
  "blanks-5000000 refused"
  "field-blanks-4096 rated"
  "field-blanks-4108 refused"
)
line_of() {
  case $1 in
    blanks-*) spaces "${1#blanks-}"; echo 'ID1,60,02,' ;;  # 10 bytes after the blanks
    field-blanks-*) printf 'ID1,'; spaces $((${1#field-blanks-} - 10)); echo '60,02,' ;;
  esac
}
# file NAME START: the table's line NAME starting at byte START, after
# records and a line of blanks, with a record after it.
file() {
  local name=$1 start=$2
  {
    echo "$header"
    awk -v n=$((start - ${#header} - 1)) 'BEGIN { for (i = 1; n >= 19; n -= 17) printf "F%08d,60,02,\n", i++
      printf "%" n - 1 "s\n", "" }'
    line_of "$name"
    echo 'ID2,60,02,'
  } >"$name-$start.csv"
}

for entry in "${cases[@]}"; do
  read -r name verdict <<<"$entry"
  for start in $((1048576 - 100)) $((1048576 + ${#header} + 1 - 100)); do
    file "$name" "$start"
    input=$name-$start.csv
    line=$(($(head -c "$start" "$input" | wc -l) + 1))
    for how in jobs-1 jobs-3 stdin; do
      label="$name at $start, $how"
      case $how in
        jobs-*) "${emulator[@]}" "$rate" --tariffs "$tariffs" --jobs "${how#jobs-}" --cdrs "$input" >out 2>all-err ;;
        stdin) "${emulator[@]}" "$rate" --tariffs "$tariffs" --jobs 3 --cdrs - <"$input" >out 2>all-err ;;
      esac
      status=$?
      drop_runtime_warnings all-err >err
      [ "$how" = stdin ] && shown=- || shown=$input
      if [ "$verdict" = rated ]; then
        [ "$status" = 0 ] && grep -q '^kavren-rate: read=' out || fail "$label: exit $status: $(head -n 2 err)"
      else
        printf '%s\n' "$shown:$line: csv: a record runs past 4096 bytes" \
          "kavren-rate: 1 problem in the input; nothing rated" | cmp -s - err && [ "$status" = 2 ] ||
          fail "$label: exit $status: $(head -n 2 err)"
      fi
    done
  done
  rm -f "$name"-*.csv
done
[ "$failures" -eq 0 ]
