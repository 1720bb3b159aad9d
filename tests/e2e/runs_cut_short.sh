#!/usr/bin/env bash
# A run read in one pass that does not end as a whole run changes nothing
# that was there: the outputs of an earlier run, with a second hard link to
# its bills, their modes and owners, and standard output (a regular file).
# - Refused (exit 2, the bad record's line named) at each moment of its
#   pass: near the start (in the first MiB, checked before any output is
#   opened), at the end of that MiB and just past it (the first sweep, its
#   temporaries open), in the middle, and as the last line with and
#   without its line end; at --jobs 1 and 3, the report in a file or on
#   standard output (appended to, or a new file): every output as it was,
#   standard output cut back to where it began, and no temporary left;
#   outputs that were not there are not left either.
# - Killed (SIGKILL) at moments of the table, one after another, each run
#   the same command: while the module loads (before any output), in a
#   module call chosen at random (the stand-in module holds it there, the
#   run's temporaries made), while the bills' temporary is synced, at the
#   rename onto each output (on_file_call.cpp pauses it there), and at
#   random times of a whole run. Until a run ends, the outputs are the old
#   ones (but for a kill between the renames of a run's end: those renamed
#   new, the report gone, never an old report beside new bills or
#   rejects); each run that makes its temporaries removes those of the
#   killed runs before it.
#   The same command at last gives one run's bytes, those of a run never
#   killed, with the old outputs' modes and owners, and nothing else left.
# The road column names the run's options beside the outputs ("files":
# none more), so that another road's rows can join the table.
#   runs_cut_short.sh KAVREN_RATE MODULE ENDING_MODULE_DIR GENERATE_CDRS TARIFFS ON_FILE_CALL
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
source "$lib/processes.sh"
source "$lib/kept_outputs.sh"
rate=$1 module=$2 ending_dir=$3 generate=$4 tariffs=$5 on_file_call=$6
enter_work_folder end_test
module_dir=$(dirname "$module")
ending_module=$(realpath "$ending_dir/KAVREN.so")
export COB_LIBRARY_PATH=$module_dir
unset KAVREN_END KAVREN_END_AT_CALL KAVREN_END_MARK KAVREN_HOLD KAVREN_CALL_PAUSE
run_rate=(env --default-signal=INT,QUIT,HUP,TERM "${emulator[@]}" "$rate")

records=100000
"${emulator[@]}" "$generate" $records >cdrs.csv
"${emulator[@]}" "$generate" 3000 >other.csv
header_bytes=$(head -n 1 cdrs.csv | wc -c)


# ---- Refused ----------------------------------------------------------------

# A bad record in place of the record of line LINE: its duration no whole
# number, or (more) a field more than the header's.
bad='BAD,6x,02,'
more='BAD,1,02,,x'
with_bad() {
  awk -v at="$1" -v bad="${2:-$bad}" 'NR == at { print bad; next } { print }' cdrs.csv
}
# Lines up to the end of the first MiB after the header, the last whole.
first_mib_lines=$(head -c $((header_bytes + 1048576)) cdrs.csv | wc -l)
with_bad 4 >start.csv
with_bad "$first_mib_lines" >first-mib-end.csv
with_bad $((first_mib_lines + 1)) >past-first-mib.csv
with_bad 75000 >middle.csv
with_bad 75000 "$more" >middle-more.csv
# As the last line, after the records, with and without its line end.
{ cat cdrs.csv; printf '%s' "$bad"; } >last.csv
{ cat cdrs.csv; printf '%s\n' "$bad"; } >last-lf.csv
{ cat cdrs.csv; printf '%s' "$more"; } >last-more.csv
problem_of() {
  case $1 in
    *-more) echo 'row: more fields than the header'"'"'s 4' ;;
    *) echo 'duration: not a whole number' ;;
  esac
}

