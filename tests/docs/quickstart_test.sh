#!/bin/bash
# SPDX-License-Identifier: MIT
# The README's quick start, followed as a reader follows it, and the two
# commands at its very top.
#
#   quickstart_test.sh SOURCE BUILD [README]
#
# Every fenced block of README (SOURCE/README.md) that comes right after
# the line
#   <!-- quick start: run by tests/docs/quickstart_test.sh -->
# is a transcript: a line "$ COMMAND" is typed into bash, and the lines up
# to the next "$ " line are what it prints (standard output and error
# together, in the order written); a line "..." stands for any number of
# lines.  Each block runs in a new bash started in a checkout folder with
# HOME a scratch folder that the blocks share and no LD_LIBRARY_PATH.
# BUILD stands for what scripts/demo and the README's own configure and
# build lines make: the checkout's build/ is BUILD, the folder that the
# demo builds in (build-demo/) holds links to BUILD's executables, the
# checkout's scripts/demo is the real one without its installs and its
# build, and the README's configure and build lines are taken as done.
# The install prefix /opt/kvstore stands for a folder under the scratch
# folder.  Any other difference, in a command's output or its exit status
# as the block shows it, fails the test with the block's line.
set -u
source=$1
build=$(cd "$2" && pwd) || exit 1
readme=${3:-$source/README.md}
# Where scripts/demo builds, as its configure line says.
demo_build=$(sed -n 's/^cmake -S \. -B \([^ ]*\) .*/\1/p' "$source/scripts/demo")
case "$demo_build" in
'' | */* | .*) echo "scripts/demo: no configure line 'cmake -S . -B FOLDER ...' found"; exit 1 ;;
esac
mark='<!-- quick start: run by tests/docs/quickstart_test.sh -->'

# The front page starts with its licence line, its title and the two
# commands, the demo first: what a newcomer (and a fresh-machine run) types.
head=$(head -n 6 "$readme" | cut -d' ' -f1 | tr '\n' ' ')
if [ "$head" != '<!-- #  ```sh scripts/demo scripts/check ' ]; then
    echo "README: the first lines are not the licence line, the title and the block of scripts/demo and scripts/check"
    head -n 6 "$readme" | sed 's/^/    /'
    exit 1
fi

# In the build tree, where executables can run (a temporary folder may be
# mounted noexec).
scratch=$(mktemp -d "$build/quickstart.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/home" "$scratch/checkout" "$scratch/blocks"
mkdir "$scratch/checkout/$demo_build" "$scratch/checkout/scripts"
for exe in kvshow kvput kvstore kvimage; do
    ln -s "$build/$exe" "$scratch/checkout/$demo_build/$exe"
done
cp -r "$source/examples" "$scratch/checkout/"
# The demo once its executables are there: without the package check
# (the loop over the packages it needs) and its two cmake lines.
sed -e '/^for p in /,/^done$/d' -e '/^cmake /d' "$source/scripts/demo" > "$scratch/checkout/scripts/demo"
chmod +x "$scratch/checkout/scripts/demo"
ln -s "$build" "$scratch/checkout/build"
prefix=$scratch/opt/kvstore

# The marked blocks, one file each: their lines, each with its README line
# number in front ("12 $ kvshow ...").
awk -v mark="$mark" -v dir="$scratch/blocks" '
    $0 == mark { armed = 1; next }
    armed && !inblock {
        if ($0 !~ /^```console$/) { printf "README:%d: a marked block must start with ```console\n", NR; bad = 1; exit }
        inblock = 1; n++; next
    }
    inblock && /^```$/ { inblock = 0; armed = 0; close(file); next }
    inblock { file = sprintf("%s/%02d", dir, n); printf "%d %s\n", NR, $0 > file }
    END {
        if (inblock) { print "README: a marked block is not closed"; bad = 1 }
        exit bad
    }' "$readme" || exit 1
blocks=$(ls "$scratch/blocks")
if [ -z "$blocks" ]; then
    echo "README: no block marked for this test ($mark)"
    exit 1
fi

# The lines that command number $step printed, between its marker and the
# one before it, against want[] (the lines the block shows for it).
check_step() {
    [ "$step" -ge 0 ] || return 0
    local got=() line
    while IFS= read -r line; do got+=("$line"); done < <(awk -v s="$step" '
        $0 == "@@step " s { exit } started { print }
        $0 == "@@step " (s - 1) { started = 1 }
        s == 0 && !started && $0 !~ /^@@step / { print }' "$actual")
    if ! match_lines 0 0 "${#want[@]}" "${#got[@]}"; then
        echo "README:$cmdline: $cmdtext"
        echo "  expected:"; [ "${#want[@]}" -gt 0 ] && printf '    %s\n' "${want[@]}"
        echo "  printed:"; [ "${#got[@]}" -gt 0 ] && printf '    %s\n' "${got[@]}"
        failed=1
    fi
    if ! grep -qx "@@step $step" "$actual"; then
        echo "README:$cmdline: the block stopped before this command ended: $cmdtext"
        failed=1
    fi
}
# match_lines I J NW NG: want[I..] against got[J..], "..." for any lines.
match_lines() {
    local i=$1 j=$2 nw=$3 ng=$4
    while [ "$i" -lt "$nw" ]; do
        if [ "${want[$i]}" = '...' ]; then
            local k
            for ((k = j; k <= ng; k++)); do
                match_lines $((i + 1)) "$k" "$nw" "$ng" && return 0
            done
            return 1
        fi
        [ "$j" -lt "$ng" ] && [ "${want[$i]}" = "${got[$j]}" ] || return 1
        i=$((i + 1)); j=$((j + 1))
    done
    [ "$j" -eq "$ng" ]
}

failed=0
for b in $blocks; do
    file=$scratch/blocks/$b
    # The script: each command, then a marker line that keeps the status
    # for the next command's $?.
    script=$scratch/script.sh
    : > "$script"
    steps=0
    while read -r num text; do
        case "$text" in
        '$ '*)
            cmd=${text#'$ '}
            case "$cmd" in
            'cmake -S . -B build '* | 'cmake -S . -B build' | 'cmake --build build '* | 'cmake --build build')
                cmd=: ;;
            esac
            cmd=${cmd//\/opt\/kvstore/$prefix}
            printf '%s\n__kvs_s=$?; printf "@@step %d\\n"; (exit $__kvs_s)\n' "$cmd" "$steps" >> "$script"
            steps=$((steps + 1)) ;;
        esac
    done < "$file"
    actual=$scratch/actual
    # A fresh environment but for the sanitizers' settings of the run.
    keep=()
    for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
        [ -n "${!v+set}" ] && keep+=("$v=${!v}")
    done
    (cd "$scratch/checkout" && env -i HOME="$scratch/home" PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin \
        LC_ALL=C TMPDIR="${TMPDIR:-/tmp}" "${keep[@]}" bash --norc --noprofile "$script" > "$actual" 2>&1)

    # Compare step by step: the expected lines of each command against
    # what it printed before its marker.
    step=-1
    want=()
    while read -r num text; do
        case "$text" in
        '$ '*)
            check_step
            step=$((step + 1)); want=(); cmdline=$num; cmdtext=${text#'$ '} ;;
        *)
            # read -r drops leading blanks: take the line from the file.
            line=$(sed -n "$num{p;q}" "$readme")
            want+=("${line//\/opt\/kvstore/$prefix}") ;;
        esac
    done < "$file"
    check_step
done
exit $failed
