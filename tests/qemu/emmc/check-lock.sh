#!/bin/sh
# SPDX-License-Identifier: MIT
# Judges group emmc_lock from the results file of run-vm.sh.  Where QEMU
# 10.2 could not be had (its source gone from the archive, or its build
# failed), the results file says so in one WARNING line: it is printed and
# the test is skipped, not failed.  Otherwise check-group.sh judges it.
# Usage: check-lock.sh RESULTS
results=$1
if [ -f "$results" ] && grep -q '^WARNING emmc_lock ' "$results"; then
  echo "*** $(grep '^WARNING emmc_lock ' "$results" | head -n 1) ***"
  exit 77
fi
exec sh "$(dirname "$0")/../check-group.sh" "$results" emmc_lock
