#!/bin/sh
# Plans a CDR file into shards, then submits them as one array and a merge
# after them (recover.sh, which is also the command to run after anything
# went wrong). Refuses, before planning, an array the cluster would refuse.
#   KAVREN_PARTS=/shared/day/parts sh submit.sh TARIFFS CDRS SHARDS [PLAN OPTIONS...]
# e.g. sh submit.sh tariffs.csv /shared/day/cdrs.csv 64 --batch 8 --checkpoint 8
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rate=${KAVREN_RATE:-kavren-rate}
parts=${KAVREN_PARTS:?set KAVREN_PARTS to the parts folder}
tariffs=$1 cdrs=$2 shards=$3
shift 3
case $shards in '' | *[!0-9]*) echo "submit.sh: SHARDS: a number, not $shards" >&2; exit 2 ;; esac
# Tasks are numbered 0 to SHARDS - 1: refused before planning when the
# cluster would refuse the array.
. "$here/array_limit.sh"
if said=$(array_refusal "$shards" $((shards - 1))); then
  echo "submit.sh: $shards shards: $said; nothing planned" >&2
  exit 2
elif [ $? -eq 2 ]; then
  echo "submit.sh: $said" >&2
  exit 2
fi
# The plan walks the file once on this machine, with all its CPUs.
"$rate" plan --tariffs "$tariffs" --cdrs "$cdrs" --shards "$shards" --parts "$parts" "$@" >&2
export KAVREN_PARTS
exec bash "$here/recover.sh"
