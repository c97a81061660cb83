#!/bin/bash
# SPDX-License-Identifier: MIT
# Every tracked file carries its licence identifier in its first three lines
# (after a #! line). The few that cannot are listed here: images and inputs
# whose bytes are the test, the fuzzers' corpora, and the files that state
# the licence themselves or whose format has no comments (LICENSE, and
# debian/copyright, debian/changelog and debian/source/format, which
# dpkg reads).
set -u
top=$1
cd "$top" || exit 1
exempt='^(fuzz/corpus/|examples/env\.bin$|tests/qemu/guest/defenv\.txt$|tests/qemu/guest/board\.env$|LICENSE$|debian/copyright$|debian/changelog$|debian/source/format$)'
if [ -d .git ] || [ -f .git ]; then
    files=$(git ls-files)
else
    files=$(find . -path ./build\* -prune -o -path ./.git -prune -o -type f -print | sed 's|^\./||')
fi
missing=0
while IFS= read -r f; do
    [[ "$f" =~ $exempt ]] && continue
    [ -f "$f" ] || continue
    if ! head -n 3 "$f" | grep -Eq 'SPDX-License-Identifier: (MIT|MIT OR GPL-2\.0)( \*/| -->)?$'; then
        echo "no SPDX-License-Identifier line: $f"
        missing=1
    fi
done <<< "$files"
exit $missing
