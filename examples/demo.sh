#!/bin/sh
# Runs a small pipeline on the example data with the freshly built binary.
#
# example.fa and example.sam were written by the simulator in bench/; its
# @PG line records how. The simulator is deterministic, so running it again
# with those options gives the same alignments, which it also writes as BAM:
# the demo checks that they match the committed SAM text byte for byte and
# then works on the BAM.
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
echo "== alnkit flagstat $OUT/example.bam =="
"$ALNKIT" flagstat "$OUT/example.bam"
