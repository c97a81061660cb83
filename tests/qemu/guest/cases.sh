# SPDX-License-Identifier: MIT
# The cases on the real flash drivers, run by /init with the boot number:
#   1: NAND (nandsim), UBI, NOR (CFI on QEMU's pflash), RAM disk, loop,
#      mtdram, scripts, UBI volumes as MTD devices (gluebi), hard links of
#      an unprivileged user, the kernel's confinement of the tool, the
#      kvstore command on NAND, NOR, UBI and loop-device pairs, a board's
#      build after a CRC failure on NAND and a RAM disk: everything that
#      one boot can hold
#   2: the same NOR flash image again: what boot 1 wrote is read back
#   3: a pflash of 7680 KiB, which the CFI probe refuses: a ROM mapping
#   4: SPI NOR (spi-nor) and DataFlash (mtd_dataflash) on the emulated SPI
#      bus of kmod/spiflashemu.c, the kvstore command on a DataFlash pair,
#      the locked layouts last
#   5: ext4 and vfat on RAM disks behind dm-log-writes: the crash states
#      of one kvput, replayed from the log
#   6: worn NAND: nandsim with pages whose programs and a block whose
#      erases fail after their count (group nand)
#   bench: no checks, the figures of bench/readback (guest/bench.sh)
#   arm64: the arm64 guest (tests/qemu/arm64): boot 1's NAND, UBI, RAM
#      disk, loop and mtdram devices, the same cases on them (the kvstore
#      command's without NOR), the CRC-32 the tool chose under that
#      kernel, and last boot 7's worn NAND (that guest runs boot 4 too)
. /opt/kv/lib.sh

boot=$1
tool=0
if [ -x "$KV_DIR/kvshow" ]; then
  tool=1
  ln -sf kvshow "$KV_DIR/kvput"
fi

MiB=1048576
NOR_SIZE=$((4 * MiB))

# The NOR flash: pflash unit 1, four partitions of 1 MiB (nor0 .. nor3), or
# one device for the whole chip.
load_nor() {  # size in bytes, number of partitions
  modprobe -a cfi_probe cfi_cmdset_0001 jedec_probe map_rom physmap &&
    modprobe pflashdev size="$1" nparts="$2"
}

###########################################################################
# Boot 1
###########################################################################

# The devices of boot 1 that the arm64 guest has as well (nandsim, UBI on
# it, RAM disk and loop, mtdram), each set up by one function, group setup.
setup_nandsim() {
  case_ nandsim
  # 64 MiB, 2 KiB pages, 128 KiB blocks; bad blocks 0 (mtd0's first) and
  # 17 (mtd1's second); mtd0 and mtd1 of 16 blocks, mtd2 the rest.
  check "modprobe nandsim" modprobe nandsim first_id_byte=0x20 second_id_byte=0xf2 \
    third_id_byte=0x00 fourth_id_byte=0x15 badblocks=0,17 parts=16,16
  NAND0=/dev/mtd0 NAND1=/dev/mtd1 NAND2=/dev/mtd2
  for d in $NAND0 $NAND1; do
    check_eq "$d type" nand "$(sysfs_mtd $d type)"
    check_eq "$d size" 2097152 "$(sysfs_mtd $d size)"
    check_eq "$d erase size" 131072 "$(sysfs_mtd $d erasesize)"
    check_eq "$d page size" 2048 "$(sysfs_mtd $d writesize)"
    check_eq "$d bad blocks" 1 "$(sysfs_mtd $d bad_blocks)"
  done
  check_eq "$NAND2 size" $((60 * MiB)) "$(sysfs_mtd $NAND2 size)"
  check_eq "$NAND2 bad blocks" 0 "$(sysfs_mtd $NAND2 bad_blocks)"
  check "mtdinfo $NAND0" mtdinfo $NAND0
  # Erasing a bad block is refused by the driver.
  flash_erase -q -N $NAND0 0 1 > "$S/erase.log" 2>&1
  check "erasing the bad block fails with EIO" grep -q "error 5 (Input/output error)" "$S/erase.log"
  check "erasing $NAND0 (bad blocks skipped)" erase_all $NAND0
  check "erasing $NAND1 (bad blocks skipped)" erase_all $NAND1
}

