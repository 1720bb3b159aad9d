#!/usr/bin/env bash
# A regular CDR file is read once: each chunk of records checked and rated
# by one sweep, the outputs written under names of their own and put in
# place only once the whole input has passed.
# - A run refused, stopped by a signal while it rates, or meeting a full
#   disk, leaves every existing output byte for byte as it was, with its
#   hard links and modes, standard output (a regular file, appended to) cut
#   back to where it began, no output it made, and no temporary behind
#   (refused at each moment of its pass, and killed: runs_cut_short.sh).
# - Outputs in a folder the run cannot make files in are written in place,
#   checked first, as before.
# - On a terminal, the closing line's counts follow the progress count
#   when the report goes to a file.
# - Records whose openings are odd (blanks, a quote, each kind of line end)
#   lie across every boundary of pieces and chunks: the same bytes at
#   --jobs 1, 3 and 15 and from standard input.
#   one_pass.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
source "$lib/kept_outputs.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
mounts=()
unmount_disks() {
  local m
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null; done
}
enter_work_folder unmount_disks
export COB_LIBRARY_PATH=$module_dir
run_rate=(env --default-signal=INT,QUIT,HUP,TERM "${emulator[@]}" "$rate")

records=100000
"${emulator[@]}" "$generate" $records >cdrs.csv
"${emulator[@]}" "$generate" 3000 >other.csv

args=(--tariffs "$tariffs" --bills out/run.bills --rejects out/run.rejects --report out/run.report)
# The same outputs rated whole replace the old ones, with their modes.
kept
"${emulator[@]}" "$rate" "${args[@]}" --cdrs cdrs.csv --jobs 3 >>out/run.out 2>run.err
[ $? = 1 ] || fail "the whole run: exit $?"
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs - --bills whole.bills --rejects whole.rejects --report whole.report \
  <cdrs.csv >/dev/null 2>&1
cmp -s out/run.bills whole.bills && cmp -s out/run.rejects whole.rejects && cmp -s out/run.report whole.report ||
  fail "the whole run: other bytes than standard input's"
[ "$(stat -c %a out/run.bills out/run.rejects | tr '\n' ' ')" = "640 600 " ] || fail "the whole run: modes not kept"
[ "$(ls -A out | tr '\n' ' ')" = "link.bills run.bills run.out run.rejects run.report " ] ||
  fail "the whole run: left $(ls -A out | tr '\n' ' ')"

# A stop signal while the run rates: the run is caught with its three
# temporaries there, the bills' past its header row (it renames them only
# at its end), and stopped (SIGSTOP)
# so that it cannot end meanwhile; then SIGTERM. A run that ended before it
# was caught is tried again on a file twice as large.
"${emulator[@]}" "$generate" 500000 >large.csv
caught=no
for size in 1 2 4; do
  for ((i = 0; i < size; ++i)); do cat large.csv; done >stop.csv
  kept
  "${run_rate[@]}" "${args[@]}" --cdrs stop.csv --jobs 2 >>out/run.out 2>run.err &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    temporaries=(out/.run.bills.rating-* out/.run.rejects.rating-* out/.run.report.rating-*)
    # Bills past their header row: the run is rating.
    if [ "$(stat -c %s "${temporaries[0]}" 2>/dev/null || echo 0)" -gt 100 ] && [ -e "${temporaries[1]}" ] &&
       [ -e "${temporaries[2]}" ]; then
      kill -STOP "$pid"
      temporaries=(out/.run.bills.rating-* out/.run.rejects.rating-* out/.run.report.rating-*)
      if [ -e "${temporaries[0]}" ] && [ -e "${temporaries[1]}" ] && [ -e "${temporaries[2]}" ]; then
        caught=yes
        kill -TERM "$pid"
      fi
      kill -CONT "$pid"
      break
    fi
  done
  wait "$pid"
  status=$?
  [ "$caught" = yes ] && break
done
if [ "$caught" = yes ]; then
  [ "$status" = 143 ] || fail "SIGTERM while rating: exit $status"
  grep -Eqx 'kavren-rate: stopped by SIGTERM after [0-9]+ of [0-9]+ records; nothing changed' \
    <<<"$(drop_runtime_warnings run.err)" || fail "SIGTERM while rating: $(cat run.err)"
  unchanged "SIGTERM while rating"
else
  fail "the run was never caught while it rated"
fi