# The table: the input, its bad line, --jobs, where the report goes.
#   file      --report, with standard output appended to (>>)
#   appended  standard output, appended to (>>)
#   new       standard output, a file the shell has just emptied (>)
#   read-write  standard output opened to read and write (1<>), at the
#             start of its old bytes: checked first, none of them cut
#   none      --report, and no output there before: none left after
refusals=(
  "start          4                        1 file"
  "start          4                        3 appended"
  "start          4                        3 none"
  "first-mib-end  $first_mib_lines         3 file"
  "first-mib-end  $first_mib_lines         1 appended"
  "past-first-mib $((first_mib_lines + 1)) 1 file"
  "past-first-mib $((first_mib_lines + 1)) 3 file"
  "past-first-mib $((first_mib_lines + 1)) 3 appended"
  "past-first-mib $((first_mib_lines + 1)) 3 new"
  "past-first-mib $((first_mib_lines + 1)) 1 none"
  "middle         75000                    1 file"
  "middle         75000                    3 appended"
  "middle         75000                    15 new"
  "middle         75000                    3 read-write"
  "middle-more    75000                    3 file"
  "middle-more    75000                    1 appended"
  "last           $((records + 2))         3 file"
  "last           $((records + 2))         1 appended"
  "last-lf        $((records + 2))         3 file"
  "last-lf        $((records + 2))         3 new"
  "last-more      $((records + 2))         3 appended"
  "last-more      $((records + 2))         3 none"
)
args=(--tariffs "$tariffs" --bills out/run.bills --rejects out/run.rejects)
for entry in "${refusals[@]}"; do
  read -r input line jobs report <<<"$entry"
  label="$input, --jobs $jobs, report $report"
  kept
  case $report in
    file | none)
      [ "$report" = none ] && rm -rf out && mkdir out
      "${emulator[@]}" "$rate" "${args[@]}" --report out/run.report --cdrs "$input.csv" --jobs "$jobs" \
        >>run.out 2>run.err
      ;;
    appended) "${emulator[@]}" "$rate" "${args[@]}" --cdrs "$input.csv" --jobs "$jobs" >>out/run.out 2>run.err ;;
    read-write) "${emulator[@]}" "$rate" "${args[@]}" --cdrs "$input.csv" --jobs "$jobs" 1<>out/run.out 2>run.err ;;
    new)
      : >out/run.out
      state >kept.state
      "${emulator[@]}" "$rate" "${args[@]}" --cdrs "$input.csv" --jobs "$jobs" >out/run.out 2>run.err
      ;;
  esac
  status=$?
  [ "$status" = 2 ] || fail "$label: exit $status"
  printf '%s\n' "$input.csv:$line: $(problem_of "$input")" "kavren-rate: 1 problem in the input; nothing rated" |
    cmp -s - <(drop_runtime_warnings run.err) || fail "$label: $(head -n 3 run.err)"
  if [ "$report" = none ]; then
    [ -z "$(ls -A out)" ] || fail "$label: left $(ls -A out | tr '\n' ' ')"
  else
    unchanged "$label"
  fi
done

# ---- Killed -------------------------------------------------------------------

# The same bytes from a run never killed, and how long it takes (for kills
# at random times within it).
started=$(date +%s%N)
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills whole.bills --rejects whole.rejects \
  --report whole.report --jobs 3 >/dev/null 2>&1
whole_status=$?
whole_ms=$((($(date +%s%N) - started) / 1000000))
[ "$whole_status" = 1 ] || fail "the whole run: exit $whole_status"
md5sum <cdrs.csv >cdrs.sum

