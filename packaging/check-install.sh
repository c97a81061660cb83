#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds the tool and the library without tests (Ninja) and checks that
# `cmake --install` into a staging directory (DESTDIR) produces exactly the
# expected files: the program, its kvput link, kvimage, the manual pages,
# the example configuration and libkvstore (shared and static library,
# header, pkg-config and CMake package files); each install component
# alone; a prefix given at install time; compressed manual pages.  Against
# the staged tree, tests/lib/agent.c is built as C through pkg-config
# (shared, static, and static with AddressSanitizer and UBSan) and through
# the CMake package (tests/lib/consumer), and each build is run on a blank
# single copy and a blank pair, the staged kvshow showing what it stored.
# The shared and the static library export the kvs_* functions alone, and
# the installed programs need the C library alone.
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
CC=${CC:-cc}
AGENT_SRC=$KVSTORE_SRC/tests/lib/agent.c
# The agent is plain C: strict C99, every warning an error.
AGENT_CFLAGS=(-std=c99 -pedantic-errors -Wall -Wextra -Werror -O2)

say "== building in $build"
configure_and_build "$build" -DCMAKE_INSTALL_PREFIX=/usr

# The library directory that GNUInstallDirs gives for /usr: on Debian the
# multiarch directory of the compiler.
libdir=$(cache_value "$build" CMAKE_INSTALL_LIBDIR)
multiarch=$("$CC" -print-multiarch 2>/dev/null)
if [ -f /etc/debian_version ] && [ -n "$multiarch" ]; then
  expect_eq "library directory for /usr" "lib/$multiarch" "$libdir"
else
  say "NOTE library directory for /usr: $libdir"
fi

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

# needs_only_libc NAME FILE: the program's NEEDED is the C library alone.
needs_only_libc() {
  expect_eq "$1 needs only the C library" libc.so.6 "$(needed "$2" | tr '\n' ' ' | sed 's/ $//')"
}

# pc STAGE PREFIX ARGS...: pkg-config on the kvstore.pc staged under STAGE
# for PREFIX, as a cross or firmware build reads it.
pc() {
  local stage=$1 prefix=$2
  shift 2
  PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$stage$prefix/$libdir/pkgconfig PKG_CONFIG_PATH= \
    pkg-config "$@" kvstore
}

# compile NAME OUTPUT ARGS...: builds the agent; a failure is a failed check.
compile() {
  local name=$1 out=$2
  shift 2
  if "$CC" "${AGENT_CFLAGS[@]}" -o "$out" "$AGENT_SRC" "$@" >"$work/cc.log" 2>&1; then
    pass "$name: compiles and links"
    return 0
  fi
  fail "$name: compiles and links" "$(head -n 30 "$work/cc.log")"
  return 1
}

# resolved_lib PROGRAM [ENV...]: where the loader finds libkvstore.so.1.
resolved_lib() {
  local prog=$1
  shift
  env "$@" ldd "$prog" 2>/dev/null | awk '$1 == "libkvstore.so.'"$KV_SOVERSION"'" {print $3}'
}

# 1. The prefix configured at build time.
stage=$work/stage
DESTDIR=$stage cmake --install "$build" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; die "cmake --install failed"; }
check_tree "DESTDIR install, prefix /usr" "$stage" usr "$libdir" "" 1 all
lib=$stage/usr/$libdir
if [ -f "$stage/usr/sbin/kvshow" ]; then
  if [ -x "$stage/usr/sbin/kvshow" ]; then pass "kvshow is executable"
  else fail "kvshow is executable"; fi
  check_same "kvshow is the built program" "$build/kvshow" "$stage/usr/sbin/kvshow"
  check_version "installed kvshow --version" "$stage/usr/sbin/kvshow"
  check_version "installed kvput --version" "$stage/usr/sbin/kvput"
  needs_only_libc "installed kvshow" "$stage/usr/sbin/kvshow"
  cp "$stage/usr/sbin/kvshow" "$work/kvother"
  err=$("$work/kvother" --version 2>&1 >/dev/null); rc=$?
  expect_eq "program under another name: exit status" 1 "$rc"
  expect_eq "program under another name: message" \
    "Identity crisis - may be called as \`kvshow' or as \`kvput' but not as \`kvother'" "$err"
