#!/bin/bash
# SPDX-License-Identifier: MIT
# The stage runner of scripts/check (scripts/stages.sh) with fake stages:
# each case is a small script that sources it, and its whole output (the
# stages' seconds taken out) and status are compared with what they must
# be.  The stages leave marks in the case's folder, which show what ran.
#
#   stages_test.sh SOURCE_DIR
set -u
runner=$(cd "$1" && pwd)/scripts/stages.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# check NAME STATUS EXPECTED SCRIPT: runs SCRIPT (bash, in a folder of its
# own, with the runner sourced after set -euo pipefail as scripts/check
# does) and compares its status and its output (standard output and
# error, "N s" as "T s") with STATUS and EXPECTED.
check() {
  local name=$1 want_rc=$2 want=$3 script=$4 dir out rc=0
  dir=$work/$(echo "$name" | tr -c 'a-z0-9\n' _)
  mkdir -p "$dir"
  printf 'set -euo pipefail\n. %q\n%s\n' "$runner" "$script" > "$dir/check"
  out=$(cd "$dir" && bash ./check 2>&1) || rc=$?
  out=$(sed -E 's/[0-9]+ s\)/T s)/' <<< "$out")
  if [ "$rc" != "$want_rc" ] || [ "$out" != "$want" ]; then
    echo "FAIL $name: status $rc (want $want_rc)"
    diff <(echo "$want") <(echo "$out") | sed 's/^/  /'
    failed=1
  else
    echo "ok $name"
  fi
}
# marks NAME EXPECTED: the marks the stages of case NAME left, in order.
marks() {
  local got
  got=$(cat "$work/$(echo "$1" | tr -c 'a-z0-9\n' _)/marks" 2> /dev/null)
  if [ "$got" != "$2" ]; then
    echo "FAIL $1: marks \"$(echo $got)\", want \"$(echo $2)\""
    failed=1
  fi
}

check "all pass" 0 "== one
one ran
== two
== results
   passed   one (T s)
   passed   two (T s)
== all 2 stages passed" '
one() { echo one ran; }
stage one -- one
stage two --needs one -- true
stages_summary'

# A failing stage: the next ones still run, the summary says which failed
# and with what status, and the status of the whole is 1.
check "a failure runs the rest" 1 "== first
== second
== third
== results
   FAILED   first (status 3 after T s)
   passed   second (T s)
   FAILED   third (status 1 after T s)
== 2 of 3 stages failed, 0 skipped" '
first() { echo first >> marks; return 3; }
second() { echo second >> marks; }
third() { echo third >> marks; false; }
stage first -- first
stage second -- second
stage third -- third
stages_summary'
marks "a failure runs the rest" "first
second
third"

# Inside a stage, errexit, nounset and pipefail hold, even when the
# caller has turned them off: the first failing command ends the stage.
check "errexit, nounset and pipefail in a stage" 1 "== failing command
== unset variable
./check: line 6: nope: unbound variable
== failing pipe
== results
   FAILED   failing command (status 1 after T s)
   FAILED   unset variable (status 1 after T s)
   FAILED   failing pipe (status 1 after T s)
== 3 of 3 stages failed, 0 skipped" '
set +euo pipefail
failing_command() { false; echo command >> marks; }
unset_variable() { echo "$nope"; echo variable >> marks; }
failing_pipe() { false | true; echo pipe >> marks; }
stage "failing command" -- failing_command
stage "unset variable" -- unset_variable
stage "failing pipe" -- failing_pipe
stages_summary'
marks "errexit, nounset and pipefail in a stage" ""

# A stage that needs one that failed or was skipped is skipped, and its
# command does not run; one whose needs all passed runs.
check "needs" 1 "== build
== tests: skipped (build did not pass)
== report: skipped (tests did not pass)
== tools
== tool tests
== both: skipped (build did not pass)
== results
   FAILED   build (status 1 after T s)
   skipped  tests (build did not pass)
   skipped  report (tests did not pass)
   passed   tools (T s)
   passed   tool tests (T s)
   skipped  both (build did not pass)
== 1 of 6 stages failed, 3 skipped" '
mark() { echo "$1" >> marks; }
stage build -- false
stage tests --needs build -- mark tests
stage report --needs tests -- mark report
stage tools -- mark tools
stage "tool tests" --needs tools -- mark "tool tests"
stage both --needs tools --needs build -- mark both
stages_summary'
marks "needs" "tools
tool tests"

# A stage's folder and variables stay in it, and the caller's errexit is
# as it was after a failing stage: on in scripts/check, and off where the
# caller had it off.
check "the caller keeps its state" 1 "== moves
here the_caller_keeps_its_state leaked no
== fails
still here
== fails again" '
moves() { cd /; leaked=yes; }
stage moves -- moves
echo "here ${PWD##*/} leaked ${leaked:-no}"
set +e
stage fails -- false
false
echo still here
set -e
stage "fails again" -- sh -c "exit 4"
false
echo not reached'

# A stage whose commands end on an interrupt ends the run: the results so
# far, and the status of the interrupt.
check "an interrupt ends the run" 130 "== first
== second
== results
   passed   first (T s)
   FAILED   second (interrupted after T s)
== 1 of 2 stages failed, 0 skipped" '
stage first -- true
stage second -- bash -c "kill -INT \$\$"
stage third -- touch marks
stages_summary'
marks "an interrupt ends the run" ""
# Ctrl-C reaches this shell too: the stage ends as its commands end (here
# they go on), and the run ends after it.
check "an interrupt of the runner ends the run" 130 "== first
== results
   FAILED   first (interrupted after T s)
== 1 of 1 stages failed, 0 skipped" '
interrupt() { kill -INT $$; echo first >> marks; }
stage first -- interrupt
stage second -- touch marks2
stages_summary'
marks "an interrupt of the runner ends the run" "first"

# A stage named wrongly is a fault of the script: it stops at once.
check "need of an unknown stage" 2 "== tools
stage tests: no stage tool before it" '
stage tools -- true
stage tests --needs tool -- true
stages_summary'
check "no command" 2 "usage: stage NAME [--needs STAGE]... -- COMMAND [ARG...]" '
stage tools --
stages_summary'

exit $failed
