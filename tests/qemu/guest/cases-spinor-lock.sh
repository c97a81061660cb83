# SPDX-License-Identifier: MIT
# SPI NOR layouts whose protection the write cannot lift, and what spi-nor
# does when a range at the bottom of the chip is locked while the top is.
# Same chip and partitions as cases-spinor.sh; these cases run last in
# boot 4 and leave the chip unlocked.
#
# A write that cannot unlock its range must stop before it erases or
# programs anything: "Cannot unlock DEV at 0xOFFSET: REASON" (the first
# erase block that stays locked, the error of MEMUNLOCK), then the
# caller's line, status 1, the copies and the protection as they were.

# lock_refusal DESC DEV OFFSET REASON VAR: runs kvput VAR 5 and expects the
# refusal; then nothing of the chip's content, registers or log changed,
# and kvshow still finds VAR=4.  $S/before holds $NORH as it was; the
# chip's log was cleared.
lock_refusal() {
  local desc=$1 dev=$2 offset=$3 reason=$4 var=$5 sr
  sr=$(emu nor_sr)
  run "$desc: kvput $var 5 is refused" 1 "" "Cannot unlock $dev at $offset: $reason
Error: can't write kvstore to flash
" kvp $var 5
  read_mtd $NORH 0 $((2 * MiB)) "$S/after"
  check_file "$desc: nothing written" "$S/before" "$S/after"
  check_eq "$desc: status register unchanged" "$sr" "$(emu nor_sr)"
  run "$desc: kvshow $var" 0 "$var=4
" "" kvs $var
}

cases_spinor_lock() {
  group spinor_lock
  flash_unlock -u $NORH 0 512 > /dev/null 2>&1

  case_ pair-top-256k-locked
  # A pair in the top 256 KiB of the chip, both copies locked.  The copy
  # to be written lies in the top 128 KiB: the protection cannot keep the
  # lower copy locked without it (EINVAL).
  erase_all $NORH
  config lock-pair "$NORH 0x1c0000 0x20000" "$NORH 0x1e0000 0x20000"
  run "kvput a 3" 0 "" "$BADCRC" kvp a 3
  run "kvput a 4 (copy 0 active)" 0 "" "" kvp a 4
  check "flash_lock of the top 256 KiB" flash_lock -l $NORH 0x1c0000 64
  check_eq "status register: SRP0, BP = 3" "8c 00" "$(emu nor_sr)"
  read_mtd $NORH 0 $((2 * MiB)) "$S/before"
  echo 0 > "$EMU/nor_log"
  lock_refusal "top 256 KiB locked" $NORH 0x1e0000 "Invalid argument" a
  check_eq "top 256 KiB locked: the chip was asked for nothing" "$(nor_ops 0 0 0 0)" "$(emu_log nor_log)"
  check_eq "top 256 KiB locked: still protected" "0x3c0000+0x40000" "$(emu nor_protect)"
  check "restore: flash_unlock" flash_unlock -u $NORH 0 512

  case_ write-protect-pin
  # One copy in the top 128 KiB, locked exactly, the write-protect pin
  # asserted: the chip ignores the status write of the unlock (EIO).
  erase_all $NORH
  config lock-wp "$NORH 0x1e0000 0x20000"
  run "kvput a 4" 0 "" "$BADCRC" kvp a 4
  check "flash_lock of the copy's range" flash_lock -l $NORH 0x1e0000 32
  echo 1 > "$EMU_PARAM/nor_wp"
  read_mtd $NORH 0 $((2 * MiB)) "$S/before"
  echo 0 > "$EMU/nor_log"
  lock_refusal "pin asserted" $NORH 0x1e0000 "Input/output error" a
  check_eq "pin asserted: one status write, ignored; nothing erased or programmed" \
    "$(nor_ops 0 0 0 0 !00.00)" "$(emu_log nor_log)"
  check_eq "pin asserted: still protected" "0x3e0000+0x20000" "$(emu nor_protect)"
  echo 0 > "$EMU_PARAM/nor_wp"
  check "restore: flash_unlock" flash_unlock -u $NORH 0 512

  case_ lock-bottom-while-top-locked
  # Block protection is one range, anchored at the top or the bottom: a
  # MEMLOCK at the bottom while the top is locked moves the protection
  # there when the new range is at least as large, and is refused when it
  # is smaller.
  check "MEMLOCK of the top 128 KiB" flash_lock -l $NORH 0x1e0000 32
  check_eq "protected: the top 128 KiB" "0x3e0000+0x20000" "$(emu nor_protect)"
  check_fails "MEMLOCK of the bottom 64 KiB: EINVAL" "error 22 (Invalid argument)" flash_lock -l $NORL 0 16
  check_eq "... the top stays protected" "88 00" "$(emu nor_sr)"
  check "MEMLOCK of the bottom 128 KiB returns 0" flash_lock -l $NORL 0 32
  check_eq "... status register: SRP0, TB, BP = 2" "a8 00" "$(emu nor_sr)"
  check_eq "... protected: the bottom 128 KiB" "0x0+0x20000" "$(emu nor_protect)"
  check_eq "... MEMISLOCKED of the top 128 KiB answers unlocked" unlocked "$(lock_status $NORH 0x1e0000 32)"
  check "MEMLOCK of the top 128 KiB again returns 0" flash_lock -l $NORH 0x1e0000 32
  check_eq "... protected: the top 128 KiB, the bottom unlocked" "0x3e0000+0x20000" "$(emu nor_protect)"
  check "MEMLOCK of the bottom 256 KiB returns 0" flash_lock -l $NORL 0 64
  check_eq "... protected: the bottom 256 KiB" "0x0+0x40000" "$(emu nor_protect)"
  check "MEMLOCK of all of $NORH returns 0" flash_lock -l $NORH 0 512
  check_eq "... protected: the top half, the bottom unlocked" "0x200000+0x200000" "$(emu nor_protect)"
  check "restore: flash_unlock" flash_unlock -u $NORH 0 512
  check_eq "nothing protected" none "$(emu nor_protect)"
}
