#!/bin/bash
# SPDX-License-Identifier: MIT
# The completion's install: the file and its links in the completions folder
# of the prefix, the profile.d script in the configuration folder that goes
# with the prefix (/etc for /usr), naming the file; in an interactive bash
# the script sets up the completion of the four commands, in a shell that
# is not bash or not interactive it does nothing.  All of it in component
# runtime.
#
#   install_test.sh CMAKE BUILD_DIR
set -u
cmake=$1 build=$2

failures=0
pass() { printf 'ok   %s\n' "$1"; }
fail() { printf 'FAIL %s\n' "$1"; [ -n "${2-}" ] && printf '%s\n' "$2" | sed 's/^/     /'; failures=$((failures + 1)); }
expect_eq() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: [$2]"$'\n'"got:      [$3]"; fi
}

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

# install NAME COMPONENT PREFIX: into $T/NAME (as DESTDIR).
install() {
  DESTDIR=$T/$1 "$cmake" --install "$build" --component "$2" --prefix "$3" >"$T/$1.log" 2>&1 ||
    fail "install of $2 under $3" "$(cat "$T/$1.log")"
}

# completion_entries ROOT: what the completion put under ROOT, one a line.
completion_entries() {
  (cd "$1" && find . \( -path '*bash-completion*' -o -path '*profile.d*' \) \
    \( -type l -printf 'link %P -> %l\n' -o -type f -printf 'file %P\n' \)) | LC_ALL=C sort
}

# expect_tree NAME ROOT ETC SHARE: the entries for the profile.d folder ETC
# and the data folder SHARE (relative to ROOT).
expect_tree() {
  local c=$4/bash-completion/completions
  expect_eq "$1: files and links" "$(printf '%s\n' "file $3/profile.d/kvstore-completion.sh" \
    "file $c/kvstore" "link $c/kvimage -> kvstore" "link $c/kvput -> kvstore" \
    "link $c/kvshow -> kvstore" | LC_ALL=C sort)" "$(completion_entries "$2")"
}

src=$(dirname "$0")/../../completion/kvstore.bash

install usr runtime /usr
expect_tree "prefix /usr" "$T/usr" etc usr/share
if cmp -s "$src" "$T/usr/usr/share/bash-completion/completions/kvstore"; then pass "prefix /usr: the file installed unchanged"
else fail "prefix /usr: the file installed unchanged"; fi
expect_eq "prefix /usr: profile.d names the file" 2 \
  "$(grep -c '"/usr/share/bash-completion/completions/kvstore"' "$T/usr/etc/profile.d/kvstore-completion.sh")"

install opt runtime /opt/kvstore
expect_tree "prefix /opt/kvstore" "$T/opt" etc/opt/kvstore opt/kvstore/share

install dev dev /usr
expect_eq "component dev: no completion" "" "$(completion_entries "$T/dev")"

# A prefix of its own, used in place: the script sources the file there.
p=$T/local
DESTDIR= "$cmake" --install "$build" --component runtime --prefix "$p" >"$T/local.log" 2>&1 ||
  fail "install under $p" "$(cat "$T/local.log")"
expect_tree "prefix $p" "$p" etc share
script=$p/etc/profile.d/kvstore-completion.sh
want=$(printf 'complete -F _kvstore_comp_%s %s\n' kvshow kvshow kvshow kvput kvimage kvimage kvstore kvstore)
expect_eq "interactive bash: the four commands complete" "$want" \
  "$(bash --norc --noprofile -i -c ". '$script'; complete -p kvshow kvput kvimage kvstore" 2>/dev/null </dev/null)"
expect_eq "interactive bash, sourced twice: the same" "$want" \
  "$(bash --norc --noprofile -i -c ". '$script'; . '$script'; complete -p kvshow kvput kvimage kvstore" 2>/dev/null </dev/null)"
expect_eq "bash not interactive: nothing set up" "1" \
  "$(bash --norc --noprofile -c ". '$script'; complete -p kvshow >/dev/null 2>&1; echo \$?")"
for sh in sh dash busybox; do
  command -v "$sh" >/dev/null || continue
  run=("$sh")
  [ "$sh" = busybox ] && run=(busybox sh)
  out=$("${run[@]}" -c ". '$script'; echo done" 2>&1)
  expect_eq "$sh: sourcing says nothing and succeeds" done "$out"
  # Interactive, it says what it says of the terminal (busybox its banner
  # first), nothing about the completion.
  out=$("${run[@]}" -i -c ". '$script'; echo done" 2>"$T/sh.err" </dev/null | tail -n 1)
  expect_eq "$sh -i: sourcing succeeds" done "$out"
  if grep -E 'complete|bash-completion' "$T/sh.err"; then fail "$sh -i: nothing said about the completion"
  else pass "$sh -i: nothing said about the completion"; fi
done

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