setup_pflash() {
  case_ pflash
  check "NOR driver and platform device" load_nor $NOR_SIZE 4
  local i
  for i in 0 1 2 3; do
    eval "NOR$i=\$(mtd_by_name nor$i)"
  done
  check_eq "four NOR partitions" "/dev/mtd3 /dev/mtd4 /dev/mtd5 /dev/mtd6" "$NOR0 $NOR1 $NOR2 $NOR3"
  for d in $NOR0 $NOR1 $NOR2 $NOR3; do
    check_eq "$d type" nor "$(sysfs_mtd $d type)"
    check_eq "$d size" $MiB "$(sysfs_mtd $d size)"
    check_eq "$d erase size" 4096 "$(sysfs_mtd $d erasesize)"
    check_eq "$d write size" 1 "$(sysfs_mtd $d writesize)"
  done
  check "mtdinfo $NOR0" mtdinfo $NOR0
  read_mtd $NOR0 0 $MiB "$S/nor0"
  check "$NOR0 reads erased" is_all "$S/nor0" 377
}

setup_ubi() {  # the MTD device of nandsim's third partition
  case_ ubi
  check "modprobe ubi" modprobe ubi
  check "ubiattach -m ${1#/dev/mtd}" ubiattach -m "${1#/dev/mtd}"
  check "ubimkvol env" ubimkvol /dev/ubi0 -N env -s 262144
  check "ubimkvol short (one LEB)" ubimkvol /dev/ubi0 -N short -s 129024
  check "ubimkvol enva" ubimkvol /dev/ubi0 -N enva -s 262144
  check "ubimkvol envb" ubimkvol /dev/ubi0 -N envb -s 262144
  check_eq "volume 0 name" env "$(cat /sys/class/ubi/ubi0_0/name)"
  check_eq "volume 1 name" short "$(cat /sys/class/ubi/ubi0_1/name)"
  check_eq "volume 1 size (one LEB)" 129024 "$(cat /sys/class/ubi/ubi0_1/data_bytes)"
  check_eq "sysfs entries" "ubi0 ubi0_0 ubi0_1 ubi0_2 ubi0_3 version" \
    "$(ls /sys/class/ubi | tr '\n' ' ' | sed 's/ $//')"
  check "volume nodes" test -c /dev/ubi0_0 -a -c /dev/ubi0_1 -a -c /dev/ubi0_2 -a -c /dev/ubi0_3
  read_mtd /dev/ubi0_0 0 262144 "$S/ubi0"
  check "new volume reads erased" is_all "$S/ubi0" 377
}

setup_blockdev() {
  case_ blockdev
  check "modprobe brd" modprobe brd rd_nr=1 rd_size=4096
  check_eq "/dev/ram0 size" $((4 * MiB)) "$(blockdev --getsize64 /dev/ram0)"
  check "modprobe loop" modprobe loop
  fill 000 $MiB > /tmp/loop.img
  check "losetup" losetup /dev/loop0 /tmp/loop.img
  check_eq "/dev/loop0 size" $MiB "$(blockdev --getsize64 /dev/loop0)"
}

setup_mtdram() {  # the MTD device it is to get
  case_ mtdram
  check "modprobe mtdram" modprobe mtdram total_size=1024 erase_size=128
  MTDRAM=$(mtd_by_name "mtdram test device")
  check_eq "mtdram device" "$1" "$MTDRAM"
  check_eq "$MTDRAM type" ram "$(sysfs_mtd "$MTDRAM" type)"
}

