#!/bin/bash
# SPDX-License-Identifier: MIT
# Board files that the configuration refuses, each with the one line
# "FILE:LINE: reason" (kvimage's reason) on standard error; and the
# largest board file a pair's data area takes, which configures and
# compiles.
#
#   refused.sh SOURCE WORKDIR CMAKE_ARGS...
#
# WORKDIR holds one build directory that every case configures again.
set -u
. "$(dirname "$0")/lib.sh"
src=$1 work=$2
shift 2
build=$work/build
mkdir -p "$work"

# The data area of a pair is 131067 bytes, the end marker included.
AREA=131067

# repeated N: N bytes of 'x'.
repeated() { head -c "$1" /dev/zero | tr '\0' x; }

configure() {
  cmake -S "$src" -B "$build" "$@" -DKVSTORE_DEFAULT_ENV="$file" >"$work/out" 2>"$work/err"
}

# Rows that fill the data area to its last byte: one row of AREA - 2
# bytes, its NUL, the end marker.
file=$work/fills.env
{ printf 'v='; repeated $((AREA - 4)); printf '\n'; } >"$file"
if configure "$@" && cmake --build "$build" --target kvcore -j 2 >"$work/build.log" 2>&1; then
  expect_eq "the rows that fill the area: their end" '    "";  // the rows fill the data area' \
    "$(tail -n 1 "$build/default_env/board_default_env.h")"
else
  cat "$work/err" "$work/build.log" >&2
  fail "the rows that fill the data area are refused"
fi

# NAME|CONTENT (printf format)|LINE: REASON
while IFS='|' read -r name content reason; do
  file=$work/$name.env
  if [ "$name" = too_large ]; then
    { printf 'a=1\n'; printf 'v='; repeated $((AREA - 7)); printf '\n'; } >"$file"
  elif [ "$name" = too_large_for_a_pair ]; then
    { printf 'v='; repeated $((AREA - 3)); printf '\n'; } >"$file"
  else
    printf "$content" >"$file"
  fi
  if configure "$@"; then
    fail "$name: configured"
    continue
  fi
  grep -qFx -- "$file:$reason" "$work/err" ||
    fail "$name: no line \"$file:$reason\" in: $(cat "$work/err")"
done <<'TABLE'
no_equals|a=1\nbootcmd\n|2: not a name=value line
no_equals_crlf|a=1\r\n\r\n# b\r\nbootcmd\r\n|4: not a name=value line
empty_name|=1\n|1: empty variable name
nul_byte|a=1\000\n|1: NUL byte in the line
duplicate|a=1\n# a=2\nb=2\na=3\n|4: "a" already defined on line 1
type_decimal|.flags=count:d\ncount=12x\n|2: value "12x" of "count" refused by its type (decimal)
type_ipaddr|ipaddr=1.2.3\n|1: value "1.2.3" of "ipaddr" refused by its type (ipaddr)
type_from_flags_behind|n=xyz\n.flags=n:x\n|1: value "xyz" of "n" refused by its type (hex)
too_large||2: the environment does not fit in the 131067-byte data area
too_large_for_a_pair||1: the environment does not fit in the 131067-byte data area
TABLE

# A file that is not there.
file=$work/absent.env
rm -f "$file"
if configure "$@"; then
  fail "absent: configured"
else
  # CMake wraps its message.
  tr -s ' \n' '  ' <"$work/err" | grep -qF -- "KVSTORE_DEFAULT_ENV: $file: no such file" ||
    fail "absent: $(cat "$work/err")"
fi
finish
