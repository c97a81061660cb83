#!/bin/sh
# SPDX-License-Identifier: MIT
# Judges one device group from the results file of run-vm.sh: prints the
# group's lines and fails when any of them failed, when none passed, or
# when a boot did not run to its end.
# Usage: check-group.sh RESULTS GROUP
results=$1
group=$2
if [ ! -f "$results" ]; then
  echo "no results file $results: the boot test did not run" >&2
  exit 1
fi
if grep -q '^SKIP ' "$results"; then
  sed -n 's/^SKIP /skipped: /p' "$results"
  exit 77
fi
# The group's lines with the diagnostics that follow them, and the
# failures that concern every group.
awk -v g="$group" '
  $1 == "ok" || ($1 == "not" && $2 == "ok") {
    name = ($1 == "ok") ? $2 : $3
    show = (name == g || name == "*")
  }
  show { print }
' "$results"
passed=$(grep -c "^ok $group " "$results")
failed=$(grep -c -e "^not ok $group " -e '^not ok \* ' "$results")
echo "group $group: $passed checks passed, $failed checks failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
