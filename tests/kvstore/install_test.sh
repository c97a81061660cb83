#!/bin/bash
# SPDX-License-Identifier: MIT
# The installed kvstore command finds libkvstore.so.1 by itself: under a
# prefix whose library folder the loader does not search by default (a
# folder of its own, /opt/kvstore, /usr/local) it carries the run path
# $ORIGIN/<sbin to lib> and starts with no LD_LIBRARY_PATH, also when the
# installed tree has been moved; under /usr it carries no run path at all.
# kvshow and kvimage need no libkvstore and never get one.
#
#   install_test.sh CMAKE BUILD_DIR READELF
set -u
cmake=$1 build=$2 readelf=$3

failures=0
pass() { printf 'ok   %s\n' "$1"; }
fail() { printf 'FAIL %s\n' "$1"; [ -n "${2-}" ] && printf '%s\n' "$2" | sed 's/^/     /'; failures=$((failures + 1)); }
expect_eq() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: [$2]"$'\n'"got:      [$3]"; fi
}

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
libdir=$(cache CMAKE_INSTALL_LIBDIR)
sbindir=$(cache CMAKE_INSTALL_SBINDIR)
bindir=$(cache CMAKE_INSTALL_BINDIR)

# run_path FILE: the RPATH or RUNPATH entries of FILE, empty for none.
run_path() {
  "$readelf" -dW "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\1 \2/p'
}

# The first line kvstore defaults prints, started with a bare environment.
starts() {
  env -i PATH=/usr/bin:/bin "$1" defaults 2>&1 | head -n 1
}

# The cases: NAME, DESTDIR, PREFIX, expected run path of kvstore (empty:
# none).  Always staged under DESTDIR, so that nothing lands outside $T
# whatever folders the build was configured with (an absolute
# CMAKE_INSTALL_SYSCONFDIR, say); the installed files are the same as
# without it, and the run path is relative.
rel=$(realpath -m --relative-to="/p/$sbindir" "/p/$libdir")
cases=(
  "own folder|$T/own|/srv/kvstore-own|RUNPATH \$ORIGIN/$rel"
  "/opt/kvstore, staged|$T/opt|/opt/kvstore|RUNPATH \$ORIGIN/$rel"
  "/usr/local, staged|$T/local|/usr/local|RUNPATH \$ORIGIN/$rel"
  "/usr, staged|$T/usr|/usr|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name destdir prefix want <<<"$c"
  if ! DESTDIR=$destdir "$cmake" --install "$build" --component runtime --prefix "$prefix" \
         >"$T/install.log" 2>&1; then
    fail "$name: install" "$(cat "$T/install.log")"
    continue
  fi
  root=$destdir$prefix
  expect_eq "$name: run path of $sbindir/kvstore" "$want" "$(run_path "$root/$sbindir/kvstore")"
  expect_eq "$name: no run path in $sbindir/kvshow" "" "$(run_path "$root/$sbindir/kvshow")"
  if [ -n "$want" ]; then
    # Started where it was installed, with nothing in the environment that
    # points at the library.
    expect_eq "$name: kvstore defaults starts without LD_LIBRARY_PATH" "bootcmd" \
      "$(starts "$root/$sbindir/kvstore" | cut -d= -f1)"
    where=$(env -i PATH=/usr/bin:/bin ldd "$root/$sbindir/kvstore" 2>/dev/null |
      awk '$1 == "libkvstore.so.1" {print $3}')
    expect_eq "$name: kvstore loads the library installed beside it" \
      "$(realpath "$root/$libdir/libkvstore.so.1")" "$(realpath -q "$where")"
  fi
done

# The whole tree moved elsewhere: the run path goes with it.
mv "$T/own/srv/kvstore-own" "$T/moved"
expect_eq "own folder, moved: kvstore defaults starts" "bootcmd" \
  "$(starts "$T/moved/$sbindir/kvstore" | cut -d= -f1)"

# kvimage, a component of its own.
if DESTDIR=$T/dev "$cmake" --install "$build" --component dev --prefix /opt/kvstore >"$T/install.log" 2>&1; then
  if [ -e "$T/dev/opt/kvstore/$bindir/kvimage" ]; then
    expect_eq "no run path in $bindir/kvimage" "" "$(run_path "$T/dev/opt/kvstore/$bindir/kvimage")"
  fi
else
  fail "install of component dev" "$(cat "$T/install.log")"
fi

[ "$failures" -eq 0 ]
