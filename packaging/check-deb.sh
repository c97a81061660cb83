#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages of debian/ with `dpkg-buildpackage -us -uc -b`
# twice, each time from a copy of the source tree in a temporary folder
# (dpkg-buildpackage writes its packages into the folder above the tree,
# which must not be the checkout's): once with the tests, once with the
# nocheck profile, in folders of other names.  The two builds must give
# byte-identical .deb files, dated from the changelog.  lintian must find
# no error and no warning on the .changes and the packages.  Then checks
# their control fields, symbols and contents, installs them with dpkg,
# runs the installed commands (version, manual pages, one round trip
# through a plain file, kvstore status, kvimage), builds tests/lib/agent.c
# against the installed library through pkg-config and the CMake package
# and runs it, and purges the packages again: the host's packages, the
# files and the loader's cache end as they were.  Needs root.
#
#   packaging/check-deb.sh
set -u
. "$(dirname "$0")/lib.sh"

[ "$(id -u)" -eq 0 ] || die "must run as root (installs the packages with dpkg)"
# The installed commands are looked up on PATH, system directories first;
# pkg-config reads the system's own directories alone.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin:$PATH
unset PKG_CONFIG_PATH PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR LD_LIBRARY_PATH
# The builds take nothing from the caller's environment: no build options,
# profiles or flags of its own, and the date from the changelog.
unset $(compgen -e | grep -E '^(DEB_[A-Z_]*|DH_[A-Z_]*|SOURCE_DATE_EPOCH|CFLAGS|CXXFLAGS|CPPFLAGS|LDFLAGS)$')
export LC_ALL=C.UTF-8

for tool in dpkg-buildpackage dh lintian; do
  command -v "$tool" >/dev/null || die "$tool not found (packaging/install-deps.sh installs it)"
done

work=$(mktemp -d)
installed=0
packages=(libkvstore1 libkvstore-dev kvstore kvimage)
cleanup() {
  if [ "$installed" -eq 1 ]; then
    dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || cat "$work/purge.log" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

VERSION_TEXT="Compiled with Corvane 2022.07"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
changelog=$KVSTORE_SRC/debian/changelog

# What each package holds: files, and links as "PATH -> TARGET".
doc() { printf '%s\n' "/usr/share/doc/$1/copyright" "/usr/share/doc/$1/changelog.gz"; }
mapfile -t lib_files < <(printf '%s\n' "$libdir/libkvstore.so.$KV_VERSION" \
  "$libdir/libkvstore.so.$KV_SOVERSION -> libkvstore.so.$KV_VERSION"; doc libkvstore1)
mapfile -t dev_files < <(printf '%s\n' /usr/include/kvstore.h "$libdir/libkvstore.a" \
  "$libdir/libkvstore.so -> libkvstore.so.$KV_SOVERSION" "$libdir/pkgconfig/kvstore.pc" \
  "$libdir/cmake/kvstore/kvstoreConfig.cmake" "$libdir/cmake/kvstore/kvstoreConfigVersion.cmake" \
  "$libdir/cmake/kvstore/kvstoreTargets.cmake" "$libdir/cmake/kvstore/kvstoreTargets-release.cmake" \
  /usr/share/man/man3/kvstore.3.gz; doc libkvstore-dev)
mapfile -t tool_files < <(printf '%s\n' /usr/sbin/kvshow "/usr/sbin/kvput -> kvshow" /usr/sbin/kvstore \
  /usr/share/man/man8/kvshow.8.gz /usr/share/man/man8/kvput.8.gz /usr/share/man/man8/kvstore.8.gz \
  /usr/share/man/man5/kvstore.config.5.gz /usr/share/doc/kvstore/kvstore.config.example \
  /usr/share/bash-completion/completions/kvstore "/usr/share/bash-completion/completions/kvshow -> kvstore" \
  "/usr/share/bash-completion/completions/kvput -> kvstore" \
  "/usr/share/bash-completion/completions/kvimage -> kvstore" /etc/profile.d/kvstore-completion.sh; doc kvstore)
mapfile -t image_files < <(printf '%s\n' /usr/bin/kvimage /usr/share/man/man1/kvimage.1.gz; doc kvimage)
# The directories that are the packages' own, removed with them.
own_dirs=(/usr/share/doc/libkvstore1 /usr/share/doc/libkvstore-dev /usr/share/doc/kvstore
  /usr/share/doc/kvimage "$libdir/cmake/kvstore")

# paths ENTRY...: the paths of the entries, without link targets.
paths() { local e; for e in "$@"; do printf '%s\n' "${e%% -> *}"; done; }
all_paths() { paths "${lib_files[@]}" "${dev_files[@]}" "${tool_files[@]}" "${image_files[@]}" "${own_dirs[@]}"; }

# The state of the host that the check must leave as it was: every
# package with its version and status, and the loader's cache.
host_packages() { dpkg-query -W -f='${binary:Package} ${Version} ${db:Status-Abbrev}\n' | LC_ALL=C sort; }

# The machine must not have the packages or their files already: the check
# removes what it installs.
for p in "${packages[@]}" kvstore-dev; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    die "package $p is already installed; remove it first"
  fi
done
while IFS= read -r f; do
  [ ! -e "$f" ] && [ ! -L "$f" ] || die "$f exists already; it would be replaced and then removed"
done < <(all_paths)
if ldconfig -p | grep -q "libkvstore\.so"; then
  die "the loader's cache knows a libkvstore already: $(ldconfig -p | grep libkvstore)"
fi
host_packages >"$work/packages.before"

# --- the two builds -------------------------------------------------------------

# copy_tree DIR: the source tree's files into DIR: in a git checkout the
# tracked files and the new ones it does not ignore, otherwise everything
# but build folders.
copy_tree() {
  mkdir -p "$1"
  if git -C "$KVSTORE_SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$KVSTORE_SRC" && git ls-files -z -c -o --exclude-standard |
      while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
      tar --null -T - -cf -) | tar -xf - -C "$1"
  else
    (cd "$KVSTORE_SRC" && tar --exclude='./build*' --exclude='./obj-*' -cf - .) | tar -xf - -C "$1"
  fi
}

