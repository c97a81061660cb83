#!/bin/bash
# SPDX-License-Identifier: MIT
# Installs and fetches what the eMMC tests need (tests/qemu/install-deps.sh
# runs first and brings the x86 kernel): nothing is installed over the
# system's own qemu, and neither its APT sources nor its dpkg architectures
# change.  Safe to run again: what is there already is left alone.
#
# Usage: install-deps.sh [CACHE_DIR]
#   CACHE_DIR defaults to $KVSTORE_QEMU_CACHE, else /var/cache/kvstore-qemu.
#
#   - the ARM cross compilers and cpio, and what building QEMU 10.2 needs
#     (device-tree-compiler, glib, pixman, libfdt), installed when missing;
#   - through a private APT configuration (emmc/apt: the system's mirrors
#     plus bookworm-backports, architectures amd64 and armhf), for
#     `apt-get download` only, unpacked with dpkg-deb -x:
#       emmc/qemu-10.0/root   qemu-system-arm of bookworm-backports with its
#                             modules, data and the libraries the host lacks,
#                             and the SeaBIOS of backports; it loads no
#                             module of the system's QEMU (ast2600.sh), and
#                             starting the AST2600 machine is checked on
#                             every run
#       emmc/armhf/KVER/root  Debian's armhf kernel of the x86 kernel's ABI
#                             (linux-image-6.1.0-NN-armmp, its dtbs) and
#                             busybox-static:armhf
#       emmc/meson/root       meson and pycotap of bookworm-backports
#   - emmc/qemu-10.2/: QEMU 10.2 built from Debian's source package of the
#     pinned version, x86_64-softmmu only, installed into its root/; when
#     that source can no longer be had, the file `unavailable` there says
#     why, and the lock cases report that they did not run (a source that
#     is there but does not build fails this script).
set -euo pipefail
HOST_NAME=emmc/install-deps
. "$(dirname "$0")/../host.sh"
. "$(dirname "$0")/ast2600.sh"

cache=${1:-${KVSTORE_QEMU_CACHE:-/var/cache/kvstore-qemu}}
top=$cache/emmc

# The QEMU whose eMMC model is user-creatable and reports EXT_CSD revision
# 5 (with the boot partitions' power-on write protection): Debian's source
# package of that version, its .dsc pinned by its hash.  A newer upload
# removes it from the pool; the lock cases then do not run.
qemu_src_version=1:10.2.2+ds-1
qemu_dsc_sha256=f1684b3aa5ec500c3389d346c6501dee45041ea91656c6556d4da9023b7987dd

packages=(
  gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf libc6-dev-armhf-cross  # the armhf tool
  cpio kmod                                                              # the initramfs
  device-tree-compiler libglib2.0-dev libpixman-1-dev libfdt-dev         # building QEMU 10.2
  ninja-build python3-venv pkgconf gcc xz-utils dpkg-dev bzip2
)

export DEBIAN_FRONTEND=noninteractive
install_missing "${packages[@]}"

# --- the private APT configuration ------------------------------------------

# The system's deb sources, one "URI SUITE COMPONENTS KEYRING" a line (the
# keyring "-" when none is named), from deb822 and one-line files alike.
system_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    if [ -f "$f" ]; then cat "$f"; echo; fi
  done | awk '
    function flush(  nu, ns, u, s, i, j) {
      if (types ~ /(^| )deb( |$)/) {
        nu = split(uris, u, " "); ns = split(suites, s, " ")
        for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++)
          print u[i], s[j], comps, (signed == "" ? "-" : signed)
      }
      types = uris = suites = comps = signed = ""
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    { key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "") }
    key == "types" { types = $0 }
    key == "uris" { uris = $0 }
    key == "suites" { suites = $0 }
    key == "components" { comps = $0 }
    key == "signed-by" { signed = $0 }
    END { flush() }'
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    if [ -f "$f" ]; then cat "$f"; fi
  done | sed -n 's/^[ \t]*deb[ \t]\{1,\}//p' | sed 's/\[[^]]*\]//' |
    awk 'NF >= 3 { c = $3; for (i = 4; i <= NF; i++) c = c " " $i; print $1, $2, c, "-" }'
}