fi
if [ -f "$stage/usr/bin/kvimage" ]; then
  check_same "kvimage is the built program" "$build/kvimage" "$stage/usr/bin/kvimage"
  needs_only_libc "installed kvimage" "$stage/usr/bin/kvimage"
  "$stage/usr/bin/kvimage" -h >"$work/out" 2>&1; rc=$?
  expect_eq "installed kvimage -h: exit status" 0 "$rc"
fi
if [ -f "$stage/usr/sbin/kvstore" ]; then
  # The kvstore command: the C library and libkvstore, nothing else; run
  # against the staged library.
  expect_eq "installed kvstore needs only the C library and libkvstore" \
    "libc.so.6 libkvstore.so.$KV_SOVERSION" "$(needed "$stage/usr/sbin/kvstore" | tr '\n' ' ' | sed 's/ $//')"
  out=$(LD_LIBRARY_PATH=$lib "$stage/usr/sbin/kvstore" defaults 2>"$work/err"); rc=$?
  expect_eq "installed kvstore defaults prints the default environment" "0|$DEFAULT_ENV|" \
    "$rc|$out|$(cat "$work/err")"
fi
for page in man8/kvshow.8 man8/kvput.8 man8/kvstore.8 man5/kvstore.config.5 man1/kvimage.1 man3/kvstore.3; do
  check_same "man page ${page#*/} installed unchanged" "$KVSTORE_SRC/man/${page#*/}" \
    "$stage/usr/share/man/$page"
done
check_same "example configuration installed unchanged" \
  "$KVSTORE_SRC/examples/kvstore.config.example" \
  "$stage/usr/share/doc/kvstore/kvstore.config.example"
check_same "kvstore.h installed unchanged" "$KVSTORE_SRC/src/lib/kvstore.h" "$stage/usr/include/kvstore.h"
check_same "shared library is the built one" "$build/libkvstore.so.$KV_VERSION" "$lib/libkvstore.so.$KV_VERSION"
check_same "static library is the built one" "$build/libkvstore.a" "$lib/libkvstore.a"

# The library's interface, as installed.
check_library_symbols "installed libkvstore" "$lib/libkvstore.so.$KV_VERSION" "$lib/libkvstore.a"

# pkg-config on the staged tree.
expect_eq "kvstore.pc: prefix" "prefix=/usr" "$(grep '^prefix=' "$lib/pkgconfig/kvstore.pc")"
expect_eq "kvstore.pc: licence" "License: MIT" "$(grep '^License:' "$lib/pkgconfig/kvstore.pc")"
expect_eq "pkg-config --modversion kvstore" "$KV_VERSION" "$(pc "$stage" /usr --modversion)"
expect_eq "pkg-config --cflags --libs kvstore (sysroot at the stage)" \
  "-I$stage/usr/include -L$lib -lkvstore" "$(pc "$stage" /usr --cflags --libs | sed 's/ *$//')"

# The agent in C against the shared library, found with LD_LIBRARY_PATH.
read -r -a pc_flags <<<"$(pc "$stage" /usr --cflags --libs)"
read -r -a pc_cflags <<<"$(pc "$stage" /usr --cflags)"
if compile "agent (pkg-config, shared)" "$work/agent-shared" "${pc_flags[@]}"; then
  expect_eq "agent (pkg-config, shared) needs libkvstore.so.$KV_SOVERSION and libc" \
    "libc.so.6 libkvstore.so.$KV_SOVERSION" "$(needed "$work/agent-shared" | tr '\n' ' ' | sed 's/ $//')"
  expect_eq "agent (pkg-config, shared) loads the staged library" "$lib/libkvstore.so.$KV_SOVERSION" \
    "$(resolved_lib "$work/agent-shared" LD_LIBRARY_PATH="$lib")"
  check_agent "agent (pkg-config, shared)" "$work/agent-shared" "$stage/usr/sbin/kvshow" \
    env LD_LIBRARY_PATH="$lib"
