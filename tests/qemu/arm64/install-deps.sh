#!/bin/bash
# SPDX-License-Identifier: MIT
# Installs what the arm64 guest of the qemu tests needs and is missing: the
# Debian packages (qemu-system-arm for qemu-system-aarch64, the aarch64
# cross compilers, cmake and Ninja for the cross build of the tool) and,
# unpacked into the cache directory, Debian's arm64 kernel of the same ABI
# as the amd64 kernel that tests/qemu/install-deps.sh put there (run it
# first), its headers, busybox-static, mtd-utils and the shared libraries
# mtd-utils needs, all of architecture arm64.  Those come through a private
# APT configuration under the cache directory that knows the arm64
# architecture; the system's dpkg architectures and sources stay as they
# are, and nothing arm64 is installed into the host.  The kernel's raw NAND
# core, nandsim, mtdram, block2mtd and the software Hamming ECC, which that
# kernel does not build, are taken from the kernel's source tarball
# (linux-source-6.1) and built by run-vm.sh.  Safe to run again: what is
# already there is left alone and nothing is fetched.
#
# Usage: install-deps.sh [CACHE_DIR]
#   CACHE_DIR defaults to $KVSTORE_QEMU_CACHE, else /var/cache/kvstore-qemu.
#
# Layout of the cache, beside what tests/qemu/install-deps.sh keeps there:
#   arm64/apt/               the private APT configuration, lists and state
#   arm64/VERSION/root/      the unpacked arm64 packages (boot/, lib/modules/,
#                            usr/src/, bin/busybox, usr/sbin/ of mtd-utils,
#                            lib/aarch64-linux-gnu/), with usr/lib/linux-kbuild-6.1
#                            the amd64 build scripts of the amd64 kernel
#   arm64/VERSION/versions   package and version of everything unpacked
#   arm64/VERSION/.complete
#   arm64/current            text file holding VERSION (e.g. 6.1.0-59-arm64)
#   arm64/nand-src/          the sources of the modules built for that kernel,
#                            source-version (the package version they came from)
set -euo pipefail
HOST_NAME=install-deps-arm64
. "$(dirname "$0")/../host.sh"

cache=${1:-${KVSTORE_QEMU_CACHE:-/var/cache/kvstore-qemu}}

packages=(
  qemu-system-arm                              # qemu-system-aarch64
  gcc-aarch64-linux-gnu g++-aarch64-linux-gnu  # the tool and the modules, with
  binutils-aarch64-linux-gnu                   # the cross libc and its loader
  cmake ninja-build                            # the cross build of the tool
  cpio kmod make xz-utils                      # the initramfs, depmod, the modules
  linux-source-6.1                             # the sources of the NAND modules
)

export DEBIAN_FRONTEND=noninteractive
# tried WHAT COMMAND...: the command, retried, or a message and the end.
tried() {
  local what=$1
  shift
  retry "$@" || { echo "install-deps-arm64: $what failed" >&2; exit 1; }
}

install_missing "${packages[@]}"

# The amd64 kernel names the ABI, and its linux-kbuild-6.1 holds the build
# scripts (host programs) that the arm64 headers use.
if [ ! -s "$cache/kernel/current" ] || [ ! -e "$cache/kernel/$(cat "$cache/kernel/current")/.complete" ]; then
  echo "install-deps-arm64: no amd64 kernel in $cache: run tests/qemu/install-deps.sh first" >&2
  exit 1
fi
x86_kver=$(cat "$cache/kernel/current")
x86_root=$cache/kernel/$x86_kver/root
kver=${x86_kver%-amd64}-arm64
base=$cache/arm64

# The sources of the modules, taken out of the tarball once per source
# version (reading it takes a while).
src_version=$(dpkg-query -W -f='${Version}' linux-source-6.1)
nsrc=$base/nand-src
if [ "$(cat "$nsrc/source-version" 2>/dev/null)" != "$src_version" ]; then
  rm -rf "$nsrc"
  mkdir -p "$nsrc"
  tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$nsrc" --strip-components=1 --wildcards \
    'linux-source-6.1/drivers/mtd/nand/raw/nand_*.c' linux-source-6.1/drivers/mtd/nand/raw/internals.h \
    linux-source-6.1/drivers/mtd/nand/raw/nandsim.c linux-source-6.1/drivers/mtd/nand/ecc-sw-hamming.c \
    linux-source-6.1/drivers/mtd/devices/mtdram.c linux-source-6.1/drivers/mtd/devices/block2mtd.c
  for f in nand/raw/nand_base.c nand/raw/internals.h nand/raw/nandsim.c nand/ecc-sw-hamming.c \
      devices/mtdram.c devices/block2mtd.c; do
    test -s "$nsrc/drivers/mtd/$f"
  done
  echo "$src_version" > "$nsrc/source-version"
  echo "install-deps-arm64: NAND, mtdram and block2mtd sources of linux-source-6.1 $src_version in $nsrc"
fi

