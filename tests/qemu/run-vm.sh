#!/bin/bash
# SPDX-License-Identifier: MIT
# Boots a Debian kernel under qemu (plain emulation) with an initramfs that
# holds busybox, mtd-utils, the kernel's flash drivers, the modules of the
# tests and the tool, and runs the guest cases against the real NAND, NOR,
# SPI NOR, DataFlash, UBI, gluebi, RAM-disk and loop drivers, and on ext4
# and vfat behind the dm-log-writes target (with dmsetup, file system
# images made here and the log's replay program, replay/log-replay.c).
# The guest reports one line per check on its second serial port; all
# boots' lines go into one results file, which check-group.sh reads per
# device group.
#
# Usage: run-vm.sh --results FILE --work DIR [--tool KVSHOW] [--escape KVSHOW]
#                  [--kvstore KVSTORE] [--source DIR] [--cache DIR]
#   --tool    the built kvshow executable; without it only the cases that
#             prove the test machine itself run (group "setup")
#   --escape  the tool built with the seam that writes elsewhere
#             (tests/main/escape.cc), for the cases of the confinement
#   --kvstore the built kvstore command, with the libkvstore.so.1 that ldd
#             finds for it (group "kvstore"; without it that group is left
#             out)
#   --source  the source tree, built here once more as a board's build
#             with KVSTORE_DEFAULT_ENV=guest/board.env: its kvshow is the
#             guest's board/kvshow (group "board"; without it that group is
#             left out)
#   --cache   where install-deps.sh put the kernel ($KVSTORE_QEMU_CACHE,
#             else /var/cache/kvstore-qemu)
#   --work    scratch directory (initramfs, flash images, console logs)
#
# Exit status: 0 when every boot ran to its end (the checks' own outcome is
# in the results file), 77 when the machine lacks what install-deps.sh
# installs (1 when CI=true), 1 otherwise.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
HOST_NAME=run-vm
. "$here/host.sh"
tool=
escape=
kvstore=
source_dir=
cache=${KVSTORE_QEMU_CACHE:-/var/cache/kvstore-qemu}
work=
results=
while [ $# -gt 0 ]; do
  case $1 in
    --tool) tool=$2; shift 2 ;;
    --escape) escape=$2; shift 2 ;;
    --kvstore) kvstore=$2; shift 2 ;;
    --source) source_dir=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    *) echo "run-vm: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$work" ] || [ -z "$results" ]; then
  echo "usage: run-vm.sh --results FILE --work DIR [--tool KVSHOW] [--escape KVSHOW] [--kvstore KVSTORE] [--source DIR] [--cache DIR]" >&2
  exit 2
fi

: > "$results"

# A machine without the packages skips the tests, except in CI, where a
# missing install step must not pass unnoticed.
skip() {
  echo "run-vm: run tests/qemu/install-deps.sh first" >&2
  if [ "${CI:-}" = true ]; then
    echo "not ok * test machine incomplete: $*" > "$results"
    echo "run-vm: $*" >&2
    exit 1
  fi
  echo "SKIP $*" > "$results"
  echo "run-vm: skipped: $*" >&2
  exit 77
}

mtd_tools=(mtdinfo nanddump nandwrite flash_erase flash_lock flash_unlock mtd_debug
           ubiattach ubidetach ubimkvol ubirmvol ubinfo ubiupdatevol)
fs_tools=(dmsetup mkfs.ext4 mkfs.fat)
for t in qemu-system-x86_64 cpio depmod make gzip "${mtd_tools[@]}" "${fs_tools[@]}"; do
  command -v "$t" >/dev/null 2>&1 || skip "$t not installed"
done
busybox=/bin/busybox
[ -x "$busybox" ] || skip "busybox-static not installed"
bios=/usr/share/seabios/bios-256k.bin
[ -f "$bios" ] || skip "seabios not installed"
[ -s "$cache/kernel/current" ] || skip "no kernel in $cache"
kver=$(cat "$cache/kernel/current")
kroot=$cache/kernel/$kver/root
[ -e "$cache/kernel/$kver/.complete" ] || skip "kernel $kver in $cache incomplete"
gluebi_src=$cache/gluebi
[ -s "$gluebi_src/gluebi.c" ] && [ -s "$gluebi_src/ubi-media.h" ] || skip "no gluebi source in $cache"
for t in "$tool" "$escape" "$kvstore"; do
  if [ -n "$t" ] && [ ! -x "$t" ]; then
    echo "run-vm: $t is not an executable" >&2
    exit 1
  fi
done

mkdir -p "$work"
work=$(cd "$work" && pwd)

# --- the board's build: the tool with the guest's board file as its
# default environment, built as an integrator builds it for a board ---
board_tool=
if [ -n "$source_dir" ]; then
  bbuild=$work/build-board
  if ! cmake_build "$(cd "$source_dir" && pwd)" "$bbuild" "$work/build-board.log" kvshow \
         -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKVSTORE_QEMU_TESTS=OFF \
         -DKVSTORE_DEFAULT_ENV="$here/guest/board.env"; then
    echo "run-vm: the board's build failed" >&2
    exit 1
  fi
  board_tool=$bbuild/kvshow
