# Sourced by the tests that rate tables of small CDR files: they write a
# CSV file on standard output.

# cdrs N FAILING...: N records, billed (type 02) but for the numbers given
# (type 07, which the module fails).
cdrs() {
  local n=$1
  shift
  echo "id,duration,call_type,surcharge_flag"
  awk -v n="$n" -v failing=" $* " 'BEGIN {
    for (i = 1; i <= n; ++i) printf "ID%08d,%d,%s,\n", i, i * 7, index(failing, " " i " ") ? "07" : "02" }'
}

# quoted_cdrs N SKEW: N records whose texts are quoted and hold line ends
# and quotes, so that the pieces a file is checked in begin inside quoted
# fields; SKEW shifts where they begin.
quoted_cdrs() {
  echo "id,duration,call_type,surcharge_flag,text_b"
  awk -v n="$1" -v skew="$2" 'BEGIN {
    printf "\"%*s\",1,02,,x\n", skew % 10, "S"
    for (i = 1; i <= n; ++i) printf "Q%07d,%d,%s,,\"a\"\"\n%03d\"\n", i, i % 997, i % 1013 == 0 ? "09" : "03", i % 1000 }'
}
