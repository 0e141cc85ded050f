#!/bin/sh
# slt_sample.sh <pelmora_sql> <sample dir> <part>
#
# Runs one part of the public sqllogictest sample (a folder of it, or "select" for the
# select*.test files at its top) through pelmora_sql --slt, each file on a fresh database,
# and prints per file how many records passed, failed (a wrong result), were refused and
# were for another engine. Fails when any file has a wrong result. Skips (77) when the
# sample is absent, unless HALVOREN_REQUIRE_SHARED=1.
tool=$1
sample=$2
part=$3
if [ ! -d "$sample" ]; then
    echo "sqllogictest sample missing: $sample"
    [ "$HALVOREN_REQUIRE_SHARED" = 1 ] && exit 1
    exit 77
fi
if [ "$part" = select ]; then
    files=$(ls "$sample"/select*.test)
else
    files=$(find "$sample/$part" -name '*.test' | sort)
fi
[ -n "$files" ] || { echo "no files in $sample/$part"; exit 1; }
# Every statement commits; a memory-backed folder keeps the syncs cheap.
tmp=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && tmp=/dev/shm
status=0
for f in $files; do
    dir=$(mktemp -d -p "$tmp") || exit 1
    "$tool" "$dir/db.pelmo" --slt "$f" --reasons > "$dir/out" 2> "$dir/err"
    code=$?
    # The closing line "N passed, N failed, N skipped"; the reasons above it, one per line
    # with its count first.
    awk -v file="${f#"$sample"/}" '
        / passed, .* failed, .* skipped$/ { passed = $1; failed = $3; skipped = $5 }
        /^ *[0-9]+  record for another engine$/ { other = $1 }
        END {
            if (passed == "") { print file ": no count line"; exit 1 }
            printf "%s: %d passed, %d failed, %d refused, %d for another engine\n",
                   file, passed, failed, skipped - other, other
        }' "$dir/out" || code=1
    if [ "$code" -ne 0 ]; then
        head -n 20 "$dir/err"
        status=1
    fi
    rm -rf "$dir"
done
exit $status
