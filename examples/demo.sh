#!/bin/sh
# Runs a small pipeline on the example data with the freshly built binary.
#
# example.fa and example.sam were written by the simulator in bench/; its
# @PG line records how. The simulator is deterministic, so running it again
# with those options gives the same alignments, which it also writes as BAM:
# the demo checks that they match the committed SAM text byte for byte.
# It then converts the SAM text to BAM with `view` and runs the other
# commands on that file: index, idxstats, a region query, sort by name and
# back, fixmate on the name-sorted copy, rmdup, markdup with its metrics,
# calmd against the reference, merge, depth and bedcov, mpileup, call (also
# on planted variants, and scattered over the jobs of chunks and joined by
# concat), flagstat, stats (writing the HTML and JSON reports), bam2fq,
# faidx on the reference, and the text view of tview on a region.
#
# Usage: examples/demo.sh [path/to/alnkit]
set -eu
ALNKIT=${1:-build/alnkit}
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "$(dirname "$ALNKIT")" && pwd)
ALNSIM=$BUILD/bench/alnsim
OUT=$BUILD/demo

if [ ! -x "$ALNSIM" ]; then
    echo "demo: $ALNSIM is missing; build the project first" >&2
    exit 1
fi
mkdir -p "$OUT"

echo "== alnkit usage =="
"$ALNKIT" 2>&1 | head -5 || true

# The data options of the @PG line: everything after "CL:alnsim".
OPTS=$(sed -n 's/^@PG\t.*\tCL:alnsim \(.*\)$/\1/p' "$HERE/example.sam")
if [ -z "$OPTS" ]; then
    echo "demo: no simulator command line in the @PG line of $HERE/example.sam" >&2
    exit 1
fi
echo
echo "== building $OUT/example.bam (alnsim $OPTS) =="
# shellcheck disable=SC2086  # the options are words
"$ALNSIM" $OPTS -f "$OUT/example.fa" -o "$OUT/example.sam" -b "$OUT/example.bam"
if ! cmp -s "$OUT/example.sam" "$HERE/example.sam" || ! cmp -s "$OUT/example.fa" "$HERE/example.fa"; then
    echo "demo: the regenerated data differ from examples/; was example.sam edited by hand?" >&2
    exit 1
fi
echo "$(grep -vc '^@' "$HERE/example.sam") alignments on $(grep -c '^>' "$HERE/example.fa") reference sequences"

echo
echo "== alnkit view -Sb -o $OUT/view.bam example.sam (SAM -> BAM) =="
"$ALNKIT" view -Sb -o "$OUT/view.bam" "$HERE/example.sam"
"$ALNKIT" view -h "$OUT/view.bam" > "$OUT/view.sam"
if ! cmp -s "$OUT/view.sam" "$HERE/example.sam"; then
    echo "demo: SAM -> BAM -> SAM does not give back example.sam" >&2
    exit 1
fi
echo "BAM -> SAM gives back example.sam byte for byte"

echo
echo "== alnkit index $OUT/view.bam; alnkit idxstats =="
"$ALNKIT" index "$OUT/view.bam"
"$ALNKIT" idxstats "$OUT/view.bam"

echo
echo "== alnkit view -c view.bam chr2:1,000-1,100 (records overlapping the region) =="
"$ALNKIT" view -c "$OUT/view.bam" chr2:1,000-1,100
echo "== the first two of them, flags as letters =="
# Through a file: view reports a reader that stops early as a failed write.
"$ALNKIT" view -X -o "$OUT/region.sam" "$OUT/view.bam" chr2:1,000-1,100
head -2 "$OUT/region.sam" | cut -f 1-9

echo
echo "== alnkit sort -n (read-name order), then alnkit sort back to coordinate order =="
rm -f "$OUT"/byname*.bam "$OUT"/bycoord*.bam
"$ALNKIT" sort -n -m 200K "$OUT/view.bam" "$OUT/byname"
"$ALNKIT" view -o "$OUT/byname.sam" "$OUT/byname.bam"
echo "first records by name:"
head -3 "$OUT/byname.sam" | cut -f 1-4
"$ALNKIT" sort -@ 2 "$OUT/byname.bam" "$OUT/bycoord"
echo "records: $("$ALNKIT" view -c "$OUT/view.bam") in, $("$ALNKIT" view -c "$OUT/bycoord.bam") after both sorts"

