#!/bin/sh
# Puts two bench/run.sh CSV files side by side: seconds of each run for
# every row of the first and the second's time over the first's.
# Usage: bench/compare.sh old.csv new.csv
set -eu
[ $# -eq 2 ] || { echo "usage: bench/compare.sh old.csv new.csv" >&2; exit 1; }
awk -F, 'FNR == 1 { next }
    NR == FNR { old[$1 "," $2] = $3; next }
    { key = $1 "," $2; o = old[key]
      r = (o != "" && o != "failed" && $3 != "failed" && o > 0) ? sprintf("%.2f", $3 / o) : ""
      printf "%-34s %3d %10s %10s %7s\n", $1, $2, o == "" ? "-" : o, $3, r }' "$1" "$2"
