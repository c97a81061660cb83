#!/bin/bash
# SPDX-License-Identifier: MIT
# Boots Debian's arm64 kernel under qemu-system-aarch64 (plain emulation)
# with an initramfs of arm64 programs: busybox, mtd-utils, the kernel's
# flash drivers, the NAND drivers that the kernel lacks (built here from
# its source, kmod/Kbuild), gluebi, the SPI flash emulator, and the tool,
# the kvstore command with libkvstore and tests/crc32_check.cc cross-built
# here from the source tree.  Two boots of tests/qemu/guest/cases.sh, side
# by side: "arm64", the x86 guest's NAND, script, UBI, block, refusal,
# gluebi and kvstore cases on nandsim, UBI, mtdram, a RAM disk and a loop
# device, and the CRC-32 cases of guest/cases-crc.sh; and 4, the x86
# guest's boot of SPI NOR and DataFlash on the emulated SPI bus.  The guest reports one line per check on the
# virtio console; the lines go into the results file, which
# tests/qemu/check-group.sh reads per group.
#
# Usage: run-vm.sh --source DIR --results FILE --work DIR [--cache DIR]
#   --source  the source tree of the tool, built for aarch64 into the work
#             directory with cmake/toolchains/aarch64-linux-gnu.cmake
#   --cache   where install-deps.sh (this folder's and the x86 one) put
#             the kernels ($KVSTORE_QEMU_CACHE, else /var/cache/kvstore-qemu)
#   --work    scratch directory (build, modules, initramfs, console log)
#
# Exit status: 0 when the boot ran to its end (the checks' own outcome is
# in the results file), 77 when the machine lacks what install-deps.sh
# installs (1 when CI=true), 1 otherwise.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
HOST_NAME=run-vm-arm64
. "$here/../host.sh"
guest=$here/../guest
src=
cache=${KVSTORE_QEMU_CACHE:-/var/cache/kvstore-qemu}
work=
results=
while [ $# -gt 0 ]; do
  case $1 in
    --source) src=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    *) echo "run-vm-arm64: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$src" ] || [ -z "$work" ] || [ -z "$results" ]; then
  echo "usage: run-vm.sh --source DIR --results FILE --work DIR [--cache DIR]" >&2
  exit 2
fi

: > "$results"

# A machine without the packages skips the tests, except in CI, where a
# missing install step must not pass unnoticed.
skip() {
  echo "run-vm-arm64: run tests/qemu/install-deps.sh and tests/qemu/arm64/install-deps.sh first" >&2
  if [ "${CI:-}" = true ]; then
    echo "not ok * test machine incomplete: $*" > "$results"
    echo "run-vm-arm64: $*" >&2
    exit 1
  fi
  echo "SKIP $*" > "$results"
  echo "run-vm-arm64: skipped: $*" >&2
  exit 77
}
# broken WHAT: a step that should have worked failed; every group fails.
broken() {
  echo "not ok * arm64 guest: $*" >> "$results"
  echo "run-vm-arm64: $*" >&2
  exit 1
}

cross=aarch64-linux-gnu-
sysroot=/usr/aarch64-linux-gnu
for t in qemu-system-aarch64 "${cross}gcc" "${cross}g++" "${cross}readelf" cmake ninja cpio depmod make; do
  command -v "$t" >/dev/null 2>&1 || skip "$t not installed"
done
[ -x "$sysroot/lib/ld-linux-aarch64.so.1" ] || skip "no aarch64 C library in $sysroot"
[ -s "$cache/arm64/current" ] || skip "no arm64 kernel in $cache"
kver=$(cat "$cache/arm64/current")
kroot=$cache/arm64/$kver/root
[ -e "$cache/arm64/$kver/.complete" ] || skip "arm64 kernel $kver in $cache incomplete"
nand_src=$cache/arm64/nand-src
[ -s "$nand_src/source-version" ] || skip "no NAND driver sources in $cache"
gluebi_src=$cache/gluebi
[ -s "$gluebi_src/gluebi.c" ] && [ -s "$gluebi_src/ubi-media.h" ] || skip "no gluebi source in $cache"
[ -f "$src/CMakeLists.txt" ] || broken "no source tree at $src"
src=$(cd "$src" && pwd)

mkdir -p "$work"
work=$(cd "$work" && pwd)
jobs=$(nproc)

# The modules are built from linux-source-6.1, which should be the kernel's
# own version.
image_version=$(sed -n "s/^Package: linux-image-$kver Version: \([^ ]*\) .*/\1/p" "$cache/arm64/$kver/versions")
if [ "$image_version" != "$(cat "$nand_src/source-version")" ]; then
  echo "run-vm-arm64: WARNING: kernel $image_version, NAND driver sources $(cat "$nand_src/source-version")" >&2
  echo "# WARNING: the NAND drivers come from linux-source-6.1 $(cat "$nand_src/source-version"), the kernel is $image_version" >> "$results"