echo
echo "== alnkit fixmate on the name-sorted copy (mate fields, template length, CT tag) =="
"$ALNKIT" fixmate "$OUT/byname.bam" "$OUT/fixmate.bam"
"$ALNKIT" view -o "$OUT/fixmate.sam" "$OUT/fixmate.bam"
head -2 "$OUT/fixmate.sam" | cut -f 1-9,16-

echo
echo "== alnkit rmdup (pairs by position and template length, per library) =="
"$ALNKIT" rmdup "$OUT/view.bam" "$OUT/rmdup.bam" 2>&1 | grep 'in library'
echo "records: $("$ALNKIT" view -c "$OUT/view.bam") in, $("$ALNKIT" view -c "$OUT/rmdup.bam") after rmdup"

echo
echo "== alnkit markdup -@ 2 -M markdup.txt view.bam markdup.bam (duplicates flagged 0x400, metrics) =="
"$ALNKIT" markdup -@ 2 -M "$OUT/markdup.txt" "$OUT/view.bam" "$OUT/markdup.bam"
cut -f 1,3,7,8,9,10 "$OUT/markdup.txt"
echo "records flagged as duplicates: $("$ALNKIT" view -c -f 0x400 "$OUT/markdup.bam" 2>/dev/null)"

echo
echo "== alnkit calmd -e view.bam example.fa (MD/NM from the reference, '=' for equal bases) =="
cp "$HERE/example.fa" "$OUT/calmd-ref.fa"
"$ALNKIT" calmd -e "$OUT/view.bam" "$OUT/calmd-ref.fa" > "$OUT/calmd.sam" 2> "$OUT/calmd.err"
grep -v '^@' "$OUT/calmd.sam" | head -1 | cut -f 1-6,10,12-13
echo "$(grep -c 'different' "$OUT/calmd.err" || true) tags differed from the simulator's"

echo
echo "== alnkit merge of chr1 with chr2 and chr3 =="
"$ALNKIT" view -b -o "$OUT/chr1.bam" "$OUT/view.bam" chr1
"$ALNKIT" view -b -o "$OUT/chr23.bam" "$OUT/view.bam" chr2 chr3
"$ALNKIT" merge -f "$OUT/merged.bam" "$OUT/chr23.bam" "$OUT/chr1.bam"
"$ALNKIT" index "$OUT/merged.bam"
"$ALNKIT" idxstats "$OUT/merged.bam"

echo
echo "== alnkit depth -r chr2:1,000-1,005 view.bam; alnkit bedcov example.bed view.bam =="
"$ALNKIT" depth -r chr2:1,000-1,005 "$OUT/view.bam"
"$ALNKIT" bedcov "$HERE/example.bed" "$OUT/view.bam"

echo
echo "== alnkit mpileup -f example.fa -r chr2:1,811-1,815 view.bam (text pileup, a deletion) =="
cp "$HERE/example.fa" "$OUT/mpileup-ref.fa"
"$ALNKIT" mpileup -f "$OUT/mpileup-ref.fa" -r chr2:1,811-1,815 "$OUT/view.bam"
echo "== alnkit mpileup --vcf -R -D -f example.fa -r chr1:149-151 view.bam rmdup.bam (likelihoods of two samples) =="
"$ALNKIT" index "$OUT/rmdup.bam"
(cd "$OUT" && "$BUILD/$(basename "$ALNKIT")" mpileup --vcf -R -D -f mpileup-ref.fa -r chr1:149-151 view.bam rmdup.bam) | grep -v '^##'

