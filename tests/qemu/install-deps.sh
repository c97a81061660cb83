#!/bin/bash
# SPDX-License-Identifier: MIT
# Installs what the qemu tests need and is missing: the Debian packages
# (qemu, busybox, mtd-utils, the module build tools, the kernel's source,
# dmsetup and the ext4 and vfat tools)
# and a Debian kernel with its modules and headers, unpacked into a cache
# directory (nothing of the kernel is installed into the host).  Safe to
# run again: what is already there is left alone and nothing is fetched.
#
# Usage: install-deps.sh [CACHE_DIR]
#   CACHE_DIR defaults to $KVSTORE_QEMU_CACHE, else /var/cache/kvstore-qemu.
#
# Layout of the cache:
#   kernel/VERSION/root/   the unpacked packages (boot/, lib/modules/, usr/src/)
#   kernel/VERSION/.complete
#   kernel/current         text file holding VERSION
#   gluebi/                gluebi.c and ubi-media.h from the kernel's source,
#                          source-version (the package version they came from)
set -euo pipefail
HOST_NAME=install-deps
. "$(dirname "$0")/host.sh"

cache=${1:-${KVSTORE_QEMU_CACHE:-/var/cache/kvstore-qemu}}

packages=(
  qemu-system-x86 seabios      # the machine and its firmware (pflash unit 0)
  busybox-static cpio kmod     # the initramfs: /init, its archive, depmod
  mtd-utils                    # mtdinfo, nanddump, flash_erase, ubiattach, ...
  make gcc-12 libelf1 libssl3  # building the modules of the tests
  libc6-dev                    # and the static replay program of the log
  linux-source-6.1 xz-utils    # the source of Debian 12's kernel, for gluebi
  dmsetup                      # the dm-log-writes target, in the guest
  e2fsprogs dosfstools         # the ext4 and vfat images of the replays
)

export DEBIAN_FRONTEND=noninteractive
apt_update() {
  retry apt-get "${apt_opts[@]}" update -qq || { echo "install-deps: apt-get update failed" >&2; return 1; }
}

install_missing "${packages[@]}"

# gluebi, which shows UBI volumes as MTD devices, is not built in Debian's
# kernel: its two files come from the kernel's source tarball, taken out
# once per source version (reading the tarball takes a while).
src_version=$(dpkg-query -W -f='${Version}' linux-source-6.1)
gluebi=$cache/gluebi
if [ "$(cat "$gluebi/source-version" 2>/dev/null)" != "$src_version" ]; then
  rm -rf "$gluebi"
  mkdir -p "$gluebi"
  tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$gluebi" --strip-components=4 \
    linux-source-6.1/drivers/mtd/ubi/gluebi.c linux-source-6.1/drivers/mtd/ubi/ubi-media.h
  test -s "$gluebi/gluebi.c" && test -s "$gluebi/ubi-media.h"
  echo "$src_version" > "$gluebi/source-version"
  echo "install-deps: gluebi source of linux-source-6.1 $src_version in $gluebi"
fi

# The kernel: the version that linux-image-amd64 points at, fetched once.
mkdir -p "$cache/kernel"
if [ -s "$cache/kernel/current" ]; then
  kver=$(cat "$cache/kernel/current")
  if [ -e "$cache/kernel/$kver/.complete" ]; then
    echo "install-deps: kernel $kver present in $cache"
    exit 0
  fi
fi

depends_of() {  # package -> names of its Depends, one a line
  apt-cache show --no-all-versions "$1" 2>/dev/null |
    sed -n 's/^Depends: //p' | head -n 1 | tr ',' '\n' |
    sed 's/^ *//; s/[ (|].*//' | grep -v '^$' || true
}

image_pkg=$(depends_of linux-image-amd64 | grep '^linux-image-' | head -n 1 || true)
if [ -z "$image_pkg" ]; then
  apt_update
  image_pkg=$(depends_of linux-image-amd64 | grep '^linux-image-' | head -n 1 || true)
fi
if [ -z "$image_pkg" ]; then
  echo "install-deps: cannot resolve linux-image-amd64" >&2
  exit 1
fi
kver=${image_pkg#linux-image-}
headers_pkg=linux-headers-$kver
kernel_pkgs=("$image_pkg" "$headers_pkg")
for d in $(depends_of "$headers_pkg"); do
  case $d in linux-headers-* | linux-kbuild-*) kernel_pkgs+=("$d") ;; esac
done
if [ ${#kernel_pkgs[@]} -lt 4 ]; then
  echo "install-deps: cannot resolve the packages of $headers_pkg" >&2
  exit 1
fi

dest=$cache/kernel/$kver
rm -rf "$dest"
mkdir -p "$dest/debs" "$dest/root"
echo "install-deps: fetching ${kernel_pkgs[*]}"
# apt-get download drops its privileges to _apt where it can: let it write.
chmod 0777 "$dest/debs"
(cd "$dest/debs" && apt-get "${apt_opts[@]}" download -qq "${kernel_pkgs[@]}" 2>&1 |
   grep -v 'unsandboxed' >&2 || true)
for p in "${kernel_pkgs[@]}"; do
  if ! ls "$dest/debs/${p}_"*.deb >/dev/null 2>&1; then
    echo "install-deps: download of $p failed" >&2
    exit 1
  fi
done
for deb in "$dest/debs"/*.deb; do
  dpkg-deb -x "$deb" "$dest/root"
done
rm -rf "$dest/debs"

# The kernel image is mode 0600 in the package.
chmod 0644 "$dest/root/boot/vmlinuz-$kver"
# The headers' Makefile includes the common headers by an absolute path:
# point it into the cache.
sed -i "s|^include .*/usr/src/\(linux-headers-[^/]*-common\)/Makefile|include $dest/root/usr/src/\1/Makefile|" \
  "$dest/root/usr/src/linux-headers-$kver/Makefile"
# modules.dep is made by the package's install scripts, which do not run here.
depmod -b "$dest/root" "$kver"
test -s "$dest/root/lib/modules/$kver/modules.dep"

touch "$dest/.complete"
echo "$kver" > "$cache/kernel/current"
echo "install-deps: kernel $kver unpacked into $dest"
