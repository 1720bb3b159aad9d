#!/usr/bin/env bash
# A Slurm cluster of one or two nodes on this machine, for tests and CI. As root.
#
#   eval "$(bash scripts/slurm-local.sh up)"   start it; prints the export line
#   bash scripts/slurm-local.sh status         exit 0 when up, 3 when down
#   bash scripts/slurm-local.sh down           stop it, check nothing is left
# With two nodes (KAVREN_SLURM_NODES=2 when it is brought up), also:
#   bash scripts/slurm-local.sh cut            the second node's link cut: its
#                                              slurmd and tasks go on, unheard
#   bash scripts/slurm-local.sh join           the link back
#   bash scripts/slurm-local.sh crash          the second node crashes: its
#                                              slurmd and all it runs killed
#   bash scripts/slurm-local.sh node2          prints the second node's name
#
# In a script, take up's status before the line it prints: eval of nothing
# succeeds, and the Slurm commands after it would run with no SLURM_CONF.
#   conf=$(bash scripts/slurm-local.sh up) || exit 1; eval "$conf"
#
# Everything it writes (slurm.conf, logs, PIDs, controller state, spool, the
# munge key and socket) is under one folder: $KAVREN_SLURM_DIR, by default
# build-slurm/ in this checkout. Its own munged, with its own key and socket,
# so that it neither needs nor disturbs a munged the machine may run.
# Controller and first node are on 127.0.0.1; no command here looks up a name.
# The second node is a slurmd with a host name of its own in a network and
# UTS namespace of its own, on 127.0.0.2 of that namespace's loopback; socat
# relays over unix sockets join it to the host's loopback (the controller's
# and the first node's ports into it, its own port out to 127.0.0.2 on the
# host). Nothing leaves the machine. Both nodes see the host's file system.
# Ports: $KAVREN_SLURM_PORT and the next two (default 6817 to 6819).
# Arrays up to $KAVREN_SLURM_ARRAY_SIZE - 1 as their highest task index
# (MaxArraySize, default 10001).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/packages.sh"
dir=${KAVREN_SLURM_DIR:-$root/build-slurm}
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
port=${KAVREN_SLURM_PORT:-6817}
timeout=${KAVREN_SLURM_TIMEOUT:-30}
array_size=${KAVREN_SLURM_ARRAY_SIZE:-10001}
# A node unheard of for this long is DOWN, its tasks NODE_FAIL.
node_timeout=${KAVREN_SLURM_NODE_TIMEOUT:-10}
# How long a requeued task is held before it may start again: the job
# credential's lifetime (cred_expire), 120 s unless said.
cred_expire=${KAVREN_SLURM_CRED_EXPIRE:-20}
conf=$dir/slurm.conf
# Every Slurm command below finds its configuration here: without it, a
# command asks DNS where the controller is.
export SLURM_CONF=$conf
# Marks the daemons and all they start (slurmstepd, not the jobs' own
# processes), so that `down` can find what is left of this cluster without
# going by a process name.
marker=KAVREN_SLURM_CLUSTER=$dir
daemons=(slurmd slurmctld munged)   # in the order they stop
# The second node's processes, by the names their PID files have.
node2_relays=(relay-ctld-host relay-ctld-in relay-node1-host relay-node1-in relay-node2-in relay-node2-host)

die() { echo "slurm-local: $*" >&2; exit 1; }
say() { echo "slurm-local: $*" >&2; }