fi

# Static: the archive, not the shared library of the same directory.
if compile "agent (pkg-config, static)" "$work/agent-static" \
     "${pc_cflags[@]}" -Wl,-Bstatic $(pc "$stage" /usr --libs) -Wl,-Bdynamic; then
  needs_only_libc "agent (pkg-config, static)" "$work/agent-static"
  check_agent "agent (pkg-config, static)" "$work/agent-static" "$stage/usr/sbin/kvshow"
fi

# Static, with the program under AddressSanitizer and UBSan.
if compile "agent (static, ASan and UBSan)" "$work/agent-asan" \
     -g -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
     "${pc_cflags[@]}" -Wl,-Bstatic $(pc "$stage" /usr --libs) -Wl,-Bdynamic; then
  if needed "$work/agent-asan" | grep -qx 'libasan\.so\.[0-9]*'; then
    pass "agent (static, ASan and UBSan) runs with the sanitizers"
  else
    fail "agent (static, ASan and UBSan) runs with the sanitizers" "needed: $(needed "$work/agent-asan")"
  fi
  check_agent "agent (static, ASan and UBSan)" "$work/agent-asan" "$stage/usr/sbin/kvshow" \
    env ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

# The CMake package: find_package(kvstore 1) in a project of its own, at the
# staged prefix, with kvstore::kvstore and kvstore::kvstore_static.
consumer=$work/consumer
if cmake -S "$KVSTORE_SRC/tests/lib/consumer" -B "$consumer" -G Ninja \
     -DCMAKE_PREFIX_PATH="$stage/usr" -DCMAKE_C_COMPILER="$CC" \
     -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/consumer.log" 2>&1 &&
   cmake --build "$consumer" >>"$work/consumer.log" 2>&1; then
  pass "CMake consumer: find_package(kvstore 1) at the staged prefix, built"
  expect_eq "CMake consumer: kvstore_DIR is the staged package" "$lib/cmake/kvstore" \
    "$(cache_value "$consumer" kvstore_DIR)"
  # The imported target's location is in the program's run path.
  expect_eq "CMake consumer, shared: loads the staged library" "$lib/libkvstore.so.$KV_SOVERSION" \
    "$(resolved_lib "$consumer/agent_shared")"
  check_agent "CMake consumer agent (kvstore::kvstore)" "$consumer/agent_shared" "$stage/usr/sbin/kvshow"
  needs_only_libc "CMake consumer agent (kvstore::kvstore_static)" "$consumer/agent_static"
  check_agent "CMake consumer agent (kvstore::kvstore_static)" "$consumer/agent_static" \
    "$stage/usr/sbin/kvshow"
else
  fail "CMake consumer: find_package(kvstore 1) at the staged prefix, built" \
    "$(tail -n 30 "$work/consumer.log")"
fi
# Another major version is refused.
if cmake -S "$KVSTORE_SRC/tests/lib/consumer" -B "$work/consumer2" -G Ninja \
     -DCMAKE_PREFIX_PATH="$stage/usr" -DKVSTORE_CONSUMER_VERSION=$((KV_SOVERSION + 1)) \
     >"$work/consumer2.log" 2>&1; then
  fail "CMake consumer: find_package(kvstore $((KV_SOVERSION + 1))) is refused"
else
  pass "CMake consumer: find_package(kvstore $((KV_SOVERSION + 1))) is refused"
fi

