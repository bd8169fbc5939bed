#!/bin/sh
# Generates simulated data once, times every benchmark on it and prints one
# table; the same rows go to bench/results/bench-<time>.csv (compare two runs
# with bench/compare.sh).
#
# Usage: bench/run.sh path/to/alnkit
# Environment: BENCH_PAIRS    read pairs to simulate (default 500000, i.e.
#                             1 million records; 2500000 gives the 5 million
#                             records of the sort target)
#              BENCH_RUNS     timed runs per row, the median is shown (default 3)
#              BENCH_SORT_FIT sort budget per thread that holds every record (default 4G)
#              BENCH_SORT_TMP sort budget per thread that forces temporary files (default 16M)
#              BENCH_BIG_PAIRS read pairs of the unsorted file of the large sort
#                             (default 12500000, i.e. 25 million records)
#              BENCH_ONLY     run only the groups named here, e.g. "read write sort"
#                             (groups: read view write index sort sortbig merge rewrite markdup pileup coverage baq
#                             mpileup call concat stats)
set -eu
ALNKIT=$(cd "$(dirname "${1:?usage: bench/run.sh path/to/alnkit}")" && pwd)/$(basename "$1")
TOOLS=$(dirname "$ALNKIT")/bench
HERE=$(cd "$(dirname "$0")" && pwd)
DATA=$HERE/data
RESULTS=$HERE/results
PAIRS=${BENCH_PAIRS:-500000}
RUNS=${BENCH_RUNS:-3}
SORT_FIT=${BENCH_SORT_FIT:-4G}
SORT_TMP=${BENCH_SORT_TMP:-16M}
BIG_PAIRS=${BENCH_BIG_PAIRS:-12500000}
ONLY=${BENCH_ONLY:-read view write index sort sortbig merge rewrite markdup pileup coverage baq mpileup call concat stats}
SEED=11
CORES=$(nproc 2>/dev/null || echo 1)

for tool in "$TOOLS/alnsim" "$TOOLS/bgzf_inflate_baseline" "$TOOLS/bgzf_write_bench" "$TOOLS/pileup_walk" "$TOOLS/baq_bench" \
    "$TOOLS/varsim" "$TOOLS/varscore" /usr/bin/time; do
    [ -x "$tool" ] || { echo "bench: $tool is missing" >&2; exit 1; }
done
mkdir -p "$DATA" "$RESULTS"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# ---- data, made once per size and kept in bench/data/ ----

# simulate OUTPUT OPTION... : runs alnsim unless OUTPUT exists.
simulate() {
    out=$1
    shift
    [ -s "$out" ] && return 0
    echo "bench: simulating $out" >&2
    "$TOOLS/alnsim" -@ "$CORES" "$@" "$out.tmp"
    mv "$out.tmp" "$out"
}

BAM=$DATA/sim-$PAIRS-s$SEED.bam
UNSORTED=$DATA/sim-$PAIRS-s$SEED-unsorted.bam
SAM=$DATA/sim-$PAIRS-s$SEED.sam
simulate "$BAM" -n "$PAIRS" -s "$SEED" -f "$DATA/sim-ref.fa" -b
simulate "$UNSORTED" -n "$PAIRS" -s "$SEED" -u -b
simulate "$SAM" -n "$PAIRS" -s "$SEED" -o
BIG=$DATA/sim-$BIG_PAIRS-s$SEED-unsorted.bam
case " $ONLY " in *" sortbig "*) simulate "$BIG" -n "$BIG_PAIRS" -s "$SEED" -u -b ;; esac
PARTS=""
for i in 1 2 3 4; do
    part=$DATA/sim-$PAIRS-part$i.bam
    simulate "$part" -n $((PAIRS / 4)) -s $((SEED + i)) -b
    PARTS="$PARTS $part"
done

# Sizes of the files themselves: the data may be symbolic links to shared files.
size_of() { stat -L -c %s "$1"; }
records_of() { "$ALNKIT" flagstat -@ "$CORES" "$1" | awk 'NR == 1 { print $1 + $3 }'; }

BAM_BYTES=$(size_of "$BAM")
SAM_BYTES=$(size_of "$SAM")
RECORDS=$(records_of "$BAM")
PART_BYTES=0
PART_RECORDS=0
for part in $PARTS; do
    PART_BYTES=$((PART_BYTES + $(size_of "$part")))
    PART_RECORDS=$((PART_RECORDS + $(records_of "$part")))
done

# 1000 regions of up to 10 kb, the same for every run of a size.
REGIONS=$TMP/regions
"$ALNKIT" view -H "$BAM" | awk -v seed=$SEED 'BEGIN { srand(seed); k = 0 }
    /^@SQ/ { for (i = 2; i <= NF; ++i) { if ($i ~ /^SN:/) n[k] = substr($i, 4); if ($i ~ /^LN:/) l[k] = substr($i, 4) + 0 } ++k }
    END { for (r = 0; r < 1000; ++r) { t = int(rand() * k); b = 1 + int(rand() * l[t]); printf "%s:%d-%d\n", n[t], b, b + int(rand() * 10000) } }' >"$REGIONS"

