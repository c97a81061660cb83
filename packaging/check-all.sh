#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs every packaging check: the staged install with libkvstore and the C
# agent built against it, the manual pages, the ARM cross builds of the tool
# and the library under qemu, the static build of the tool, and the Debian
# packages of debian/ (libkvstore1, libkvstore-dev, kvstore, kvimage),
# built twice, checked with lintian, installed, used and purged.  Goes on
# after a failing check and fails at the end if any did.  Expects the
# packages of install-deps.sh; check-deb needs root.
#
#   packaging/check-all.sh [NATIVE-BUILD-DIR]
#
# NATIVE-BUILD-DIR is a native build with tests; its tests/cli_tests is then
# run against the cross builds (otherwise check-cross.sh builds its own).
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

if [ $# -ge 1 ] && [ -z "${KVSTORE_CLI_TESTS:-}" ]; then
  if [ -x "$1/tests/cli_tests" ]; then
    export KVSTORE_CLI_TESTS=$(cd "$1" && pwd)/tests/cli_tests
  else
    say "NOTE no $1/tests/cli_tests; check-cross.sh builds its own"
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log=$work/all.log
: >"$log"

failed_scripts=()
run_check() {
  local name=$1; shift
  say "==== $name"
  bash "$here/$name" "$@" 2>&1 | tee "$work/one.log"
  local rc=${PIPESTATUS[0]}
  cat "$work/one.log" >>"$log"
  if [ "$rc" -ne 0 ]; then
    failed_scripts+=("$name")
    # A script that stopped on an error has no FAIL line of its own.
    grep -q '^FAIL ' "$work/one.log" ||
      printf 'FAIL %s stopped with status %d\n' "$name" "$rc" | tee -a "$log"
  fi
}

tool=$KVSTORE_BUILD_PREFIX-install/kvshow
run_check check-install.sh
if [ -x "$tool" ]; then
  run_check check-man.sh "$tool"
else
  run_check check-man.sh
fi
run_check check-cross.sh
run_check check-static.sh
run_check check-deb.sh

passed=$(grep -c '^PASS ' "$log")
failed=$(grep -c '^FAIL ' "$log")
say "===="
if [ ${#failed_scripts[@]} -ne 0 ]; then
  say "failed: ${failed_scripts[*]}"
fi
say "packaging: $passed passed, $failed failed"
[ ${#failed_scripts[@]} -eq 0 ] && [ "$failed" -eq 0 ]
