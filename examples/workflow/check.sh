#!/bin/sh
# Runs the workflow on the example data with Snakemake and checks that the
# gathered VCF equals one run over the whole genome (apart from the
# command-line header lines, which name each run's own files).
# Usage: check.sh ALNKIT [CORES [JOBS]]
set -eu
alnkit=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
cores=${2:-2}
jobs=${3:-2}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/../example.fa" "$here/../example.sam" "$work/"
cd "$work"
snakemake -q -s "$here/Snakefile" --cores "$cores" \
    --config alnkit="$alnkit" reads="$work/example.sam" ref="$work/example.fa" jobs="$jobs" out="$work/out" \
    >snakemake.log 2>&1 || { cat snakemake.log >&2; exit 1; }
"$alnkit" mpileup -g -f example.fa out/sorted.bam 2>/dev/null | "$alnkit" call >single.vcf
gzip -dc out/calls.vcf.gz | grep -v '^##alnkitCommand=' >gathered.txt
grep -v '^##alnkitCommand=' single.vcf >single.txt
if ! cmp -s gathered.txt single.txt; then
    echo "the gathered VCF differs from the single run's:" >&2
    diff gathered.txt single.txt | head -20 >&2
    exit 1
fi
n=$(grep -c . out/chunks.txt)
records=$(grep -vc '^#' single.txt)
echo "workflow: $n jobs, $records records, gathered VCF equals the single run's"
