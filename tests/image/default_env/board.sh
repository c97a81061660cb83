#!/bin/bash
# SPDX-License-Identifier: MIT
# A board build: the tool configured with KVSTORE_DEFAULT_ENV and built
# (kvshow and the static library), then
#   - every fallback gives the board file's rows: kvshow prints them, kvput
#     stores them (one copy, a pair) and the library loads and commits
#     them;
#   - the change-default rule ('c') compares with the board's default
#     value, not the built-in one.
#
#   board.sh SOURCE WORKDIR KVIMAGE CC CMAKE_ARGS...
#
# WORKDIR keeps the build between runs.
set -u
. "$(dirname "$0")/lib.sh"
src=$1 work=$2 kvimage=$3 cc=$4
shift 4
build=$work/build
mkdir -p "$work"

# The board file: a comment, an empty line, a CR LF line end, a row the
# built-in list has with another value, the change-default rule on two
# variables, and a value with quotes, a backslash, a tab, and a control
# byte and a byte above 127 each followed by a digit.
board=$work/board.env
printf '%s\n' '# board K7, rev B' 'bootcmd=run boot_k7' >"$board.new"
printf 'bootdelay=5\r\n\n' >>"$board.new"
printf '%s\n' 'boardrev=B2' '.flags=bootdelay:dc,boardrev:sc' >>"$board.new"
printf 'motd=say "hi"\\\t\0017\3779 ${x}\n' >>"$board.new"
cmp -s "$board.new" "$board" || mv "$board.new" "$board"
rm -f "$board.new"
ROWS=$(printf '%s\n' 'bootcmd=run boot_k7' 'bootdelay=5' 'boardrev=B2' '.flags=bootdelay:dc,boardrev:sc'
       printf 'motd=say "hi"\\\t\0017\3779 ${x}')

if ! cmake -S "$src" -B "$build" "$@" -DKVSTORE_DEFAULT_ENV="$board" >"$work/configure.log" 2>&1; then
  cat "$work/configure.log" >&2
  fail "configure with the board file"
  finish
fi
if ! cmake --build "$build" --target kvshow kvstore_static -j 4 >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  fail "build with the board file"
  finish
fi
kvshow=$build/kvshow kvput=$build/kvput
BAD_CRC="Warning: Bad CRC, using default environment"

cases=$work/cases
rm -rf "$cases"
mkdir -p "$cases/lock"
lock=$cases/lock

# run NAME ARGS...: sets out, err and rc.
run() {
  local prog=$1
  shift
  "$prog" "$@" >"$cases/out" 2>"$cases/err"
  rc=$?
  out=$(cat "$cases/out") err=$(cat "$cases/err")
}

# --- The fallback ------------------------------------------------------------

# One copy, all zeros: kvshow prints the board's rows.
one=$cases/one.bin
filled "$one" 000
printf '%s 0x0 0x20000\n' "$one" >"$cases/one.config"
run "$kvshow" -c "$cases/one.config" -l "$lock"
expect_eq "kvshow on a bad CRC: status" 0 "$rc"
expect_eq "kvshow on a bad CRC: the board's rows" "$ROWS" "$out"
expect_eq "kvshow on a bad CRC: the warning" "$BAD_CRC" "$err"

# kvput stores them, its change behind them.
run "$kvput" -c "$cases/one.config" -l "$lock" serial SN7
expect_eq "kvput on a bad CRC: status" 0 "$rc"
expect_eq "kvput on a bad CRC: the warning" "$BAD_CRC" "$err"
expect_eq "kvput on a bad CRC: the rows stored" "$ROWS"$'\n'"serial=SN7" "$(entries "$one" 4)"
expect_eq "kvput on a bad CRC: the CRC word" "$(data "$one" 4 | crc32)" "$(stored_crc "$one")"

# The block a fallback stores, byte for byte, on an erased copy: each row
# with its NUL, the end marker, the list's second NUL, and behind them the
# erased flash untouched.  (Deleting a variable that is not there changes
# nothing: the rows are written as they are.)
filled "$one" 377
run "$kvput" -c "$cases/one.config" -l "$lock" no_such_variable
expect_eq "kvput of nothing on an erased copy: status" 0 "$rc"
{ printf '%s\n' "$ROWS" | tr '\n' '\0'; printf '\0\0\377'; } >"$cases/block.want"
data "$one" 4 | head -c "$(wc -c <"$cases/block.want")" >"$cases/block.got"
expect_eq "the rows stored with their end marker and the second NUL, then the erased byte" \
  "$(od -An -tx1 "$cases/block.want")" "$(od -An -tx1 "$cases/block.got")"

# A pair of erased copies: the same rows, in the copy written.
p0=$cases/pair0.bin p1=$cases/pair1.bin
filled "$p0" 377
filled "$p1" 377
printf '%s 0x0 0x20000\n' "$p0" "$p1" >"$cases/pair.config"
run "$kvput" -c "$cases/pair.config" -l "$lock" serial SN8
expect_eq "kvput on a bad pair: status" 0 "$rc"
expect_eq "kvput on a bad pair: the warning" "$BAD_CRC" "$err"
run "$kvshow" -c "$cases/pair.config" -l "$lock"
expect_eq "the pair after it: the rows" "$ROWS"$'\n'"serial=SN8" "$out"
expect_eq "the pair after it: no warning" "" "$err"

# The library: loads the rows as defaults, and a change the rule allows
# (bootdelay holds the board's value) is committed with them.
lib=$cases/lib_fallback
if "$cc" -o "$lib" "$(dirname "$0")/lib_fallback.c" -I"$src/src/lib" "$build/libkvstore.a" 2>"$cases/cc.log"; then
  filled "$one" 000
  run "$lib" "$cases/one.config" "$lock" bootdelay 7
  expect_eq "the library on a bad CRC" "default 1"$'\n'"$ROWS"$'\n'"set 0"$'\n'"commit 0" "$out"
  # A changed variable moves to the end.
  expect_eq "the library on a bad CRC: stored" "${ROWS/bootdelay=5$'\n'/}"$'\n'"bootdelay=7" "$(entries "$one" 4)"
else
  cat "$cases/cc.log" >&2
  fail "the library's test program does not build"
fi

# --- The change-default rule -------------------------------------------------

# STORED VALUE NEW VALUE EXPECTED: a valid copy holding the variable at
# STORED is changed to NEW; the value afterwards.  bootdelay is 5 in the
# board file and 3 in the built-in rows; boardrev is only in the board file.
while read -r name stored new expected; do
  printf '%s\n' ".flags=bootdelay:dc,boardrev:sc" "$name=$stored" |
    "$kvimage" -o "$one" - || fail "kvimage for $name=$stored"
  run "$kvput" -c "$cases/one.config" -l "$lock" "$name" "$new"
  if [ "$expected" = "$new" ]; then
    expect_eq "$name=$stored -> $new: allowed" "0:" "$rc:$out"
  else
    expect_eq "$name=$stored -> $new: refused" "1:Can't overwrite \"$name\"" "$rc:$out"
  fi
  run "$kvshow" -c "$cases/one.config" -l "$lock" -n "$name"
  expect_eq "$name=$stored -> $new: stored" "$expected" "$out"
done <<'TABLE'
bootdelay 5  7  7
bootdelay 3  7  3
bootdelay 7  8  7
boardrev  B2 C1 C1
boardrev  B1 C1 B1
TABLE

finish