fi

# --- modules: ours (pflash platform device, SPI flash emulator), gluebi ---
kbuild=$kroot/usr/src/linux-headers-$kver
# The headers include their common part by absolute path: keep it pointing
# into the cache, wherever the cache is.
sed -i "s|^include .*/usr/src/\(linux-headers-[^/]*-common\)/Makefile|include $kroot/usr/src/\1/Makefile|" \
  "$kbuild/Makefile"
build_modules() {  # directory under $work, what it is
  if ! make -s -C "$kbuild" M="$work/$1" modules > "$work/$1.log" 2>&1; then
    cat "$work/$1.log" >&2
    echo "run-vm: building $2 failed" >&2
    exit 1
  fi
}
rm -rf "$work/kmod" "$work/gluebi"
cp -r "$here/kmod" "$work/kmod"
build_modules kmod "the test modules"
mkdir -p "$work/gluebi"
cp "$gluebi_src/gluebi.c" "$gluebi_src/ubi-media.h" "$here/gluebi/Kbuild" "$work/gluebi/"
build_modules gluebi "gluebi (source $(cat "$gluebi_src/source-version" 2>/dev/null))"

# --- the replay program of the dm-log-writes log, and the file systems ---
cc=$(command -v gcc-12 || command -v gcc || command -v cc) || skip "no C compiler"
if ! "$cc" -static -O2 -Wall -Wextra -Werror -std=c11 -o "$work/log-replay" "$here/replay/log-replay.c" \
    > "$work/log-replay.log" 2>&1; then
  cat "$work/log-replay.log" >&2
  echo "run-vm: building log-replay failed" >&2
  exit 1
fi
# 16 MiB each, the size of the guest's RAM disks; no lazy initialisation,
# so that nothing but the tool writes between the marks.
rm -f "$work/ext4.img" "$work/vfat.img"
mkfs.ext4 -q -F -b 4096 -E lazy_itable_init=0,lazy_journal_init=0 "$work/ext4.img" 16M > /dev/null
mkfs.fat -C "$work/vfat.img" 16384 > /dev/null