# until_state STATE: waits until the run is there (true), or has ended
# (false). STATE:
#   loading   the stand-in module is being loaded (it hangs there)
#   held      a call of the module is held (its mark made), every temporary made
#   synced    the bills' temporary is being synced (its mark made)
#   renaming-NAME  a temporary is being renamed onto run.NAME (its mark made)
#   time=T    T rounds of looking, 10 ms or more each, have passed
until_state() {
  local i
  for ((i = 0; i < 6000; ++i)); do
    gone "$pid" && return 1
    case $1 in
      loading)
        for p in "$pid" $(children "$pid"); do
          grep -qF "$ending_module" "/proc/$p/maps" 2>/dev/null && return 0
        done
        ;;
      renaming-*) [ -e mark ] && return 0 ;;
      held | synced)
        [ -e mark ] && [ -n "$(temporaries bills)" ] && [ -n "$(temporaries rejects)" ] &&
          [ -n "$(temporaries report)" ] && return 0 ;;
      time=*) [ "$i" -ge "${1#time=}" ] && return 0 ;;
    esac
    sleep 0.01
  done
  fail "the run never came to: $1"
  return 1
}
# old_or_new PART: what run.PART is now, after a kill.
old_or_new() {
  local now=now_$1 old=old_$1
  if [ -z "${!now}" ]; then echo gone; elif [ "${!now}" = "${!old}" ]; then echo old; else echo new; fi
}
# temporaries NAME: the temporaries of out/run.NAME there are.
temporaries() { (cd out && ls -A | grep -E "^\.run\.$1\.rating-......$"); }

