#!/usr/bin/env bash
# The report, bills and rejects have their space reserved ahead of their
# writers while the run goes on, and given back at its end: each file then
# takes no more disk than its length needs, after a fresh run, after a run
# killed while it held space ahead and resumed, and with the report into a
# pipe, which cannot be reserved. The bytes are those of a run to /dev/null.
#   reserved_space.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4
enter_work_folder 'exec 3<&- 2>/dev/null'
export COB_LIBRARY_PATH=$module_dir

# Whether file $1 takes no more disk than its length in whole blocks, and a
# few blocks of the file system's own beside them (far less than a step of
# a reservation, which is a MiB at least).
fits_its_length() {
  local size blocks block_size
  read -r size blocks block_size < <(stat -c '%s %b %B' "$1")
  [ $((blocks * block_size)) -le $(((size + 4095) / 4096 * 4096 + 65536)) ]
}
taken() { stat -c '%s bytes in %b blocks of %B' "$1"; }

"${emulator[@]}" "$generate" 1000000 >cdrs.csv
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills whole.bills --rejects whole.rejects \
  >whole.report 2>whole.err
[ $? = 1 ] || fail "the run did not exit 1: $(cat whole.err)"
for f in whole.report whole.bills whole.rejects; do
  fits_its_length "$f" || fail "$f takes more disk than its length after the run: $(taken "$f")"
done
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills /dev/null --rejects /dev/null \
  >/dev/null 2>null.err
[ $? = 1 ] || fail "the run to /dev/null did not exit 1: $(cat null.err)"
cmp whole.err null.err || fail "the messages differ with every output on /dev/null"

# Where this file system reserves space and has room to spare, a run whose
# report waits in a pipe holds space ahead of its bills; killed there, its
# bills keep it past their length (which is what a crash leaves), and the
# resumed run gives it back.
can_reserve=0
if fallocate --keep-size -l 1MiB probe 2>/dev/null &&
   [ "$(df --output=avail -B 1 . | tail -n 1)" -gt $((4 << 30)) ]; then
  can_reserve=1
fi
rm -f probe
args=(--tariffs "$tariffs" --cdrs cdrs.csv --bills run.bills --rejects run.rejects --journal run.journal
      --journal-interval 20)
mkfifo report.fifo
"${emulator[@]}" "$rate" "${args[@]}" >report.fifo 2>killed.err &
pid=$!
exec 3<report.fifo
for _ in 1 2 3 4; do head -c 2000000 <&3 >/dev/null; sleep 0.05; done
if [ "$can_reserve" = 1 ]; then
  fits_its_length run.bills && fail "no space is held ahead of the bills while the run goes on: $(taken run.bills)"
fi
kill -KILL "$pid"
exec 3<&-
wait "$pid" 2>/dev/null
"${emulator[@]}" "$rate" "${args[@]}" >resumed.report 2>resumed.err
[ $? = 1 ] || fail "the resumed run did not exit 1: $(cat resumed.err)"
cmp whole.bills run.bills || fail "bills of the resumed run differ"
cmp whole.rejects run.rejects || fail "rejects of the resumed run differ"
for f in run.bills run.rejects resumed.report; do
  fits_its_length "$f" || fail "$f takes more disk than its length after the resumed run: $(taken "$f")"
done

# A report into a pipe is written as ever.
"${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs cdrs.csv --bills piped.bills --rejects piped.rejects \
  2>piped.err | cat >piped.report
cmp whole.report piped.report || fail "the report through a pipe differs"
cmp whole.bills piped.bills || fail "bills differ when the report goes through a pipe"
[ "$failures" -eq 0 ] || exit 1
echo "ok"