if [ "$(cat "$base/current" 2>/dev/null)" = "$kver" ] && [ -e "$base/$kver/.complete" ]; then
  echo "install-deps-arm64: arm64 kernel $kver present in $cache"
  exit 0
fi

# --- the private APT configuration: arm64 only, the system's sources ----
apt_dir=$base/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
[ -e "$apt_dir/status" ] || : > "$apt_dir/status"
cat > "$apt_dir/apt.conf" <<EOF
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
Dir::State "$apt_dir";
Dir::State::Lists "$apt_dir/lists";
Dir::State::status "$apt_dir/status";
Dir::Cache "$apt_dir/cache";
EOF
export APT_CONFIG=$apt_dir/apt.conf
aapt_update() {
  apt-get "${apt_opts[@]}" update -qq 2>&1 | grep -v 'unsandboxed' >&2
  # The kernel of the ABI must be known, else the lists are incomplete.
  apt-cache show --no-all-versions "linux-image-$kver" > /dev/null 2>&1
}
if ! apt-cache show --no-all-versions "linux-image-$kver" > /dev/null 2>&1; then
  tried "apt-get update (arm64)" aapt_update
fi

depends_of() {  # package -> names of its Depends, one a line
  apt-cache show --no-all-versions "$1" 2>/dev/null |
    sed -n 's/^Depends: //p' | head -n 1 | tr ',' '\n' |
    sed 's/^ *//; s/[ (|:].*//' | grep -v '^$' || true
}
version_of() {
  apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -n 1
}

pkgs=("linux-image-$kver" "linux-headers-$kver" busybox-static mtd-utils)
for d in $(depends_of "linux-headers-$kver"); do
  case $d in linux-headers-*) pkgs+=("$d") ;; esac
done
# mtd-utils' libraries; the C library comes from the cross compiler's.
for d in $(depends_of mtd-utils); do
  case $d in libc6) ;; lib*) pkgs+=("$d") ;; esac
done
if [ ${#pkgs[@]} -lt 6 ]; then
  echo "install-deps-arm64: cannot resolve the packages of linux-headers-$kver and mtd-utils" >&2
  exit 1
fi

# The modules are built from linux-source-6.1: it must be the kernel's
# version, else they are built from other sources than the kernel's.
image_version=$(version_of "linux-image-$kver")
if [ "$image_version" != "$src_version" ]; then
  cat >&2 <<EOF
install-deps-arm64: ***********************************************************
install-deps-arm64: WARNING: linux-image-$kver is $image_version but
install-deps-arm64: linux-source-6.1 is $src_version: the NAND modules of the
install-deps-arm64: arm64 guest are built from other sources than its kernel.
install-deps-arm64: ***********************************************************
EOF
fi

dest=$base/$kver
rm -rf "$dest"
mkdir -p "$dest/debs" "$dest/root"
echo "install-deps-arm64: fetching ${pkgs[*]} (arm64)"
# apt-get download drops its privileges to _apt where it can: let it write.
chmod 0777 "$dest/debs"
fetched() {  # every package's .deb is there
  local p
  for p in "${pkgs[@]}"; do
    ls "$dest/debs/${p}_"*.deb > /dev/null 2>&1 || return 1
  done
}
download() {
  (cd "$dest/debs" && apt-get "${apt_opts[@]}" download -qq "${pkgs[@]}" 2>&1 |
     grep -v 'unsandboxed' >&2 || true)
  fetched
}
tried "apt-get download (arm64)" download
for deb in "$dest/debs"/*.deb; do
  dpkg-deb -x "$deb" "$dest/root"
  dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ' | sed 's/ $/\n/' >> "$dest/versions"
done
rm -rf "$dest/debs"

# The kernel image is mode 0600 in the package.
chmod 0644 "$dest/root/boot/vmlinuz-$kver"
# The headers' Makefile includes the common headers by an absolute path:
# point it into the cache (run-vm.sh does so again wherever the cache is).
sed -i "s|^include .*/usr/src/\(linux-headers-[^/]*-common\)/Makefile|include $dest/root/usr/src/\1/Makefile|" \
  "$dest/root/usr/src/linux-headers-$kver/Makefile"
# The headers' scripts link points at linux-kbuild-6.1, whose programs run
# on the build host: the amd64 one of the amd64 kernel.
test -x "$x86_root/usr/lib/linux-kbuild-6.1/scripts/basic/fixdep"
mkdir -p "$dest/root/usr/lib"
cp -a "$x86_root/usr/lib/linux-kbuild-6.1" "$dest/root/usr/lib/"
test -x "$dest/root/usr/src/linux-headers-$kver/scripts/mod/modpost"
# modules.dep is made by the package's install scripts, which do not run here.
depmod -b "$dest/root" "$kver"
test -s "$dest/root/lib/modules/$kver/modules.dep"
test -x "$dest/root/bin/busybox"
test -x "$dest/root/usr/sbin/ubiattach"

touch "$dest/.complete"
echo "$kver" > "$base/current"
echo "install-deps-arm64: arm64 kernel $kver ($image_version) unpacked into $dest"
