# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The stages of scripts/check (bash, sourced).  Every stage runs whatever
# the stages before it did, each in a subshell of its own with errexit,
# nounset and pipefail: its first failing command ends that stage and no
# other.  A stage that needs another one is skipped when that one did not
# pass (tests without their build).  An interrupt (Ctrl-C) ends the run
# with the results so far.  At the end, stages_summary prints each stage
# with its result.
#
#   stage NAME [--needs STAGE]... -- COMMAND [ARG...]
#       runs COMMAND (a function or a program) as the stage NAME; STAGE
#       names a stage run before.  Its status is 0 whatever COMMAND did.
#   stages_summary
#       prints the results; its status is 0 when every stage passed,
#       else 1.

stage_results=()
declare -A stage_passed=()
stage_current=
stage_t0=0
# Ctrl-C reaches the stage's commands and this shell alike: the stage
# ends as they end, and the run with it, with the results so far.
trap stages_interrupted INT

stage() {
  local name=$1 needs=() need rc errexit=0
  shift
  while [ "${1:-}" = --needs ]; do
    [ -n "${stage_passed[$2]+set}" ] || {
      echo "stage $name: no stage $2 before it" >&2
      exit 2
    }
    needs+=("$2")
    shift 2
  done
  if [ "${1:-}" != -- ] || [ $# -lt 2 ]; then
    echo "usage: stage NAME [--needs STAGE]... -- COMMAND [ARG...]" >&2
    exit 2
  fi
  shift
  stage_passed[$name]=0
  for need in "${needs[@]}"; do
    if [ "${stage_passed[$need]}" != 1 ]; then
      echo "== $name: skipped ($need did not pass)"
      stage_results+=("skipped  $name ($need did not pass)")
      return 0
    fi
  done
  echo "== $name"
  stage_current=$name
  stage_t0=$SECONDS
  # The subshell's status is not tested by an if or ||, which would turn
  # errexit off inside it: errexit is off out here instead, for this line.
  case $- in *e*) errexit=1 ;; esac
  set +e
  (set -euo pipefail; "$@")
  rc=$?
  [ $errexit = 0 ] || set -e
  [ $rc != 130 ] || stages_interrupted
  stage_current=
  if [ $rc = 0 ]; then
    stage_passed[$name]=1
    stage_results+=("passed   $name ($((SECONDS - stage_t0)) s)")
  else
    stage_results+=("FAILED   $name (status $rc after $((SECONDS - stage_t0)) s)")
  fi
  return 0
}

# The run ends: the stage under way failed, and the results so far.
stages_interrupted() {
  [ -z "$stage_current" ] ||
    stage_results+=("FAILED   $stage_current (interrupted after $((SECONDS - stage_t0)) s)")
  stages_summary || true
  exit 130
}

stages_summary() {
  local r failed=0 skipped=0
  echo "== results"
  for r in "${stage_results[@]}"; do
    echo "   $r"
    case $r in
      FAILED*) failed=$((failed + 1)) ;;
      skipped*) skipped=$((skipped + 1)) ;;
    esac
  done
  if [ $failed = 0 ] && [ $skipped = 0 ]; then
    echo "== all ${#stage_results[@]} stages passed"
    return 0
  fi
  echo "== $failed of ${#stage_results[@]} stages failed, $skipped skipped"
  return 1
}