echo
echo "== alnkit mpileup -g -f ref.fa a.bam b.bam | alnkit call -v > calls.vcf (planted variants) =="
# bench/varsim plants SNPs and indels in a 100 kb diploid genome; a.bam and
# b.bam hold 10x of reads each of the same sample (SM), so they pile up as
# one sample at 20x.
VARSIM=$BUILD/bench/varsim
"$VARSIM" -L 50000,50000 -s 5 -r 1 -d 10 -f "$OUT/ref.fa" -b "$OUT/a.bam" -t "$OUT/truth.vcf" 2>/dev/null
"$VARSIM" -L 50000,50000 -s 5 -r 2 -d 10 -f "$OUT/ref.fa" -b "$OUT/b.bam" -t "$OUT/truth-b.vcf" 2>/dev/null
(cd "$OUT" && "$BUILD/$(basename "$ALNKIT")" mpileup -g -f ref.fa a.bam b.bam 2>/dev/null |
    "$BUILD/$(basename "$ALNKIT")" call -v > calls.vcf)
grep -v '^##' "$OUT/calls.vcf" | head -4 | cut -f 1-6,9,10
echo "$(grep -vc '^#' "$OUT/calls.vcf") variant sites; against the planted ones:"
"$BUILD/bench/varscore" "$OUT/ref.fa" "$OUT/truth.vcf" "$OUT/calls.vcf" | sed -n 2,3p

echo
echo "== the same scattered: alnkit chunks -n 4 a.bam, one mpileup -g | call -v per region, alnkit concat =="
"$ALNKIT" index "$OUT/a.bam"
"$ALNKIT" index "$OUT/b.bam"
"$ALNKIT" chunks -n 4 "$OUT/a.bam" > "$OUT/jobs.txt"
cat "$OUT/jobs.txt"
i=0
parts=""
for region in $(cat "$OUT/jobs.txt"); do
    (cd "$OUT" && "$BUILD/$(basename "$ALNKIT")" mpileup -g -f ref.fa -r "$region" a.bam b.bam 2>/dev/null |
        "$BUILD/$(basename "$ALNKIT")" call -v -o "part$i.vcf.gz")
    parts="$parts $OUT/part$i.vcf.gz"
    i=$((i + 1))
done
# shellcheck disable=SC2086
"$ALNKIT" concat -o "$OUT/scattered.vcf.gz" $parts
# The same apart from the command lines, which name each run's own files.
if [ "$(gzip -dc "$OUT/scattered.vcf.gz" | grep -v '^##alnkitCommand')" = \
     "$(grep -v '^##alnkitCommand' "$OUT/calls.vcf")" ]; then
    echo "$i regions joined: the same $(gzip -dc "$OUT/scattered.vcf.gz" | grep -vc '^#') variant sites as the single run"
else
    echo "the scattered calls differ from the single run's" >&2
    exit 1
fi

echo
echo "== alnkit flagstat $OUT/view.bam =="
"$ALNKIT" flagstat "$OUT/view.bam"

echo
echo "== alnkit stats -f example.fa -o stats.html -j stats.json view.bam (the first summary lines) =="
"$ALNKIT" stats -f "$OUT/mpileup-ref.fa" -o "$OUT/stats.html" -j "$OUT/stats.json" "$OUT/view.bam" > "$OUT/stats.txt"
grep '^SN' "$OUT/stats.txt" | head -12
echo "$(grep -c '^[A-Z]' "$OUT/stats.txt") lines; the report with plots: $OUT/stats.html"

echo
echo "== alnkit bam2fq (first read) =="
"$ALNKIT" bam2fq "$OUT/view.bam" > "$OUT/view.fq"
head -4 "$OUT/view.fq"
echo "$(($(wc -l < "$OUT/view.fq") / 4)) FASTQ entries"

echo
echo "== alnkit faidx example.fa chr2:1,000-1,100 =="
cp "$HERE/example.fa" "$OUT/example.fa"
"$ALNKIT" faidx "$OUT/example.fa"
"$ALNKIT" faidx "$OUT/example.fa" chr2:1,000-1,100

echo
echo "== COLUMNS=60 alnkit tview -d T -p chr2:1,000 view.bam example.fa (the first rows) =="
COLUMNS=60 "$ALNKIT" tview -d T -p chr2:1,000 "$OUT/view.bam" "$OUT/example.fa" > "$OUT/tview.txt"
head -12 "$OUT/tview.txt"
echo "$(($(wc -l < "$OUT/tview.txt") - 3)) rows of reads"
