#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages kvstore and kvstore-dev with CPack (no tests),
# checks their control fields and contents, installs both with dpkg, runs
# the installed commands (version, manual pages, one round trip through a
# plain file, kvimage), builds tests/lib/agent.c against the installed
# library through pkg-config and the CMake package and runs it, and removes
# both again with dpkg --purge, leaving the machine as it was.  Needs root.
#
#   packaging/check-deb.sh
#
# Build directory: ${KVSTORE_BUILD_PREFIX:-<source>/build-pkg}-deb.
set -u
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || die "must run as root (installs the packages with dpkg)"
# The installed commands are looked up on PATH, system directories first;
# pkg-config reads the system's own directories alone.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR LD_LIBRARY_PATH

build=$KVSTORE_BUILD_PREFIX-deb
work=$(mktemp -d)
installed=0
packages=(kvstore-dev kvstore)
cleanup() {
  if [ "$installed" -eq 1 ]; then
    dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

VERSION_TEXT="Compiled with Corvane 2022.07"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || cc -print-multiarch)
libdir=/usr/lib/$multiarch

# What each package holds: files, and links as "PATH -> TARGET".
runtime_files=(/usr/sbin/kvshow "/usr/sbin/kvput -> kvshow" /usr/sbin/kvstore
  /usr/share/man/man8/kvshow.8.gz /usr/share/man/man8/kvput.8.gz /usr/share/man/man8/kvstore.8.gz
  /usr/share/man/man5/kvstore.config.5.gz /usr/share/doc/kvstore/kvstore.config.example
  "$libdir/libkvstore.so.$KV_VERSION" "$libdir/libkvstore.so.$KV_SOVERSION -> libkvstore.so.$KV_VERSION"
  /usr/share/bash-completion/completions/kvstore "/usr/share/bash-completion/completions/kvshow -> kvstore"
  "/usr/share/bash-completion/completions/kvput -> kvstore"
  "/usr/share/bash-completion/completions/kvimage -> kvstore" /etc/profile.d/kvstore-completion.sh)
dev_files=(/usr/include/kvstore.h "$libdir/libkvstore.a"
  "$libdir/libkvstore.so -> libkvstore.so.$KV_SOVERSION" "$libdir/pkgconfig/kvstore.pc"
  "$libdir/cmake/kvstore/kvstoreConfig.cmake" "$libdir/cmake/kvstore/kvstoreConfigVersion.cmake"
  "$libdir/cmake/kvstore/kvstoreTargets.cmake" "$libdir/cmake/kvstore/kvstoreTargets-release.cmake"
  /usr/bin/kvimage /usr/share/man/man1/kvimage.1.gz /usr/share/man/man3/kvstore.3.gz)
# The directories that are the packages' own, removed with them.
own_dirs=(/usr/share/doc/kvstore "$libdir/cmake/kvstore")

# paths ENTRY...: the paths of the entries, without link targets.
paths() { local e; for e in "$@"; do printf '%s\n' "${e%% -> *}"; done; }

# The machine must not have the packages or their files already: the check
# removes what it installs.
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    die "package $p is already installed; remove it first"
  fi
done
while IFS= read -r f; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || die "$f exists already; it would be replaced and then removed"
done < <(paths "${runtime_files[@]}" "${dev_files[@]}" "${own_dirs[@]}")
if ldconfig -p | grep -q "libkvstore\.so"; then
  die "the loader's cache knows a libkvstore already: $(ldconfig -p | grep libkvstore)"
fi

