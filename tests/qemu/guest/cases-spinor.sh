# SPDX-License-Identifier: MIT
# SPI NOR flash: spi-nor driving the emulated W25Q32JV, two partitions of
# 2 MiB ($NORL at chip offset 0, $NORH at 0x200000), 4 KiB erase blocks.
# The chip's status register and protected range are read back through
# the emulator ($EMU), which also counts the programs and erases that the
# chip executed or refused.
#
# Block protection on this chip covers 64 KiB << n at the top or the bottom
# of the chip (status register 1: BP2..BP0 = n + 1, TB = bottom, SRP0 set by
# every lock of spi-nor).

# What spi-nor answers to the lock calls, and what the chip does with
# programs and erases of protected sectors.
spi_kernel_answers() {
  group setup
  case_ spi-kernel-answers
  echo 0 > "$EMU/nor_log"
  fill 132 65536 | dd of=$NORH bs=4096 seek=496 conv=notrunc 2> /dev/null
  check "MEMLOCK of the top 64 KiB" flash_lock -l $NORH 0x1f0000 16
  check_eq "status register: SRP0, BP = 1" "84 00" "$(emu nor_sr)"
  check_eq "protected: the top 64 KiB of the chip" "0x3f0000+0x10000" "$(emu nor_protect)"
  check_eq "MEMISLOCKED of a range half locked answers unlocked" unlocked \
    "$(lock_status $NORH 0x1e0000 32)"
  check_eq "MEMISLOCKED of the locked range answers locked" locked "$(lock_status $NORH 0x1f0000 16)"
  check "erase of a protected sector succeeds" flash_erase -q $NORH 0x1f0000 1
  check "write into a protected sector succeeds" dd if=/dev/zero of=$NORH bs=4096 seek=497 count=1 conv=notrunc
  read_mtd $NORH 0x1f0000 0x10000 "$S/c"
  check "the protected sectors keep their bytes" is_all "$S/c" 132
  # 256 page programs of the data, the lock, then the refused erase and
  # the 16 refused page programs.
  check_eq "the chip refused the erase and the writes" \
    "$(nor_ops 0 1 256 16 84.00)" "$(emu_log nor_log)"
  printf '\017' | dd of=$NORH bs=1 seek=$((0x100000)) conv=notrunc 2> /dev/null
  printf '\360' | dd of=$NORH bs=1 seek=$((0x100000)) conv=notrunc 2> /dev/null
  check_eq "programming 0xf0 over 0x0f clears bits only" 00 \
    "$(dd if=$NORH bs=1 skip=$((0x100000)) count=1 2> /dev/null | od -An -tx1 | tr -d ' ')"
  check_fails "MEMLOCK of 4 KiB below the protected range: EINVAL" "error 22 (Invalid argument)" \
    flash_lock -l $NORH 0x1e0000 1
  check "MEMUNLOCK of the top 64 KiB" flash_unlock -u $NORH 0x1f0000 16
  check_eq "status register after the unlock" "00 00" "$(emu nor_sr)"
  check_fails "MEMLOCK of a range in the middle: EINVAL" "error 22 (Invalid argument)" \
    flash_lock -l $NORH 0x100000 16

  check "MEMLOCK of the top 128 KiB" flash_lock -l $NORH 0x1e0000 32
  check_eq "status register: SRP0, BP = 2" "88 00" "$(emu nor_sr)"
  check "MEMUNLOCK of its lowest 4 KiB returns 0" flash_unlock -u $NORH 0x1e0000 1
  check_eq "... and unprotects a whole 64 KiB" "0x3f0000+0x10000" "$(emu nor_protect)"
  check_fails "MEMLOCK of those 4 KiB again: EINVAL" "error 22 (Invalid argument)" \
    flash_lock -l $NORH 0x1e0000 1
  check_eq "protection unchanged" "84 00" "$(emu nor_sr)"

  check "MEMLOCK of the top 256 KiB" flash_lock -l $NORH 0x1c0000 64
  check_eq "status register: SRP0, BP = 3" "8c 00" "$(emu nor_sr)"
  check_fails "MEMUNLOCK of the top 128 KiB alone: EINVAL" "error 22 (Invalid argument)" \
    flash_unlock -u $NORH 0x1e0000 32
  check_eq "protection unchanged" "8c 00" "$(emu nor_sr)"
  # The write-protect pin holds the status register while SRP0 is set
  # (every lock of spi-nor sets it, a full unlock clears it).
  echo 0 > "$EMU/nor_log"
  echo 1 > "$EMU_PARAM/nor_wp"
  check "pin asserted: MEMLOCK of the locked range returns 0" flash_lock -l $NORH 0x1c0000 64
  check "pin asserted: MEMUNLOCK of an unlocked range returns 0" flash_unlock -u $NORL 0 32
  check_fails "pin asserted: MEMUNLOCK fails with EIO" "error 5 (Input/output error)" \
    flash_unlock -u $NORH 0x1c0000 64
  check_eq "the chip ignored the one status write" "$(nor_ops 0 0 0 0 !00.00)" "$(emu_log nor_log)"
  check_eq "protection unchanged" "8c 00" "$(emu nor_sr)"
  echo 0 > "$EMU_PARAM/nor_wp"
  check "pin released: MEMUNLOCK" flash_unlock -u $NORH 0x1c0000 64
  check_eq "nothing protected, SRP0 clear" "00 00" "$(emu nor_sr)"
  echo 1 > "$EMU_PARAM/nor_wp"
  check "pin asserted, SRP0 clear: MEMLOCK of the top 128 KiB" flash_lock -l $NORH 0x1e0000 32
  check_eq "... locked, SRP0 set" "88 00" "$(emu nor_sr)"
  echo 0 > "$EMU_PARAM/nor_wp"
  check "pin released: MEMUNLOCK" flash_unlock -u $NORH 0x1e0000 32
  check_eq "nothing protected" none "$(emu nor_protect)"

  check_fails "DataFlash: MEMISLOCKED not supported" "error 95 (Operation not supported)" \
    flash_lock -i $DF 0 1
  check_fails "DataFlash: MEMLOCK not supported" "error 95 (Operation not supported)" flash_lock -l $DF 0 1
  check_fails "DataFlash: MEMUNLOCK not supported" "error 95 (Operation not supported)" flash_unlock -u $DF 0 1
  check_fails "DataFlash: fsync fails with EINVAL" "^dd: $DF: Invalid argument" \
    dd if=/dev/zero of=$DF count=0 conv=notrunc,fsync
  check "restore: erase $NORH" erase_all $NORH
  echo 0 > "$EMU/nor_log"
}