# What the drivers answer to the calls that the tool makes or avoids; the
# NOR flash's where the machine has it.
setup_kernel_answers() {
  case_ kernel-answers
  check_fails "NAND: MEMISLOCKED not supported" "error 95 (Operation not supported)" \
    flash_lock -i $NAND1 0 1
  check_fails "NAND: MEMUNLOCK fails with errno 524" "error 524 (Unknown error 524)" flash_unlock -u $NAND1 0 1
  check_fails "NAND: MEMLOCK fails with errno 524" "error 524 (Unknown error 524)" flash_lock -l $NAND1 0 1
  check_fails "NAND: a write shorter than a page is refused" "error writing '$NAND1': Invalid argument" \
    sh -c "printf abc | dd of=$NAND1 conv=notrunc"
  check_fails "NAND: fsync fails with EINVAL" "^dd: $NAND1: Invalid argument" \
    dd if=/dev/zero of=$NAND1 count=0 conv=notrunc,fsync
  if [ -n "${NOR0:-}" ]; then
    check "NOR: MEMISLOCKED answers unlocked" sh -c "flash_lock -i $NOR0 0 1 | grep -q unlocked"
    check_fails "NOR: fsync fails with EINVAL" "^dd: $NOR0: Invalid argument" \
      dd if=/dev/zero of=$NOR0 count=0 conv=notrunc,fsync
  fi
  check_fails "UBI: a write without a volume update is refused" "error writing '/dev/ubi0_1': Operation not permitted" \
    sh -c "printf x | dd of=/dev/ubi0_1 conv=notrunc"
  check "block device: fsync works" dd if=/dev/zero of=/dev/ram0 count=0 conv=notrunc,fsync
}

setup_boot1() {
  group setup
  setup_nandsim
  setup_pflash
  setup_ubi $NAND2
  setup_blockdev
  setup_mtdram /dev/mtd7
  setup_kernel_answers
  setup_gluebi
}

boot1() {
  setup_boot1
  [ $tool = 1 ] || return 0
  cases_nand
  cases_script
  cases_ubi
  cases_nor
  cases_block
  cases_refusals
  cases_gluebi
  cases_hardlinks
  cases_confine
  # The board's build where run-vm.sh made one.
  if [ -x "$KV_DIR/board/kvshow" ]; then cases_board; fi
  # The kvstore command where run-vm.sh was given it (not in the arm64
  # guest), last: it puts the NOR partitions back as it found them.
  if [ -x "$KV_DIR/kvstore" ]; then cases_kvstore; fi
}

###########################################################################
# Boot 2: the NOR image of boot 1 again
###########################################################################

boot2() {
  group setup
  case_ pflash-again
  check "NOR driver and platform device" load_nor $NOR_SIZE 4
  NOR0=$(mtd_by_name nor0) NOR1=$(mtd_by_name nor1)
  NOR2=$(mtd_by_name nor2) NOR3=$(mtd_by_name nor3)
  check_eq "four NOR partitions" "/dev/mtd0 /dev/mtd1 /dev/mtd2 /dev/mtd3" "$NOR0 $NOR1 $NOR2 $NOR3"
  [ $tool = 1 ] || return 0
  cases_nor_next_boot
}

###########################################################################
# Boot 3: a flash that the kernel maps as ROM
###########################################################################

boot3() {
  group setup
  case_ rom-mapping
  check "NOR driver and platform device" load_nor $((7680 * 1024)) 0
  ROM=$(mtd_by_name physmap-flash.0)
  check_eq "ROM device" /dev/mtd0 "$ROM"
  check_eq "$ROM type" rom "$(sysfs_mtd "$ROM" type)"
  [ $tool = 1 ] || return 0
  cases_rom
}

###########################################################################
# Boot 4: SPI flash
###########################################################################

# The emulated SPI bus with its NOR chip (two partitions of 2 MiB, 4 KiB
# erase blocks) and its DataFlash (512-byte pages), then the two drivers.
load_spi() {
  modprobe mtd && modprobe spiflashemu df_pow2=1 && modprobe spi-nor && modprobe mtd_dataflash
}

