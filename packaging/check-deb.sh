#!/bin/bash
# Builds the Debian package with CPack (no tests), checks its control fields
# and contents, installs it with dpkg, runs the installed commands (version,
# manual pages, one round trip through a plain file), and removes it again
# with dpkg --purge, leaving the machine as it was.  Needs root.
#
#   packaging/check-deb.sh
#
# Build directory: ${KVSTORE_BUILD_PREFIX:-<source>/build-pkg}-deb.
set -u
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || die "must run as root (installs the package with dpkg)"
# The installed commands are looked up on PATH, system directories first.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH

build=$KVSTORE_BUILD_PREFIX-deb
work=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then
    dpkg --purge kvstore >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

VERSION_TEXT="Compiled with Corvane 2022.07"
files=(/usr/sbin/kvshow /usr/sbin/kvput /usr/share/man/man8/kvshow.8.gz
  /usr/share/man/man8/kvput.8.gz /usr/share/man/man5/kvstore.config.5.gz
  /usr/share/doc/kvstore/kvstore.config.example)

# The machine must not have the package or its files already: the check
# removes what it installs.
if dpkg-query -W -f='${Status}' kvstore 2>/dev/null | grep -q 'installed'; then
  die "package kvstore is already installed; remove it first"
fi
for f in "${files[@]}"; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || die "$f exists already; it would be replaced and then removed"
done

say "== building the package in $build"
configure_and_build "$build" -DCMAKE_INSTALL_PREFIX=/usr -DKVSTORE_COMPRESS_MANPAGES=ON
(cd "$build" && rm -f ./*.deb && cpack -G DEB) >"$build/cpack.log" 2>&1 \
  || { cat "$build/cpack.log"; die "cpack failed"; }
debs=("$build"/kvstore_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || die "expected one kvstore_*.deb in $build"
deb=${debs[0]}
say "   $(basename "$deb")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
expect_eq "package name" kvstore "$(field Package)"
expect_eq "package architecture" "$(dpkg --print-architecture)" "$(field Architecture)"
version=$(sed -n 's/^project(kvstore VERSION \([0-9.]*\).*/\1/p' "$KVSTORE_SRC/CMakeLists.txt")
expect_eq "package version" "$version" "$(field Version)"
maintainer=$(sed -n 's/^KVSTORE_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
if [ -n "$maintainer" ]; then
  expect_eq "maintainer from KVSTORE_PACKAGE_MAINTAINER" "$maintainer" "$(field Maintainer)"
else
  fail "maintainer from KVSTORE_PACKAGE_MAINTAINER" "no KVSTORE_PACKAGE_MAINTAINER in the cache"
fi
description=$(field Description)
case $description in
  *bootloader*kvshow*kvput*) pass "description names the commands" ;;
  *) fail "description names the commands" "$description" ;;
esac
depends=$(field Depends)
case $depends in
  libc6*) pass "depends on the C library only ($depends)" ;;
  *) fail "depends on the C library only" "Depends: $depends" ;;
esac

# Contents: the program, its link, the pages, the example.
contents=$(dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }')
for f in "${files[@]}"; do
  if [ "$f" = /usr/sbin/kvput ]; then
    want=".$f -> kvshow"
  else
    want=".$f"
  fi
  if printf '%s\n' "$contents" | grep -qxF -- "$want"; then pass "package holds $want"
  else fail "package holds $want"; fi
done
unexpected=$(printf '%s\n' "$contents" | grep -v '/$' | grep -vxF -e "./usr/sbin/kvput -> kvshow" \
  $(printf -- '-e .%s ' "${files[@]}"))
if [ -z "$unexpected" ]; then pass "package holds nothing else"
else fail "package holds nothing else" "$unexpected"; fi

# Install, use, remove.
if dpkg -i "$deb" >"$work/install.log" 2>&1; then
  installed=1
  pass "dpkg -i"
else
  installed=1
  cat "$work/install.log"
  die "dpkg -i failed"
fi
expect_eq "dpkg status" "install ok installed" "$(dpkg-query -W -f='${Status}' kvstore)"
expect_eq "kvshow found on PATH" /usr/sbin/kvshow "$(command -v kvshow)"
expect_eq "kvput is a link to kvshow" kvshow "$(readlink /usr/sbin/kvput)"

err=$(kvshow --version 2>&1 >/dev/null); rc=$?
expect_eq "kvshow --version exit status" 0 "$rc"
expect_eq "kvshow --version text" "$VERSION_TEXT" "$err"
err=$(kvput --version 2>&1 >/dev/null); rc=$?
expect_eq "kvput --version" "0|$VERSION_TEXT" "$rc|$err"
for page in "8 kvshow" "8 kvput" "5 kvstore.config"; do
  set -- $page
  where=$(man -w "$1" "$2" 2>/dev/null)
  expect_eq "man finds $2($1)" "/usr/share/man/man$1/$2.$1.gz" "$where"
  if [ -n "$where" ]; then
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -Tutf8 "$1" "$2" >/dev/null 2>"$work/warn"
    if [ -s "$work/warn" ]; then fail "installed $2($1) renders without warnings" "$(cat "$work/warn")"
    else pass "installed $2($1) renders without warnings"; fi
  fi
done

mkdir -p "$work/lock"
printf '%s 0x0 0x20000\n' "$work/env.bin" >"$work/kvstore.config"
head -c 131072 /dev/zero >"$work/env.bin"
out=$(kvput -c "$work/kvstore.config" -l "$work/lock" foo bar 2>"$work/err"); rc=$?
expect_eq "kvput -c CFG -l LOCKDIR foo bar" "0|Warning: Bad CRC, using default environment|" \
  "$rc|$(cat "$work/err")|$out"
out=$(kvshow -c "$work/kvstore.config" -l "$work/lock" foo 2>"$work/err"); rc=$?
expect_eq "kvshow -c CFG -l LOCKDIR foo" "0|foo=bar|" "$rc|$out|$(cat "$work/err")"
if [ -e "$work/lock/kvshow.lock" ]; then pass "lock file in the lock directory"
else fail "lock file in the lock directory"; fi

if dpkg --purge kvstore >"$work/purge.log" 2>&1; then
  installed=0
  pass "dpkg --purge"
else
  fail "dpkg --purge" "$(cat "$work/purge.log")"
fi
if dpkg-query -W -f='${Status}' kvstore 2>/dev/null | grep -q 'installed'; then
  fail "package gone after purge"
else
  pass "package gone after purge"
fi
left=""
for f in "${files[@]}" /usr/share/doc/kvstore; do
  [ -e "$f" ] || [ -L "$f" ] && left="$left $f"
done
if [ -z "$left" ]; then pass "no file left behind"
else fail "no file left behind" "left:$left"; fi

finish
