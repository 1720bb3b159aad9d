#!/usr/bin/env bash
# What a parts folder must be, what is made in it, and what a stop leaves.
# - Modes: under umask 077 the plan, a problems file, the parts and the
#   journal are 0600, as every output is.
# - Links planted at the folder's names (shard-1.bills, .report, .rejects,
#   .journal, plan.lock), leading to a file of another user's or to none:
#   in a folder of mode 0777 every command is refused for the folder; in a
#   sticky one of the user's own each link is refused (a hard link too),
#   and the merge refuses a part that is a link. Exit 2, the cause named,
#   no file outside the folder changed or made.
# - Stops: a merge paused at its copy of a part (its temporaries made, the
#   outputs it made to lock them there) and a plan paused after it made its
#   folder and lock, or at the sync of its plan's temporary (on-file-call.so
#   pauses them; the test waits for that state), each stopped by SIGTERM:
#   nothing of theirs is left, an old report as it was; by SIGKILL: the next
#   merge or plan ends with nothing of the killed one's left, and a
#   temporary that another process holds is left alone.
#   parts_folders.sh KAVREN_RATE MODULE_DIR GENERATE_CDRS TARIFFS ON_FILE_CALL
set -uo pipefail
source "$(dirname "$0")/lib/opening.sh"
rate=$1 module_dir=$2 generate=$3 tariffs=$4 on_file_call=$5
enter_work_folder
export COB_LIBRARY_PATH=$module_dir
run() { "${emulator[@]}" "$rate" "$@"; }

"${emulator[@]}" "$generate" 20000 >cdrs.csv
run --tariffs "$tariffs" --cdrs cdrs.csv --report one.out --bills one.bills --rejects one.rejects 2>/dev/null
one_status=$?
[ "$one_status" = 1 ] || fail "one run exited $one_status"
plan() { run plan --tariffs "$tariffs" --cdrs cdrs.csv --shards 3 --parts "$@"; }
shards() {  # FOLDER: every shard rated
  local k
  for k in 0 1 2; do run --parts "$1" --shard "$k" >/dev/null 2>shard.err || fail "$1: shard $k: $(cat shard.err)"; done
}

