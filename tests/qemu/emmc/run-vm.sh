#!/bin/bash
# SPDX-License-Identifier: MIT
# Boots two machines with an eMMC card and runs the guest cases of
# guest/cases.sh on its boot partitions through the kernel's MMC stack
# (mmc_block, its force_ro switches and the card's power-on write
# protection), the bytes read back in the guest with dd:
#
#   ast2600  qemu-system-arm 10.0 of bookworm-backports, -M ast2600-evb
#            with boot-emmc=on (the SoC's card, EXT_CSD revision 3, two
#            boot partitions of 1 MiB), Debian's armhf kernel (armmp) with
#            its aspeed-ast2600-evb.dtb, and the tool and the kvstore
#            command with libkvstore cross-built for armhf from --source:
#            group "emmc"
#   x86      qemu-system-x86_64 10.2, built by install-deps.sh from Debian's
#            source package, with an emmc card behind sdhci-pci (EXT_CSD
#            revision 5, which offers ro_lock_until_next_power_on), the x86
#            kernel of the cache, --tool and --kvstore: group "emmc_lock"
#
# Where QEMU 10.2 could not be built (its source gone from the archive, or
# the build failed) the second machine does not boot: a "WARNING emmc_lock"
# line in the results file says so, and everything else runs.
#
# Usage: run-vm.sh --results FILE --work DIR --source DIR [--tool KVSHOW]
#                  [--kvstore KVSTORE] [--arm-tool KVSHOW] [--cache DIR]
#   --source    the source tree to cross-build the armhf tool from
#   --tool      the built x86-64 kvshow (without it the x86 machine runs
#               only the checks of the machine itself)
#   --kvstore   the built x86-64 kvstore command, with the libkvstore.so.1
#               that ldd finds for it (without it the x86 machine leaves
#               its cases out)
#   --arm-tool  an armhf kvshow built already (instead of the cross build;
#               the ARM machine then leaves the kvstore command's cases out)
#   --cache     where install-deps.sh put everything ($KVSTORE_QEMU_CACHE,
#               else /var/cache/kvstore-qemu)
#   --work      scratch directory (build, initramfs, card images, logs)
#
# The guest lines are in the format of ../guest/lib.sh, one per check.
# Exit status: 0 when every boot ran to its end (the checks' own outcome is
# in the results file), 77 when the machine lacks what install-deps.sh
# installs (1 when CI=true), 1 otherwise.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
HOST_NAME=emmc/run-vm
. "$here/../host.sh"
. "$here/ast2600.sh"
guest_common=$here/../guest
source_dir=
tool=
kvstore=
arm_tool=
arm_kvstore=
cache=${KVSTORE_QEMU_CACHE:-/var/cache/kvstore-qemu}
work=
results=
while [ $# -gt 0 ]; do
  case $1 in
    --source) source_dir=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --kvstore) kvstore=$2; shift 2 ;;
    --arm-tool) arm_tool=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --results) results=$2; shift 2 ;;
    *) echo "emmc/run-vm: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$work" ] || [ -z "$results" ] || { [ -z "$source_dir" ] && [ -z "$arm_tool" ]; }; then
  echo "usage: run-vm.sh --results FILE --work DIR --source DIR [--tool KVSHOW] [--kvstore KVSTORE] [--arm-tool KVSHOW] [--cache DIR]" >&2
  exit 2
fi

: > "$results"

skip() {
  echo "emmc/run-vm: run tests/qemu/install-deps.sh and tests/qemu/emmc/install-deps.sh first" >&2
  if [ "${CI:-}" = true ]; then
    echo "not ok * test machine incomplete: $*" > "$results"
    echo "emmc/run-vm: $*" >&2
    exit 1
  fi
  echo "SKIP $*" > "$results"
  echo "emmc/run-vm: skipped: $*" >&2
  exit 77
}

top=$cache/emmc
for t in cpio depmod gzip cmake ninja arm-linux-gnueabihf-g++ arm-linux-gnueabihf-readelf; do
  command -v "$t" > /dev/null 2>&1 || skip "$t not installed"