# ---- timing ----

median() { sort -n | awk '{ t[NR] = $1 } END { print (NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2) }'; }

# measure COMMAND...: runs it RUNS times (stdout discarded); sets SECONDS_
# to the median wall time, PEAK_KIB to the largest resident size and
# CPU_PCT to the median CPU use (per cent of one core). A failing command
# sets SECONDS_ to "failed".
measure() {
    : >"$TMP/times"
    : >"$TMP/mem"
    : >"$TMP/cpu"
    i=0
    while [ "$i" -lt "$RUNS" ]; do
        start=$(date +%s%N)
        if ! /usr/bin/time -f '%M %P' -o "$TMP/rss" "$@" >/dev/null 2>"$TMP/err"; then
            echo "bench: failed: $* ($(tail -1 "$TMP/err"))" >&2
            SECONDS_=failed
            PEAK_KIB=0
            return 0
        fi
        end=$(date +%s%N)
        echo "$(( end - start ))" >>"$TMP/times"
        tail -1 "$TMP/rss" | cut -d' ' -f1 >>"$TMP/mem"
        tail -1 "$TMP/rss" | cut -d' ' -f2 | tr -d % >>"$TMP/cpu"
        i=$((i + 1))
    done
    SECONDS_=$(median <"$TMP/times" | awk '{ print $1 / 1e9 }')
    PEAK_KIB=$(sort -n "$TMP/mem" | tail -1)
    CPU_PCT=$(median <"$TMP/cpu")
}

# measure_internal COMMAND...: the same for a tool that prints "bytes seconds"
# of the work it timed itself.
measure_internal() {
    : >"$TMP/times"
    : >"$TMP/mem"
    i=0
    while [ "$i" -lt "$RUNS" ]; do
        if ! /usr/bin/time -f %M -o "$TMP/rss" "$@" >"$TMP/out" 2>"$TMP/err"; then
            echo "bench: failed: $*" >&2
            SECONDS_=failed
            PEAK_KIB=0
            return 0
        fi
        cut -d' ' -f2 "$TMP/out" >>"$TMP/times"
        tail -1 "$TMP/rss" >>"$TMP/mem"
        i=$((i + 1))
    done
    SECONDS_=$(median <"$TMP/times")
    PEAK_KIB=$(sort -n "$TMP/mem" | tail -1)
}

# temp_peak DIR COMMAND...: runs the command once with its temporary files in
# DIR and prints the most bytes DIR held at once.
temp_peak() {
    dir=$1
    shift
    rm -rf "$dir"
    mkdir -p "$dir"
    "$@" >/dev/null 2>&1 &
    pid=$!
    peak=0
    while kill -0 "$pid" 2>/dev/null; do
        now=$(du -sb "$dir" 2>/dev/null | cut -f1)
        [ "${now:-0}" -gt "$peak" ] && peak=$now
        sleep 0.05
    done
    wait "$pid" || true
    rm -rf "$dir"
    echo "$peak"
}

# sort_phases DIR COMMAND...: runs a sort RUNS times with its temporary
# files in DIR, sampling its CPU time, peak resident size and the bytes in
# DIR every 0.1 s. The reading phase ends when the sort says it is merging.
# Sets SECONDS_ (median wall time), PEAK_KIB (largest), TEMP_BYTES
# (largest) and, of the run with the median time, READ_S, READ_CPU, MERGE_S
# and MERGE_CPU (per cent of one core).
sort_phases() {
    dir=$1
    shift
    tck=$(getconf CLK_TCK)
    : >"$TMP/phases"
    i=0
    while [ "$i" -lt "$RUNS" ]; do
        rm -rf "$dir"
        mkdir -p "$dir"
        start=$(date +%s%N)
        "$@" >/dev/null 2>"$TMP/err" &
        pid=$!
        ticks=0 hwm=0 temp=0 mark="" mark_ticks=0
        while [ -r "/proc/$pid/stat" ]; do
            now=$(date +%s%N)
            t=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null) && [ -n "$t" ] && ticks=$t
            m=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status" 2>/dev/null) && [ -n "$m" ] && hwm=$m
            d=$(du -sb "$dir" 2>/dev/null | cut -f1) && [ "${d:-0}" -gt "$temp" ] && temp=$d
            if [ -z "$mark" ] && grep -q "merging from" "$TMP/err"; then
                mark=$now
                mark_ticks=$ticks
            fi
            sleep 0.1
        done
        if ! wait "$pid"; then
            echo "bench: failed: $* ($(tail -1 "$TMP/err"))" >&2
            SECONDS_=failed
            PEAK_KIB=0
            rm -rf "$dir"
            return 0
        fi
        end=$(date +%s%N)
        [ -n "$mark" ] || { mark=$end; mark_ticks=$ticks; }
        awk -v s="$start" -v m="$mark" -v e="$end" -v c="$mark_ticks" -v t="$ticks" -v tck="$tck" \
            -v k="$hwm" -v b="$temp" 'BEGIN {
            rs = (m - s) / 1e9; ms = (e - m) / 1e9
            rc = rs > 0 ? 100 * c / tck / rs : 0; mc = ms > 0 ? 100 * (t - c) / tck / ms : 0
            printf "%.3f %.3f %.0f %.3f %.0f %d %d\n", (e - s) / 1e9, rs, rc, ms, mc, k, b }' >>"$TMP/phases"
        i=$((i + 1))
    done
    rm -rf "$dir"
    set -- $(sort -n "$TMP/phases" | awk -v n="$RUNS" 'NR == int((n + 1) / 2)')
    SECONDS_=$1 READ_S=$2 READ_CPU=$3 MERGE_S=$4 MERGE_CPU=$5
    PEAK_KIB=$(sort -k6,6n "$TMP/phases" | tail -1 | cut -d' ' -f6)
    TEMP_BYTES=$(sort -k7,7n "$TMP/phases" | tail -1 | cut -d' ' -f7)
}

