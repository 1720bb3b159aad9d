# Sourced by the tests of runs that must leave an earlier run's outputs as
# they were, in the folder out: run.bills, run.rejects, run.report and
# run.out (for standard output), and link.bills.

# kept: the outputs as another run left them (of other.csv, with the
# script's $rate and $tariffs): a hard link to the bills, modes of their
# own, the rejects another user's (with root); their state in kept.state,
# the link's bytes' sum in link.sum.
kept() {
  rm -rf out && mkdir out
  "${emulator[@]}" "$rate" --tariffs "$tariffs" --cdrs other.csv --bills out/run.bills --rejects out/run.rejects \
    --report out/run.report >/dev/null 2>kept.err
  [ $? = 1 ] || fail "the earlier run: $(head -n 3 kept.err)"
  ln out/run.bills out/link.bills
  chmod 640 out/run.bills
  chmod 600 out/run.rejects
  [ "$(id -u)" = 0 ] && id nobody >/dev/null 2>&1 && chown nobody out/run.rejects
  printf 'a line before the run\n' >out/run.out
  state >kept.state
  md5sum <out/link.bills >link.sum
}
# state: each output's size, mode, links, file, owner and bytes. An empty
# one is as none: a killed run leaves an output that was not there, which
# it made to lock it, empty.
state() {
  local name
  for name in run.bills run.rejects run.report run.out link.bills; do
    if [ -s "out/$name" ]; then
      (cd out && stat -c '%n %s %a %h %i %u %g' "$name" && md5sum "$name")
    else
      echo "$name: none"
    fi
  done
}
kept_names='link.bills run.bills run.out run.rejects run.report '
# unchanged LABEL: every output as kept (the link's bytes too), and
# nothing else in the folder.
unchanged() {
  local now
  now=$(state)
  [ "$now" = "$(cat kept.state)" ] || { fail "$1: the outputs changed"; diff kept.state <(echo "$now") >&2; }
  cmp -s link.sum <(md5sum <out/link.bills) || fail "$1: the bills' other link changed"
  [ "$(cd out && ls -A | sort | tr '\n' ' ')" = "$kept_names" ] || fail "$1: left in the folder: $(ls -A out | tr '\n' ' ')"
}
