#!/usr/bin/env bash
# Cross builds for arm64 and s390x (big-endian), tested under qemu-user: for
# each, the set-up (scripts/setup-cross.sh), KAVREN.so, kavren-rate and the
# tests built with the project's toolchain file, the tests labelled arch
# (what depends on the byte order and the architecture) run under the
# emulator, and then the target's build against the machine's own (build/):
# the same reports and blocks for replayed blocks, the same bills, rejects
# and report for a generated input, the same plan of it and its shards
# merged to those bytes, and journals read across byte orders both ways (in
# build-ARCH/compare);
# last, that architecture's package (scripts/package.sh --arch ARCH).
# The architectures build and run at the same time; each one's log is
# build-ARCH/test-cross.log.
#   test-cross.sh [ARCH...]     (default: arm64 s390x)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(arm64 s390x)
records=200000

bash "$root/scripts/setup-cross.sh" "${arches[@]}"
bash "$root/scripts/setup.sh" tests  # the machine's own build, to compare with
native=$root/build

triplet() {
  case $1 in arm64) echo aarch64-linux-gnu ;; s390x) echo s390x-linux-gnu ;; esac
}

# The little-endian word at byte OFFSET of FILE, as a decimal number.
word_at() { od -An -tu8 --endian=little -j "$2" -N 8 "$1" | tr -d ' '; }

# rate RATE_COMMAND... -- ARGS...: a kavren-rate run over the generated input; its status in $status
rate() {
  local cmd=()
  while [ "$1" != "--" ]; do cmd+=("$1"); shift; done
  shift
  status=0
  "${cmd[@]}" --tariffs "$root/examples/tariffs.csv" --cdrs cdrs.csv "$@" </dev/null || status=$?
}

# journal_crosses NAME WRITER... -- READER...: a journaled run by WRITER, cut
# back after an entry half way through as a crash leaves it, is refused by
# READER, which reads the other byte order's journal and finds it written
# with another module (the other build's KAVREN.so), naming both; nothing
# changes. WRITER itself then resumes it and finishes with the bills and
# rejects of a run that never stopped.
journal_crosses() {
  local name=$1 writer=() reader=()
  shift
  while [ "$1" != "--" ]; do writer+=("$1"); shift; done
  shift
  reader=("$@")
  local files=(--bills "$name.bills" --rejects "$name.rejects" --journal "$name.journal" --journal-interval 1)
  local header=1240 entry=152  # bytes of the header, and of an entry after it
  rate "${writer[@]}" -- "${files[@]}" >/dev/null 2>"$name.err"
  [ "$status" = 1 ] || { cat "$name.err"; echo "FAILED: $name: the journaled run exited $status"; return 1; }
  local entries=$((($(stat -c %s "$name.journal") - header) / entry))
  [ "$entries" -ge 3 ] || { echo "FAILED: $name: only $entries journal entries"; return 1; }
  local keep=$((entries / 2))
  truncate -s $((header + entry * keep)) "$name.journal"
  cat "$name.journal" "$name.bills" "$name.rejects" >"$name.before"
  local resumed_at
  resumed_at=$(word_at "$name.journal" $((header + entry * (keep - 1))))

  rate "${reader[@]}" -- "${files[@]}" >"$name.out" 2>"$name.err"
  [ "$status" = 2 ] && grep -q 'written with another module (the journal.s: .*KAVREN.so; this run.s: .*KAVREN.so, whose bytes differ)' "$name.err" ||
    { cat "$name.err"; echo "FAILED: $name: the other build's module was not refused (exit $status)"; return 1; }
  cat "$name.journal" "$name.bills" "$name.rejects" | cmp - "$name.before" ||
    { echo "FAILED: $name: the refused resume changed a file"; return 1; }
  echo "$name: a journal cut at record $resumed_at is read across byte orders and refused for the other build's module"

  rate "${writer[@]}" -- "${files[@]}" >"$name.out" 2>"$name.err"
  [ "$status" = 1 ] || { cat "$name.err"; echo "FAILED: $name: the resumed run exited $status"; return 1; }
  cmp native.bills "$name.bills" && cmp native.rejects "$name.rejects" ||
    { echo "FAILED: $name: the resumed run's files differ"; return 1; }
  echo "$name: resumed by its own build, finished with the same files"
}