# run_path FILE: the RPATH or RUNPATH entries of FILE, empty for none.
run_path() { readelf -dW "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\1 \2/p'; }
# Under /usr the loader finds the library by itself: no run path anywhere.
for prog in sbin/kvshow sbin/kvstore bin/kvimage; do
  expect_eq "no run path in $prog under /usr" "" "$(run_path "$stage/usr/$prog")"
done

# 2. Each install component alone: runtime (the commands, their pages, the
# completion and the shared library) and dev (the build files and kvimage).
for component in runtime dev; do
  DESTDIR=$work/stage-$component cmake --install "$build" --component $component \
    >"$work/install-$component.log" 2>&1 \
    || { cat "$work/install-$component.log"; die "cmake --install --component $component failed"; }
  check_tree "DESTDIR install of component $component" "$work/stage-$component" usr "$libdir" "" 1 $component
done

# 3. A prefix given at install time; the kvput link, kvstore.pc and the
# CMake package follow it.
stage2=$work/stage2
DESTDIR=$stage2 cmake --install "$build" --prefix /opt/kvstore >"$work/install2.log" 2>&1 \
  || { cat "$work/install2.log"; die "cmake --install --prefix failed"; }
check_tree "DESTDIR install, --prefix /opt/kvstore" "$stage2" opt/kvstore "$libdir" "" 1 all
lib2=$stage2/opt/kvstore/$libdir
expect_eq "kvstore.pc with --prefix /opt/kvstore: prefix" "prefix=/opt/kvstore" \
  "$(grep '^prefix=' "$lib2/pkgconfig/kvstore.pc")"
expect_eq "pkg-config with --prefix /opt/kvstore" "-I$stage2/opt/kvstore/include -L$lib2 -lkvstore" \
  "$(pc "$stage2" /opt/kvstore --cflags --libs | sed 's/ *$//')"
# The kvstore command finds the library beside it, with no LD_LIBRARY_PATH.
expect_eq "kvstore under /opt/kvstore: run path" "RUNPATH \$ORIGIN/../$libdir" \
  "$(run_path "$stage2/opt/kvstore/sbin/kvstore")"
out=$(env -u LD_LIBRARY_PATH "$stage2/opt/kvstore/sbin/kvstore" defaults 2>"$work/err"); rc=$?
expect_eq "kvstore under /opt/kvstore starts without LD_LIBRARY_PATH" "0|$DEFAULT_ENV|" \
  "$rc|$out|$(cat "$work/err")"
read -r -a pc_flags <<<"$(pc "$stage2" /opt/kvstore --cflags --libs)"
if compile "agent (pkg-config, shared, /opt/kvstore)" "$work/agent-opt" "${pc_flags[@]}"; then
  check_agent "agent (pkg-config, shared, /opt/kvstore)" "$work/agent-opt" \
    "$stage2/opt/kvstore/sbin/kvshow" env LD_LIBRARY_PATH="$lib2"
fi
if cmake -S "$KVSTORE_SRC/tests/lib/consumer" -B "$work/consumer-opt" -G Ninja \
     -DCMAKE_PREFIX_PATH="$stage2/opt/kvstore" >"$work/consumer-opt.log" 2>&1 &&
   cmake --build "$work/consumer-opt" >>"$work/consumer-opt.log" 2>&1; then
  check_agent "CMake consumer agent, /opt/kvstore (kvstore::kvstore_static)" \
    "$work/consumer-opt/agent_static" "$stage2/opt/kvstore/sbin/kvshow"
else
  fail "CMake consumer at --prefix /opt/kvstore" "$(tail -n 30 "$work/consumer-opt.log")"
fi

# 4. Compressed manual pages, as for the Debian package.
say "== building in $build_gz"
configure_and_build "$build_gz" -DCMAKE_INSTALL_PREFIX=/usr -DKVSTORE_COMPRESS_MANPAGES=ON
stage3=$work/stage3
DESTDIR=$stage3 cmake --install "$build_gz" >"$work/install3.log" 2>&1 \
  || { cat "$work/install3.log"; die "cmake --install (compressed pages) failed"; }
check_tree "DESTDIR install, compressed manual pages" "$stage3" usr "$libdir" ".gz" 1 all
for page in man8/kvshow.8 man8/kvput.8 man8/kvstore.8 man5/kvstore.config.5 man1/kvimage.1 man3/kvstore.3; do
  if gzip -dc "$stage3/usr/share/man/$page.gz" 2>/dev/null | cmp -s - "$KVSTORE_SRC/man/${page#*/}"
  then pass "compressed $page holds the page"
  else fail "compressed $page holds the page"; fi
done

finish
