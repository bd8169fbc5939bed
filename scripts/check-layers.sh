#!/bin/sh
# Fails when a source file includes a header from a layer above its own.
# The folders of src/, bottom up; folders on one line share a layer and may
# include each other. A folder that is not listed is an error, so a new
# subsystem has to be placed here before it can be built.
set -u
cd "$(dirname "$0")/.." || exit 2

layers='
base
io
bam bcf
index
sort pileup
tview
commands
'

rank_of() {
    printf '%s\n' "$layers" | awk -v d="$1" '
        NF { n++; for (i = 1; i <= NF; i++) if ($i == d) { print n; exit } }'
}

report=$(mktemp) || exit 2
trap 'rm -f "$report"' EXIT
for dir in src/*/; do
    dir=${dir%/}; dir=${dir#src/}
    own=$(rank_of "$dir")
    if [ -z "$own" ]; then
        echo "src/$dir: folder has no layer in scripts/check-layers.sh"
        continue
    fi
    for f in $(find "src/$dir" -type f \( -name '*.h' -o -name '*.cpp' \)); do
        grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$f" |
        while IFS= read -r line; do
            target=$(printf '%s\n' "$line" | sed 's/^[^"]*"\([^"]*\)".*/\1/')
            case $target in
                */*) ;;
                *) continue ;;  # a header beside the file
            esac
            tdir=${target%%/*}
            trank=$(rank_of "$tdir")
            if [ -z "$trank" ]; then
                echo "$f:${line%%:*}: includes \"$target\" from no known layer"
            elif [ "$trank" -gt "$own" ]; then
                echo "$f:${line%%:*}: layer '$dir' includes \"$target\" from the higher layer '$tdir'"
            fi
        done
    done
done > "$report"
if [ -s "$report" ]; then
    cat "$report"
    exit 1
fi
echo "layering: every include points at its own layer or a lower one"