CSV=$RESULTS/bench-$(date +%Y%m%d-%H%M%S).csv
echo "command,threads,seconds,records_per_s,mb_per_s,peak_mib,ratio_to_baseline,speedup,temp_mib,cpu_pct" >"$CSV"

# row LABEL THREADS RECORDS BYTES BASELINE_SECONDS ONE_THREAD_SECONDS [TEMP_BYTES [CPU_PCT]]:
# prints and records the last measurement. Empty RECORDS, baseline or
# one-thread time leave that column empty.
row() {
    awk -v label="$1" -v t="$2" -v r="$3" -v n="$4" -v b="$5" -v one="$6" -v tmp="${7:-}" -v cpu="${8:-}" \
        -v s="$SECONDS_" -v k="$PEAK_KIB" -v csv="$CSV" 'BEGIN {
        if (s == "failed") {
            printf "%-34s %3d  failed\n", label, t
            printf "%s,%d,failed,,,,,,,\n", label, t >>csv
            exit
        }
        rps = r == "" ? "" : sprintf("%.0f", r / s)
        ratio = b == "" ? "" : sprintf("%.2f", s / b)
        up = one == "" || one == "failed" ? "" : sprintf("%.2f", one / s)
        tm = tmp == "" ? "" : sprintf("%.1f", tmp / 1048576)
        mbs = n == "" ? "" : sprintf("%.1f", n / s / 1e6)
        mib = k == "" ? "" : sprintf("%.1f", k / 1024)
        printf "%-34s %3d %9.3f %11s %9s %9s %7s %7s %9s %5s\n", label, t, s, rps, mbs, mib, ratio, up, tm, cpu
        printf "%s,%d,%.4f,%s,%s,%s,%s,%s,%s,%s\n", label, t, s, rps, mbs, mib, ratio, up, tm, cpu >>csv
    }'
}

wants() { case " $ONLY " in *" $1 "*) return 0 ;; *) return 1 ;; esac }

echo "cores: $CORES; load average: $(cut -d' ' -f1-3 /proc/loadavg); median of $RUNS runs"
echo "input: $BAM ($RECORDS records, $BAM_BYTES bytes)"
echo "MB/s: of the compressed BAM read (reading rows), of the SAM text (SAM->BAM),"
echo "of the uncompressed stream (BGZF writing); ratio: time over the inflate-only"
echo "(reading) or deflate-only (writing) baseline of the same data; speed-up: over 1 thread"
printf '%-34s %3s %9s %11s %9s %9s %7s %7s %9s %5s\n' command thr seconds records/s MB/s peak_MiB ratio speedup temp_MiB CPU%

cat "$BAM" "$UNSORTED" $PARTS >/dev/null  # into the page cache

measure "$TOOLS/bgzf_inflate_baseline" "$BAM"
INFLATE=$SECONDS_
row "bgzf_inflate_baseline" 1 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""

if wants read; then
    for t in 1 4; do
        measure "$ALNKIT" flagstat -@ $t "$BAM"
        [ $t = 1 ] && ONE=$SECONDS_
        row "flagstat" $t "$RECORDS" "$BAM_BYTES" "$INFLATE" "$ONE"
    done
fi

# Deflate-only floor of the BAM stream at each level, for the writing rows.
for level in 0 1 6; do
    measure_internal "$TOOLS/bgzf_write_bench" -D -l $level "$BAM"
    eval "DEFLATE_$level=\$SECONDS_"
    STREAM_BYTES=$(cut -d' ' -f1 "$TMP/out")
done
SECONDS_=$DEFLATE_6
row "deflate_baseline level 6" 1 "" "$STREAM_BYTES" "$DEFLATE_6" ""

# view_to DEST THREADS ARGS...: view writing to standard output (discarded)
# or, for DEST "file", to a file in $TMP.
view_to() {
    dest=$1
    t=$2
    shift 2
    if [ "$dest" = file ]; then
        measure "$ALNKIT" view -@ "$t" -o "$TMP/view.out" "$@"
    else
        measure "$ALNKIT" view -@ "$t" "$@"
    fi
    rm -f "$TMP/view.out"
}