say "== building the packages in $build"
configure_and_build "$build" -DCMAKE_INSTALL_PREFIX=/usr -DKVSTORE_COMPRESS_MANPAGES=ON
(cd "$build" && rm -f ./*.deb && cpack -G DEB) >"$build/cpack.log" 2>&1 \
  || { cat "$build/cpack.log"; die "cpack failed"; }
all_debs=$(cd "$build" && ls ./*.deb | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
arch=$(dpkg --print-architecture)
expect_eq "cpack makes the two packages" \
  "kvstore-dev_${KV_VERSION}_$arch.deb kvstore_${KV_VERSION}_$arch.deb " "$all_debs"
deb=$build/kvstore_${KV_VERSION}_$arch.deb
dev_deb=$build/kvstore-dev_${KV_VERSION}_$arch.deb
[ -f "$deb" ] && [ -f "$dev_deb" ] || die "no $(basename "$deb") and $(basename "$dev_deb") in $build"

# Control fields.
field() { dpkg-deb -f "$1" "$2"; }
maintainer=$(cache_value "$build" KVSTORE_PACKAGE_MAINTAINER)
for d in "$deb" "$dev_deb"; do
  n=$(basename "$d")
  expect_eq "$n: architecture" "$arch" "$(field "$d" Architecture)"
  expect_eq "$n: version" "$KV_VERSION" "$(field "$d" Version)"
  if [ -n "$maintainer" ]; then
    expect_eq "$n: maintainer from KVSTORE_PACKAGE_MAINTAINER" "$maintainer" "$(field "$d" Maintainer)"
  else
    fail "$n: maintainer from KVSTORE_PACKAGE_MAINTAINER" "no KVSTORE_PACKAGE_MAINTAINER in the cache"
  fi
done
expect_eq "runtime package name" kvstore "$(field "$deb" Package)"
expect_eq "runtime package section" admin "$(field "$deb" Section)"
expect_eq "development package name" kvstore-dev "$(field "$dev_deb" Package)"
expect_eq "development package section" libdevel "$(field "$dev_deb" Section)"
description=$(field "$deb" Description)
case $description in
  *bootloader*kvshow*kvput*) pass "runtime description names the commands" ;;
  *) fail "runtime description names the commands" "$description" ;;
esac
description=$(field "$dev_deb" Description)
case $description in
  *libkvstore*kvimage*) pass "development description names the library and kvimage" ;;
  *) fail "development description names the library and kvimage" "$description" ;;
esac
if [ "$(field "$deb" Description | head -n 1)" != "$(field "$dev_deb" Description | head -n 1)" ]; then
  pass "each package has its own summary"
else
  fail "each package has its own summary" "$(field "$deb" Description | head -n 1)"
fi
depends=$(field "$deb" Depends)
if [[ $depends =~ ^libc6(\ \([^,]*\))?$ ]]; then pass "runtime depends on the C library only ($depends)"
else fail "runtime depends on the C library only" "Depends: $depends"; fi
expect_eq "development package depends on exactly its kvstore" "kvstore (= $KV_VERSION)" \
  "$(field "$dev_deb" Depends)"

# The shared library's shlibs entry and the loader's cache updated on
# installation and removal.
# The completion's profile.d script, under /etc, is the package's one
# configuration file.
expect_eq "runtime control files" "conffiles control md5sums postinst postrm shlibs" \
  "$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep . | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
expect_eq "runtime conffiles" /etc/profile.d/kvstore-completion.sh \
  "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null)"
expect_eq "runtime shlibs names libkvstore.so.$KV_SOVERSION" "libkvstore $KV_SOVERSION kvstore (>= $KV_VERSION)" \
  "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs 2>/dev/null)"
for script in postinst postrm; do
  if dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./$script 2>/dev/null | grep -qx $'\tldconfig'; then
    pass "runtime $script runs ldconfig"
  else
    fail "runtime $script runs ldconfig"
  fi
done
expect_eq "development control files" "control md5sums" \
  "$(dpkg-deb --ctrl-tarfile "$dev_deb" | tar -t | sed 's|^\./||' | grep . | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"

# Contents: exactly the files of each package, and their directories.
# check_contents NAME DEB ENTRY...
check_contents() {
  local name=$1 d=$2 expected actual e dir
  shift 2
  expected=$(
    for e in "$@"; do
      printf '.%s\n' "$e"
      dir=$(dirname "${e%% -> *}")
      while [ "$dir" != / ]; do printf '.%s/\n' "$dir"; dir=$(dirname "$dir"); done
    done
  )
  expected=$(printf '%s\n' "$expected" | LC_ALL=C sort -u)
  actual=$(dpkg-deb -c "$d" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | LC_ALL=C sort)
  if [ "$expected" = "$actual" ]; then
    pass "$name holds exactly its files"
  else
    fail "$name holds exactly its files (- expected, + in the package)" \
      "$(diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed '1,3d' | grep '^[-+]')"
  fi
}
check_contents "runtime package" "$deb" "${runtime_files[@]}"
check_contents "development package" "$dev_deb" "${dev_files[@]}"

# The packaged library and programs, before installation.
dpkg-deb -x "$deb" "$work/x"
dpkg-deb -x "$dev_deb" "$work/x"
check_library_symbols "packaged libkvstore" "$work/x$libdir/libkvstore.so.$KV_VERSION" \
  "$work/x$libdir/libkvstore.a"
for prog in /usr/sbin/kvshow /usr/bin/kvimage; do
  expect_eq "packaged $prog needs only the C library" libc.so.6 \
    "$(needed "$work/x$prog" | tr '\n' ' ' | sed 's/ $//')"
done
# The kvstore command is built on the library: it needs it and the C
# library, nothing else.
expect_eq "packaged /usr/sbin/kvstore needs only the C library and libkvstore" \
  "libc.so.6 libkvstore.so.$KV_SOVERSION" "$(needed "$work/x/usr/sbin/kvstore" | tr '\n' ' ' | sed 's/ $//')"
rm -rf "$work/x"

# Install, use, remove.  The runtime package alone first: kvstore-dev
# cannot go in without it.
installed=1
if dpkg -i "$dev_deb" >"$work/install-dev.log" 2>&1; then
  fail "kvstore-dev is refused without kvstore" "dpkg -i configured it"
elif grep -qF "kvstore-dev depends on kvstore (= $KV_VERSION)" "$work/install-dev.log"; then
  pass "kvstore-dev is refused without kvstore"
else
  fail "kvstore-dev is refused without kvstore" "$(cat "$work/install-dev.log")"
fi
dpkg --purge kvstore-dev >/dev/null 2>&1
if dpkg -i "$deb" "$dev_deb" >"$work/install.log" 2>&1; then
  pass "dpkg -i kvstore kvstore-dev"
else
  cat "$work/install.log"
  die "dpkg -i failed"
fi
for p in "${packages[@]}"; do
  expect_eq "dpkg status of $p" "install ok installed" "$(dpkg-query -W -f='${Status}' "$p")"
done
expect_eq "kvshow found on PATH" /usr/sbin/kvshow "$(command -v kvshow)"
expect_eq "kvput is a link to kvshow" kvshow "$(readlink /usr/sbin/kvput)"
# (/lib may be a link to /usr/lib: paths are compared with the links resolved.)
expect_eq "loader's cache knows libkvstore.so.$KV_SOVERSION" "$libdir/libkvstore.so.$KV_VERSION" \
  "$(ldconfig -p | awk '$1 == "libkvstore.so.'"$KV_SOVERSION"'" {print $NF}' | xargs -r readlink -f)"

err=$(kvshow --version 2>&1 >/dev/null); rc=$?
expect_eq "kvshow --version exit status" 0 "$rc"
expect_eq "kvshow --version text" "$VERSION_TEXT" "$err"
err=$(kvput --version 2>&1 >/dev/null); rc=$?
expect_eq "kvput --version" "0|$VERSION_TEXT" "$rc|$err"
for page in "8 kvshow" "8 kvput" "8 kvstore" "5 kvstore.config" "1 kvimage" "3 kvstore"; do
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
out=$(kvstore -c "$work/kvstore.config" -l "$work/lock" --wait 5 status 2>"$work/err"); rc=$?
expect_eq "installed kvstore status on the copy kvput wrote" "0|verdict: ok: the copy is valid|" \
  "$rc|$(printf '%s\n' "$out" | tail -n1)|$(cat "$work/err")"

# kvimage, from kvstore-dev: on PATH, and its image is one kvshow reads.
expect_eq "kvimage found on PATH" /usr/bin/kvimage "$(command -v kvimage)"
kvimage -h >"$work/out" 2>&1; rc=$?
expect_eq "kvimage -h exit status" 0 "$rc"
printf 'serial=SN0001\nbootcount=2\n' | kvimage -o "$work/factory.bin" >"$work/out" 2>&1; rc=$?
expect_eq "kvimage -o FILE from standard input" "0|" "$rc|$(cat "$work/out")"
printf '%s 0x0 0x20000\n' "$work/factory.bin" >"$work/factory.config"
out=$(kvshow -c "$work/factory.config" -l "$work/lock" 2>"$work/err"); rc=$?
expect_eq "kvshow reads kvimage's image" $'0|serial=SN0001\nbootcount=2|' "$rc|$out|$(cat "$work/err")"

# The library from its installed files: pkg-config and the CMake package as
# a program's build finds them on the system, no paths given.
agent_src=$KVSTORE_SRC/tests/lib/agent.c
expect_eq "installed pkg-config: version" "$KV_VERSION" "$(pkg-config --modversion kvstore 2>&1)"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs kvstore)"
if cc -std=c99 -Wall -Wextra -Werror -o "$work/agent" "$agent_src" "${pc_flags[@]}" >"$work/cc.log" 2>&1; then
  pass "agent built with the installed pkg-config (${pc_flags[*]})"
  expect_eq "agent loads the installed library" "$libdir/libkvstore.so.$KV_VERSION" \
    "$(ldd "$work/agent" | awk '$1 == "libkvstore.so.'"$KV_SOVERSION"'" {print $3}' | xargs -r readlink -f)"
  check_agent "agent (installed, shared)" "$work/agent" /usr/sbin/kvshow
else
  fail "agent built with the installed pkg-config" "$(head -n 30 "$work/cc.log")"
fi
if cc -std=c99 -Wall -Wextra -Werror -o "$work/agent-static" "$agent_src" $(pkg-config --cflags kvstore) \
     -Wl,-Bstatic $(pkg-config --libs kvstore) -Wl,-Bdynamic >"$work/cc.log" 2>&1; then
  pass "agent built static with the installed pkg-config"
  expect_eq "static agent needs only the C library" libc.so.6 \
    "$(needed "$work/agent-static" | tr '\n' ' ' | sed 's/ $//')"
  check_agent "agent (installed, static)" "$work/agent-static" /usr/sbin/kvshow
else
  fail "agent built static with the installed pkg-config" "$(head -n 30 "$work/cc.log")"
fi
if cmake -S "$KVSTORE_SRC/tests/lib/consumer" -B "$work/consumer" -G Ninja >"$work/consumer.log" 2>&1 &&
   cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1; then
  pass "CMake consumer: find_package(kvstore 1) on the system, built"
  expect_eq "CMake consumer: kvstore_DIR" "$libdir/cmake/kvstore" "$(cache_value "$work/consumer" kvstore_DIR)"
  check_agent "CMake consumer agent (installed kvstore::kvstore)" "$work/consumer/agent_shared" /usr/sbin/kvshow
  check_agent "CMake consumer agent (installed kvstore::kvstore_static)" "$work/consumer/agent_static" \
    /usr/sbin/kvshow
else
  fail "CMake consumer: find_package(kvstore 1) on the system, built" "$(tail -n 30 "$work/consumer.log")"
fi

if dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1; then
  installed=0
  pass "dpkg --purge kvstore-dev kvstore"
else
  fail "dpkg --purge kvstore-dev kvstore" "$(cat "$work/purge.log")"
fi
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    fail "package $p gone after purge"
  else
    pass "package $p gone after purge"
  fi
done
left=""
while IFS= read -r f; do
  [ -e "$f" ] || [ -L "$f" ] && left="$left $f"
done < <(paths "${runtime_files[@]}" "${dev_files[@]}" "${own_dirs[@]}")
if [ -z "$left" ]; then pass "no file left behind"
else fail "no file left behind" "left:$left"; fi
expect_eq "loader's cache forgets libkvstore" "" "$(ldconfig -p | grep libkvstore)"

finish