# --- initramfs -----------------------------------------------------------
rd=$work/initramfs
rm -rf "$rd"
mkdir -p "$rd"/{bin,sbin,dev,proc,sys,tmp,var/lock,etc,opt/kv,lib64,lib/x86_64-linux-gnu}
cp "$busybox" "$rd/bin/busybox"
cp "$here/guest/init" "$rd/init"
cp "$here"/guest/*.sh "$here/guest/defenv.txt" "$here/guest/board.env" "$rd/opt/kv/"
chmod 0755 "$rd/init"

copy_elf() {  # program, destination directory inside the initramfs
  cp -L "$1" "$rd/$2/"
  { ldd "$1" 2>/dev/null || true; } | awk '/=> \//{print $3} /^[ \t]*\/[^ ]*ld-linux/{print $1}' |
    while read -r lib; do
      mkdir -p "$rd$(dirname "$lib")"
      [ -e "$rd$lib" ] || cp -L "$lib" "$rd$lib"
    done
}
for t in "${mtd_tools[@]}"; do
  copy_elf "$(command -v "$t")" sbin
done
if [ -n "$tool" ]; then
  copy_elf "$tool" opt/kv
  [ "$(basename "$tool")" = kvshow ] || mv "$rd/opt/kv/$(basename "$tool")" "$rd/opt/kv/kvshow"
fi
if [ -n "$board_tool" ]; then
  mkdir -p "$rd/opt/kv/board"
  copy_elf "$board_tool" opt/kv/board
fi
if [ -n "$escape" ]; then
  copy_elf "$escape" opt/kv
  mv "$rd/opt/kv/$(basename "$escape")" "$rd/opt/kv/kvescape"
fi
if [ -n "$kvstore" ]; then
  copy_elf "$kvstore" opt/kv
  [ "$(basename "$kvstore")" = kvstore ] || mv "$rd/opt/kv/$(basename "$kvstore")" "$rd/opt/kv/kvstore"
  # libkvstore.so.1 as ldd found it, by the executable's RUNPATH, most
  # likely in the build directory: the guest mounts a tmpfs over /tmp, so
  # it goes where the loader looks by default as well.  A static build
  # (KVSTORE_STATIC) needs none.
  kvlib=$(ldd "$kvstore" 2>/dev/null | awk '$1 == "libkvstore.so.1" {print $3}' || true)
  case $kvlib in
    /*) cp -L "$kvlib" "$rd/lib/x86_64-linux-gnu/" ;;
    "") ;;
    *)
      echo "run-vm: ldd finds no libkvstore.so.1 for $kvstore" >&2
      exit 1
      ;;
  esac
fi
copy_elf "$(command -v dmsetup)" sbin
cp "$work/log-replay" "$rd/opt/kv/"  # static
gzip -c "$work/ext4.img" > "$rd/opt/kv/ext4.img.gz"
gzip -c "$work/vfat.img" > "$rd/opt/kv/vfat.img.gz"

# Modules: everything under drivers/mtd, loop and brd, device mapper with
# log-writes, ext4, vfat with the code pages and character sets, crc32c
# (for ext4's checksums), and what they need.
mdir=lib/modules/$kver
mkdir -p "$rd/$mdir"
awk -F': *' '
  $1 ~ /^kernel\/drivers\/mtd\// || $1 == "kernel/drivers/block/loop.ko" ||
  $1 == "kernel/drivers/block/brd.ko" ||
  $1 ~ /^kernel\/drivers\/md\/dm-(mod|log-writes)\.ko$/ ||
  $1 ~ /^kernel\/fs\/(ext4|fat|nls)\// ||
  $1 ~ /^kernel\/(crypto\/crc32c_generic|arch\/x86\/crypto\/crc32c-intel)\.ko$/ {
    print $1; n = split($2, d, " "); for (i = 1; i <= n; i++) print d[i]
  }' "$kroot/$mdir/modules.dep" | sort -u |
  while read -r m; do
    mkdir -p "$rd/$mdir/$(dirname "$m")"
    cp "$kroot/$mdir/$m" "$rd/$mdir/$m"
  done
mkdir -p "$rd/$mdir/extra"
cp "$work/kmod/pflashdev.ko" "$work/kmod/spiflashemu.ko" "$work/gluebi/gluebi.ko" "$rd/$mdir/extra/"
for f in modules.builtin modules.builtin.modinfo modules.order; do
  cp "$kroot/$mdir/$f" "$rd/$mdir/"
done
depmod -b "$rd" "$kver"

(cd "$rd" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) > "$work/initramfs.cpio"

# --- boots ---------------------------------------------------------------
# Flash images for pflash unit 1: 4 MiB of erased NOR flash, kept across
# boots 1 and 2, and one of 7680 KiB, not a power of two, that the CFI
# probe refuses so that the kernel maps it as ROM.
erased() {  # file, size in KiB
  head -c $(($2 * 1024)) /dev/zero | tr '\0' '\377' > "$1"
}
erased "$work/nor.img" 4096
erased "$work/rom.img" 7680
cp "$bios" "$work/bios.bin"

# A boot's time depends on the machine and on what else runs on it (under
# plain emulation boot 5 takes minutes), so a boot is bounded by silence:
# it is stopped when its report has not grown for $idle seconds, and in
# any case after $limit seconds.  The guest reports at least every minute
# or so, also in the long crash-state loops.
idle=${KVSTORE_QEMU_IDLE:-300}
limit=${KVSTORE_QEMU_LIMIT:-1800}
vmlinuz=$kroot/boot/vmlinuz-$kver
boot() {  # boot number, pflash unit 1 image (none: no unit 1)
  local n=$1 flash=(${2:+-drive "if=pflash,unit=1,format=raw,file=$2"}) rc=0 pid
  : > "$work/boot$n.serial"
  timeout "$limit" qemu-system-x86_64 \
    -machine pc -cpu max -smp 2 -m 1024 \
    -display none -vga none -monitor none -net none -no-reboot \
    -drive if=pflash,unit=0,format=raw,readonly=on,file="$work/bios.bin" \
    "${flash[@]}" \
    -serial file:"$work/boot$n.console" \
    -serial file:"$work/boot$n.serial" \
    -kernel "$vmlinuz" -initrd "$work/initramfs.cpio" \
    -append "console=ttyS0 panic=-1 oops=panic quiet loglevel=1 kvboot=$n" \
    < /dev/null > "$work/boot$n.qemu.log" 2>&1 &
  pid=$!
  watch "$pid" "$work/boot$n.serial" || rc=$?
  tr -d '\r' < "$work/boot$n.serial" > "$work/boot$n.results"
  cat "$work/boot$n.results" >> "$results"
  if ! grep -q "^KVBOOT-END $n " "$work/boot$n.results"; then
    echo "not ok * boot $n did not run to its end (qemu status $rc; see $work/boot$n.console)" >> "$results"
    echo "run-vm: boot $n did not run to its end (qemu status $rc)" >&2
    tail -n 30 "$work/boot$n.console" "$work/boot$n.qemu.log" >&2 || true
    return 1
  fi
  if ! grep -q "^KVBOOT-END $n rc=0\$" "$work/boot$n.results"; then
    echo "not ok * boot $n guest script failed: $(grep "^KVBOOT-END $n " "$work/boot$n.results")" >> "$results"
    return 1
  fi
}

# KVSTORE_QEMU_BOOTS picks boots while a case is being written ("1",
# "4 5"); boot 2 reads what boot 1 wrote.
status=0
for n in ${KVSTORE_QEMU_BOOTS:-1 2 3 4 5 6 7}; do
  case $n in
    1 | 2) boot $n "$work/nor.img" || status=1 ;;
    3) boot 3 "$work/rom.img" || status=1 ;;
    bench) erased "$work/bench-nor.img" 4096 && boot bench "$work/bench-nor.img" || status=1 ;;
    *) boot $n "" || status=1 ;;
  esac
done

grep -E '^(not )?ok ' "$results" | awk '{ if ($1 == "not") f++; else p++ } END { printf "run-vm: %d checks passed, %d failed\n", p, f }' >&2
exit $status
