#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds kvshow/kvput with KVSTORE_STATIC=ON and checks that the executable
# is static (no program interpreter, no shared library needed), then runs
# the command-line tests of a native build against it.  Prints its size.
#
#   packaging/check-static.sh
#
# Uses $KVSTORE_CLI_TESTS (a native build's tests/cli_tests) when set.
# Build directory: ${KVSTORE_BUILD_PREFIX:-<source>/build-pkg}-static.
set -u
. "$(dirname "$0")/lib.sh"

build=$KVSTORE_BUILD_PREFIX-static
say "== building in $build"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DKVSTORE_STATIC=ON
tool=$build/kvshow

headers=$(readelf -lW "$tool" 2>&1)
if grep -q INTERP <<<"$headers"; then
  fail "static kvshow: no program interpreter" "$(grep -A1 INTERP <<<"$headers")"
else
  pass "static kvshow: no program interpreter"
fi
needed=$(readelf -dW "$tool" 2>&1 | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
expect_eq "static kvshow: no shared library needed" "" "$needed"

strip -o "$build/kvshow.stripped" "$tool"
say "NOTE static kvshow: $(stat -c %s "$build/kvshow.stripped") bytes stripped"

if [ -n "${KVSTORE_CLI_TESTS:-}" ] && [ -x "$KVSTORE_CLI_TESTS" ]; then
  log=$build/cli_tests.log
  if KVSTORE_TOOL=$tool "$KVSTORE_CLI_TESTS" >"$log" 2>&1; then
    pass "static kvshow: command-line tests ($(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\./\1 passed/p' "$log"))"
  else
    fail "static kvshow: command-line tests" "$(grep -E '^\[  FAILED' "$log" | head -n 12)"
  fi
else
  # No test build: at least one round trip on a file.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  ln -s "$tool" "$work/kvput"
  head -c 131072 /dev/zero >"$work/env"
  echo "$work/env 0 0x20000" >"$work/cfg"
  "$work/kvput" -c "$work/cfg" -l "$work" greeting hello 2>/dev/null
  expect_eq "static kvshow: a round trip on a file" "greeting=hello" \
    "$("$tool" -c "$work/cfg" -l "$work" greeting 2>&1)"
fi
finish
