#!/bin/sh
# Runs a small pipeline on the example data with the freshly built binary.
set -e
ALNKIT=${1:-build/alnkit}
echo "== alnkit usage =="
"$ALNKIT" 2>&1 | head -5 || true