# shards_cross STATUS NATIVE_RATE... -- TARGET_RATE...: both builds plan the
# generated input into the same shards (every line of the plan but the
# module's and the checks that bind it: the pieces' records, bytes, lines
# and digests), and the target's shards, merged, give the report, bills and
# rejects of one run on this machine (native.out, native.bills,
# native.rejects), and its exit status, STATUS.
shards_cross() {
  local one_status=$1 native_rate=() target_rate=() shards=5 k
  shift
  while [ "$1" != "--" ]; do native_rate+=("$1"); shift; done
  shift
  target_rate=("$@")
  local plan=(plan --tariffs "$root/examples/tariffs.csv" --cdrs cdrs.csv --shards "$shards")
  local unbound='/^(module|module-digest|head-check|check) /d; s/ check [0-9a-f]+ [0-9a-f]+$//'
  rm -rf native-parts target-parts
  "${native_rate[@]}" "${plan[@]}" --parts native-parts &>/dev/null &&
    "${target_rate[@]}" "${plan[@]}" --parts target-parts &>/dev/null ||
    { echo "FAILED: a plan of $records records was refused"; return 1; }
  cmp <(sed -E "$unbound" native-parts/plan) <(sed -E "$unbound" target-parts/plan) ||
    { echo "FAILED: the plans' shards differ"; return 1; }
  echo "plan: $shards shards, their records, bytes, lines and digests the same on both"
  for ((k = 0; k < shards; ++k)); do
    status=0
    "${target_rate[@]}" --parts target-parts --shard "$k" </dev/null >/dev/null 2>"shard-$k.err" || status=$?
    [ "$status" = 0 ] || { cat "shard-$k.err"; echo "FAILED: shard $k exited $status"; return 1; }
  done
  status=0
  "${target_rate[@]}" merge --parts target-parts --report merged.out --bills merged.bills --rejects merged.rejects \
    </dev/null >/dev/null 2>merge.err || status=$?
  [ "$status" = "$one_status" ] || { cat merge.err; echo "FAILED: the merge exited $status, one run $one_status"; return 1; }
  cmp native.out merged.out && cmp native.bills merged.bills && cmp native.rejects merged.rejects ||
    { echo "FAILED: the $shards shards merged differ from one run"; return 1; }
  echo "shards: $shards shards rated and merged, the same report, bills and rejects as one run"
}

# compare_with_native ARCH: the cross build's kavren-rate against the machine's own
compare_with_native() {
  local arch=$1 build=$root/build-$1
  local emulator=("qemu-$(triplet "$arch" | cut -d- -f1)-static")
  local work=$build/compare
  rm -rf "$work"
  mkdir "$work"
  cd "$work"
  "$native/tests/generate-cdrs" "$records" >cdrs.csv
  "${emulator[@]}" "$build/tests/generate-cdrs" "$records" >target-cdrs.csv
  cmp cdrs.csv target-cdrs.csv || { echo "FAILED: generate-cdrs writes other records on $arch"; return 1; }
  # The module over the fuzzer's seed blocks and 15 changed copies of each:
  # its report, the result and status of every step, the block after it.
  (cd "$root/tests/fuzz/corpus/module" && COB_LIBRARY_PATH="$native" "$native/tests/replay-host" --mutations 15 -- * &&
   COB_LIBRARY_PATH="$build" "${emulator[@]}" "$build/tests/replay-host" --mutations 15 -- * >"$work/target.replay") \
    >native.replay
  cmp native.replay target.replay || { echo "FAILED: the module on $arch replays blocks otherwise"; return 1; }
  echo "module: $(grep -ac '^BLOCK' native.replay) blocks, $(grep -ac '^STEP' native.replay) steps," \
       "$(grep -ac '^BILL' native.replay) bills: reports and blocks byte for byte as on $(uname -m)"
  local native_rate=(env COB_LIBRARY_PATH="$native" "$native/kavren-rate")
  local target_rate=(env COB_LIBRARY_PATH="$build" "${emulator[@]}" "$build/kavren-rate")
  rate "${native_rate[@]}" -- --bills native.bills --rejects native.rejects >native.out
  local native_status=$status
  rate "${target_rate[@]}" -- --bills target.bills --rejects target.rejects >target.out
  [ "$status" = "$native_status" ] || { echo "FAILED: exit status $status on $arch, $native_status natively"; return 1; }
  cmp native.out target.out && cmp native.bills target.bills && cmp native.rejects target.rejects ||
    { echo "FAILED: kavren-rate on $arch rates $records records otherwise"; return 1; }
  echo "kavren-rate: $records records, report, $(($(wc -l <native.bills) - 1)) bills and" \
       "$(($(wc -l <native.rejects) - 1)) rejects byte for byte as on $(uname -m)"
  # One run's journal header binds the same inputs and options on both: its
  # words, but for the module's digest and path, are the same bytes.
  rate "${native_rate[@]}" -- --journal native.journal >/dev/null
  rate "${target_rate[@]}" -- --journal target.journal >/dev/null
  cmp -n 32 -i 24 native.journal target.journal && cmp -n 128 -i 72 native.journal target.journal ||
    { echo "FAILED: the journal header binds the inputs or options otherwise on $arch"; return 1; }
  echo "journal header: the inputs' and options' bindings are the same bytes"
  shards_cross "$native_status" "${native_rate[@]}" -- "${target_rate[@]}"
  journal_crosses "$(uname -m)-to-$arch" "${native_rate[@]}" -- "${target_rate[@]}"
  journal_crosses "$arch-to-$(uname -m)" "${target_rate[@]}" -- "${native_rate[@]}"
}