boot4() {
  group setup
  case_ spi
  check "SPI flash emulator and drivers" load_spi
  NORL=$(mtd_by_name nor-low) NORH=$(mtd_by_name nor-high) DF=$(mtd_by_name dataflash)
  check_eq "SPI flash devices" "/dev/mtd0 /dev/mtd1 /dev/mtd2" "$NORL $NORH $DF"
  for d in $NORL $NORH; do
    check_eq "$d type" nor "$(sysfs_mtd $d type)"
    check_eq "$d size" $((2 * MiB)) "$(sysfs_mtd $d size)"
    check_eq "$d erase size" 4096 "$(sysfs_mtd $d erasesize)"
    check_eq "$d write size" 1 "$(sysfs_mtd $d writesize)"
  done
  check_eq "$DF type" dataflash "$(sysfs_mtd $DF type)"
  check_eq "$DF size" $((4 * MiB)) "$(sysfs_mtd $DF size)"
  check_eq "$DF erase size (one page)" 512 "$(sysfs_mtd $DF erasesize)"
  check_eq "$DF write size (one page)" 512 "$(sysfs_mtd $DF writesize)"
  check_eq "NOR status registers" "00 00" "$(emu nor_sr)"
  read_mtd $NORL 0 $((2 * MiB)) "$S/c"
  check "$NORL reads erased" is_all "$S/c" 377
  read_mtd $DF 0 $((4 * MiB)) "$S/c"
  check "$DF reads erased" is_all "$S/c" 377
  spi_kernel_answers
  [ $tool = 1 ] || return 0
  cases_spinor
  cases_dataflash
  if [ -x "$KV_DIR/kvstore" ]; then cases_kvstore_spi; fi
  cases_spinor_lock
}

###########################################################################
# Boot 5: file systems on the dm-log-writes target
###########################################################################

boot5() {
  group setup
  case_ log-writes
  check "RAM disks, dm-log-writes, ext4 and vfat" load_replay
  check "dmsetup runs" dmsetup version
  [ $tool = 1 ] || return 0
  cases_replay
}

###########################################################################
# Boot 6: worn NAND
###########################################################################

# The geometry of boot 1 without bad blocks; the worn pages and block of
# cases_nand_worn (cases-nand.sh), which each take one more program (two
# more erases) before they fail.
boot6() {
  group setup
  case_ nandsim-worn
  check "modprobe nandsim with worn pages" modprobe nandsim first_id_byte=0x20 second_id_byte=0xf2 \
    third_id_byte=0x00 fourth_id_byte=0x15 parts=16,16 weakpages=1024:1,2175:1,2240:1 weakblocks=35:2
  NAND0=/dev/mtd0 NAND1=/dev/mtd1 NAND2=/dev/mtd2
  check_eq "$NAND0 page size" 2048 "$(sysfs_mtd $NAND0 writesize)"
  check_eq "$NAND2 erase size" 131072 "$(sysfs_mtd $NAND2 erasesize)"
  read_nand $NAND2 0 0x80000 "$S/blk"
  check "$NAND2 reads erased" is_all "$S/blk" 377
  [ $tool = 1 ] || return 0
  cases_nand_worn
}

###########################################################################
# Boot 7: NAND that wears
###########################################################################

boot7() {
  group setup
  case_ nandsim-wear
  check "modprobe nandsim" modprobe nandsim
  check "modprobe -r nandsim" modprobe -r nandsim
  [ $tool = 1 ] || return 0
  if [ -x "$KV_DIR/kvstore" ]; then cases_nandwear; fi
}

###########################################################################
# arm64: the devices of boot 1 without NOR flash
###########################################################################

boot_arm64() {
  group setup
  setup_nandsim
  setup_ubi $NAND2
  setup_blockdev
  setup_mtdram /dev/mtd3
  setup_kernel_answers
  setup_gluebi
  [ $tool = 1 ] || return 0
  cases_nand
  cases_script
  cases_ubi
  cases_block
  cases_refusals
  cases_gluebi
  if [ -x "$KV_DIR/kvstore" ]; then cases_kvstore; fi
  cases_crc
  # Last: nandsim is loaded anew for each case of the worn NAND, once UBI
  # (and gluebi's devices on it) let go of it.
  if [ -x "$KV_DIR/kvstore" ]; then
    group setup
    case_ nandsim-wear
    check "ubidetach from nandsim" ubidetach -m "${NAND2#/dev/mtd}"
    cases_nandwear
  fi
}

for f in /opt/kv/cases-*.sh; do . "$f"; done

case $boot in
  1) boot1 ;;
  2) boot2 ;;
  3) boot3 ;;
  4) boot4 ;;
  5) boot5 ;;
  6) boot6 ;;
  bench) . /opt/kv/bench.sh; [ $tool = 1 ] && bench_readback ;;
  7) boot7 ;;
  arm64) boot_arm64 ;;
  *) echo "not ok * boot - unknown boot number '$boot'" ;;
esac
exit 0
