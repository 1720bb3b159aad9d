#!/usr/bin/env bash
# Writes N generated CDRs as CSV on standard output, for load runs against
# the example tariffs: all three charge models, prefixes with and without a
# tariff, and one record of unknown call type in every 1000.
#   generate-cdrs.sh N
set -euo pipefail
awk -v n="${1:?usage: generate-cdrs.sh N}" 'BEGIN {
  split("MOB FIX INT DAT ROA", prefix, " ")
  print "id,duration,call_type,surcharge_flag"
  seed = 12345
  for (i = 1; i <= n; i++) {
    seed = (seed * 1103515245 + 12345) % 2147483648
    type = sprintf("%02d", i % 3 + 1)
    if (i % 1000 == 500) type = "07"
    flag = (seed % 4 == 0) ? "Y" : ""
    printf "%s%07d,%d,%s,%s\n", prefix[i % 5 + 1], i % 10000000, seed % 7200, type, flag
  }
}'