# package_serves_the_example ARCH: the package of the cross build, unpacked,
# prints the example's report under qemu with the module it carries.
package_serves_the_example() {
  local arch=$1 build=$root/build-$1 deb
  deb=$(bash "$root/scripts/package.sh" --arch "$arch" | tail -n 1)
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || { echo "FAILED: $deb is not for $arch"; return 1; }
  rm -rf "$build/package-root"
  dpkg-deb -x "$deb" "$build/package-root"
  local status=0
  env -u COB_LIBRARY_PATH "qemu-$(triplet "$arch" | cut -d- -f1)-static" "$build/package-root/usr/bin/kavren-rate" \
    --module-dir "$build/package-root/usr/lib/$(triplet "$arch")/gnucobol" --tariffs "$root/examples/tariffs.csv" \
    --checkpoint 4 --cdrs "$root/examples/cdrs.csv" >"$build/package-example.out" </dev/null || status=$?
  [ "$status" = 1 ] && cmp "$root/examples/kavren-rate.out" "$build/package-example.out" ||
    { echo "FAILED: the $arch package does not print the example's report (exit status $status)"; return 1; }
  echo "package: $(basename "$deb") ($(dpkg-deb -f "$deb" Depends)) prints the example's report"
}

# cross_one ARCH: build, test under qemu, compare, package
cross_one() {
  local arch=$1 build=$root/build-$1 t=$SECONDS times=()
  echo "== $arch: build"
  cmake -S "$root" -B "$build" --toolchain "$root/cmake/toolchains/$(triplet "$arch").cmake" \
    -DCMAKE_BUILD_TYPE=Release -DKAVREN_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)"
  times+=("build $((SECONDS - t)) s") t=$SECONDS
  echo "== $arch: the arch tests under qemu"
  # Only what depends on the byte order and the architecture (the arch
  # label, see TESTING.md): the rest is the same logic as natively, and the
  # comparisons below hold the target's bytes to this machine's.
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L arch
  times+=("tests $((SECONDS - t)) s") t=$SECONDS
  echo "== $arch: against the $(uname -m) build"
  compare_with_native "$arch"
  times+=("comparisons $((SECONDS - t)) s") t=$SECONDS
  echo "== $arch: package"
  package_serves_the_example "$arch"
  times+=("package $((SECONDS - t)) s")
  echo "times: $(printf '%s; ' "${times[@]}")"
}

declare -A pids started
for arch in "${arches[@]}"; do
  started[$arch]=$(date +%s)
  cross_one "$arch" >"$root/build-$arch/test-cross.log" 2>&1 &
  pids[$arch]=$!
done
failed=0
for arch in "${arches[@]}"; do
  if wait "${pids[$arch]}"; then
    grep -E '^(module:|kavren-rate: [0-9]+ records, report|journal header:|plan:|shards:|package:|times:|.*: a journal cut at|.*: resumed by its own build|[0-9]+% tests passed)' "$root/build-$arch/test-cross.log" |
      sed "s/^/$arch: /" >&2
    echo "$arch: passed in $(($(date +%s) - started[$arch])) s (built, tested under qemu, compared, packaged)" >&2
  else
    cat "$root/build-$arch/test-cross.log" >&2
    echo "$arch: FAILED after $(($(date +%s) - started[$arch])) s" >&2
    failed=1
  fi
done
exit "$failed"