srcs=$(system_sources | awk '$4 == "-" || $4 ~ /^\//' | sort -u)
# The mirror of Debian's main archive: the one that serves bookworm itself.
mirror=$(awk '$2 == "bookworm" { print $1; exit }' <<< "$srcs")
mirror=${mirror%/}
if [ -z "$mirror" ]; then
  echo "emmc/install-deps: no bookworm source among the system's APT sources" >&2
  exit 1
fi

apt_dir=$top/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" \
  "$apt_dir/preferences.d"
{
  awk '{ k = ($4 == "-") ? "" : " signed-by=" $4
         c = $3; for (i = 5; i <= NF; i++) c = c " " $i
         print "deb [arch=amd64,armhf" k "] " $1, $2, c }' <<< "$srcs"
  awk -v m="$mirror" '$2 == "bookworm" { k = ($4 == "-") ? "" : " signed-by=" $4
    print "deb [arch=amd64,armhf" k "] " m, "bookworm-backports", $3; exit }' <<< "$srcs"
} > "$apt_dir/sources.list.new"
cat > "$apt_dir/apt.conf.new" <<EOF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::Etc::Preferences "$apt_dir/preferences";
Dir::Etc::PreferencesParts "$apt_dir/preferences.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Architectures { "amd64"; "armhf"; };
APT::Architecture "amd64";
Acquire::Languages "none";
Acquire::Retries "3";
EOF
: > "$apt_dir/preferences"
for f in sources.list apt.conf; do
  if cmp -s "$apt_dir/$f.new" "$apt_dir/$f"; then rm "$apt_dir/$f.new"; else mv "$apt_dir/$f.new" "$apt_dir/$f"; fi
done
chmod -R a+rX "$apt_dir"

# papt apt-get|apt-cache ARGS...: with the private configuration; its
# binary caches kept (the system's configuration may turn them off, and
# the lists are large).
papt() {
  APT_CONFIG=$apt_dir/apt.conf "$1" -o Dir::Cache::pkgcache=pkgcache.bin \
    -o Dir::Cache::srcpkgcache=srcpkgcache.bin "${@:2}"
}
papt_updated=0
papt_update() {
  [ "$papt_updated" = 1 ] && return 0
  echo "emmc/install-deps: updating the private package lists"
  if ! retry papt apt-get "${apt_opts[@]}" update -qq; then
    echo "emmc/install-deps: apt-get update of the private configuration failed" >&2
    exit 1
  fi
  papt_updated=1
}
# Lists fetched once; an update comes only when a package is not found.
compgen -G "$apt_dir/lists/*_InRelease" > /dev/null || papt_update

# candidate PKG [SUITE]: the version that the private configuration offers
# (from SUITE if given), empty if none.
candidate() {
  local v
  if [ -n "${2:-}" ]; then
    v=$(papt apt-cache madison "$1" 2>/dev/null | awk -F' *[|] *' -v s="$2" '$3 ~ "(^| )" s "/" { print $2; exit }')
  else
    v=$(papt apt-cache policy "$1" 2>/dev/null | awk '/Candidate:/ { print $2 }')
  fi
  [ "$v" != "(none)" ] && echo "$v"
}
# fetch DIR PKG=VERSION...: downloads the packages into DIR.
fetch() {
  local dir=$1 p
  shift
  mkdir -p "$dir"
  chmod 0777 "$dir"  # apt-get download drops its privileges to _apt
  (cd "$dir" && retry papt apt-get "${apt_opts[@]}" download -qq "$@" 2>&1 | grep -v unsandboxed >&2 || true)
  for p in "$@"; do
    p=${p%%=*}
    ls "$dir/${p%%:*}_"*.deb > /dev/null 2>&1 || { echo "emmc/install-deps: download of $p failed" >&2; exit 1; }
  done
}
# unpack DIR ROOT: every .deb of DIR into ROOT.
unpack() {
  local deb
  mkdir -p "$2"
  for deb in "$1"/*.deb; do dpkg-deb -x "$deb" "$2"; done
}
# version_of PKG SUITE: candidate in SUITE, with one update of the lists
# when it is not found.
version_of() {
  local v
  v=$(candidate "$@" || true)
  if [ -z "$v" ] && [ "$papt_updated" = 0 ]; then
    papt_update
    v=$(candidate "$@" || true)
  fi
  if [ -z "$v" ]; then
    echo "emmc/install-deps: no package $1${2:+ in $2}" >&2
    return 1
  fi
  echo "$v"
}

# done DIR STAMP: DIR holds what STAMP names (its .complete says so).
done_for() { [ "$(cat "$1/.complete" 2>/dev/null)" = "$2" ]; }

# missing_deps PKG=VERSION...: the packages among their Depends (first
# alternative) that are neither installed nor among them, one a line.
missing_deps() {
  local want
  for want in "$@"; do
    papt apt-cache show "$want" 2>/dev/null | sed -n 's/^Depends: //p' | head -n 1 | tr ',' '\n' |
      sed 's/^ *//; s/[ (|].*//'
  done | sort -u | while read -r d; do
    [ -n "$d" ] || continue
    case " $* " in *" $d="*) continue ;; esac
    installed "$d" || echo "$d"
  done
}