install_missing() {
  local packages=(slurm-wlm munge) missing
  # socat relays the second node's link; ip gives it its address.
  [ "${KAVREN_SLURM_NODES:-1}" -eq 1 ] || packages+=(socat iproute2)
  mapfile -t missing < <(missing_packages "${packages[@]}")
  install_packages -- "${missing[@]}"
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

node_state() { sinfo -h -n "$1" -o %T 2>/dev/null || true; }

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

# The number of nodes: as the cluster was brought up, else as asked.
nodes() {
  local n
  if read -r n 2>/dev/null <"$dir/run/nodes"; then echo "$n"; else echo "${KAVREN_SLURM_NODES:-1}"; fi
}

write_conf() {
  # The node's CPUs and memory as slurmd sees them (it reads no
  # configuration for this), less its own uptime line. The second node
  # has the same: it is this machine too.
  local hw
  hw=$(slurmd -C)
  hw=${hw%%$'\n'*}
  case $hw in NodeName=*) ;; *) die "slurmd -C printed no node line: $hw" ;; esac
  hw=${hw#NodeName=* }
  local node_lines="NodeName=$node NodeHostname=$node NodeAddr=127.0.0.1 Port=$((port + 1)) $hw State=UNKNOWN"
  local partition=$node
  if [ "$(nodes)" -eq 2 ]; then
    node_lines+=$'\n'"NodeName=$node2 NodeHostname=$node2 NodeAddr=127.0.0.2 Port=$((port + 2)) $hw State=UNKNOWN"
    partition=$node,$node2
  fi
  cat >"$conf" <<EOF
# A cluster of $(nodes) node(s) on this machine, written by scripts/slurm-local.sh.
ClusterName=kavren-local
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
# cred_expire: also how long a requeued task waits before it starts again.
AuthInfo=socket=$dir/munge/munge.socket,cred_expire=$cred_expire
StateSaveLocation=$dir/state
# %n: each node's slurmd keeps its own spool, PID and log.
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/run/slurmctld.daemon.pid
SlurmdPidFile=$dir/run/slurmd-%n.daemon.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd-%n.log
# Need nothing from the host; with task/affinity a task sees only its CPUs.
ProctrackType=proctrack/linuxproc
TaskPlugin=task/affinity
# Cores as the unit, memory not counted, so that jobs share the node.
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
# Start a job as soon as it is submitted rather than after up to 3 s, and
# look at pending jobs every 2 s rather than 60 (30 for backfill): a
# dependency met by a node's failure is seen that soon.
SchedulerParameters=batch_sched_delay=0,sched_interval=2,bf_interval=2
# An array's highest task index is MaxArraySize - 1; sbatch refuses more.
MaxArraySize=$array_size
MaxJobCount=$((array_size * 10))
# No accounting: a finished job is known to scontrol for MinJobAge seconds.
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MinJobAge=3600
MailProg=/bin/true
MpiDefault=none
# A node unheard of for SlurmdTimeout is DOWN and its tasks NODE_FAIL; it
# comes back when its slurmd registers again.
SlurmdTimeout=$node_timeout
ReturnToService=2
$node_lines
PartitionName=local Nodes=$partition Default=YES MaxTime=INFINITE State=UP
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

# The names of the processes the cluster needs up, as their PID files have them.
needed() {
  echo "${daemons[@]}"
  [ "$(nodes)" -eq 1 ] || echo node2 slurmd2 "${node2_relays[@]}"
}

all_up() {
  local d
  for d in $(needed); do alive "$d" || return 1; done
}

status() {
  local d up=1
  for d in $(needed); do
    if alive "$d"; then echo "$d: running, PID $(pid_of "$d")"
    else echo "$d: not running"; up=0; fi
  done
  alive slurmctld || return 3
  echo "node $node: $(node_state "$node")"
  [ "$(nodes)" -eq 1 ] || echo "node $node2: $(node_state "$node2")"
  echo "export SLURM_CONF=$conf"
  [ "$up" -eq 1 ] || return 3
}

# The second node's namespaces: a process that holds a network and a UTS
# namespace of their own, in which the host name is the node's and the
# loopback has 127.0.0.2 (slurmd will not listen on 127.0.0.1 alone).
start_node2_namespace() {
  rm -f "$dir/run/node2.ready"
  # shellcheck disable=SC2016  # expanded by the namespace's shell
  start node2 unshare --net --uts -- sh -c 'hostname "$1" && ip link set lo up &&
    ip addr add 127.0.0.2/8 dev lo && : >"$2" && exec sleep infinity' sh "$node2" "$dir/run/node2.ready"
  local t0=$SECONDS
  until [ -e "$dir/run/node2.ready" ]; do
    alive node2 || fail "the second node's namespace stopped while being made"
    [ $((SECONDS - t0)) -lt "$timeout" ] || fail "the second node's namespace not ready after $timeout s"
    sleep 0.05
  done
}

# The prefix that runs a command in the second node's namespaces.
in_node2() { node2_prefix=(nsenter -t "$(pid_of node2)" -n -u --); }

# The link: for each port, a relay on each side joined by a unix socket in
# $dir/link: the controller's and the first node's ports into the second
# node's namespace, the second node's port out to 127.0.0.2 on the host.
# Relays not running are started; those running are left.
start_link() {
  local l=$dir/link node2_prefix
  in_node2
  mkdir -p "$l"
  alive relay-ctld-host ||
    start relay-ctld-host socat UNIX-LISTEN:"$l/ctld.sock",fork,unlink-early TCP:127.0.0.1:"$port"
  alive relay-node1-host ||
    start relay-node1-host socat UNIX-LISTEN:"$l/node1.sock",fork,unlink-early TCP:127.0.0.1:"$((port + 1))"
  alive relay-node2-in ||
    start relay-node2-in "${node2_prefix[@]}" socat UNIX-LISTEN:"$l/node2.sock",fork,unlink-early TCP:127.0.0.2:"$((port + 2))"
  alive relay-ctld-in ||
    start relay-ctld-in "${node2_prefix[@]}" socat TCP-LISTEN:"$port",bind=127.0.0.1,fork,reuseaddr UNIX-CONNECT:"$l/ctld.sock"
  alive relay-node1-in ||
    start relay-node1-in "${node2_prefix[@]}" socat TCP-LISTEN:"$((port + 1))",bind=127.0.0.1,fork,reuseaddr UNIX-CONNECT:"$l/node1.sock"
  alive relay-node2-host ||
    start relay-node2-host socat TCP-LISTEN:"$((port + 2))",bind=127.0.0.2,fork,reuseaddr UNIX-CONNECT:"$l/node2.sock"
}

# Stops a process and its process group (a relay's connections are its
# children, in its group: start gave each its own session).
stop_group() {
  local pid
  pid=$(pid_of "$1") || return 0
  alive "$1" || return 0
  kill -TERM -- "-$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do running "$pid" || break; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
}

# The link cut: every relay and its connections stopped. The second node's
# slurmd and tasks go on, unheard of by the controller.
cut() {
  local r
  for r in "${node2_relays[@]}"; do stop_group "$r"; done
  say "the link to $node2 is cut"
}

# PIDs of the processes in the second node's network namespace, but its
# holder.
node2_pids() {
  local holder ns f pid
  holder=$(pid_of node2) || return 0
  ns=$(readlink "/proc/$holder/ns/net" 2>/dev/null) || return 0
  for f in /proc/[0-9]*/ns/net; do
    pid=${f#/proc/}; pid=${pid%/ns/net}
    [ "$pid" = "$holder" ] && continue
    [ "$(readlink "$f" 2>/dev/null)" = "$ns" ] && echo "$pid"
  done
  return 0
}

# The second node crashes: everything in its namespace, slurmd, its
# slurmstepd, the tasks and the inner relays, killed at once.
crash() {
  local pids i
  for ((i = 0; i < 20; i++)); do
    pids=$(node2_pids)
    [ -n "$pids" ] || break
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.05
  done
  [ -z "$(node2_pids)" ] || die "processes left in $node2's namespace: $(node2_pids | tr '\n' ' ')"
  say "$node2 crashed: its slurmd and tasks killed"
}

# The link back, and the second node's slurmd if it crashed.
join() {
  alive node2 || die "no second node: bring the cluster up with KAVREN_SLURM_NODES=2"
  start_link
  local node2_prefix
  in_node2
  alive slurmd2 || start slurmd2 "${node2_prefix[@]}" slurmd -D -N "$node2"
  say "$node2 joined again"
}

up() {
  install_missing
  if [ "$(nodes)" = "${KAVREN_SLURM_NODES:-1}" ] && all_up && [[ $(node_state "$node") =~ ^(idle|mixed|allocated|completing)$ ]]; then
    say "already up ($dir)"
    echo "export SLURM_CONF=$conf"
    return
  fi
  if [ -n "$(leftovers)" ]; then
    say "partly up; stopping what is left first"
    down >/dev/null
  fi
  local t0=$SECONDS start_ns n=${KAVREN_SLURM_NODES:-1} names=$node
  case $n in 1 | 2) ;; *) die "KAVREN_SLURM_NODES: 1 or 2, not $n" ;; esac
  start_ns=$(date +%s%N)
  # A fresh controller state and spool each time: no job of an earlier run.
  rm -rf "$dir/state" "$dir/spool" "$dir/run" "$dir/log" "$dir/link"
  mkdir -p "$dir/state" "$dir/spool" "$dir/run" "$dir/log"
  echo "$n" >"$dir/run/nodes"
  write_conf
  start_munged
  start slurmctld slurmctld -D
  start slurmd slurmd -D -N "$node"
  if [ "$n" -eq 2 ]; then
    names+=" $node2"
    start_node2_namespace
    start_link
    local node2_prefix
    in_node2
    start slurmd2 "${node2_prefix[@]}" slurmd -D -N "$node2"
  fi
  local state d idle
  while :; do
    idle=1
    for d in $names; do
      state=$(node_state "$d")
      [ "$state" = idle ] || { idle=0; break; }
    done
    [ "$idle" -eq 1 ] && break
    for d in $(needed); do
      alive "$d" || fail "$d stopped while starting"
    done
    [ $((SECONDS - t0)) -lt "$timeout" ] ||
      fail "node $d not idle after $timeout s (state: ${state:-no answer})"
    sleep 0.1
  done
  say "up: $n node(s) ($names) idle $(( ($(date +%s%N) - start_ns) / 1000000 )) ms after the start"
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
  local d r pids=() left
  if alive slurmctld && [ -n "$(squeue -h -o %i 2>/dev/null)" ]; then
    # Running jobs would outlive slurmd in their slurmstepd.
    scancel --signal=KILL --full --user=root 2>/dev/null || true
    scancel --user=root 2>/dev/null || true
  fi
  # The second node as in a crash: its tasks too, which a cut link keeps
  # from hearing scancel.
  if alive node2; then
    crash >/dev/null 2>&1 || true
    for r in "${node2_relays[@]}"; do stop_group "$r"; done
  fi
  for d in "${daemons[@]}"; do
    alive "$d" && pids+=("$(pid_of "$d")")
    # Keep munged until slurmd and slurmctld are gone.
    if [ "$d" = slurmctld ] && [ ${#pids[@]} -gt 0 ]; then stop_pids "${pids[@]}"; pids=(); fi
  done
  [ ${#pids[@]} -eq 0 ] || stop_pids "${pids[@]}"
  alive node2 && stop_pids "$(pid_of node2)"
  left=$(leftovers)
  if [ -n "$left" ]; then
    # shellcheck disable=SC2086
    stop_pids $left
    left=$(leftovers)
  fi
  rm -f "$dir"/run/*.pid "$dir/munge/munge.socket"
  rm -rf "$dir/link"
  [ -z "$left" ] || die "still running after down: PIDs ${left//$'\n'/ }"
  say "down ($dir)"
}

[ "$(id -u)" -eq 0 ] || die "runs as root (it installs packages and starts daemons)"
# The node's name: this machine's short name, which slurmd and slurmctld
# take as theirs. Its address is given in slurm.conf, so it need not resolve.
# (uname, not hostname -s: no lookup of any kind.) The second node's name
# is its own, set in its own UTS namespace.
node=$(uname -n)
node=${node%%.*}
node2=$node-n2
mkdir -p "$dir"

two_nodes() { [ "$(nodes)" -eq 2 ] || die "$1: the cluster has one node (bring it up with KAVREN_SLURM_NODES=2)"; }

case ${1:-} in
  up) up ;;
  down) down ;;
  status) status ;;
  cut) two_nodes cut; cut ;;
  join) two_nodes join; join ;;
  crash) two_nodes crash; crash ;;
  node2) two_nodes node2; echo "$node2" ;;
  *) echo "usage: $0 up|down|status|cut|join|crash|node2" >&2; exit 2 ;;
esac
