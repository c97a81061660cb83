# SPDX-License-Identifier: MIT
# Helpers shared by the packaging checks; sourced, not run.

KVSTORE_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Build directories of these checks are named from this prefix.
KVSTORE_BUILD_PREFIX=${KVSTORE_BUILD_PREFIX:-$KVSTORE_SRC/build-pkg}

# Number of parallel build jobs.
KVSTORE_JOBS=${KVSTORE_JOBS:-$(nproc 2>/dev/null || echo 2)}

kv_fail_count=0

say() { printf '%s\n' "$*"; }

# pass NAME / fail NAME [DETAIL...]: record the result of one check.
pass() { printf 'PASS %s\n' "$1"; }
fail() {
  printf 'FAIL %s\n' "$1"
  shift
  local line
  for line in "$@"; do printf '     %s\n' "$line"; done
  kv_fail_count=$((kv_fail_count + 1))
}

# die MESSAGE: a step that the remaining checks depend on failed.
die() { printf 'ERROR %s\n' "$*" >&2; exit 1; }

# finish: end the script with the status of its checks.
finish() {
  if [ "$kv_fail_count" -ne 0 ]; then
    say "$(basename "$0"): $kv_fail_count check(s) failed"
    exit 1
  fi
  say "$(basename "$0"): all checks passed"
  exit 0
}

# expect_eq NAME EXPECTED ACTUAL
expect_eq() {
  if [ "$2" = "$3" ]; then pass "$1"; else
    fail "$1" "expected: $(printf '%q' "$2")" "actual:   $(printf '%q' "$3")"
  fi
}

# configure_and_build BUILDDIR [CMAKE ARGS...]: a Ninja build without tests.
configure_and_build() {
  local dir=$1; shift
  mkdir -p "$dir"
  cmake -S "$KVSTORE_SRC" -B "$dir" -G Ninja -DBUILD_TESTING=OFF -DKVSTORE_WERROR=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "$@" >"$dir/configure.log" 2>&1 \
    || { cat "$dir/configure.log"; die "configuring $dir failed"; }
  cmake --build "$dir" -j "$KVSTORE_JOBS" >"$dir/build.log" 2>&1 \
    || { cat "$dir/build.log"; die "building $dir failed"; }
}

# --- the installed tree -------------------------------------------------------

# The project's version (project() in CMakeLists.txt) and the library's
# major version, its SONAME number.
KV_VERSION=$(sed -n 's/^project(kvstore VERSION \([0-9.]*\).*/\1/p' "$KVSTORE_SRC/CMakeLists.txt")
KV_SOVERSION=${KV_VERSION%%.*}

# cache_value BUILDDIR NAME: a variable of the build's CMakeCache.txt.
cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"; }

# list_tree DIR: every file, link and directory below DIR, one a line.
list_tree() {
  (cd "$1" && find . -mindepth 1 \( -type d -printf 'dir  %P\n' \) -o \
    \( -type l -printf 'link %P -> %l\n' \) -o \( -type f -printf 'file %P\n' \) \
    -o -printf 'other %P\n') | LC_ALL=C sort
}