done
[ -x /bin/busybox ] || skip "busybox-static not installed"
q10=$top/qemu-10.0/root
[ -f "$top/qemu-10.0/.complete" ] || skip "no QEMU 10.0 in $top"
ast2600_pinned "$q10" || skip "QEMU 10.0 in $top not kept to its own modules"
[ -s "$top/armhf/current" ] || skip "no armhf kernel in $top"
akver=$(cat "$top/armhf/current")
akroot=$top/armhf/$akver/root
[ -f "$top/armhf/$akver/.complete" ] || skip "armhf kernel $akver in $top incomplete"
[ -s "$cache/kernel/current" ] || skip "no x86 kernel in $cache"
kver=$(cat "$cache/kernel/current")
kroot=$cache/kernel/$kver/root
[ -e "$cache/kernel/$kver/.complete" ] || skip "x86 kernel $kver in $cache incomplete"
q12=$top/qemu-10.2
if [ -f "$q12/.complete" ]; then
  lock_machine=1
elif [ -f "$q12/unavailable" ]; then
  lock_machine=0
else
  skip "QEMU 10.2 neither built nor known to be unavailable in $q12"
fi
for t in "$tool" "$kvstore" "$arm_tool"; do
  if [ -n "$t" ] && [ ! -x "$t" ]; then
    echo "emmc/run-vm: $t is not an executable" >&2
    exit 1
  fi
done

mkdir -p "$work"
work=$(cd "$work" && pwd)

# --- the armhf tool ----------------------------------------------------------
if [ -z "$arm_tool" ]; then
  abuild=$work/build-armhf
  src=$(cd "$source_dir" && pwd)
  if ! cmake_build "$src" "$abuild" "$work/build-armhf.log" "kvshow kvstore_cmd" \
         -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKVSTORE_QEMU_TESTS=OFF \
         -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/arm-linux-gnueabihf.cmake"; then
    echo "emmc/run-vm: cross-building the armhf tool failed" >&2
    exit 1
  fi
  arm_tool=$abuild/kvshow
  arm_kvstore=$abuild/kvstore
fi
machine=$(arm-linux-gnueabihf-readelf -h "$arm_tool" | sed -n 's/^ *Machine: *//p')
if [ "$machine" != ARM ]; then
  echo "emmc/run-vm: $arm_tool is not an ARM executable ($machine)" >&2
  exit 1
fi

# --- initramfs ---------------------------------------------------------------
# initramfs DIR KVER KROOT MODULE...: the guest's files with busybox and
# the kernel modules named (with what they need) already in DIR.
initramfs() {
  local rd=$1 kv=$2 kr=$3 mdir=lib/modules/$2 f
  shift 3
  mkdir -p "$rd"/{bin,sbin,dev,proc,sys,tmp,var/lock,etc,opt/kv}
  cp "$here/guest/init" "$rd/init"
  cp "$here/guest/cases.sh" "$guest_common/lib.sh" "$guest_common/defenv.txt" "$rd/opt/kv/"
  chmod 0755 "$rd/init"
  mkdir -p "$rd/$mdir"
  awk -F': *' -v want=" $* " '
    { n = split($1, p, "/"); name = p[n]; sub(/\.ko(\.xz)?$/, "", name); gsub(/-/, "_", name) }
    index(want, " " name " ") {
      print $1; n = split($2, d, " "); for (i = 1; i <= n; i++) print d[i]
    }' "$kr/$mdir/modules.dep" | sort -u |
    while read -r m; do
      mkdir -p "$rd/$mdir/$(dirname "$m")"
      cp "$kr/$mdir/$m" "$rd/$mdir/$m"
    done
  for f in modules.builtin modules.builtin.modinfo modules.order; do
    cp "$kr/$mdir/$f" "$rd/$mdir/"
  done
  depmod -b "$rd" "$kv"
}
pack() {  # DIR OUT
  (cd "$1" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) > "$2"
}