if wants view; then
    # -@ N is N workers in all (inflating and formatting) beside the
    # reading thread; CPU% shows how many cores they kept busy.
    for dest in null file; do
        for t in 1 2 4 8 12; do
            view_to $dest $t "$BAM"
            [ $t = 1 ] && ONE=$SECONDS_
            row "view BAM->SAM to $dest" $t "$RECORDS" "$BAM_BYTES" "$INFLATE" "$ONE" "" "$CPU_PCT"
        done
    done
    for t in 1 8; do
        measure "$ALNKIT" view -@ "$t" -q 30 -F 0x400 "$BAM"
        [ $t = 1 ] && ONE=$SECONDS_
        row "view BAM->SAM -q 30 -F 0x400" $t "$RECORDS" "$BAM_BYTES" "$INFLATE" "$ONE" "" "$CPU_PCT"
    done
    for t in 1 8; do
        measure "$ALNKIT" bam2fq -@ "$t" "$BAM"
        [ $t = 1 ] && ONE=$SECONDS_
        row "bam2fq" $t "$RECORDS" "$BAM_BYTES" "$INFLATE" "$ONE" "" "$CPU_PCT"
    done
    for dest in null file; do
        for t in 1 2 4 8; do
            view_to $dest $t -S -b "$SAM"
            [ $t = 1 ] && ONE=$SECONDS_
            row "view SAM->BAM to $dest" $t "$RECORDS" "$SAM_BYTES" "$DEFLATE_6" "$ONE"
        done
    done
fi

if wants write; then
    for level in 1 6 0; do
        eval "base=\$DEFLATE_$level"
        for t in 1 2 4 8; do
            measure_internal "$TOOLS/bgzf_write_bench" -l $level -@ $t "$BAM"
            [ $t = 1 ] && ONE=$SECONDS_
            row "BGZF write level $level" $t "" "$STREAM_BYTES" "$base" "$ONE"
        done
    done
fi

if wants index; then
    for t in 1 4; do
        measure "$ALNKIT" index -@ $t "$BAM" "$TMP/x.bai"
        [ $t = 1 ] && ONE=$SECONDS_
        row "index" $t "$RECORDS" "$BAM_BYTES" "$INFLATE" "$ONE"
    done
    "$ALNKIT" index "$BAM" "$TMP/in.bai"
    ln -sf "$BAM" "$TMP/in.bam"
    for t in 1 4; do
        # shellcheck disable=SC2046
        measure "$ALNKIT" view -c -@ $t "$TMP/in.bam" $(cat "$REGIONS")
        [ $t = 1 ] && ONE=$SECONDS_
        row "view 1000 regions" $t "" 0 "" "$ONE"
    done
fi

if wants sort; then
    for order in coordinate name; do
        flag=""
        [ $order = name ] && flag=-n
        for budget in "$SORT_FIT" "$SORT_TMP"; do
            for t in 1 4 8; do
                # shellcheck disable=SC2086
                measure "$ALNKIT" sort $flag -m "$budget" -@ $t -o "$UNSORTED" "$TMP/sorttmp"
                [ $t = 1 ] && ONE=$SECONDS_
                # shellcheck disable=SC2086
                tb=$(temp_peak "$TMP/sortdir" "$ALNKIT" sort $flag -m "$budget" -@ $t -o "$UNSORTED" "$TMP/sortdir/s")
                row "sort $order -m $budget" $t "$RECORDS" "$BAM_BYTES" "$INFLATE" "$ONE" "$tb"
            done
        done
    done
fi

# The unsorted 25 million records (BENCH_BIG_PAIRS pairs) with 8 threads
# and a 4 GiB budget: the whole run, then its reading phase (batches read,
# sorted and written to temporary files) and its merging phase, each with
# its CPU use in per cent of one core.
if wants sortbig; then
    BIG_RECORDS=$(records_of "$BIG")
    BIG_BYTES=$(size_of "$BIG")
    cat "$BIG" >/dev/null
    big="sort $((BIG_PAIRS / 500000))M unsorted -m 512M"
    sort_phases "$TMP/bigdir" "$ALNKIT" sort -m 512M -@ 8 -o "$BIG" "$TMP/bigdir/s"
    row "$big" 8 "$BIG_RECORDS" "$BIG_BYTES" "" "" "$TEMP_BYTES"
    if [ "$SECONDS_" != failed ]; then
        PEAK_KIB=""
        SECONDS_=$READ_S
        row "$big: reading" 8 "" "" "" "" "" "$READ_CPU"
        SECONDS_=$MERGE_S
        row "$big: merging" 8 "" "" "" "" "" "$MERGE_CPU"
    fi
fi

if wants merge; then
    for t in 1 8; do
        # shellcheck disable=SC2086
        measure "$ALNKIT" merge -f -@ $t "$TMP/merged.bam" $PARTS
        [ $t = 1 ] && ONE=$SECONDS_
        row "merge 4 files" $t "$PART_RECORDS" "$PART_BYTES" "" "$ONE"
    done
