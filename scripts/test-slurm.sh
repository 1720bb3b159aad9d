#!/usr/bin/env bash
# A sharded rating through a real Slurm cluster of two nodes, as root: the
# cluster started (scripts/slurm-local.sh up, KAVREN_SLURM_NODES=2),
# tests/slurm/sharded_run.sh
# over this checkout's build (scripts/setup.sh builds it if need be), the
# cluster stopped again whatever the test's result. CI runs it after the
# other tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "test-slurm.sh: a Slurm cluster on this machine needs root" >&2; exit 2; }
source "$root/scripts/setup.sh" tests >&2
# Two nodes; a lost node DOWN after 5 s unheard of, a requeued task held
# 5 s: the test waits on those states.
export KAVREN_SLURM_NODES=2 KAVREN_SLURM_NODE_TIMEOUT=${KAVREN_SLURM_NODE_TIMEOUT:-5}
export KAVREN_SLURM_CRED_EXPIRE=${KAVREN_SLURM_CRED_EXPIRE:-5}
# Every Slurm command below finds its configuration through SLURM_CONF; up's
# status is taken before its line is evaluated.
conf=$(bash "$root/scripts/slurm-local.sh" up)
eval "$conf"
status=0
bash "$root/tests/slurm/sharded_run.sh" "$root/build/kavren-rate" "$root/build" "$root/build/tests/generate-cdrs" \
  "$root/examples/tariffs.csv" "$root/build/tests/ending" || status=$?
bash "$root/scripts/slurm-local.sh" down
exit "$status"