# The ARM guest: busybox and the tool for armhf, the tool's libraries and
# loader from the cross toolchain's tree.
ard=$work/initramfs-armhf
rm -rf "$ard"
mkdir -p "$ard/lib"
initramfs "$ard" "$akver" "$akroot" sdhci_of_aspeed
cp "$akroot/bin/busybox" "$ard/bin/busybox"
cp "$arm_tool" "$ard/opt/kv/kvshow"
sysroot=/usr/arm-linux-gnueabihf
interp=$(arm-linux-gnueabihf-readelf -l "$arm_tool" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
cp -L "$sysroot/lib/$(basename "$interp")" "$ard$interp"
arm_libs() {  # ELF: the libraries it needs, from the cross toolchain's tree
  local lib
  for lib in $(arm-linux-gnueabihf-readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $lib in
      libkvstore.so.*) ;;
      *) cp -L "$sysroot/lib/$lib" "$ard/lib/$lib" ;;
    esac
  done
}
arm_libs "$arm_tool"
# The kvstore command and its libkvstore.so.1 from the cross build.
if [ -n "$arm_kvstore" ]; then
  cp "$arm_kvstore" "$ard/opt/kv/kvstore"
  cp -L "$abuild/libkvstore.so.1" "$ard/lib/libkvstore.so.1"
  arm_libs "$arm_kvstore"
  arm_libs "$abuild/libkvstore.so.1"
fi
pack "$ard" "$work/initramfs-armhf.cpio"

# The x86 guest: the host's busybox and the tool with its libraries.
if [ "$lock_machine" = 1 ]; then
  xrd=$work/initramfs-x86
  rm -rf "$xrd"
  initramfs "$xrd" "$kver" "$kroot" sdhci_pci mmc_block
  cp /bin/busybox "$xrd/bin/busybox"
  # x86_elf PROGRAM NAME: the program as /opt/kv/NAME with the libraries
  # that ldd finds for it; libkvstore.so.1 (found by the executable's
  # RUNPATH, most likely in the build directory) goes where the guest's
  # loader looks by default.
  x86_elf() {
    cp -L "$1" "$xrd/opt/kv/$2"
    mkdir -p "$xrd/lib/x86_64-linux-gnu"
    { ldd "$1" 2> /dev/null || true; } | awk '/=> \//{print $3} /^[ \t]*\/[^ ]*ld-linux/{print $1}' |
      while read -r lib; do
        case $lib in
          */libkvstore.so.1) cp -L "$lib" "$xrd/lib/x86_64-linux-gnu/" ;;
          *) mkdir -p "$xrd$(dirname "$lib")"; [ -e "$xrd$lib" ] || cp -L "$lib" "$xrd$lib" ;;
        esac
      done
  }
  [ -z "$tool" ] || x86_elf "$tool" kvshow
  [ -z "$kvstore" ] || x86_elf "$kvstore" kvstore
  pack "$xrd" "$work/initramfs-x86.cpio"
fi

# --- boots -------------------------------------------------------------------
# Bounded by the guest's silence, as the x86 boots of ../run-vm.sh are: a
# boot is stopped when its report has not grown for $idle seconds, and in
# any case after $limit seconds.
idle=${KVSTORE_QEMU_IDLE:-300}
limit=${KVSTORE_QEMU_LIMIT:-1800}

# finish NAME REPORT QEMU_STATUS: the guest's lines into the results file,
# and whether it ran to its end.
finish() {
  local n=$1 report=$2 rc=$3
  tr -d '\r' < "$report" | grep -E '^(ok |not ok |#|KVBOOT-END )' > "$work/$n.results" || true
  grep -v '^KVBOOT-END ' "$work/$n.results" >> "$results" || true
  if ! grep -q "^KVBOOT-END $n " "$work/$n.results"; then
    echo "not ok * boot $n did not run to its end (qemu status $rc; see $work/$n.console)" >> "$results"
    echo "emmc/run-vm: boot $n did not run to its end (qemu status $rc)" >&2
    tail -n 30 "$work/$n.console" "$work/$n.qemu.log" >&2 || true
    return 1
  fi
  if ! grep -q "^KVBOOT-END $n rc=0\$" "$work/$n.results"; then
    echo "not ok * boot $n guest script failed: $(grep "^KVBOOT-END $n " "$work/$n.results")" >> "$results"
    return 1
  fi
}