fi
# Commands that read a file and write it again, record by record, beside
# view reading and rewriting the same BAM.
if wants rewrite; then
    measure "$ALNKIT" view -b -o "$TMP/view.bam" "$BAM"
    row "view BAM->BAM" 1 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""
    measure "$ALNKIT" rmdup "$BAM" "$TMP/rmdup.bam"
    row "rmdup" 1 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""
    measure "$ALNKIT" rmdup -S "$BAM" "$TMP/rmdup.bam"
    row "rmdup -S" 1 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""
    cp "$DATA/sim-ref.fa" "$TMP/ref.fa"
    "$ALNKIT" faidx "$TMP/ref.fa"
    measure "$ALNKIT" calmd -b "$BAM" "$TMP/ref.fa"
    row "calmd -b" 1 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""
    measure "$ALNKIT" calmd -b -r "$BAM" "$TMP/ref.fa"
    row "calmd -b -r (BAQ)" 1 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""
    "$ALNKIT" sort -n -m 1G -@ "$CORES" "$BAM" "$TMP/byname"
    BYNAME_BYTES=$(size_of "$TMP/byname.bam")
    measure "$TOOLS/bgzf_inflate_baseline" "$TMP/byname.bam"
    INFLATE_BYNAME=$SECONDS_
    row "bgzf_inflate_baseline (by name)" 1 "$RECORDS" "$BYNAME_BYTES" "$INFLATE_BYNAME" ""
    measure "$ALNKIT" view -b -o "$TMP/view.bam" "$TMP/byname.bam"
    row "view BAM->BAM (by name)" 1 "$RECORDS" "$BYNAME_BYTES" "$INFLATE_BYNAME" ""
    measure "$ALNKIT" fixmate "$TMP/byname.bam" "$TMP/fixmate.bam"
    row "fixmate (by name)" 1 "$RECORDS" "$BYNAME_BYTES" "$INFLATE_BYNAME" ""
fi
# Duplicate marking of the sorted BAM (both passes, metrics written) with 1
# and 8 threads and its peak memory, beside sort -@ 8 of the same file: the
# aims are markdup -@ 8 no slower than that sort, 5 times faster than with
# one thread, and within its default -m of 768M.
if wants markdup; then
    for t in 1 8; do
        measure "$ALNKIT" markdup -@ $t -M "$TMP/markdup.txt" "$BAM" "$TMP/markdup.bam"
        [ $t = 1 ] && ONE=$SECONDS_
        row "markdup" $t "$RECORDS" "$BAM_BYTES" "$INFLATE" "$ONE"
    done
    measure "$ALNKIT" sort -@ 8 "$BAM" "$TMP/markdup-sorted"
    row "sort (the same sorted BAM)" 8 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""
fi
# Every column of the sorted BAM through the pileup engine, counting depth;
# the line under the row gives the columns per second and the allocations
# the walk made (pileup_walk counts them itself).
if wants pileup; then
    measure "$TOOLS/pileup_walk" "$BAM"
    row "pileup walk (depth)" 1 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""
    PILEUP_WALK=$SECONDS_
    if [ "$SECONDS_" != failed ]; then
        "$TOOLS/pileup_walk" "$BAM" | awk -v s="$SECONDS_" '{
            printf "  %d columns, %.0f columns/s; %d allocations, %d of them after the first 2^20 columns\n", $2, $2 / s, $4, $5 }'
    fi
    # The same walk with the SNP likelihoods of every column, for one
    # sample and for the reads split into four.
    for samples in 1 4; do
        measure "$TOOLS/pileup_walk" -f "$DATA/sim-ref.fa" -s $samples "$BAM"
        row "pileup walk + SNP likelihoods ($samples sample(s))" 1 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""
        if [ "$SECONDS_" != failed ]; then
            "$TOOLS/pileup_walk" -f "$DATA/sim-ref.fa" -s $samples "$BAM" | awk -v s="$SECONDS_" '{
                printf "  %d columns, %.0f columns/s; %d allocations, %d of them after the first 2^20 columns\n", $2, $2 / s, $4, $5 }'
        fi
    done
fi
# depth of the whole file (ratio: to the bare pileup walk when that group
# ran); on 2, 4 and 8 workers piling up chunks (speed-up: over one
# thread); from standard input with two inflating threads beside the
# reading one, the fallback without an index (ratio: to inflate-only); and
# depth and bedcov over 1000 BED regions of 1 kb spread evenly over the
# references (ratio: to the bare pileup walk), bedcov also on 4 workers
# (speed-up: over one thread).
if wants coverage; then
    [ -f "$BAM.bai" ] || "$ALNKIT" index "$BAM"
    "$ALNKIT" view -H "$BAM" | awk -F'\t' '$1 == "@SQ" {
            for (i = 2; i <= NF; i++) { if ($i ~ /^SN:/) n = substr($i, 4); if ($i ~ /^LN:/) l = substr($i, 4) + 0 }
            name[++k] = n; len[k] = l; total += l }
        END { step = total / 1000; for (j = 1; j <= k; j++) for (p = step / 2; p + 1000 <= len[j]; p += step)
                  printf "%s\t%d\t%d\n", name[j], p, p + 1000 }' >"$TMP/regions.bed"
    measure "$ALNKIT" depth "$BAM"
    ONE=$SECONDS_
    row "depth" 1 "$RECORDS" "$BAM_BYTES" "${PILEUP_WALK:-}" ""
    for t in 2 4 8; do
        measure "$ALNKIT" depth -@ $t "$BAM"
        row "depth -@ $t" "$t" "$RECORDS" "$BAM_BYTES" "" "$ONE"
    done
    measure sh -c '"$1" depth -@ 2 - <"$2"' sh "$ALNKIT" "$BAM"
    row "depth -@ 2 - (ratio to inflate-only)" 2 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""
    measure "$ALNKIT" depth -b "$TMP/regions.bed" "$BAM"
    row "depth -b 1000 regions" 1 "$RECORDS" "$BAM_BYTES" "${PILEUP_WALK:-}" ""
    measure "$ALNKIT" bedcov "$TMP/regions.bed" "$BAM"
    ONE=$SECONDS_
    row "bedcov 1000 regions" 1 "" "$BAM_BYTES" "${PILEUP_WALK:-}" ""
    measure "$ALNKIT" bedcov -@ 4 "$TMP/regions.bed" "$BAM"
    row "bedcov -@ 4 1000 regions" 4 "" "$BAM_BYTES" "" "$ONE"
