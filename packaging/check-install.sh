#!/bin/bash
# Builds the tool without tests (Ninja) and checks that `cmake --install`
# into a staging directory (DESTDIR) produces exactly the expected files:
# the program, its kvput link, the three manual pages and the example
# configuration; also with the prefix given at install time and with
# compressed manual pages.
#
#   packaging/check-install.sh
#
# Build directories: ${KVSTORE_BUILD_PREFIX:-<source>/build-pkg}-install*.
set -u
. "$(dirname "$0")/lib.sh"

build=$KVSTORE_BUILD_PREFIX-install
build_gz=$KVSTORE_BUILD_PREFIX-install-gz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

say "== building in $build"
configure_and_build "$build" -DCMAKE_INSTALL_PREFIX=/usr

# list_tree DIR: every file, link and directory below DIR, one a line.
list_tree() {
  (cd "$1" && find . -mindepth 1 \( -type d -printf 'dir  %P\n' \) -o \
    \( -type l -printf 'link %P -> %l\n' \) -o \( -type f -printf 'file %P\n' \) \
    -o -printf 'other %P\n') | LC_ALL=C sort
}

# expected_tree PREFIX MANSUFFIX: the tree that an install under PREFIX
# (relative, without a leading '/') should leave.
expected_tree() {
  local p=$1 z=$2 d="" part
  {
    for part in ${p//\// }; do
      d=${d:+$d/}$part
      printf 'dir  %s\n' "$d"
    done
    printf 'dir  %s\n' "$p/sbin" "$p/share" "$p/share/doc" "$p/share/doc/kvstore" \
      "$p/share/man" "$p/share/man/man5" "$p/share/man/man8"
    printf 'file %s\n' "$p/sbin/kvshow" "$p/share/doc/kvstore/kvstore.config.example" \
      "$p/share/man/man5/kvstore.config.5$z" "$p/share/man/man8/kvshow.8$z" \
      "$p/share/man/man8/kvput.8$z"
    printf 'link %s -> kvshow\n' "$p/sbin/kvput"
  } | LC_ALL=C sort
}

# check_tree NAME STAGE PREFIX MANSUFFIX
check_tree() {
  local expected actual
  expected=$(expected_tree "$3" "$4")
  actual=$(list_tree "$2")
  if [ "$expected" = "$actual" ]; then
    pass "$1: installed tree is exactly as expected"
  else
    fail "$1: installed tree differs (- expected, + installed)" \
      "$(diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed '1,3d' | grep '^[-+]')"
  fi
}

# check_same NAME FILE1 FILE2
check_same() {
  if cmp -s "$2" "$3"; then pass "$1"; else fail "$1" "$2 differs from $3"; fi
}

# check_version NAME PROGRAM: --version writes the version text to stderr.
check_version() {
  local out err rc
  out=$("$2" --version 2>"$work/err"); rc=$?
  err=$(cat "$work/err")
  expect_eq "$1: exit status" 0 "$rc"
  expect_eq "$1: standard error" "Compiled with Corvane 2022.07" "$err"
  expect_eq "$1: standard output" "" "$out"
}

# 1. The prefix configured at build time.
stage=$work/stage
DESTDIR=$stage cmake --install "$build" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; die "cmake --install failed"; }
check_tree "DESTDIR install, prefix /usr" "$stage" usr ""
if [ -f "$stage/usr/sbin/kvshow" ]; then
  if [ -x "$stage/usr/sbin/kvshow" ]; then pass "kvshow is executable"
  else fail "kvshow is executable"; fi
  check_same "kvshow is the built program" "$build/kvshow" "$stage/usr/sbin/kvshow"
  check_version "installed kvshow --version" "$stage/usr/sbin/kvshow"
  check_version "installed kvput --version" "$stage/usr/sbin/kvput"
  cp "$stage/usr/sbin/kvshow" "$work/kvother"
  err=$("$work/kvother" --version 2>&1 >/dev/null); rc=$?
  expect_eq "program under another name: exit status" 1 "$rc"
  expect_eq "program under another name: message" \
    "Identity crisis - may be called as \`kvshow' or as \`kvput' but not as \`kvother'" "$err"
fi
for page in kvshow.8 kvput.8; do
  check_same "man page $page installed unchanged" "$KVSTORE_SRC/man/$page" \
    "$stage/usr/share/man/man8/$page"
done
check_same "man page kvstore.config.5 installed unchanged" "$KVSTORE_SRC/man/kvstore.config.5" \
  "$stage/usr/share/man/man5/kvstore.config.5"
check_same "example configuration installed unchanged" \
  "$KVSTORE_SRC/examples/kvstore.config.example" \
  "$stage/usr/share/doc/kvstore/kvstore.config.example"

# 2. A prefix given at install time; the kvput link follows it.
stage2=$work/stage2
DESTDIR=$stage2 cmake --install "$build" --prefix /opt/kvstore >"$work/install2.log" 2>&1 \
  || { cat "$work/install2.log"; die "cmake --install --prefix failed"; }
check_tree "DESTDIR install, --prefix /opt/kvstore" "$stage2" opt/kvstore ""

# 3. Compressed manual pages, as for the Debian package.
say "== building in $build_gz"
configure_and_build "$build_gz" -DCMAKE_INSTALL_PREFIX=/usr -DKVSTORE_COMPRESS_MANPAGES=ON
stage3=$work/stage3
DESTDIR=$stage3 cmake --install "$build_gz" >"$work/install3.log" 2>&1 \
  || { cat "$work/install3.log"; die "cmake --install (compressed pages) failed"; }
check_tree "DESTDIR install, compressed manual pages" "$stage3" usr ".gz"
for page in man8/kvshow.8 man8/kvput.8 man5/kvstore.config.5; do
  if gzip -dc "$stage3/usr/share/man/$page.gz" 2>/dev/null | cmp -s - "$KVSTORE_SRC/man/${page#*/}"
  then pass "compressed $page holds the page"
  else fail "compressed $page holds the page"; fi
done

finish