# build NAME DIR OPTIONS [PROFILES]: dpkg-buildpackage in a copy of the tree
# at DIR/NAME; the packages land in DIR.
build() {
  local name=$1 dir=$2 options=$3 profiles=${4:-}
  copy_tree "$dir/$name"
  say "== dpkg-buildpackage in $dir/$name (DEB_BUILD_OPTIONS=\"$options\"${profiles:+, profile $profiles})"
  if (cd "$dir/$name" && DEB_BUILD_OPTIONS=$options dpkg-buildpackage -us -uc -b ${profiles:+-P$profiles}) \
       >"$dir/build.log" 2>&1; then
    pass "dpkg-buildpackage -us -uc -b${profiles:+ -P$profiles}"
  else
    tail -n 80 "$dir/build.log"
    die "dpkg-buildpackage failed in $dir/$name"
  fi
}

# What dpkg-buildpackage would write beside the tree it builds.
beside() {
  find "$KVSTORE_SRC/.." -maxdepth 1 -type f \( -name '*.deb' -o -name '*.ddeb' -o -name '*.changes' \
    -o -name '*.buildinfo' \) | LC_ALL=C sort
}
beside >"$work/beside.before"

deb_version=$(dpkg-parsechangelog -l "$changelog" -SVersion)
expect_eq "debian/changelog: version is the project's" "$KV_VERSION" "$deb_version"
epoch=$(dpkg-parsechangelog -l "$changelog" -STimestamp)

build kvstore "$work/a" "parallel=$KVSTORE_JOBS"
build kvstore-second-build "$work/b" "parallel=$KVSTORE_JOBS nocheck" nocheck
expect_eq "nothing written beside the source tree" "$(cat "$work/beside.before")" "$(beside)"