fi
# BAQ of every mapped record against the simulated reference, timed by the
# tool itself without the reference fetches: extended (the default of a
# pileup's read filter), standard, and extended with the mapping-quality cap.
if wants baq; then
    for mode in 3 1; do
        measure_internal "$TOOLS/baq_bench" -m $mode "$DATA/sim-ref.fa" "$BAM"
        row "BAQ mode $mode" 1 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""
    done
    measure_internal "$TOOLS/baq_bench" -m 3 -C 50 "$DATA/sim-ref.fa" "$BAM"
    row "BAQ mode 3 + mapQ cap 50" 1 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""
fi
# mpileup's text pileup of every column, against the reference without BAQ,
# of the sorted BAM and of the four smaller files at once, and its BCF
# genotype likelihoods (BAQ on) over the first 2 Mb of chr1, one sample, and
# of the four files; the ratio is to the bare pileup walk of the sorted BAM,
# and the line under a row gives its columns per second and their ratio to
# the walk's columns per second.
if wants mpileup; then
    cp "$DATA/sim-ref.fa" "$TMP/mp-ref.fa"
    "$ALNKIT" faidx "$TMP/mp-ref.fa"
    measure "$TOOLS/pileup_walk" "$BAM"
    WALK=$SECONDS_
    row "pileup walk (mpileup baseline)" 1 "$RECORDS" "$BAM_BYTES" "$INFLATE" ""
    # columns_per_s LINES: the line under a row.
    WALK_COLS=$("$TOOLS/pileup_walk" "$BAM" | cut -d' ' -f2)
    columns_per_s() {
        [ "$SECONDS_" = failed ] || [ "$WALK" = failed ] || awk -v c="$1" -v s="$SECONDS_" -v wc="$WALK_COLS" -v ws="$WALK" 'BEGIN {
            printf "  %d columns, %.0f columns/s, %.2f times the walk'"'"'s time per column\n", c, c / s, (s / c) / (ws / wc) }'
    }
    COLS=$("$ALNKIT" mpileup -B -f "$TMP/mp-ref.fa" "$BAM" 2>/dev/null | wc -l)
    measure "$ALNKIT" mpileup -B -f "$TMP/mp-ref.fa" "$BAM"
    row "mpileup -B -f (text)" 1 "$RECORDS" "$BAM_BYTES" "$WALK" ""
    columns_per_s "$COLS"
    # shellcheck disable=SC2086
    COLS=$("$ALNKIT" mpileup -B -f "$TMP/mp-ref.fa" $PARTS 2>/dev/null | wc -l)
    # shellcheck disable=SC2086
    measure "$ALNKIT" mpileup -B -f "$TMP/mp-ref.fa" $PARTS
    row "mpileup -B -f (text, 4 files)" 1 "$PART_RECORDS" "$PART_BYTES" "$WALK" ""
    columns_per_s "$COLS"
    # The likelihoods need the region, so each input an index.
    IDX=""
    for f in "$BAM" $PARTS; do
        ln -sf "$f" "$TMP/mp-$(basename "$f")"
        "$ALNKIT" index "$f" "$TMP/mp-$(basename "$f").bai"
        [ "$f" = "$BAM" ] || IDX="$IDX $TMP/mp-$(basename "$f")"
    done
    REG=chr1:1-2000000
    COLS=$("$ALNKIT" mpileup -B -r $REG "$TMP/mp-$(basename "$BAM")" 2>/dev/null | wc -l)
    measure "$ALNKIT" mpileup -g -f "$TMP/mp-ref.fa" -r $REG "$TMP/mp-$(basename "$BAM")"
    row "mpileup -g -f $REG (BAQ)" 1 "" 0 "$WALK" ""
    columns_per_s "$COLS"
    # shellcheck disable=SC2086
    COLS=$("$ALNKIT" mpileup -B -r $REG $IDX 2>/dev/null | wc -l)
    # shellcheck disable=SC2086
    measure "$ALNKIT" mpileup -g -f "$TMP/mp-ref.fa" -r $REG $IDX
    row "mpileup -g -f $REG (BAQ, 4 files)" 1 "" 0 "$WALK" ""
    columns_per_s "$COLS"
    # The same region of the sorted BAM without BAQ: the likelihoods alone.
    COLS=$("$ALNKIT" mpileup -B -r $REG "$TMP/mp-$(basename "$BAM")" 2>/dev/null | wc -l)
    measure "$ALNKIT" mpileup -g -B -f "$TMP/mp-ref.fa" -r $REG "$TMP/mp-$(basename "$BAM")"
    row "mpileup -g -B -f $REG" 1 "" 0 "$WALK" ""
    columns_per_s "$COLS"
    # Start-up: ten columns, as a scatter over many small regions pays it
    # for each; likelihood mode beside text mode (ratio: to text mode).
    SMALL=chr1:100001-100010
    measure "$ALNKIT" mpileup -f "$TMP/mp-ref.fa" -r $SMALL "$TMP/mp-$(basename "$BAM")"
    TEXT_SMALL=$SECONDS_
    row "mpileup -f $SMALL (start-up, text)" 1 "" 0 "" ""
    measure "$ALNKIT" mpileup -g -f "$TMP/mp-ref.fa" -r $SMALL "$TMP/mp-$(basename "$BAM")"
    row "mpileup -g -f $SMALL (start-up, BAQ)" 1 "" 0 "$TEXT_SMALL" ""
    # Worker threads (-@): every mode over the whole of chr1 of the sorted
    # BAM at 1, 2, 4 and 8 threads; the speed-up is over one thread.
    THR=$TMP/mp-$(basename "$BAM")
    COLS=$("$ALNKIT" mpileup -B -r chr1 "$THR" 2>/dev/null | wc -l)
    for mode in "-g -f" "-g -B -f" "--vcf -f" "-B -f"; do
        for t in 1 2 4 8; do
            # shellcheck disable=SC2086
            measure "$ALNKIT" mpileup -@ $t $mode "$TMP/mp-ref.fa" -r chr1 "$THR"
            [ "$t" = 1 ] && ONE=$SECONDS_
            row "mpileup $mode -r chr1" "$t" "" "" "" "$ONE"
            columns_per_s "$COLS"
        done
    done