fi

# --- the tool and crc32_check, cross-built -------------------------------
build=$work/build
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$build/CMakeCache.txt"; then
  rm -rf "$build"  # made from another source tree
fi
mkdir -p "$build"
if ! cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DKVSTORE_WERROR=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
      -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/aarch64-linux-gnu.cmake" \
      > "$work/configure.log" 2>&1 ||
   ! cmake --build "$build" -j "$jobs" --target kvshow kvstore_cmd crc32_check > "$work/build.log" 2>&1; then
  tail -n 40 "$work/configure.log" "$work/build.log" >&2 || true
  broken "the aarch64 build of $src failed (see $work/build.log)"
fi
for t in kvshow kvstore crc32_check; do
  "${cross}readelf" -h "$build/$t" | grep -q 'Machine: *AArch64' || broken "$build/$t is not an AArch64 program"
done

# --- modules: the NAND drivers, gluebi, the SPI flash emulator ----------
kbuild=$kroot/usr/src/linux-headers-$kver
# The headers include their common part by absolute path: keep it pointing
# into the cache, wherever the cache is.
sed -i "s|^include .*/usr/src/\(linux-headers-[^/]*-common\)/Makefile|include $kroot/usr/src/\1/Makefile|" \
  "$kbuild/Makefile"
rm -rf "$work/nand" "$work/gluebi" "$work/kmod"
mkdir -p "$work/nand" "$work/gluebi"
cp "$nand_src"/drivers/mtd/nand/raw/*.[ch] "$nand_src"/drivers/mtd/nand/ecc-sw-hamming.c \
  "$nand_src"/drivers/mtd/devices/*.c "$here/kmod/Kbuild" "$work/nand/"
cp "$gluebi_src/gluebi.c" "$gluebi_src/ubi-media.h" "$here/../gluebi/Kbuild" "$work/gluebi/"
cp -r "$here/../kmod" "$work/kmod"
# The three side by side; each directory's log tells what failed.
pids=()
for m in nand gluebi kmod; do
  make -s -j "$jobs" -C "$kbuild" ARCH=arm64 CROSS_COMPILE="$cross" M="$work/$m" modules \
    > "$work/$m.log" 2>&1 &
  pids+=($!)
done
i=0
for m in nand gluebi kmod; do
  if ! wait "${pids[$i]}"; then
    cat "$work/$m.log" >&2
    case $m in
      nand) broken "building the NAND drivers for arm64 failed (source $(cat "$nand_src/source-version"))" ;;
      gluebi) broken "building gluebi for arm64 failed (source $(cat "$gluebi_src/source-version" 2>/dev/null))" ;;
      kmod) broken "building the SPI flash emulator for arm64 failed" ;;
    esac
  fi
  i=$((i + 1))
done

# --- initramfs -----------------------------------------------------------
rd=$work/initramfs
rm -rf "$rd"
mkdir -p "$rd"/{bin,sbin,dev,proc,sys,tmp,var/lock,etc,opt/kv,lib/aarch64-linux-gnu}
cp "$kroot/bin/busybox" "$rd/bin/busybox"
cp "$here/guest/init" "$rd/init"
chmod 0755 "$rd/init"
cp "$guest/lib.sh" "$guest/cases.sh" "$guest/defenv.txt" "$rd/opt/kv/"
for g in nand script ubi block refusals gluebi spinor dataflash spinor-lock kvstore nandwear; do
  cp "$guest/cases-$g.sh" "$rd/opt/kv/"
done
cp "$here/guest/cases-crc.sh" "$rd/opt/kv/"

# The arm64 loader, and the libraries a program needs (recursively): the C
# library's from the cross compiler's tree, the others from mtd-utils'
# packages.
libdirs=("$sysroot/lib" "$kroot/lib/aarch64-linux-gnu" "$kroot/usr/lib/aarch64-linux-gnu" "$build")
cp -L "$sysroot/lib/ld-linux-aarch64.so.1" "$rd/lib/"
add_libs() {  # ELF file
  local lib d found
  for lib in $("${cross}readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ "$lib" = ld-linux-aarch64.so.1 ] && continue
    [ -e "$rd/lib/aarch64-linux-gnu/$lib" ] && continue
    found=
    for d in "${libdirs[@]}"; do
      if [ -e "$d/$lib" ]; then found=$d/$lib; break; fi
    done
    [ -n "$found" ] || broken "no arm64 $lib for $1"
    cp -L "$found" "$rd/lib/aarch64-linux-gnu/$lib"
    add_libs "$found"
  done
}
copy_elf() {  # program, destination directory inside the initramfs
  cp -L "$1" "$rd/$2/"
  add_libs "$1"
}
mtd_tools=(mtdinfo nanddump nandwrite flash_erase flash_lock flash_unlock mtd_debug
           ubiattach ubidetach ubimkvol ubirmvol ubinfo ubiupdatevol)
for t in "${mtd_tools[@]}"; do
  copy_elf "$kroot/usr/sbin/$t" sbin
done
copy_elf "$build/kvshow" opt/kv
copy_elf "$build/crc32_check" opt/kv
copy_elf "$build/kvstore" opt/kv  # and libkvstore.so.1 of the build

# Modules: everything under drivers/mtd, loop and brd, the virtio console
# with the virtio-mmio transport, and what they need; then the ones built
# here.
mdir=lib/modules/$kver
mkdir -p "$rd/$mdir"
awk -F': *' '
  $1 ~ /^kernel\/drivers\/mtd\// || $1 == "kernel/drivers/block/loop.ko" ||
  $1 == "kernel/drivers/block/brd.ko" ||
  $1 == "kernel/drivers/virtio/virtio_mmio.ko" || $1 == "kernel/drivers/char/virtio_console.ko" {
    print $1; n = split($2, d, " "); for (i = 1; i <= n; i++) print d[i]
  }' "$kroot/$mdir/modules.dep" | sort -u |
  while read -r m; do
    mkdir -p "$rd/$mdir/$(dirname "$m")"
    cp "$kroot/$mdir/$m" "$rd/$mdir/$m"
  done
mkdir -p "$rd/$mdir/extra"
cp "$work"/nand/*.ko "$work/gluebi/gluebi.ko" "$work/kmod/spiflashemu.ko" "$rd/$mdir/extra/"
for f in modules.builtin modules.builtin.modinfo modules.order; do
  cp "$kroot/$mdir/$f" "$rd/$mdir/"
done
depmod -b "$rd" "$kver"

(cd "$rd" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) > "$work/initramfs.cpio"

# --- the boots -----------------------------------------------------------
# Bounded by silence, as tests/qemu/run-vm.sh: stopped when the report has
# not grown for $idle seconds, and in any case after $limit seconds.
idle=${KVSTORE_QEMU_IDLE:-300}
limit=${KVSTORE_QEMU_LIMIT:-600}
vmlinuz=$kroot/boot/vmlinuz-$kver

# pauth-impdef=on: every feature of "max" (the CRC32 instructions among
# them), with a pointer-authentication cipher that is cheap to emulate.
boot() {  # name: the boot's report into $work/boot-NAME.results
  local n=$1 b=$work/boot-$1 rc=0 pid
  : > "$b.serial"
  timeout "$limit" qemu-system-aarch64 \
    -machine virt -cpu max,pauth-impdef=on -smp 2 -m 1024 \
    -display none -monitor none -net none -no-reboot \
    -serial file:"$b.console" \
    -device virtio-serial-device \
    -chardev file,id=report,path="$b.serial" -device virtconsole,chardev=report \
    -kernel "$vmlinuz" -initrd "$work/initramfs.cpio" \
    -append "console=ttyAMA0 panic=-1 oops=panic quiet loglevel=1 kvboot=$n" \
    < /dev/null > "$b.qemu.log" 2>&1 &
  pid=$!
  watch "$pid" "$b.serial" || rc=$?
  tr -d '\r' < "$b.serial" > "$b.results"
  if ! grep -q "^KVBOOT-END $n " "$b.results"; then
    echo "not ok * arm64 boot $n did not run to its end (qemu status $rc; see $b.console)" >> "$b.results"
    echo "run-vm-arm64: boot $n did not run to its end (qemu status $rc)" >&2
    tail -n 30 "$b.console" "$b.qemu.log" >&2 || true
    return 1
  fi
  if ! grep -q "^KVBOOT-END $n rc=0\$" "$b.results"; then
    echo "not ok * arm64 boot $n guest script failed: $(grep "^KVBOOT-END $n " "$b.results")" >> "$b.results"
    return 1
  fi
}

# Boot "arm64": nandsim, UBI, gluebi, mtdram, RAM disk, loop, the CRC-32;
# boot 4: the x86 guest's boot of the SPI flash emulator.  Neither needs
# the other's devices: they run side by side, each bounded by its own
# silence.  KVSTORE_QEMU_ARM64_BOOTS picks some while a case is being
# written.
boots=${KVSTORE_QEMU_ARM64_BOOTS:-arm64 4}
pids=()
for n in $boots; do
  boot "$n" &
  pids+=($!)
done
status=0 i=0
for n in $boots; do
  wait "${pids[$i]}" || status=1
  cat "$work/boot-$n.results" >> "$results" 2> /dev/null ||
    echo "not ok * arm64 boot $n left no report" >> "$results"
  i=$((i + 1))
done

grep -E '^(not )?ok ' "$results" | awk '{ if ($1 == "not") f++; else p++ } END { printf "run-vm-arm64: %d checks passed, %d failed\n", p, f }' >&2
exit $status