# The table: when the run is killed, --jobs, the road. Calls are chosen at
# random: any of a run's 12,500 at --jobs 1, else one of each worker's
# first chunk (512), which every worker that rates reaches; times (any)
# within the whole run's.
kills=(
  "loading    3  files"
  "held       1  files"
  "held       3  files"
  "held       15 files"
  "synced     3  files"
  "held       1  files"
  "renaming-bills   3 files"
  "held       3  files"
  "renaming-rejects 1 files"
  "renaming-report  3 files"
  "any        2  files"
  "any        3  files"
  "any        1  files"
  "held       3  files"
)
kept
old_report=$(md5sum <out/run.report) old_bills=$(md5sum <out/run.bills) old_rejects=$(md5sum <out/run.rejects)
command=(--tariffs "$tariffs" --cdrs cdrs.csv --bills out/run.bills --rejects out/run.rejects --report out/run.report)
for entry in "${kills[@]}"; do
  read -r moment jobs road <<<"$entry"
  case $road in
    files) road_args=() ;;
  esac
  label="killed $moment, --jobs $jobs, $road"
  rm -f mark gate
  env=()
  case $moment in
    loading) env=(COB_LIBRARY_PATH="$ending_dir" KAVREN_REAL_MODULE="$module" KAVREN_END=load-hang) ;;
    held)
      touch gate
      call=$((1 + RANDOM % (jobs == 1 ? records / 8 : 512)))
      label+=", call $call"
      env=(COB_LIBRARY_PATH="$ending_dir" KAVREN_REAL_MODULE="$module" KAVREN_END=hold KAVREN_END_AT_CALL=$call
           KAVREN_HOLD="$work/gate" KAVREN_END_MARK="$work/mark")
      ;;
    synced)
      preloading "$on_file_call"
      env=("${preload[@]:1}" ON_FILE="$(realpath out)/.run.bills.rating-" ON_CALL=fsync ON_COUNT=1 ON_DO=pause
           ON_MARK="$work/mark")
      ;;
    renaming-*)
      preloading "$on_file_call"
      env=("${preload[@]:1}" ON_FILE="$(realpath out)/run.${moment#renaming-}" ON_CALL=rename ON_COUNT=1 ON_DO=pause
           ON_MARK="$work/mark")
      ;;
    any) after=$((RANDOM % (whole_ms / 10 + 2))) && label+=", after $after rounds" ;;
  esac
  before=$(state)
  env "${env[@]}" "${run_rate[@]}" "${command[@]}" "${road_args[@]}" --jobs "$jobs" >>out/run.out 2>run.err &
  pid=$!
  pids+=("$pid")
  case $moment in
    any) until_state "time=$after" ;;
    *) until_state "$moment" ;;
  esac
  reached=$?
  workers=$(children "$pid")
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  status=$?
  for w in $workers; do
    ends_within 5 "$w" || fail "$label: worker $w outlived its killed parent"
  done
  now_bills=$(md5sum <out/run.bills) now_rejects=$(md5sum <out/run.rejects)
  now_report=$([ -s out/run.report ] && md5sum <out/run.report)
  case $moment in
    any | renaming-*)
      # Killed at any moment, before the end, between the renames or
      # after: each output old or new (the report gone between the
      # renames), never an old report beside new rows.
      for part in bills rejects report; do
        now=now_$part old=old_$part
        [ "${!now}" = "${!old}" ] || [ "${!now}" = "$(md5sum <"whole.$part")" ] ||
          { [ "$part" = report ] && [ -z "${!now}" ]; } || fail "$label: run.$part neither the old nor the new"
      done
      [ "$now_report" = "$old_report" ] &&
        { [ "$now_bills" != "$old_bills" ] || [ "$now_rejects" != "$old_rejects" ]; } &&
        fail "$label: the old report beside new bills or rejects"
      ;;
  esac
  case $moment in
    any)
      [ "$status" = 137 ] || [ "$status" = "$whole_status" ] || fail "$label: exit $status"
      if [ "$status" != 137 ]; then
        cmp -s out/run.bills whole.bills && cmp -s out/run.rejects whole.rejects && cmp -s out/run.report whole.report ||
          fail "$label: a run that ended gave other bytes than the whole run's"
      fi
      ;;
    renaming-*)
      # Held at the rename onto that output: those before it new, the
      # rest old, the report gone.
      [ "$reached" = 0 ] && [ "$status" = 137 ] || fail "$label: exit $status before it was killed: $(head -n 3 run.err)"
      case $moment in
        renaming-bills) expected="$old_bills $old_rejects" ;;
        renaming-rejects) expected="$(md5sum <whole.bills) $old_rejects" ;;
        renaming-report) expected="$(md5sum <whole.bills) $(md5sum <whole.rejects)" ;;
      esac
      [ "$now_bills $now_rejects" = "$expected" ] && [ -z "$now_report" ] ||
        fail "$label: bills $(old_or_new bills), rejects $(old_or_new rejects), report $(old_or_new report)"
      ;;
    *)
      [ "$reached" = 0 ] && [ "$status" = 137 ] || fail "$label: exit $status before it was killed: $(head -n 3 run.err)"
      [ "$(state)" = "$before" ] || { fail "$label: the outputs changed"; diff <(echo "$before") <(state) >&2; }
      # The temporaries of this run alone: those of the runs killed before
      # are gone once it made its own.
      for part in bills rejects report; do
        count=$(temporaries "$part" | wc -l)
        [ "$count" = "$([ "$moment" = loading ] && echo 0 || echo 1)" ] || fail "$label: $count temporaries of run.$part"
      done
      ;;
  esac
  cmp -s link.sum <(md5sum <out/link.bills) || fail "$label: the bills' other link changed"
  cmp -s cdrs.sum <(md5sum <cdrs.csv) || fail "$label: the input changed"
done
# The same command once more, not killed: one run's bytes, the old
# outputs' modes and owner, and no temporary left.
"${run_rate[@]}" "${command[@]}" --jobs 3 >>out/run.out 2>run.err
status=$?
[ "$status" = "$whole_status" ] || fail "the last run: exit $status: $(head -n 3 run.err)"
for part in bills rejects report; do
  cmp -s "whole.$part" "out/run.$part" || fail "the last run: run.$part other than the whole run's"
done
[ "$(cd out && stat -c '%a %u %g' run.bills run.rejects | tr '\n' ' ')" = \
  "$(grep -E '^run\.(bills|rejects) [0-9]' kept.state | cut -d ' ' -f 3,6,7 | tr '\n' ' ')" ] ||
  fail "the last run: modes or owners not kept: $(cd out && stat -c '%n %a %U' run.bills run.rejects | tr '\n' ' ')"
[ "$(cd out && ls -A | sort | tr '\n' ' ')" = "$kept_names" ] || fail "the last run: left $(ls -A out | tr '\n' ' ')"
cmp -s link.sum <(md5sum <out/link.bills) || fail "the last run: the bills' other link changed"
[ "$failures" -eq 0 ]