# The AST2600 has one serial port: the guest's report shares it with the
# console (the kernel kept quiet).  Its two Cortex-A7 cores run on two
# host threads (multi-threaded TCG, not the default for this board), and
# the command of ast2600.sh keeps it from the system QEMU's modules.  The
# card image holds boot0, boot1 and then the user area; QEMU 10.0 wants
# the whole a power of two.  The SoC cannot power off: the guest reboots,
# and -no-reboot ends qemu.
boot_ast2600() {
  local rc=0 pid t0=$SECONDS
  rm -f "$work/ast2600.emmc"
  truncate -s 16M "$work/ast2600.emmc"
  : > "$work/ast2600.console"
  ast2600_command "$q10"
  timeout "$limit" "${ast2600[@]}" -monitor none \
    -drive if=sd,index=2,format=raw,file="$work/ast2600.emmc" \
    -serial file:"$work/ast2600.console" \
    -kernel "$akroot/boot/vmlinuz-$akver" \
    -dtb "$akroot/usr/lib/linux-image-$akver/aspeed-ast2600-evb.dtb" \
    -initrd "$work/initramfs-armhf.cpio" \
    -append "console=ttyS4,115200n8 panic=-1 oops=panic quiet loglevel=1 kvmachine=ast2600 kvend=reboot" \
    < /dev/null > "$work/ast2600.qemu.log" 2>&1 &
  pid=$!
  watch "$pid" "$work/ast2600.console" || rc=$?
  echo "emmc/run-vm: ast2600 boot: $((SECONDS - t0)) s" >&2
  finish ast2600 "$work/ast2600.console" $rc
}

# QEMU 10.2 on x86: the card behind a PCI SDHCI controller; there the user
# area alone must be a power of two (16 MiB after 2 x 1 MiB of boot
# partitions).  Its firmware: SeaBIOS and the option ROMs of backports.
# Two processors, so that the switches' watcher runs beside kvput, on one
# host thread: multi-threaded TCG once stopped on an assertion of the
# memory map (iotlb_to_section) while the PCI devices were being set up.
boot_x86() {
  local rc=0 pid t0=$SECONDS
  rm -f "$work/x86.emmc"
  truncate -s 18M "$work/x86.emmc"
  : > "$work/x86.console"
  : > "$work/x86.serial"
  timeout "$limit" "$q12/root/bin/qemu-system-x86_64" \
    -L "$q10/usr/share/qemu" -L "$q10/usr/share/seabios" \
    -machine pc -cpu max -smp 2 -accel tcg,thread=single -m 512 \
    -display none -vga none -audio none -monitor none -nic none -no-reboot \
    -drive if=none,id=card,format=raw,file="$work/x86.emmc" \
    -device sdhci-pci -device emmc,drive=card,boot-partition-size=1048576 \
    -serial file:"$work/x86.console" \
    -serial file:"$work/x86.serial" \
    -kernel "$kroot/boot/vmlinuz-$kver" -initrd "$work/initramfs-x86.cpio" \
    -append "console=ttyS0 panic=-1 oops=panic quiet loglevel=1 kvmachine=x86 kvout=/dev/ttyS1" \
    < /dev/null > "$work/x86.qemu.log" 2>&1 &
  pid=$!
  watch "$pid" "$work/x86.serial" || rc=$?
  echo "emmc/run-vm: x86 boot: $((SECONDS - t0)) s" >&2
  finish x86 "$work/x86.serial" $rc
}

status=0
for m in ${KVSTORE_EMMC_BOOTS:-ast2600 x86}; do
  case $m in
    ast2600) boot_ast2600 || status=1 ;;
    x86)
      if [ "$lock_machine" = 1 ]; then
        boot_x86 || status=1
      else
        line="WARNING emmc_lock - the lock cases did not run: QEMU 10.2 unavailable ($(cat "$q12/unavailable"))"
        echo "$line" >> "$results"
        echo "emmc/run-vm: *** $line ***" >&2
      fi
      ;;
  esac
done

{ grep -E '^(not )?ok ' "$results" || true; } | awk '{ if ($1 == "not") f++; else p++ } END { printf "emmc/run-vm: %d checks passed, %d failed\n", p, f }' >&2
exit $status