fi
# call over the genotype likelihoods of the whole sorted BAM (mpileup -g -f,
# BAQ on, run once: the run that feeds it), read as BCF, every site and
# -v, with the ratio to that mpileup -g run; then the accuracy of mpileup -g
# | call -v with the default options on planted variants (varsim: 6 Mb of
# a diploid genome at 20x, made once into bench/data/), scored by varscore.
if wants call; then
    cp "$DATA/sim-ref.fa" "$TMP/call-ref.fa"
    "$ALNKIT" faidx "$TMP/call-ref.fa"
    GL=$TMP/likelihoods.bcf
    start=$(date +%s%N)
    "$ALNKIT" mpileup -g -f "$TMP/call-ref.fa" "$BAM" >"$GL" 2>/dev/null
    end=$(date +%s%N)
    FEED=$(awk -v s="$start" -v e="$end" 'BEGIN { print (e - s) / 1e9 }')
    GL_RECORDS=$("$ALNKIT" call -m 0 -w 0 "$GL" | grep -vc '^#')
    SECONDS_=$FEED
    PEAK_KIB=""
    row "mpileup -g -f (feeds call; 1 run)" 1 "$GL_RECORDS" "" "" ""
    measure "$ALNKIT" call "$GL"
    row "call (every site)" 1 "$GL_RECORDS" "$(size_of "$GL")" "$FEED" ""
    measure "$ALNKIT" call -v "$GL"
    row "call -v" 1 "$GL_RECORDS" "$(size_of "$GL")" "$FEED" ""
    [ "$SECONDS_" = failed ] || awk -v s="$SECONDS_" -v f="$FEED" -v r="$GL_RECORDS" 'BEGIN {
        printf "  %d likelihood records; call -v costs %.1f%% of the mpileup -g that feeds it\n", r, 100 * s / f }'

    VS=$DATA/varsim-6m-s7
    if [ ! -s "$VS.bam" ]; then
        echo "bench: simulating $VS.bam" >&2
        "$TOOLS/varsim" -@ "$CORES" -f "$VS.fa" -b "$VS.bam.tmp" -t "$VS.truth.vcf"
        mv "$VS.bam.tmp" "$VS.bam"
    fi
    start=$(date +%s%N)
    if "$ALNKIT" mpileup -g -f "$VS.fa" "$VS.bam" 2>/dev/null | "$ALNKIT" call -v >"$TMP/varsim-calls.vcf"; then
        end=$(date +%s%N)
        SECONDS_=$(awk -v s="$start" -v e="$end" 'BEGIN { print (e - s) / 1e9 }')
    else
        SECONDS_=failed
    fi
    PEAK_KIB=""
    row "mpileup -g|call -v planted (1 run)" 1 "" "" "" ""
    "$TOOLS/varscore" "$VS.fa" "$VS.truth.vcf" "$TMP/varsim-calls.vcf" | sed 's/^/  /'