# --- QEMU 10.0 of bookworm-backports: the AST2600 with its eMMC card --------

q10=$top/qemu-10.0
v10=$(version_of qemu-system-arm bookworm-backports)
vbios=$(version_of seabios bookworm-backports)
unpacked=0
if ! done_for "$q10" "$v10 $vbios"; then
  rm -rf "$q10"
  wanted=(qemu-system-arm="$v10" qemu-system-common="$v10" qemu-system-data="$v10" seabios="$vbios")
  libs=$(missing_deps "${wanted[@]}" | grep -v -e '^qemu-' -e '^seabios$' || true)
  echo "emmc/install-deps: fetching qemu-system-arm $v10, seabios $vbios${libs:+ and }$(echo $libs)"
  # shellcheck disable=SC2086
  fetch "$q10/debs" "${wanted[@]}" $libs
  unpack "$q10/debs" "$q10/root"
  rm -rf "$q10/debs"
  unpacked=1
fi
# On every run, so that a tree unpacked before gets the pin, and a system
# QEMU installed since is tried against it: the machine started as
# run-vm.sh starts it.
ast2600_pin "$q10/root"
if ! why=$(ast2600_starts "$q10/root"); then
  echo "emmc/install-deps: qemu-system-arm $v10 in $q10 does not start the AST2600 machine ($why)" >&2
  exit 1
fi
if [ "$unpacked" = 1 ]; then
  echo "$v10 $vbios" > "$q10/.complete"
  echo "emmc/install-deps: qemu-system-arm $v10 unpacked into $q10"
fi

# --- the armhf kernel of the x86 kernel's ABI, busybox:armhf ----------------

if [ ! -s "$cache/kernel/current" ]; then
  echo "emmc/install-deps: no x86 kernel in $cache: run tests/qemu/install-deps.sh first" >&2
  exit 1
fi
kver_x86=$(cat "$cache/kernel/current")
abi=${kver_x86%-amd64}
kver=$abi-armmp
kpkg=linux-image-$kver
vk=$(version_of "$kpkg:armhf")
vbb=$(version_of busybox-static:armhf bookworm)
arm=$top/armhf/$kver
if ! done_for "$arm" "$vk $vbb"; then
  rm -rf "$arm"
  echo "emmc/install-deps: fetching $kpkg $vk and busybox-static:armhf $vbb"
  fetch "$arm/debs" "$kpkg:armhf=$vk" "busybox-static:armhf=$vbb"
  unpack "$arm/debs" "$arm/root"
  rm -rf "$arm/debs"
  chmod 0644 "$arm/root/boot/vmlinuz-$kver"
  depmod -b "$arm/root" "$kver"
  test -s "$arm/root/usr/lib/linux-image-$kver/aspeed-ast2600-evb.dtb"
  echo "$vk $vbb" > "$arm/.complete"
  echo "emmc/install-deps: $kpkg unpacked into $arm"
fi
echo "$kver" > "$top/armhf/current.new" && mv "$top/armhf/current.new" "$top/armhf/current"

# --- QEMU 10.2, built from Debian's source package --------------------------

