#!/bin/sh
# Times `alnkit flagstat` against the inflate-only baseline on simulated
# data and prints a table; the same table goes to bench/results/ as CSV.
#
# Usage: bench/run.sh path/to/alnkit
# Environment: BENCH_PAIRS (read pairs to simulate, default 1500000),
#              BENCH_RUNS (timed runs per command, default 5).
set -eu
ALNKIT=$(cd "$(dirname "${1:?usage: bench/run.sh path/to/alnkit}")" && pwd)/$(basename "$1")
TOOLS=$(dirname "$ALNKIT")/bench
HERE=$(cd "$(dirname "$0")" && pwd)
DATA=$HERE/data
RESULTS=$HERE/results
PAIRS=${BENCH_PAIRS:-1500000}
RUNS=${BENCH_RUNS:-5}
SEED=11

for tool in "$TOOLS/alnsim" "$TOOLS/bgzf_inflate_baseline" /usr/bin/time; do
    [ -x "$tool" ] || { echo "bench: $tool is missing" >&2; exit 1; }
done
mkdir -p "$DATA" "$RESULTS"

BAM=$DATA/sim-$PAIRS-s$SEED.bam
if [ ! -s "$BAM" ]; then
    echo "bench: simulating $PAIRS read pairs into $BAM" >&2
    start=$(date +%s%N)
    "$TOOLS/alnsim" -n "$PAIRS" -s "$SEED" -@ "$(nproc 2>/dev/null || echo 1)" -f "$DATA/sim-ref.fa" -b "$BAM.tmp"
    mv "$BAM.tmp" "$BAM"
    echo "bench: simulated in $(( ($(date +%s%N) - start) / 1000000 )) ms" >&2
fi
BYTES=$(stat -c %s "$BAM")
RECORDS=$("$ALNKIT" flagstat "$BAM" | awk 'NR == 1 { print $1 + $3 }')
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# Runs a command RUNS times (after one untimed run that warms the page
# cache); prints "median_seconds peak_kib".
measure() {
    "$@" >/dev/null
    i=0
    : >"$TMP/times"
    : >"$TMP/mem"
    while [ "$i" -lt "$RUNS" ]; do
        start=$(date +%s%N)
        /usr/bin/time -f %M -o "$TMP/rss" "$@" >/dev/null
        end=$(date +%s%N)
        echo $(( end - start )) >>"$TMP/times"
        cat "$TMP/rss" >>"$TMP/mem"
        i=$((i + 1))
    done
    median=$(sort -n "$TMP/times" | awk '{ t[NR] = $1 } END { print (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) / 1e9 }')
    peak=$(sort -n "$TMP/mem" | tail -1)
    echo "$median $peak"
}

CSV=$RESULTS/flagstat-$(date +%Y%m%d-%H%M%S).csv
echo "command,threads,seconds,records_per_s,mb_per_s,peak_mib,ratio_to_baseline" >"$CSV"
BASE_SECONDS=""

# One table row: label, then the command to time.
row() {
    label=$1
    shift
    set -- $(measure "$@")
    [ -n "$BASE_SECONDS" ] || BASE_SECONDS=$1
    awk -v label="$label" -v s="$1" -v k="$2" -v b="$BASE_SECONDS" -v r="$RECORDS" -v n="$BYTES" -v csv="$CSV" 'BEGIN {
        printf "%-24s %7d %9.3f %13.0f %9.1f %9.1f %8.2f\n", label, 1, s, r / s, n / s / 1e6, k / 1024, s / b
        printf "%s,%d,%.3f,%.0f,%.1f,%.1f,%.3f\n", label, 1, s, r / s, n / s / 1e6, k / 1024, s / b >>csv
    }'
}

echo "input: $BAM ($RECORDS records, $BYTES bytes; MB/s of the compressed file; median of $RUNS runs)"
printf '%-24s %7s %9s %13s %9s %9s %8s\n' command threads seconds records/s MB/s peak_MiB ratio
row bgzf_inflate_baseline "$TOOLS/bgzf_inflate_baseline" "$BAM"
row "alnkit flagstat" "$ALNKIT" flagstat "$BAM"
echo "written to $CSV"