fi
# concat: the jobs `chunks -n 72` cuts the genome into, each piled up by
# `mpileup -B` as BCF (-g) and as VCF text (--vcf, also compressed by
# concat so that its header ends its block), made once into bench/data/;
# then the 72 outputs joined into a file. MB/s is of the inputs' bytes, the
# ratio is to cat of the same files into a file (the disk's own speed).
# Then the example workflow (examples/workflow, Snakemake) on the example
# data with 4 jobs, at 1, 2 and 4 cores: wall time from SAM to the
# gathered VCF.
if wants concat; then
    CHUNKS=$DATA/concat-$PAIRS-s$SEED
    if [ ! -e "$CHUNKS/done" ]; then
        echo "bench: making the 72 chunk outputs in $CHUNKS" >&2
        rm -rf "$CHUNKS"
        mkdir -p "$CHUNKS"
        cp "$DATA/sim-ref.fa" "$CHUNKS/ref.fa"
        "$ALNKIT" faidx "$CHUNKS/ref.fa"
        ln -sf "$BAM" "$CHUNKS/in.bam"
        "$ALNKIT" index "$BAM" "$CHUNKS/in.bam.bai"
        "$ALNKIT" chunks -n 72 -o "$CHUNKS/chunks.txt" "$CHUNKS/in.bam"
        # One job: every region of line k piled up on its own, the pieces
        # joined.
        cat >"$CHUNKS/job.sh" <<'JOB'
set -eu
alnkit=$1 dir=$2 k=$3
bcf="" vcf="" i=0
for r in $(sed -n "$((k + 1))p" "$dir/chunks.txt"); do
    "$alnkit" mpileup -B -g -f "$dir/ref.fa" -r "$r" "$dir/in.bam" >"$dir/$k.$i.bcf" 2>/dev/null
    "$alnkit" mpileup -B --vcf -f "$dir/ref.fa" -r "$r" "$dir/in.bam" >"$dir/$k.$i.vcf" 2>/dev/null
    bcf="$bcf $dir/$k.$i.bcf" vcf="$vcf $dir/$k.$i.vcf" i=$((i + 1))
done
n=$(printf '%02d' "$k")
"$alnkit" concat -o "$dir/job$n.bcf" $bcf
"$alnkit" concat -o "$dir/job$n.vcf" $vcf
"$alnkit" concat -o "$dir/job$n.vcf.gz" "$dir/job$n.vcf"
rm -f $bcf $vcf
JOB
        n_jobs=$(grep -c . "$CHUNKS/chunks.txt")
        seq 0 $((n_jobs - 1)) | xargs -P 4 -I K sh "$CHUNKS/job.sh" "$ALNKIT" "$CHUNKS" K
        touch "$CHUNKS/done"
    fi
    for kind in bcf vcf.gz vcf; do
        # shellcheck disable=SC2086
        set -- $(ls "$CHUNKS"/job*."$kind")
        bytes=0
        for f in "$@"; do bytes=$((bytes + $(size_of "$f"))); done
        cat "$@" >/dev/null
        measure sh -c 'out=$1; shift; cat "$@" >"$out"' sh "$TMP/cat.out" "$@"
        CAT=$SECONDS_
        measure "$ALNKIT" concat -o "$TMP/joined.$kind" "$@"
        row "concat $# chunks ($kind)" 1 "" "$bytes" "$CAT" ""
        rm -f "$TMP/cat.out" "$TMP/joined.$kind"
    done
    if command -v snakemake >/dev/null 2>&1; then
        WF=$HERE/../examples/workflow
        for cores in 1 2 4; do
            measure sh -c 'rm -rf "$1" && mkdir -p "$1" && cp "$2/../example.fa" "$2/../example.sam" "$1/" &&
                cd "$1" && snakemake -q -s "$2/Snakefile" --cores "$3" --config alnkit="$4" \
                reads="$1/example.sam" ref="$1/example.fa" jobs=4 out="$1/out"' \
                sh "$TMP/wf" "$WF" "$cores" "$ALNKIT"
            [ $cores = 1 ] && ONE=$SECONDS_
            row "workflow example data, 4 jobs" "$cores" "" "" "" "$ONE"
        done
        rm -rf "$TMP/wf"
    fi
fi

# stats: the whole pass (every distribution and the depth) at 1 and 4
# threads, with and without the reference; the ratio is to flagstat -@ 4 on
# the same file, which reads the same records and only counts flags.
if wants stats; then
    measure "$ALNKIT" flagstat -@ 4 "$BAM"
    FLAGSTAT_4=$SECONDS_
    row "flagstat (stats baseline)" 4 "$RECORDS" "$BAM_BYTES" "$FLAGSTAT_4" ""
    "$ALNKIT" faidx "$DATA/sim-ref.fa" 2>/dev/null
    for ref in "" "-f $DATA/sim-ref.fa"; do
        label="stats"
        [ -n "$ref" ] && label="stats -f"
        for t in 1 4; do
            measure "$ALNKIT" stats -@ $t $ref "$BAM"
            [ $t = 1 ] && ONE=$SECONDS_
            row "$label" $t "$RECORDS" "$BAM_BYTES" "$FLAGSTAT_4" "$ONE"
        done
    done
fi
echo "written to $CSV"
