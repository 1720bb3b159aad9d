#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, for tests and CI. As root.
#
#   eval "$(bash scripts/slurm-local.sh up)"   start it; prints the export line
#   bash scripts/slurm-local.sh status         exit 0 when up, 3 when down
#   bash scripts/slurm-local.sh down           stop it, check nothing is left
#
# In a script, take up's status before the line it prints: eval of nothing
# succeeds, and the Slurm commands after it would run with no SLURM_CONF.
#   conf=$(bash scripts/slurm-local.sh up) || exit 1; eval "$conf"
#
# Everything it writes (slurm.conf, logs, PIDs, controller state, spool, the
# munge key and socket) is under one folder: $KAVREN_SLURM_DIR, by default
# build-slurm/ in this checkout. Its own munged, with its own key and socket,
# so that it neither needs nor disturbs a munged the machine may run.
# Controller and node are on 127.0.0.1; no command here looks up a name.
# Ports: $KAVREN_SLURM_PORT and the next one (default 6817 and 6818).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${KAVREN_SLURM_DIR:-$root/build-slurm}
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
port=${KAVREN_SLURM_PORT:-6817}
timeout=${KAVREN_SLURM_TIMEOUT:-30}
conf=$dir/slurm.conf
# Every Slurm command below finds its configuration here: without it, a
# command asks DNS where the controller is.
export SLURM_CONF=$conf
# Marks the daemons and all they start (slurmstepd, not the jobs' own
# processes), so that `down` can find what is left of this cluster without
# going by a process name.
marker=KAVREN_SLURM_CLUSTER=$dir
daemons=(slurmd slurmctld munged)   # in the order they stop

die() { echo "slurm-local: $*" >&2; exit 1; }
say() { echo "slurm-local: $*" >&2; }

install_missing() {
  local p missing=()
  for p in slurm-wlm munge; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  say "installing: ${missing[*]}"
  # Wait for another apt or dpkg run to finish instead of failing.
  local apt=(apt-get -o DPkg::Lock::Timeout=600)
  "${apt[@]}" update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >&2
}

pid_of() { local pid _; read -r pid _ 2>/dev/null <"$dir/run/$1.pid" && echo "$pid"; }

# A process's start time in clock ticks since boot: with its PID, it names
# that process and not a later one given the same number.
start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

# A process that has not ended: an ended daemon may stay a zombie for a while,
# its parent being init, which need not reap it at once.
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# The daemon recorded under NAME is still running.
alive() {
  local pid started
  read -r pid started 2>/dev/null <"$dir/run/$1.pid" || return 1
  [ -n "$pid" ] && [ "$(start_time "$pid")" = "$started" ] && running "$pid"
}

node_state() { sinfo -h -n "$node" -o %T 2>/dev/null || true; }

# PIDs of every process still carrying this cluster's mark.
leftovers() {
  local f pid
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}; pid=${pid%/environ}
    [ "$pid" = "$$" ] && continue
    grep -qxF "$marker" <<<"$({ tr '\0' '\n' <"$f"; } 2>/dev/null)" && echo "$pid"
  done
  return 0
}

