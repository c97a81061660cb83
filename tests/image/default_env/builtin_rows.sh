#!/bin/bash
# SPDX-License-Identifier: MIT
# The built-in default environment, byte for byte, as a fallback writes it:
# a kvput on a single copy whose CRC fails stores the 965-byte block of the
# built-in rows (20 rows, each with its NUL, then two more NULs), and
# nothing more of it, into the data area.
#
#   builtin_rows.sh KVSHOW WORKDIR
set -u
. "$(dirname "$0")/lib.sh"
kvput=$(dirname "$1")/kvput
work=$2
rm -rf "$work"
mkdir -p "$work/lock"

BAD_CRC="Warning: Bad CRC, using default environment"
# The CRC-32 of the 965 bytes.
BUILTIN_CRC=9c77c89a

img=$work/env.bin
filled "$img" 377
printf '%s 0x0 0x20000\n' "$img" >"$work/env.config"
# Deleting a variable that is not there changes nothing: the rows are
# written as they are.
err=$("$kvput" -c "$work/env.config" -l "$work/lock" no_such_variable 2>&1 >/dev/null)
expect_eq "kvput on a bad CRC: exit status" 0 "$?"
expect_eq "kvput on a bad CRC: the warning" "$BAD_CRC" "$err"
expect_eq "the CRC-32 of the rows" "$BUILTIN_CRC" "$(data "$img" 4 | head -c 965 | crc32)"
expect_eq "the byte behind them is not the fallback's" "377" "$(data "$img" 4 | head -c 966 | tail -c 1 | od -An -to1 | tr -d ' ')"
expect_eq "20 rows" 20 "$(entries "$img" 4 | wc -l)"
expect_eq "the stored CRC word" "$(data "$img" 4 | crc32)" "$(stored_crc "$img")"
finish