debs=$(cd "$work/a" && ls ./*.deb | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
want=$(for p in kvimage kvimage-dbgsym kvstore kvstore-dbgsym libkvstore-dev libkvstore1 libkvstore1-dbgsym; do
  printf '%s_%s_%s.deb\n' "$p" "$deb_version" "$arch"; done | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
expect_eq "the packages built" "$want" "$debs"
expect_eq "the second build gives the same packages" "$debs" \
  "$(cd "$work/b" && ls ./*.deb | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"
for n in $debs; do
  if cmp -s "$work/a/$n" "$work/b/$n"; then pass "$n: the two builds are byte-identical"
  else fail "$n: the two builds are byte-identical" "$(cmp "$work/a/$n" "$work/b/$n" 2>&1)"; fi
  # Every entry dated from the changelog.
  dates=$(dpkg-deb --fsys-tarfile "$work/a/$n" | tar -tv --full-time --utc | awk '{print $4, $5}' | sort -u)
  expect_eq "$n: files dated from the changelog" "$(date -u -d "@$epoch" '+%F %T')" "$dates"
done

deb() { printf '%s/a/%s_%s_%s.deb' "$work" "$1" "$deb_version" "$arch"; }
changes=$work/a/kvstore_${deb_version}_$arch.changes

# --- lintian ---------------------------------------------------------------------

# On the .changes, which takes in every package it lists; the info tags
# are shown, errors and warnings fail.
if lintian --fail-on error,warning --info --display-info "$changes" >"$work/lintian.log" 2>"$work/lintian.err"; then
  pass "lintian --fail-on error,warning: the .changes and every package"
else
  fail "lintian --fail-on error,warning: the .changes and every package" "$(cat "$work/lintian.log" "$work/lintian.err")"
fi
grep -E '^[IPX]: ' "$work/lintian.log" | sed 's/^/NOTE lintian /'
expect_eq "the .changes lists every package" "$debs" \
  "$(sed -n '/^Files:/,$p' "$changes" | awk 'NF == 5 && $5 ~ /\.deb$/ {print $5}' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"

# --- fields ----------------------------------------------------------------------

field() { dpkg-deb -f "$(deb "$1")" "$2"; }
control_file() { dpkg-deb --ctrl-tarfile "$(deb "$1")" | tar -xO "./$2" 2>/dev/null; }
control_files() {
  dpkg-deb --ctrl-tarfile "$(deb "$1")" | tar -t | sed 's|^\./||' | grep . | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}
for p in "${packages[@]}"; do
  expect_eq "$p: version and architecture" "$deb_version $arch" "$(field $p Version) $(field $p Architecture)"
  maintainer=$(field $p Maintainer)
  case $maintainer in
    *@localhost* | "") fail "$p: a maintainer address" "$maintainer" ;;
    *) pass "$p: a maintainer address ($maintainer)" ;;
  esac
done
expect_eq "sections" "libs libdevel admin devel" \
  "$(for p in "${packages[@]}"; do field $p Section; done | tr '\n' ' ' | sed 's/ $//')"
expect_eq "Multi-Arch" "same same no foreign" \
  "$(for p in "${packages[@]}"; do field $p Multi-Arch; done | tr '\n' ' ' | sed 's/ $//')"
for p in libkvstore1 kvimage; do
  depends=$(field $p Depends)
  if [[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]]; then pass "$p depends on the C library alone ($depends)"
  else fail "$p depends on the C library alone" "Depends: $depends"; fi
done
depends=$(field kvstore Depends)
if [[ $depends =~ ^libc6\ \(\>=\ [0-9.]+\),\ libkvstore1\ \(\>=\ [0-9.]+\)$ ]]; then
  pass "kvstore depends on the C library and libkvstore1 ($depends)"
else
  fail "kvstore depends on the C library and libkvstore1" "Depends: $depends"
fi
expect_eq "libkvstore-dev depends on exactly its libkvstore1" "libkvstore1 (= $deb_version)" \
  "$(field libkvstore-dev Depends)"
for p in "${packages[@]}"; do
  summary=$(field $p Description | head -n 1)
  expect_eq "$p: a summary of its own" 1 \
    "$(for q in "${packages[@]}"; do field $q Description | head -n 1; done | grep -cxF "$summary")"
done

# The library: shlibs and symbols for the version bound of a program that
# uses it, and the loader's cache updated by a trigger, not a script.
expect_eq "libkvstore1 control files" "control md5sums shlibs symbols triggers" "$(control_files libkvstore1)"
expect_eq "libkvstore1 shlibs" "libkvstore $KV_SOVERSION libkvstore1 (>= $KV_VERSION)" "$(control_file libkvstore1 shlibs)"
expect_eq "libkvstore1 triggers" "activate-noawait ldconfig" \
  "$(control_file libkvstore1 triggers | grep -v '^#' | grep .)"
# The symbols file lists what the packaged library exports, node names
# included, each with a version no later than this one.
dpkg-deb -x "$(deb libkvstore1)" "$work/lib"
want=$(nm -D --defined-only "$work/lib$libdir/libkvstore.so.$KV_VERSION" | awk '{n = $NF; if (!sub(/@@/, "@", n)) n = n "@" n; print n}' |
  LC_ALL=C sort)
rm -rf "$work/lib"
expect_eq "libkvstore1 symbols: every call and node of the library" "$want" \
  "$(control_file libkvstore1 symbols | awk '/^ / {print $1}' | LC_ALL=C sort)"
later=$(control_file libkvstore1 symbols | awk '/^ / {print $1, $2}' | while read -r sym v; do
  dpkg --compare-versions "$v" le "$deb_version" || printf '%s %s\n' "$sym" "$v"; done)
expect_eq "libkvstore1 symbols: no version later than $deb_version" "" "$later"
expect_eq "libkvstore1 symbols: the package and its -dev" \
  "libkvstore.so.$KV_SOVERSION libkvstore1 #MINVER#|* Build-Depends-Package: libkvstore-dev" \
  "$(control_file libkvstore1 symbols | grep -v '^ ' | tr '\n' '|' | sed 's/|$//')"
# The completion's profile.d script, under /etc, is the one conffile.
expect_eq "kvstore control files" "conffiles control md5sums" "$(control_files kvstore)"
expect_eq "kvstore conffiles" /etc/profile.d/kvstore-completion.sh "$(control_file kvstore conffiles)"
expect_eq "libkvstore-dev control files" "control md5sums" "$(control_files libkvstore-dev)"
expect_eq "kvimage control files" "control md5sums" "$(control_files kvimage)"

# --- contents --------------------------------------------------------------------

# check_contents PACKAGE ENTRY...: exactly these files, and their folders.
check_contents() {
  local p=$1 expected actual e dir
  shift
  expected=$(
    for e in "$@"; do
      printf '.%s\n' "$e"
      dir=$(dirname "${e%% -> *}")
      while [ "$dir" != / ]; do printf '.%s/\n' "$dir"; dir=$(dirname "$dir"); done
    done
    printf './\n'
  )
  expected=$(printf '%s\n' "$expected" | LC_ALL=C sort -u)
  actual=$(dpkg-deb -c "$(deb "$p")" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' | LC_ALL=C sort)
  if [ "$expected" = "$actual" ]; then
    pass "$p holds exactly its files"
  else
    fail "$p holds exactly its files (- expected, + in the package)" \
      "$(diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed '1,3d' | grep '^[-+]')"
  fi
}
check_contents libkvstore1 "${lib_files[@]}"
check_contents libkvstore-dev "${dev_files[@]}"
check_contents kvstore "${tool_files[@]}"
check_contents kvimage "${image_files[@]}"

x=$work/x
for p in "${packages[@]}"; do dpkg-deb -x "$(deb $p)" "$x"; done
for p in "${packages[@]}"; do
  if cmp -s "$KVSTORE_SRC/debian/copyright" "$x/usr/share/doc/$p/copyright"; then pass "$p: debian/copyright"
  else fail "$p: debian/copyright"; fi
done
expect_eq "packaged kvstore.pc: licence" "License: MIT" "$(grep '^License:' "$x$libdir/pkgconfig/kvstore.pc")"
expect_eq "packaged CMake package: licence" 'set(kvstore_LICENSE "MIT")' \
  "$(grep kvstore_LICENSE "$x$libdir/cmake/kvstore/kvstoreConfig.cmake")"
check_library_symbols "packaged libkvstore" "$x$libdir/libkvstore.so.$KV_VERSION" "$x$libdir/libkvstore.a"
for prog in /usr/sbin/kvshow /usr/bin/kvimage; do
  expect_eq "packaged $prog needs only the C library" libc.so.6 \
    "$(needed "$x$prog" | tr '\n' ' ' | sed 's/ $//')"
done
expect_eq "packaged /usr/sbin/kvstore needs only the C library and libkvstore" \
  "libc.so.6 libkvstore.so.$KV_SOVERSION" "$(needed "$x/usr/sbin/kvstore" | tr '\n' ' ' | sed 's/ $//')"
# The library is in a folder the loader searches: no run path anywhere.
for f in /usr/sbin/kvshow /usr/sbin/kvstore /usr/bin/kvimage "$libdir/libkvstore.so.$KV_VERSION"; do
  expect_eq "packaged $f has no run path" "" "$(readelf -dW "$x$f" | grep -E '\((RPATH|RUNPATH)\)')"
done
rm -rf "$x"

# --- install, use, purge --------------------------------------------------------

# A package is refused without the library it needs.
installed=1
for p in libkvstore-dev kvstore; do
  if dpkg -i "$(deb $p)" >"$work/install-$p.log" 2>&1; then
    fail "$p is refused without libkvstore1" "dpkg -i configured it"
  elif grep -qE "^ $p(:$arch)? depends on libkvstore1" "$work/install-$p.log"; then
    pass "$p is refused without libkvstore1"
  else
    fail "$p is refused without libkvstore1" "$(cat "$work/install-$p.log")"
  fi
  dpkg --purge "$p" >/dev/null 2>&1
done
if dpkg -i "$(deb libkvstore1)" "$(deb libkvstore-dev)" "$(deb kvstore)" "$(deb kvimage)" >"$work/install.log" 2>&1; then
  pass "dpkg -i libkvstore1 libkvstore-dev kvstore kvimage"
else
  cat "$work/install.log"
  die "dpkg -i failed"
fi
for p in "${packages[@]}"; do
  expect_eq "dpkg status of $p" "install ok installed" "$(dpkg-query -W -f='${Status}' "$p")"
done
expect_eq "dpkg --audit" "" "$(dpkg --audit 2>&1)"
expect_eq "kvshow found on PATH" /usr/sbin/kvshow "$(command -v kvshow)"
expect_eq "kvput is a link to kvshow" kvshow "$(readlink /usr/sbin/kvput)"
# (/lib may be a link to /usr/lib: paths are compared with the links resolved.)
expect_eq "loader's cache knows libkvstore.so.$KV_SOVERSION" "$libdir/libkvstore.so.$KV_VERSION" \
  "$(ldconfig -p | awk '$1 == "libkvstore.so.'"$KV_SOVERSION"'" {print $NF}' | xargs -r readlink -f)"

err=$(kvshow --version 2>&1 >/dev/null); rc=$?
expect_eq "kvshow --version" "0|$VERSION_TEXT" "$rc|$err"
err=$(kvput --version 2>&1 >/dev/null); rc=$?
expect_eq "kvput --version" "0|$VERSION_TEXT" "$rc|$err"
for page in "8 kvshow" "8 kvput" "8 kvstore" "5 kvstore.config" "1 kvimage" "3 kvstore"; do
  set -- $page
  where=$(man -w "$1" "$2" 2>/dev/null)
  expect_eq "man finds $2($1)" "/usr/share/man/man$1/$2.$1.gz" "$where"
  if [ -n "$where" ]; then
    MANWIDTH=80 man --warnings -E UTF-8 -Tutf8 "$1" "$2" >/dev/null 2>"$work/warn"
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

# kvimage: on PATH, and its image is one kvshow reads.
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
  pass "dpkg --purge ${packages[*]}"
else
  fail "dpkg --purge ${packages[*]}" "$(cat "$work/purge.log")"
fi
left=""
while IFS= read -r f; do
  [ -e "$f" ] || [ -L "$f" ] && left="$left $f"
done < <(all_paths)
if [ -z "$left" ]; then pass "no file left behind"
else fail "no file left behind" "left:$left"; fi
expect_eq "loader's cache forgets libkvstore" "" "$(ldconfig -p | grep libkvstore)"
host_packages >"$work/packages.after"
if cmp -s "$work/packages.before" "$work/packages.after"; then
  pass "the host's packages as they were"
else
  fail "the host's packages as they were" "$(diff "$work/packages.before" "$work/packages.after" | grep '^[<>]')"
fi

finish