show_logs() {
  local f
  for f in "$dir"/log/*.log "$dir"/log/*.out "$dir/munge/munged.log"; do
    [ -e "$f" ] || continue
    echo "---- $f (last 30 lines)" >&2
    tail -n 30 "$f" >&2
  done
}

write_conf() {
  # The node's CPUs and memory as slurmd sees them (it reads no
  # configuration for this), less its own uptime line.
  local hw
  hw=$(slurmd -C)
  hw=${hw%%$'\n'*}
  case $hw in NodeName=*) ;; *) die "slurmd -C printed no node line: $hw" ;; esac
  hw=${hw#NodeName=* }
  cat >"$conf" <<EOF
# A one-node cluster on 127.0.0.1, written by scripts/slurm-local.sh.
ClusterName=kavren-local
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/run/slurmctld.daemon.pid
SlurmdPidFile=$dir/run/slurmd.daemon.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
# Need nothing from the host; with task/affinity a task sees only its CPUs.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
# Cores as the unit, memory not counted, so that jobs share the node.
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
# Start a job as soon as it is submitted rather than after up to 3 s.
SchedulerParameters=batch_sched_delay=0
# No accounting: a finished job is known to scontrol for MinJobAge seconds.
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MinJobAge=3600
MailProg=/bin/true
MpiDefault=none
ReturnToService=2
NodeName=$node NodeHostname=$node NodeAddr=127.0.0.1 $hw State=UNKNOWN
PartitionName=local Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
}

start_munged() {
  # munged's own folder: the key only it can read, its socket, seed and log;
  # the folder must be open for every user to reach the socket.
  install -d -m 0755 -o munge -g munge "$dir/munge"
  if [ ! -s "$dir/munge/munge.key" ]; then
    mungekey --create --keyfile="$dir/munge/munge.key" 2>/dev/null ||
      dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
    chown munge:munge "$dir/munge/munge.key"
    chmod 0400 "$dir/munge/munge.key"
  fi
  # setpriv, unlike runuser, leaves no wrapper process holding the PID.
  # The origin address is given so that munged looks up no host name.
  start munged setpriv --reuid=munge --regid=munge --init-groups \
    /usr/sbin/munged -F --socket="$dir/munge/munge.socket" \
    --key-file="$dir/munge/munge.key" --pid-file="$dir/munge/munged.pid" \
    --seed-file="$dir/munge/munged.seed" --log-file="$dir/munge/munged.log" \
    --origin=127.0.0.1
  local t0=$SECONDS
  until [ -S "$dir/munge/munge.socket" ]; do
    alive munged || fail "munged stopped while starting"
    [ $((SECONDS - t0)) -lt "$timeout" ] || fail "munged not up after $timeout s"
    sleep 0.1
  done
}

# A start that failed: the logs, then nothing of it left running.
fail() {
  show_logs
  down >/dev/null 2>&1 || true
  die "$* (logs in $dir/log and $dir/munge)"
}

# Starts a daemon in the background, in a session of its own, with no
# terminal and no standard output left open (the caller's $(...) would wait
# for it), and records its PID.
start() {
  local name=$1; shift
  env "$marker" setsid "$@" </dev/null >>"$dir/log/$name.out" 2>&1 &
  echo "$! $(start_time $!)" >"$dir/run/$name.pid"
}

status() {
  local d up=0
  for d in "${daemons[@]}"; do
    if alive "$d"; then echo "$d: running, PID $(pid_of "$d")"; up=$((up + 1))
    else echo "$d: not running"; fi
  done
  [ "$up" -eq 3 ] || return 3
  echo "node $node: $(node_state)"
  echo "export SLURM_CONF=$conf"
}

up() {
  install_missing
  if alive munged && alive slurmctld && alive slurmd &&
     [[ $(node_state) =~ ^(idle|mixed|allocated|completing)$ ]]; then
    say "already up ($dir)"
    echo "export SLURM_CONF=$conf"
    return
  fi
  if [ -n "$(leftovers)" ]; then
    say "partly up; stopping what is left first"
    down >/dev/null
  fi
  local t0=$SECONDS start_ns
  start_ns=$(date +%s%N)
  # A fresh controller state and spool each time: no job of an earlier run.
  rm -rf "$dir/state" "$dir/spool" "$dir/run" "$dir/log"
  mkdir -p "$dir/state" "$dir/spool" "$dir/run" "$dir/log"
  write_conf
  start_munged
  start slurmctld slurmctld -D
  start slurmd slurmd -D -N "$node"
  local state
  while :; do
    state=$(node_state)
    [ "$state" = idle ] && break
    for d in "${daemons[@]}"; do
      alive "$d" || fail "$d stopped while starting"
    done
    [ $((SECONDS - t0)) -lt "$timeout" ] ||
      fail "node $node not idle after $timeout s (state: ${state:-no answer})"
    sleep 0.1
  done
  say "up: node $node idle $(( ($(date +%s%N) - start_ns) / 1000000 )) ms after the start"
  echo "export SLURM_CONF=$conf"
}

# Stops the daemons by their PIDs, slurmd first, and anything they started.
stop_pids() {
  local pid i left
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for ((i = 0; i < 100; i++)); do
    left=
    for pid in "$@"; do running "$pid" && left=1; done
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null || true; done
  sleep 0.2
}

down() {
  local d pids=() left
  if alive slurmctld && [ -n "$(squeue -h -o %i 2>/dev/null)" ]; then
    # Running jobs would outlive slurmd in their slurmstepd.
    scancel --signal=KILL --full --user=root 2>/dev/null || true
    scancel --user=root 2>/dev/null || true
  fi
  for d in "${daemons[@]}"; do
    alive "$d" && pids+=("$(pid_of "$d")")
    # Keep munged until slurmd and slurmctld are gone.
    if [ "$d" = slurmctld ] && [ ${#pids[@]} -gt 0 ]; then stop_pids "${pids[@]}"; pids=(); fi
  done
  [ ${#pids[@]} -eq 0 ] || stop_pids "${pids[@]}"
  left=$(leftovers)
  if [ -n "$left" ]; then
    # shellcheck disable=SC2086
    stop_pids $left
    left=$(leftovers)
  fi
  rm -f "$dir"/run/*.pid "$dir/munge/munge.socket"
  [ -z "$left" ] || die "still running after down: PIDs ${left//$'\n'/ }"
  say "down ($dir)"
}

[ "$(id -u)" -eq 0 ] || die "runs as root (it installs packages and starts daemons)"
# The node's name: this machine's short name, which slurmd and slurmctld
# take as theirs. Its address is given in slurm.conf, so it need not resolve.
# (uname, not hostname -s: no lookup of any kind.)
node=$(uname -n)
node=${node%%.*}
mkdir -p "$dir"

case ${1:-} in
  up) up ;;
  down) down ;;
  status) status ;;
  *) echo "usage: $0 up|down|status" >&2; exit 2 ;;
esac
