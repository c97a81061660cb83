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
