#!/bin/bash
# SPDX-License-Identifier: MIT
# Cross-builds the tool and libkvstore for 64-bit and 32-bit ARM with the
# toolchain files in cmake/toolchains (Ninja, no tests) and runs each
# executable under qemu user emulation: version and identity, the default
# environment on a copy with a bad CRC, a round trip through a plain file at
# an offset beyond 4 GiB with the bytes checked on the host, and a redundant
# pair of files.  The staged install is checked file by file, and
# tests/lib/agent.c, compiled with the cross C compiler through pkg-config
# on that staged tree against the shared and the static library, runs under
# qemu on a blank single copy and a blank pair, the cross kvshow showing
# what it stored.  When the command-line test program of a native build is
# available it is run against each cross-built executable as well.
#
#   packaging/check-cross.sh [TRIPLE...]
#
# TRIPLE is aarch64-linux-gnu and/or arm-linux-gnueabihf (default: both).
# KVSTORE_CLI_TESTS names a built cli_tests program to use; without it the
# program is built in ${KVSTORE_BUILD_PREFIX:-<source>/build-pkg}-native when
# the sources and GoogleTest are there.
set -u
. "$(dirname "$0")/lib.sh"

triples=("$@")
[ ${#triples[@]} -gt 0 ] || triples=(aarch64-linux-gnu arm-linux-gnueabihf)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

VERSION_TEXT="Compiled with Corvane 2022.07"
BAD_CRC="Warning: Bad CRC, using default environment"
IMAGE_SIZE=131072
HIGH_OFFSET=$((0x100000000))          # 4 GiB: needs 64-bit file offsets

# DEFAULT_ENV, the built-in default environment, comes from lib.sh.

# --- host-side inspection of an image -------------------------------------

# image_bytes FILE OFFSET COUNT: COUNT bytes of FILE from byte OFFSET.
image_bytes() {
  dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" bs=65536 status=none
}

# byte_at FILE OFFSET: one byte as a decimal number.
byte_at() { image_bytes "$1" "$2" 1 | od -An -tu1 | tr -d ' '; }

# stored_crc FILE OFFSET: the CRC word of the image at OFFSET, as hex.
stored_crc() { image_bytes "$1" "$2" 4 | od -An -tx1 | awk '{print $4 $3 $2 $1}'; }

# computed_crc FILE OFFSET DATASTART: CRC-32 of the data area (from byte
# DATASTART of the image to its end), taken from a gzip trailer.
computed_crc() {
  image_bytes "$1" $(($2 + $3)) $((IMAGE_SIZE - $3)) | gzip -c | tail -c 8 | head -c 4 |
    od -An -tx1 | awk '{print $4 $3 $2 $1}'
}

# entries FILE OFFSET DATASTART: the variables of the image, one a line.
entries() {
  image_bytes "$1" $(($2 + $3)) $((IMAGE_SIZE - $3)) | tr '\0' '\n' | awk '$0 == "" {exit} {print}'
}

# all_zero FILE OFFSET COUNT: succeeds when the bytes are all zero.
all_zero() { [ "$(image_bytes "$1" "$2" "$3" | tr -d '\0' | wc -c)" -eq 0 ]; }

# --- running the cross-built tool -------------------------------------------

# run PROGRAM ARGS...: runs PROGRAM (kvshow or kvput of the current build
# unless a path is given) under the emulator; sets $out, $err and $rc.  Standard input comes from $stdin_file.
stdin_file=/dev/null
run() {
  local prog=$1; shift
  [[ $prog == */* ]] || prog=$build/$prog
  "$qemu" "$prog" "$@" <"$stdin_file" >"$work/out" 2>"$work/err"
  rc=$?
  out=$(cat "$work/out"); err=$(cat "$work/err")
}

cross_checks() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/lock"
  local lock=$dir/lock

  # Version and personality.
  run kvshow --version
  expect_eq "$t: kvshow --version exit status" 0 "$rc"
  expect_eq "$t: kvshow --version text" "$VERSION_TEXT" "$err"
  run kvput --version
  expect_eq "$t: kvput --version text" "$VERSION_TEXT" "$err"
  cp "$build/kvshow" "$dir/kvother-check"
  run "$dir/kvother-check" --version
  expect_eq "$t: unknown program name exit status" 1 "$rc"
  expect_eq "$t: unknown program name message" \
    "Identity crisis - may be called as \`kvshow' or as \`kvput' but not as \`kvother-check'" "$err"

  # A copy that fails its CRC: the default environment, exit status 0.
  head -c $IMAGE_SIZE /dev/zero | tr '\0' '\377' >"$dir/erased.bin"
  printf '%s 0x0 0x20000\n' "$dir/erased.bin" >"$dir/erased.config"
  run kvshow -c "$dir/erased.config" -l "$lock"
  expect_eq "$t: bad CRC: exit status" 0 "$rc"
  expect_eq "$t: bad CRC: warning" "$BAD_CRC" "$err"
  expect_eq "$t: bad CRC: default environment printed" "$DEFAULT_ENV" "$out"
  if cmp -s "$dir/erased.bin" <(head -c $IMAGE_SIZE /dev/zero | tr '\0' '\377'); then
    pass "$t: bad CRC: kvshow leaves the file alone"
  else
    fail "$t: bad CRC: kvshow leaves the file alone"
  fi

  # A single copy in a sparse file, 4 GiB into it.
  local img=$dir/high.bin cfg=$dir/high.config
  truncate -s $((HIGH_OFFSET + IMAGE_SIZE)) "$img"
  printf '%s 0x%x 0x20000\n' "$img" $HIGH_OFFSET >"$cfg"
  run kvput -c "$cfg" -l "$lock" foo bar
  expect_eq "$t: offset 4 GiB: kvput foo bar exit status" 0 "$rc"
  expect_eq "$t: offset 4 GiB: kvput warns of the empty copy" "$BAD_CRC" "$err"
  run kvshow -c "$cfg" -l "$lock" foo
  expect_eq "$t: offset 4 GiB: kvshow foo exit status" 0 "$rc"
  expect_eq "$t: offset 4 GiB: kvshow foo" "foo=bar" "$out"
  expect_eq "$t: offset 4 GiB: kvshow foo stderr" "" "$err"
  run kvshow -c "$cfg" -l "$lock" -n foo
  expect_eq "$t: offset 4 GiB: kvshow -n foo" "bar" "$out"

  # On the host: the image is where the configuration says, and valid.
  local size
  size=$(stat -c %s "$img")
  if [ "$size" -ge $((HIGH_OFFSET + IMAGE_SIZE)) ]; then
    pass "$t: offset 4 GiB: file still reaches past the image"
  else
    fail "$t: offset 4 GiB: file still reaches past the image" "size $size"
  fi
  expect_eq "$t: offset 4 GiB: variables stored at 0x100000000" \
    "$DEFAULT_ENV"$'\n'"foo=bar" "$(entries "$img" $HIGH_OFFSET 4)"
  expect_eq "$t: offset 4 GiB: stored CRC matches the data" \
    "$(computed_crc "$img" $HIGH_OFFSET 4)" "$(stored_crc "$img" $HIGH_OFFSET)"
  if all_zero "$img" 0 $IMAGE_SIZE && all_zero "$img" $((HIGH_OFFSET - IMAGE_SIZE)) $IMAGE_SIZE; then
    pass "$t: offset 4 GiB: nothing written below the offset"
  else
    fail "$t: offset 4 GiB: nothing written below the offset"
  fi

  # More changes through the same file.
  run kvput -c "$cfg" -l "$lock" foo two  words
  expect_eq "$t: kvput joins value words" "0|" "$rc|$err"
  run kvshow -c "$cfg" -l "$lock" -n foo
  expect_eq "$t: kvshow shows the joined value" "two words" "$out"
  run kvput -c "$cfg" -l "$lock" ipaddr 1.2.3
  expect_eq "$t: kvput refuses a bad IP address: exit status" 1 "$rc"
  expect_eq "$t: kvput refuses a bad IP address: message" \
    '## Error: flags type check failure for "ipaddr" <= "1.2.3" (type: i)' "$out"
  printf 'a 1\nb   x  y\n# c 3\n\nfoo\n' >"$dir/script"
  stdin_file=$dir/script
  run kvput -c "$cfg" -l "$lock" -s -
  stdin_file=/dev/null
  expect_eq "$t: kvput -s - exit status" 0 "$rc"
  run kvshow -c "$cfg" -l "$lock" a b c foo
  expect_eq "$t: script applied: exit status" 1 "$rc"
  expect_eq "$t: script applied: values" "a=1"$'\n'"b=x  y" "$out"
  expect_eq "$t: script applied: deleted and commented names" \
    '## Error: "c" not defined'$'\n''## Error: "foo" not defined' "$err"
  expect_eq "$t: script applied: stored at 0x100000000" \
    "$DEFAULT_ENV"$'\n'"a=1"$'\n'"b=x  y" "$(entries "$img" $HIGH_OFFSET 4)"

  # A redundant pair of files, copy 1 beyond 4 GiB: written in place, the
  # copy that was read stays as it was, the flags byte counts up.
  local a=$dir/pair0.bin b=$dir/pair1.bin pcfg=$dir/pair.config
  head -c $IMAGE_SIZE /dev/zero >"$a"
  truncate -s $((HIGH_OFFSET + IMAGE_SIZE)) "$b"
  printf '%s 0x0 0x20000\n%s 0x%x 0x20000\n' "$a" "$b" $HIGH_OFFSET >"$pcfg"
  run kvput -c "$pcfg" -l "$lock" x 1
  expect_eq "$t: pair: first kvput" "0|$BAD_CRC" "$rc|$err"
  expect_eq "$t: pair: copy 1 written beyond 4 GiB" \
    "$DEFAULT_ENV"$'\n'"x=1" "$(entries "$b" $HIGH_OFFSET 5)"
  expect_eq "$t: pair: copy 1 CRC" "$(computed_crc "$b" $HIGH_OFFSET 5)" "$(stored_crc "$b" $HIGH_OFFSET)"
  expect_eq "$t: pair: copy 1 flags byte" 1 "$(byte_at "$b" $((HIGH_OFFSET + 4)))"
  if all_zero "$a" 0 $IMAGE_SIZE; then pass "$t: pair: copy 0 untouched"
  else fail "$t: pair: copy 0 untouched"; fi
  run kvput -c "$pcfg" -l "$lock" x 2
  expect_eq "$t: pair: second kvput" "0|" "$rc|$err"
  expect_eq "$t: pair: copy 0 written" "$DEFAULT_ENV"$'\n'"x=2" "$(entries "$a" 0 5)"
  expect_eq "$t: pair: copy 0 flags byte" 2 "$(byte_at "$a" 4)"
  expect_eq "$t: pair: copy 1 kept" "$DEFAULT_ENV"$'\n'"x=1" "$(entries "$b" $HIGH_OFFSET 5)"
  run kvshow -c "$pcfg" -l "$lock" x
  expect_eq "$t: pair: kvshow takes the newer copy" "0|x=2|" "$rc|$out|$err"

  rm -rf "$dir"
}

# --- the command-line tests of the native build -------------------------------

cli_tests=${KVSTORE_CLI_TESTS:-}
if [ -z "$cli_tests" ] && compgen -G "$KVSTORE_SRC/tests/cli/*_test.cc" >/dev/null; then
  native=$KVSTORE_BUILD_PREFIX-native
  say "== building the command-line tests in $native"
  mkdir -p "$native"
  if cmake -S "$KVSTORE_SRC" -B "$native" -G Ninja -DBUILD_TESTING=ON -DKVSTORE_WERROR=ON >"$native/configure.log" 2>&1 &&
     cmake --build "$native" -j "$KVSTORE_JOBS" --target cli_tests >"$native/build.log" 2>&1; then
    cli_tests=$native/tests/cli_tests
  else
    fail "native command-line tests build" "see $native/configure.log and $native/build.log"
  fi
fi

for t in "${triples[@]}"; do
  case $t in
    aarch64-linux-gnu)   qemu_name=qemu-aarch64-static machine=AArch64 class=ELF64 ;;
    arm-linux-gnueabihf) qemu_name=qemu-arm-static     machine=ARM     class=ELF32 ;;
    *) die "unknown target $t" ;;
  esac
  toolchain=$KVSTORE_SRC/cmake/toolchains/$t.cmake
  build=$KVSTORE_BUILD_PREFIX-cross-$t
  qemu=$(command -v "$qemu_name") || die "$qemu_name not found (package qemu-user-static)"
  command -v "$t-g++" >/dev/null || die "$t-g++ not found (package g++-$t)"
  command -v "$t-gcc" >/dev/null || die "$t-gcc not found (package gcc-$t)"

  say "== $t: building in $build"
  configure_and_build "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  expect_eq "$t: kvput link beside kvshow" kvshow "$(readlink "$build/kvput")"

  header=$(readelf -h "$build/kvshow")
  got_class=$(printf '%s\n' "$header" | awk -F: '/Class:/ {gsub(/ /, "", $2); print $2}')
  got_machine=$(printf '%s\n' "$header" | awk -F: '/Machine:/ {sub(/^ */, "", $2); print $2}')
  expect_eq "$t: ELF class" "$class" "$got_class"
  expect_eq "$t: ELF machine" "$machine" "$got_machine"
  needed=$(readelf -d "$build/kvshow" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  extra=$(printf '%s\n' $needed | grep -v -E '^(libc\.so\.6|libm\.so\.6|ld-linux.*)$')
  if [ -z "$extra" ]; then pass "$t: needs only the C library ($needed)"
  else fail "$t: needs only the C library" "needed: $needed"; fi

  # The library, built for the target.
  so=$build/libkvstore.so.$KV_VERSION
  got_machine=$(readelf -h "$so" 2>/dev/null | awk -F: '/Machine:/ {sub(/^ */, "", $2); print $2}')
  expect_eq "$t: libkvstore.so ELF machine" "$machine" "$got_machine"
  check_library_symbols "$t: libkvstore" "$so" "$build/libkvstore.a" "$t-nm"
  if [ -e "$build/kvimage" ]; then fail "$t: no kvimage in a cross build" "$build/kvimage"
  else pass "$t: no kvimage in a cross build"; fi

  # Staged install of the cross build, as a firmware build makes it; the
  # library directory is the one configured (the prefix comes at install).
  stage=$work/stage-$t
  libdir=$(cache_value "$build" CMAKE_INSTALL_LIBDIR)
  lib=$stage/usr/$libdir
  if DESTDIR=$stage cmake --install "$build" --prefix /usr >"$build/install.log" 2>&1; then
    check_tree "$t: DESTDIR install, --prefix /usr" "$stage" usr "$libdir" "" 0 all
    expect_eq "$t: staged kvput link" kvshow "$(readlink "$stage/usr/sbin/kvput")"
    if cmp -s "$build/kvshow" "$stage/usr/sbin/kvshow"; then pass "$t: staged kvshow"
    else fail "$t: staged kvshow"; fi
    expect_eq "$t: staged kvstore.pc: prefix" "prefix=/usr" "$(grep '^prefix=' "$lib/pkgconfig/kvstore.pc")"
    # /usr/lib/<triple> is a folder the target's loader searches: no run path.
    expect_eq "$t: staged kvstore: no run path under /usr" "" \
      "$(readelf -dW "$stage/usr/sbin/kvstore" | grep -E '\((RPATH|RUNPATH)\)')"
  else
    fail "$t: DESTDIR install" "see $build/install.log"
  fi

  export QEMU_LD_PREFIX=/usr/$t
  cross_checks "$t"

  # The C agent, built with the cross C compiler through pkg-config on the
  # staged tree, under qemu: against the shared library (found through
  # LD_LIBRARY_PATH, the C library through QEMU_LD_PREFIX) and the static
  # one; the cross kvshow shows what it stored.
  if [ -f "$lib/pkgconfig/kvstore.pc" ]; then
    pc() {
      PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_PATH= pkg-config "$@" kvstore
    }
    expect_eq "$t: pkg-config on the staged tree" "-I$stage/usr/include -L$lib -lkvstore" \
      "$(pc --cflags --libs | sed 's/ *$//')"
    agent_flags=(-std=c99 -pedantic-errors -Wall -Wextra -Werror -O2)
    agent_src=$KVSTORE_SRC/tests/lib/agent.c
    if "$t-gcc" "${agent_flags[@]}" -o "$work/agent-shared-$t" "$agent_src" $(pc --cflags --libs) \
         >"$build/agent.log" 2>&1; then
      pass "$t: agent (shared) built with $t-gcc"
      expect_eq "$t: agent (shared) needs libkvstore.so.$KV_SOVERSION and libc" \
        "libc.so.6 libkvstore.so.$KV_SOVERSION" "$(needed "$work/agent-shared-$t" | tr '\n' ' ' | sed 's/ $//')"
      loaded=$(LD_TRACE_LOADED_OBJECTS=1 LD_LIBRARY_PATH=$lib "$qemu" "$work/agent-shared-$t" 2>&1 |
        awk '$1 == "libkvstore.so.'"$KV_SOVERSION"'" {print $3}')
      expect_eq "$t: agent (shared) loads the staged library" "$lib/libkvstore.so.$KV_SOVERSION" "$loaded"
      check_agent "$t: agent (shared) under $qemu_name" "$work/agent-shared-$t" "$build/kvshow" \
        env LD_LIBRARY_PATH="$lib" "$qemu"
    else
      fail "$t: agent (shared) built with $t-gcc" "$(head -n 30 "$build/agent.log")"
    fi
    if "$t-gcc" "${agent_flags[@]}" -o "$work/agent-static-$t" "$agent_src" $(pc --cflags) \
         -Wl,-Bstatic $(pc --libs) -Wl,-Bdynamic >"$build/agent.log" 2>&1; then
      pass "$t: agent (static) built with $t-gcc"
      expect_eq "$t: agent (static) needs only the C library" libc.so.6 \
        "$(needed "$work/agent-static-$t" | tr '\n' ' ' | sed 's/ $//')"
      check_agent "$t: agent (static) under $qemu_name" "$work/agent-static-$t" "$build/kvshow" "$qemu"
    else
      fail "$t: agent (static) built with $t-gcc" "$(head -n 30 "$build/agent.log")"
    fi

    # The CMake package of the staged tree, in a cross build of its own.
    consumer=$work/consumer-$t
    if cmake -S "$KVSTORE_SRC/tests/lib/consumer" -B "$consumer" -G Ninja \
         -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dkvstore_DIR="$lib/cmake/kvstore" \
         -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$build/consumer.log" 2>&1 &&
       cmake --build "$consumer" >>"$build/consumer.log" 2>&1; then
      pass "$t: CMake consumer built with the staged package"
      check_agent "$t: CMake consumer agent (kvstore::kvstore) under $qemu_name" "$consumer/agent_shared" \
        "$build/kvshow" env LD_LIBRARY_PATH="$lib" "$qemu"
      check_agent "$t: CMake consumer agent (kvstore::kvstore_static) under $qemu_name" \
        "$consumer/agent_static" "$build/kvshow" "$qemu"
    else
      fail "$t: CMake consumer built with the staged package" "$(tail -n 30 "$build/consumer.log")"
    fi
  fi
  rm -rf "$stage"

  # Each CRC-32 implementation against the definition, on processor models
  # with and without the CRC32 instructions.
  if cmake --build "$build" --target crc32_check >"$build/crc32_check.log" 2>&1; then
    case $t in
      aarch64-linux-gnu)   models=("max armv8-crc32") ;;
      arm-linux-gnueabihf) models=("cortex-a15 slice-by-8" "max armv8-crc32") ;;
    esac
    for m in "${models[@]}"; do
      set -- $m
      if out=$("$qemu" -cpu "$1" "$build/crc32_check" "$2" 2>&1); then
        pass "$t: CRC-32 on -cpu $1 ($out)"
      else
        fail "$t: CRC-32 on -cpu $1" "$out"
      fi
    done
  else
    fail "$t: CRC-32 check build" "see $build/crc32_check.log"
  fi

  if [ -n "$cli_tests" ]; then
    log=$build/cli_tests.log
    if KVSTORE_TOOL=$build/kvshow KVSTORE_EMULATOR=$qemu "$cli_tests" >"$log" 2>&1; then
      pass "$t: command-line tests under $qemu_name ($(grep -E '^\[  PASSED  \]' "$log"))"
    else
      fail "$t: command-line tests under $qemu_name" "$(grep -E '^\[  FAILED  \]' "$log" | head -n 40)" "full log: $log"
    fi
  else
    say "NOTE $t: no command-line test program; set KVSTORE_CLI_TESTS to run it"
  fi
  unset QEMU_LD_PREFIX
done

finish