cases_spinor() {
  group spinor
  deflist > "$S/deflist"

  case_ pair-boolean
  # Copy 0 with the erase size that the driver reports, copy 1 with the
  # same geometry given in the configuration.
  config spinor-pair "$NORL 0x0 0x20000" "$NORL 0x20000 0x20000 0x1000 0x20"
  run "kvshow on erased flash" 0 "@$S/deflist" "$BADCRC" kvs
  fill 377 $ENV_IMAGE_SIZE > "$S/exp0"
  cp "$S/exp0" "$S/exp1"
  # The copies take turns, starting with copy 1: the written one gets the
  # active byte 1, then the other one the obsolete byte 0 written over its
  # active 1 (or over the erased 0xff), without an erase.
  local n=1 var vars= err t o t0 t1
  for var in a=1 b=2 c=3 d=4; do
    vars="$vars $var"
    t=$((n % 2)) o=$(((n + 1) % 2))
    if [ $n = 1 ]; then err=$BADCRC; else err=; fi
    t0=$(uptime_cs)
    run "kvput ${var%=*} ${var#*=} (write $n)" 0 "" "$err" kvp "${var%=*}" "${var#*=}"
    t1=$(uptime_cs)
    [ $n = 2 ] && echo "# time of that kvput in the guest: $(((t1 - t0) / 100)).$(printf %02d $(((t1 - t0) % 100))) s"
    { defenv; nul_list $vars; } | image "$S/exp$t" 01 377
    with_flags "$S/exp$o" 00
    read_mtd $NORL 0 0x20000 "$S/c0"
    read_mtd $NORL 0x20000 0x20000 "$S/c1"
    check_eq "write $n: flags byte of copy $t (written)" 01 "$(byte_at "$S/c$t" 4)"
    check_eq "write $n: flags byte of copy $o (marked obsolete)" 00 "$(byte_at "$S/c$o" 4)"
    check_file "write $n: copy 0" "$S/exp0" "$S/c0"
    check_file "write $n: copy 1" "$S/exp1" "$S/c1"
    check_eq "write $n: 32 sectors erased, 512 pages and the obsolete byte programmed" \
      "$(nor_ops 32 0 513 0)" "$(emu_log nor_log)"
    { deflist; lines $vars; } > "$S/list"
    run "write $n: kvshow takes copy $t" 0 "@$S/list" "" kvs
    n=$((n + 1))
  done
  read_mtd $NORL 0x40000 $((2 * MiB - 0x40000)) "$S/c"
  check "nothing written behind the pair" is_all "$S/c" 377

  case_ erase-block-larger-than-image
  # One configured block of 256 KiB at 0x40000: its second half and the
  # 128 KiB behind it hold other data.
  fill 132 131072 | dd of=$NORL bs=4096 seek=96 conv=notrunc 2> /dev/null
  fill 245 131072 | dd of=$NORL bs=4096 seek=128 conv=notrunc 2> /dev/null
  echo 0 > "$EMU/nor_log"
  config spinor-readback "$NORL 0x40000 0x20000 0x40000 1"
  run "kvput foo bar" 0 "" "$BADCRC" kvp foo bar
  { defenv; nul_list foo=bar; } | image "$S/exp" - 377
  { cat "$S/exp"; fill 132 131072; fill 245 131072; } > "$S/exp-rb"
  read_mtd $NORL 0x40000 0x60000 "$S/c"
  check_file "image written, rest of the block read back and kept, the data behind untouched" \
    "$S/exp-rb" "$S/c"
  check_eq "the block erased as 64 sectors and programmed as 1024 pages" \
    "$(nor_ops 64 0 1024 0)" "$(emu_log nor_log)"
  run "kvshow foo" 0 "foo=bar
" "" kvs foo

  case_ locked-top-128k
  # One copy filling the top 128 KiB of the chip, locked exactly; the
  # sectors below it hold other data.
  fill 074 131072 | dd of=$NORH bs=4096 seek=448 conv=notrunc 2> /dev/null
  check "flash_lock of the copy's range" flash_lock -l $NORH 0x1e0000 32
  check_eq "status register before" "88 00" "$(emu nor_sr)"
  echo 0 > "$EMU/nor_log"
  config spinor-locked "$NORH 0x1e0000 0x20000"
  local v err=$BADCRC
  for v in bar baz; do
    run "kvput foo $v" 0 "" "$err" kvp foo $v
    err=
    { defenv; nul_list foo=$v; } | image "$S/exp" - 377
    read_mtd $NORH 0x1e0000 0x20000 "$S/c"
    check_file "foo=$v: copy written" "$S/exp" "$S/c"
    check_eq "foo=$v: unlocked, 32 sectors erased, 512 pages programmed, locked again" \
      "$(nor_ops 32 0 512 0 00.00 88.00)" "$(emu_log nor_log)"
    check_eq "foo=$v: status register as before" "88 00" "$(emu nor_sr)"
    check_eq "foo=$v: protected as before" "0x3e0000+0x20000" "$(emu nor_protect)"
    check_eq "foo=$v: MEMISLOCKED of the copy's range" locked "$(lock_status $NORH 0x1e0000 32)"
    read_mtd $NORH 0x1c0000 0x20000 "$S/c"
    check "foo=$v: the data below the copy untouched" is_all "$S/c" 074
    read_mtd $NORH 0 0x1c0000 "$S/c"
    check "foo=$v: the rest of $NORH still erased" is_all "$S/c" 377
    run "foo=$v: kvshow foo" 0 "foo=$v
" "" kvs foo
  done
  check "restore: flash_unlock" flash_unlock -u $NORH 0 512
}