# meson and pycotap of bookworm-backports, unpacked (QEMU 10.2 wants a newer
# meson than Debian 12's, and its source package carries no wheels).
ms=$top/meson
vm=$(version_of meson bookworm-backports)
vp=$(version_of python3-pycotap bookworm-backports)
if ! done_for "$ms" "$vm $vp"; then
  rm -rf "$ms"
  echo "emmc/install-deps: fetching meson $vm and python3-pycotap $vp"
  fetch "$ms/debs" meson="$vm" python3-pycotap="$vp"
  unpack "$ms/debs" "$ms/root"
  rm -rf "$ms/debs"
  echo "$vm $vp" > "$ms/.complete"
fi

q12=$top/qemu-10.2
stamp="$qemu_src_version $qemu_dsc_sha256"
# unavailable REASON: the pinned source can no longer be had; the lock
# cases will say that they did not run, and why.  Fetched again next time.
unavailable() {
  echo "$*" > "$q12/unavailable"
  echo "emmc/install-deps: WARNING: QEMU $qemu_src_version not built: $*" >&2
  echo "emmc/install-deps: WARNING: the eMMC lock cases will not run" >&2
  exit 0
}
# broken REASON: the source is there but does not unpack or build: a fault
# of this machine's set-up, which fails the test command.
broken() {
  echo "emmc/install-deps: QEMU $qemu_src_version: $*" >&2
  exit 1
}
if done_for "$q12" "$stamp"; then
  echo "emmc/install-deps: QEMU $qemu_src_version present in $q12"
  exit 0
fi
rm -rf "$q12"
mkdir -p "$q12/src"
chmod 0777 "$q12/src"  # apt-helper drops its privileges to _apt

# The .dsc and the files that it names, from the pool of the main mirror,
# each checked against its hash.
upstream=${qemu_src_version#*:}
dsc=qemu_$upstream.dsc
pool=$mirror/pool/main/q/qemu
t0=$(date +%s)
get() {  # FILE SHA256
  /usr/lib/apt/apt-helper "${apt_opts[@]}" download-file "$pool/$1" "$q12/src/$1" "SHA256:$2" > /dev/null 2>&1
}
get "$dsc" "$qemu_dsc_sha256" || unavailable "$pool/$dsc cannot be fetched"
files=$(awk '/^Checksums-Sha256:/ { f = 1; next } /^[^ ]/ { f = 0 } f && NF == 3 { print $1, $3 }' "$q12/src/$dsc")
[ -n "$files" ] || unavailable "$dsc names no files"
while read -r sum file; do
  get "$file" "$sum" || unavailable "$pool/$file cannot be fetched or does not match $dsc"
done <<< "$files"
echo "emmc/install-deps: QEMU $qemu_src_version source fetched in $(($(date +%s) - t0)) s"

t0=$(date +%s)
log=$q12/build.log
(cd "$q12/src" && dpkg-source --no-check -x "$dsc" qemu > "$log" 2>&1) || broken "dpkg-source -x failed (see $log)"
srcdir=$q12/src/qemu
jobs=$(nproc)
mkdir -p "$q12/build"
if ! (cd "$q12/build" &&
      PATH=$ms/root/usr/bin:$PATH PYTHONPATH=$ms/root/usr/lib/python3/dist-packages \
      "$srcdir/configure" --prefix="$q12/root" --python=/usr/bin/python3 \
        --target-list=x86_64-softmmu --without-default-features --disable-download \
        --disable-docs --disable-tools --disable-user --disable-guest-agent \
        --disable-install-blobs --disable-werror --disable-debug-info --enable-fdt=system \
        >> "$log" 2>&1 &&
      PATH=$ms/root/usr/bin:$PATH PYTHONPATH=$ms/root/usr/lib/python3/dist-packages \
      ninja -j "$jobs" >> "$log" 2>&1 &&
      PATH=$ms/root/usr/bin:$PATH PYTHONPATH=$ms/root/usr/lib/python3/dist-packages \
      ninja install >> "$log" 2>&1); then
  tail -n 30 "$log" >&2
  broken "the build failed (see $log)"
fi
"$q12/root/bin/qemu-system-x86_64" -device help 2>/dev/null | grep -q '"emmc"' ||
  broken "the built qemu-system-x86_64 has no emmc device"
echo "emmc/install-deps: QEMU $qemu_src_version built in $(($(date +%s) - t0)) s with $jobs jobs"
rm -rf "$q12/build" "$q12/src"
echo "$stamp" > "$q12/.complete"