# expected_entries PREFIX LIBDIR MANSUFFIX HOST COMPONENT: the files and
# links that an install under PREFIX (relative, without a leading '/') with
# the library in PREFIX/LIBDIR should leave, without the directories.  HOST
# is 1 for a native build, which has kvimage and its page, 0 for a cross
# build.  COMPONENT is runtime, dev or all.
expected_entries() {
  local p=$1 l=$1/$2 z=$3 host=$4 c=$5
  if [ "$c" != dev ]; then
    printf 'file %s\n' "$p/sbin/kvshow" "$p/sbin/kvstore" "$p/share/doc/kvstore/kvstore.config.example" \
      "$p/share/man/man5/kvstore.config.5$z" "$p/share/man/man8/kvshow.8$z" "$p/share/man/man8/kvstore.8$z" \
      "$p/share/man/man8/kvput.8$z" "$l/libkvstore.so.$KV_VERSION"
    printf 'link %s -> kvshow\n' "$p/sbin/kvput"
    # Shell completion: one script, a link per further command, and the
    # profile.d script in the configuration directory of the prefix
    # (/etc for /usr, /etc/opt/NAME for /opt/NAME, PREFIX/etc otherwise).
    printf 'file %s\n' "$p/share/bash-completion/completions/kvstore"
    printf 'link %s -> kvstore\n' "$p/share/bash-completion/completions/kvshow" \
      "$p/share/bash-completion/completions/kvput"
    if [ "$host" = 1 ]; then printf 'link %s -> kvstore\n' "$p/share/bash-completion/completions/kvimage"; fi
    case $p in
      usr) printf 'file %s\n' etc/profile.d/kvstore-completion.sh ;;
      opt/*) printf 'file %s\n' "etc/$p/profile.d/kvstore-completion.sh" ;;
      *) printf 'file %s\n' "$p/etc/profile.d/kvstore-completion.sh" ;;
    esac
    printf 'link %s -> %s\n' "$l/libkvstore.so.$KV_SOVERSION" "libkvstore.so.$KV_VERSION"
  fi
  if [ "$c" != runtime ]; then
    printf 'file %s\n' "$p/include/kvstore.h" "$l/libkvstore.a" "$l/pkgconfig/kvstore.pc" \
      "$l/cmake/kvstore/kvstoreConfig.cmake" "$l/cmake/kvstore/kvstoreConfigVersion.cmake" \
      "$l/cmake/kvstore/kvstoreTargets.cmake" "$l/cmake/kvstore/kvstoreTargets-release.cmake" \
      "$p/share/man/man3/kvstore.3$z"
    printf 'link %s -> %s\n' "$l/libkvstore.so" "libkvstore.so.$KV_SOVERSION"
    if [ "$host" = 1 ]; then
      printf 'file %s\n' "$p/bin/kvimage" "$p/share/man/man1/kvimage.1$z"
    fi
  fi
}

# expected_tree PREFIX LIBDIR MANSUFFIX HOST COMPONENT: the entries of
# expected_entries with every directory that holds them, sorted as
# list_tree sorts.
expected_tree() {
  local entries line path d
  entries=$(expected_entries "$@")
  {
    printf '%s\n' "$entries"
    printf '%s\n' "$entries" | while IFS= read -r line; do
      path=${line#* }; path=${path%% -> *}; path=${path# }
      d=$(dirname "$path")
      while [ "$d" != . ]; do printf 'dir  %s\n' "$d"; d=$(dirname "$d"); done
    done
  } | LC_ALL=C sort -u
}

# check_tree NAME STAGE PREFIX LIBDIR MANSUFFIX HOST COMPONENT
check_tree() {
  local name=$1 stage=$2 expected actual
  shift 2
  expected=$(expected_tree "$@")
  actual=$(list_tree "$stage")
  if [ "$expected" = "$actual" ]; then
    pass "$name: installed tree is exactly as expected"
  else
    fail "$name: installed tree differs (- expected, + installed)" \
      "$(diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed '1,3d' | grep '^[-+]')"
  fi
}

# needed FILE: the shared libraries an ELF file names (NEEDED), one a line.
needed() { readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | LC_ALL=C sort; }

# --- libkvstore ---------------------------------------------------------------

# The library's API: the only names its shared library exports (in the
# version nodes KVSTORE_1 and, added later, KVSTORE_1.1, KVSTORE_1.2,
# KVSTORE_1.3 and KVSTORE_1.4)
# and its static library defines globally.
KV_API=(kvs_close kvs_commit kvs_get kvs_is_default kvs_next kvs_open kvs_set kvs_set_reporter)
KV_API_1_1=(kvs_copy_count kvs_copy_read kvs_copy_status kvs_defaults kvs_diff kvs_export kvs_is_loaded
  kvs_open_reported kvs_open_wait kvs_repair)
KV_API_1_2=(kvs_confine)
KV_API_1_3=(kvs_copy_ecc)
KV_API_1_4=(kvs_walk)

# check_library_symbols NAME SHARED STATIC [NM]: the shared library needs
# the C library alone, has its SONAME and exports the API and its version
# node and nothing else; the static library defines the API and nothing
# else globally, and asks nothing of the C++ run time.  NM is the nm of the
# target (default: nm).
check_library_symbols() {
  local name=$1 so=$2 a=$3 nm=${4:-nm} want got
  expect_eq "$name: shared library needs only libc.so.6" libc.so.6 "$(needed "$so" | tr '\n' ' ' | sed 's/ $//')"
  expect_eq "$name: SONAME" "libkvstore.so.$KV_SOVERSION" \
    "$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  want=$( { printf 'A KVSTORE_1\nA KVSTORE_1.1\nA KVSTORE_1.2\nA KVSTORE_1.3\nA KVSTORE_1.4\n'
            printf 'T %s@@KVSTORE_1\n' "${KV_API[@]}"
            printf 'T %s@@KVSTORE_1.1\n' "${KV_API_1_1[@]}"; printf 'T %s@@KVSTORE_1.2\n' "${KV_API_1_2[@]}"
            printf 'T %s@@KVSTORE_1.3\n' "${KV_API_1_3[@]}"; printf 'T %s@@KVSTORE_1.4\n' "${KV_API_1_4[@]}"
          } | LC_ALL=C sort)
  got=$("$nm" -D --defined-only "$so" | awk '{print $(NF-1), $NF}' | LC_ALL=C sort)
  expect_eq "$name: shared library exports exactly the kvs_* functions in KVSTORE_1, KVSTORE_1.1, KVSTORE_1.2, KVSTORE_1.3 and KVSTORE_1.4" \
    "$want" "$got"
  want=$(printf 'T %s\n' "${KV_API[@]}" "${KV_API_1_1[@]}" "${KV_API_1_2[@]}" "${KV_API_1_3[@]}" "${KV_API_1_4[@]}" | LC_ALL=C sort)
  got=$("$nm" -g --defined-only "$a" | awk 'NF == 3 {print $2, $3}' | LC_ALL=C sort)
  expect_eq "$name: static library defines exactly the kvs_* functions globally" "$want" "$got"
  got=$("$nm" -u "$a" | awk '{print $NF}' | grep -E '^(_Z|__cxa_|__gxx_|_Unwind_)' | tr '\n' ' ')
  expect_eq "$name: static library needs nothing of the C++ run time" "" "$got"
}

# The built-in default environment, as kvshow prints it.
DEFAULT_ENV='bootcmd=mtd read kernela ${loadaddr};bootfip ${loadaddr}
esbcupdate_eth=tftpboot 0x83200000 qx_esbc.bin;mtd erase esbc;mtd write esbc 0x83200000 0x0 ${filesize}
corvaneupdate_eth=tftpboot 0x83200000 qx_corvane.bin;mtd erase corvanea;mtd write corvanea 0x83200000 0x0 ${filesize};
fipupdate_eth=tftpboot 0x83200000 kernel.images;mtd erase kernela;mtd write kernela 0x83200000 0x0 ${filesize};
squashfsupdate_eth=tftpboot 0x83200000 rootfs.squashfs;mtd erase rootfsa;mtd write rootfsa 0x83200000 0x0 ${filesize};
rebootcorvane=reset
vendorid=vexa
bootdelay=3
baudrate=115200
ipaddr=192.168.0.1
serverip=192.168.0.10
gatewayip=192.168.0.10
netmask=255.255.255.0
loadaddr=0x83200000
bootmenu_0=update rootfs.rw=run rootfsupdate_eth
bootmenu_1=update rootfs.ro=run squashfsupdate_eth
bootmenu_2=update kernel.images=run fipupdate_eth
bootmenu_3=update corvane=run corvaneupdate_eth
bootmenu_4=update esbc=run esbcupdate_eth
bootmenu_5=reboot corvane=run rebootcorvane'

# What kvshow lists after tests/lib/agent.c ran on a blank environment: the
# defaults less the two it deletes, then the four it sets.
AGENT_LISTING="$(printf '%s\n' "$DEFAULT_ENV" | grep -v -e '^bootdelay=' -e '^ipaddr=')
.flags=bootcount:d,serial:so,board:sr
bootcount=2
serial=SN0001
upgrade_available=1"

# check_agent NAME AGENT KVSHOW [LAUNCHER...]: runs a build of
# tests/lib/agent.c on a blank single copy and on a blank redundant pair
# (zero-filled 131072-byte files), and checks with KVSHOW what it stored;
# the one commit of a pair goes to copy 1 (flags byte 1) and leaves copy 0
# blank.  LAUNCHER (an emulator, env with variables) starts both programs.
check_agent() {
  local name=$1 agent=$2 tool=$3 kind dir rc
  shift 3
  for kind in "single file" "pair"; do
    dir=$(mktemp -d "${TMPDIR:-/tmp}/kvstore-agent.XXXXXX")
    mkdir "$dir/lock"
    head -c 131072 /dev/zero >"$dir/a"
    if [ "$kind" = pair ]; then
      cp "$dir/a" "$dir/b"
      printf '%s 0x0 0x20000\n%s 0x0 0x20000\n' "$dir/a" "$dir/b" >"$dir/cfg"
    else
      printf '%s 0x0 0x20000\n' "$dir/a" >"$dir/cfg"
    fi
    "$@" "$agent" "$dir/cfg" "$dir/lock" >"$dir/out" 2>"$dir/err"; rc=$?
    expect_eq "$name on a blank $kind: exit 0, no output" "0||" "$rc|$(cat "$dir/out")|$(cat "$dir/err")"
    "$@" "$tool" -c "$dir/cfg" -l "$dir/lock" >"$dir/out" 2>"$dir/err"; rc=$?
    expect_eq "$name on a blank $kind: kvshow lists what it stored" "0|$AGENT_LISTING|" \
      "$rc|$(cat "$dir/out")|$(cat "$dir/err")"
    if [ "$kind" = pair ]; then
      expect_eq "$name on a blank pair: copy 0 left blank, copy 1 with flags byte 1" "0|1" \
        "$(tr -d '\0' <"$dir/a" | wc -c)|$(od -An -tu1 -j4 -N1 "$dir/b" | tr -d ' ')"
    fi
    rm -rf "$dir"
  done
}