# Outputs in a folder the run cannot make files in (the user nobody's run,
# with root) are written in place, check-first, as before: a whole run.
# The program, its module and the tariffs are copied where nobody can read
# them (a checkout under /root is not).
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
  rm -rf locked nobody-reads && mkdir locked nobody-reads && chmod 755 . locked nobody-reads
  cp "$rate" "$module_dir/KAVREN.so" nobody-reads/ && cp "$tariffs" nobody-reads/tariffs.csv &&
    chmod -R a+rX nobody-reads
  touch locked/run.bills locked/run.rejects && chmod 666 locked/run.bills locked/run.rejects
  chmod 644 other.csv
  setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups env COB_LIBRARY_PATH="$PWD/nobody-reads" \
    "${emulator[@]}" "$PWD/nobody-reads/$(basename "$rate")" --tariffs nobody-reads/tariffs.csv \
    --cdrs other.csv --bills locked/run.bills --rejects locked/run.rejects >/dev/null 2>run.err
  status=$?
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs other.csv --bills other.bills --rejects other.rejects >/dev/null 2>&1
  [ "$status" = 1 ] && cmp -s locked/run.bills other.bills && cmp -s locked/run.rejects other.rejects ||
    fail "outputs in a folder the run cannot write: exit $status: $(head -n 2 run.err)"
else
  echo "a folder the run cannot write not tried: it takes root, setpriv and the user nobody" >&2
fi

# Odd openings of records at every boundary: each record opens with blanks,
# a quoted field or neither, and ends in LF, CRLF or a lone CR, in turns
# that no piece or chunk size divides.
awk 'BEGIN { print "id,duration,call_type,surcharge_flag" }
  NR > 1 { split($0, f, ","); i = NR % 7; e = NR % 5
    if (i == 1) f[1] = "  " f[1]; else if (i == 2) f[1] = "\"" f[1] "\""; else if (i == 3) f[2] = "\"" f[2] "\""
    else if (i == 4) f[1] = "\t" f[1]
    end = e == 0 ? "\r\n" : e == 1 ? "\r" : "\n"
    printf "%s,%s,%s,%s%s", f[1], f[2], f[3], f[4], end }' cdrs.csv >odd.csv
for label in 1 3 15 stdin; do
  from=(--cdrs odd.csv --jobs "$label")
  [ "$label" = stdin ] && from=(--cdrs - --jobs 3)
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --batch 3 --bills "odd-$label.bills" --rejects "odd-$label.rejects" \
    "${from[@]}" <odd.csv >"odd-$label.out" 2>"odd-$label.err"
  echo $? >>"odd-$label.out"
done
grep -q '^kavren-rate: read=100000 ' odd-1.out || fail "odd openings: $(tail -n 2 odd-1.out) $(head -n 3 odd-1.err)"
for label in 3 15 stdin; do
  for part in out bills rejects; do
    cmp -s "odd-1.$part" "odd-$label.$part" || fail "odd openings, $label: the $part differ from --jobs 1's"
  done
done

# On a terminal, with the report in a file, the end's counts follow the
# progress count.
script -qec "${emulator[*]} \"$rate\" --tariffs \"$tariffs\" --cdrs other.csv --bills t.bills --rejects t.rejects --report t.report" \
  /dev/null </dev/null >tty.out
grep -qx "kavren-rate: read=3000 billed=[0-9]* failed=[0-9]* calls=[0-9]* posted=[0-9]*" <<<"$(tr '\r' '\n' <tty.out)" ||
  { fail "a terminal is not told the end's counts"; tr '\r' '|' <tty.out | tail -c 300 >&2; }

# A full disk (a small tmpfs, with root): the run says that it needs room
# for the old outputs and the new at once, and changes nothing.
if [ "$(id -u)" = 0 ] && mkdir disk && mount -t tmpfs -o size=4M tmpfs disk; then
  mounts+=("$work/disk")
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills disk/run.bills --rejects disk/run.rejects >/dev/null
  md5sum disk/run.* >disk.kept
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills disk/run.bills --rejects disk/run.rejects \
    >/dev/null 2>run.err
  status=$?
  [ "$status" = 2 ] || fail "full disk: exit $status"
  grep -Eqx 'kavren-rate: disk/run\.(bills|rejects): cannot write: No space left on device; the disk needs room for the old and the new outputs at once; nothing changed' \
    <<<"$(drop_runtime_warnings run.err)" || fail "full disk: $(cat run.err)"
  md5sum -c --quiet disk.kept || fail "full disk: the outputs changed"
  [ "$(ls -A disk | tr '\n' ' ')" = "run.bills run.rejects " ] || fail "full disk: left $(ls -A disk | tr '\n' ' ')"
else
  echo "full disk not tried: mounting a small disk needs root" >&2
fi
[ "$failures" -eq 0 ]