# Under umask 077: a shard of a file with a bad record keeps its problems.
{ cat cdrs.csv; printf 'BAD0000001,x,02,\n'; } >bad.csv
(
  umask 077
  run plan --tariffs "$tariffs" --cdrs bad.csv --shards 2 --parts masked >/dev/null || echo "plan" >masked.failed
  run --parts masked --shard 0 >/dev/null 2>&1 || echo "shard 0" >>masked.failed
  run --parts masked --shard 1 >/dev/null 2>&1 && echo "shard 1 rated a bad record" >>masked.failed
)
[ -e masked.failed ] && fail "umask 077: $(cat masked.failed)"
[ -e masked/shard-1.problems ] || fail "umask 077: no problems kept"
for f in masked/*; do
  [ "$(stat -c %a "$f")" = 600 ] || fail "umask 077: $f is $(stat -c %a "$f")"
done

# The file a link leads to: another user's where the test is root.
victim=$work/victim
printf 'not kavren-rate'"'"'s\n' >"$victim"
chmod 0644 "$victim"
[ "$(id -u)" = 0 ] && chown nobody "$victim"
victim_was=$(stat -c '%s %a %U %Y.%y' "$victim")
absent=$work/absent

# planted LABEL PATTERN COMMAND...: the command exits 2 saying PATTERN, and
# neither the victim nor the file a dangling link names has changed.
planted() {
  local label=$1 pattern=$2
  shift 2
  "$@" >planted.out 2>planted.err
  local status=$?
  [ "$status" = 2 ] || fail "$label: exited $status: $(cat planted.err)"
  grep -qE -- "$pattern" planted.err || fail "$label: $(cat planted.err)"
  [ "$(stat -c '%s %a %U %Y.%y' "$victim")" = "$victim_was" ] && grep -qx "not kavren-rate's" "$victim" ||
    fail "$label: the victim changed"
  [ -e "$absent" ] && fail "$label: made $absent"
  rm -f "$absent"
}

plan folder >/dev/null || fail "plan"
others_can_write='a parts folder that others can write \(mode 0777, owner uid [0-9]+\) must be sticky and yours'
own_files='where a parts folder holds only the files kavren-rate makes there; remove it; nothing changed'
# writes NAME: the command that makes or writes NAME in the folder.
writes() {
  if [ "$1" = plan.lock ]; then
    run plan --tariffs "$tariffs" --cdrs cdrs.csv --shards 3 --parts folder
  else
    run --parts folder --shard 1
  fi
}
for mode in 0777 1777; do
  chmod "$mode" folder
  for name in shard-1.bills shard-1.report shard-1.rejects shard-1.journal plan.lock; do
    for target in "$victim" "$absent"; do
      ln -s "$target" "folder/$name"
      said="$name: a symbolic link, $own_files"
      [ "$mode" = 0777 ] && said=$others_can_write
      planted "$mode, $name -> $target" "$said" writes "$name"
      rm "folder/$name"
    done
    ln "$victim" "folder/$name"
    said="$name: (a file of 2 names|owned by another user)"
    [ "$mode" = 0777 ] && said=$others_can_write
    planted "$mode, $name a hard link" "$said" writes "$name"
    rm "folder/$name"
  done
done
[ -z "$(ls folder/shard-1.* 2>/dev/null)" ] || fail "refused shards left $(ls folder/shard-1.*)"
# Finished shards, then a part read through a link by the merge, and every
# reader refused in a folder that others can write.
shards folder
mv folder/shard-1.bills shard-1.bills
ln -s "$work/shard-1.bills" folder/shard-1.bills
planted "sticky, the merge of a part that is a link" "shard-1.bills: a symbolic link, $own_files" \
  run merge --parts folder --bills merged.bills
[ -e merged.bills ] && fail "the merge of a part that is a link wrote its bills"
rm folder/shard-1.bills && mv shard-1.bills folder/
chmod 0777 folder
planted "0777, the merge" "$others_can_write" run merge --parts folder --bills merged.bills
planted "0777, status" "$others_can_write" run status --parts folder
chmod 0755 folder

# waits MARK PID: until the fixture has paused the process (false if it
# ended first).
waits() {
  while [ ! -e "$1" ]; do
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
}

# paused LABEL MARK FILE CALL COUNT COMMAND...: the command started in the
# background, paused at the COUNT-th CALL of FILE; its pid in `pid`.
paused() {
  local label=$1 mark=$2 file=$3 call=$4 count=$5
  shift 5
  rm -f "$mark"
  preloading "$on_file_call"
  "${preload[@]}" ON_FILE="$file" ON_CALL="$call" ON_COUNT="$count" ON_DO=pause ON_MARK="$mark" "$@" >/dev/null 2>paused.err &
  pid=$!
  waits "$mark" "$pid" || { fail "$label: never paused: $(cat paused.err)"; return 1; }
}

# stopped LABEL SIGNAL: the paused process stopped by SIGNAL, ending with
# 128 + its number.
stopped() {
  kill -s "$2" "$pid"
  wait "$pid" 2>/dev/null
  local status=$?
  [ "$status" = $((128 + $(kill -l "$2"))) ] || fail "$1: ended with $status: $(cat paused.err)"
}

# The merge, paused at its copy of shard 1's bills: the bills' and rejects'
# temporaries and the outputs it made are there, an old report beside them.
if [ ${#emulator[@]} -eq 0 ]; then
  plan parts-stop >/dev/null && shards parts-stop
  mkdir -p out
  for signal in TERM KILL; do
    rm -rf out/* out/.[!.]*
    echo "an old report" >out/m.out
    paused "merge, SIG$signal" "$work/merge.paused" "$work/parts-stop/shard-1.bills" open 2 \
      "$rate" merge --parts parts-stop --report out/m.out --bills out/m.bills --rejects out/m.rejects || continue
    ls out/.m.bills.merging-* >/dev/null 2>&1 && [ -e out/m.bills ] ||
      fail "merge, SIG$signal: paused before its files were made: $(ls -A out)"
    stopped "merge, SIG$signal" "$signal"
    if [ "$signal" = TERM ]; then
      [ "$(ls -A out)" = m.out ] || fail "merge, SIGTERM: left $(ls -A out | tr '\n' ' ')"
    else
      # One of another process's, held: left alone; one no one holds: removed.
      : >out/.m.rejects.merging-Held00
      exec {held}<out/.m.rejects.merging-Held00
      flock -x "$held"
      : >out/.m.out.merging-Stale0
      run merge --parts parts-stop --report out/m.out --bills out/m.bills --rejects out/m.rejects 2>merge.err
      status=$?
      exec {held}<&-
      [ "$status" = "$one_status" ] || fail "merge after SIGKILL: exited $status: $(cat merge.err)"
      [ "$(ls -A out | tr '\n' ' ')" = ".m.rejects.merging-Held00 m.bills m.out m.rejects " ] ||
        fail "merge after SIGKILL: left $(ls -A out | tr '\n' ' ')"
      for kind in out bills rejects; do
        cmp -s "one.$kind" "out/m.$kind" || fail "merge after SIGKILL: m.$kind is not one run's"
      done
    fi
    grep -qx "an old report" out/m.out || [ "$signal" = KILL ] || fail "merge, SIG$signal: the old report changed"
  done

  # The plan, paused once its folder and lock are made (at its open of the
  # CDR file), and at the sync of its plan's temporary.
  for at in "$work/cdrs.csv open" "$work/new-parts/. fsync"; do
    read -r file call <<<"$at"
    for signal in TERM KILL; do
      rm -rf new-parts
      paused "plan at $call, SIG$signal" "$work/plan.paused" "$file" "$call" 1 \
        "$rate" plan --tariffs "$tariffs" --cdrs cdrs.csv --shards 3 --parts new-parts || continue
      stopped "plan at $call, SIG$signal" "$signal"
      if [ "$signal" = TERM ]; then
        [ -e new-parts ] && fail "plan at $call, SIGTERM: left new-parts: $(ls -A new-parts | tr '\n' ' ')"
        continue
      fi
      plan new-parts >/dev/null 2>plan.err || fail "plan after SIGKILL at $call: $(cat plan.err)"
      [ "$(ls -A new-parts)" = plan ] || fail "plan after SIGKILL at $call: left $(ls -A new-parts | tr '\n' ' ')"
    done
  done
else
  echo "stops: skipped under an emulator, which does not take LD_PRELOAD" >&2
fi
[ "$failures" -eq 0 ]
