#!/bin/bash
# SPDX-License-Identifier: MIT
# Board files that the configuration refuses, each with the one line
# "FILE:LINE: reason" (kvimage's reason) on standard error; anything but
# a regular file, refused at once with "FILE: not a regular file"; the
# largest board file a pair's data area takes, which configures and
# compiles; and paths holding ';', taken whole.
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

# configure CMAKE_ARGS...: with the board file $file, in the working
# directory $cwd (default: this one), given $limit seconds (default 60,
# ten times what the first configuration takes): status 124 when it still
# runs then.
configure() {
  (cd "${cwd:-.}" && timeout "${limit:-60}" cmake -S "$src" -B "$build" "$@" -DKVSTORE_DEFAULT_ENV="$file") \
    >"$work/out" 2>"$work/err"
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
a;semicolon|a=1\nbootcmd\n|2: not a name=value line
TABLE

# Anything but a regular file is refused at once, by its path: a FIFO
# without a writer would hold the configuration for ever.  The build is
# configured and its checker compiled by now: 15 s are plenty.
# NAME|HOW IT IS MADE
limit=15
while IFS='|' read -r name make; do
  file=$work/$name
  rm -rf "$file" "$file.target"
  eval "$make" || { fail "$name: not made"; continue; }
  configure "$@"
  rc=$?
  if [ "$rc" -eq 0 ]; then
    fail "$name: configured"
  elif [ "$rc" -eq 124 ]; then
    fail "$name: the configuration waits on it"
  else
    grep -qFx -- "$file: not a regular file" "$work/err" ||
      fail "$name: no line \"$file: not a regular file\" in: $(cat "$work/err")"
  fi
done <<'TABLE'
fifo|mkfifo "$file"
fifo;with a semicolon|mkfifo "$file"
directory|mkdir "$file"
link to a FIFO|mkfifo "$file.target" && ln -s "$file.target" "$file"
link to a device|ln -s /dev/null "$file"
TABLE
limit=

# A path holding ';' is one path, absolute or relative to the directory
# CMake runs in, and stays one as a dependency of the configuration: when
# the file changes, the build configures and checks again.
# NAME|WORKING DIRECTORY|PATH GIVEN|ROW
while IFS='|' read -r name dir given row; do
  printf '%s\n' "$row" >"$work/$name"
  file=$given cwd=$dir
  if ! configure "$@"; then
    fail "$name: refused: $(cat "$work/err")"
    continue
  fi
  grep -qF -- "-- Default environment: $work/$name" "$work/out" ||
    fail "$name: not the path configured: $(grep 'Default environment' "$work/out")"
  grep -qFx -- "    \"$row\\000\"" "$build/default_env/board_default_env.h" ||
    fail "$name: not its rows: $(cat "$build/default_env/board_default_env.h")"
  # Changed, the file is checked again by the build.
  printf '%s\n' "$row-changed" >"$work/$name"
  cmake --build "$build" --target kvcore -j 2 >"$work/build.log" 2>&1 ||
    fail "$name: the build after it: $(tail -n 5 "$work/build.log")"
  grep -qFx -- "    \"$row-changed\\000\"" "$build/default_env/board_default_env.h" ||
    fail "$name: changed, and the build did not take its new rows"
done <<TABLE
absolute;semicolon.env|.|$work/absolute;semicolon.env|semi=absolute
relative;semicolon.env|$work|relative;semicolon.env|semi=relative
TABLE
cwd=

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
