# SPDX-License-Identifier: MIT
# Block devices: a RAM disk (brd) and a loop device, offsets counted from
# the end of the device.

cases_block() {
  group block
  deflist > "$S/deflist"

  case_ ramdisk-negative-offset
  config ram "/dev/ram0 -0x20000 0x20000"
  run "kvshow on a zeroed RAM disk" 0 "@$S/deflist" "$BADCRC" kvs
  run "kvput foo bar" 0 "" "$BADCRC" kvp foo bar
  { defenv; nul_list foo=bar; } | image "$S/exp" - 000
  dd if=/dev/ram0 of="$S/c" bs=131072 skip=31 count=1 2>/dev/null
  check_file "copy in the last 128 KiB" "$S/exp" "$S/c"
  dd if=/dev/ram0 of="$S/c" bs=131072 count=31 2>/dev/null
  check "nothing written before it" is_all "$S/c" 000
  run "kvshow foo" 0 "foo=bar
" "" kvs foo

  case_ loop-pair
  # Both copies on one loop device, the second one at its end.
  config loop "/dev/loop0 0 0x20000" "/dev/loop0 -131072 0x20000"
  run "kvput a 1" 0 "" "$BADCRC" kvp a 1
  # Incremental flags: copy 0's flags byte, 0 as read, plus one.
  { defenv; nul_list a=1; } | image "$S/exp1" 01 000
  dd if=/dev/loop0 of="$S/c1" bs=131072 skip=7 count=1 2>/dev/null
  check_file "copy 1 at the end, flags 1" "$S/exp1" "$S/c1"
  run "kvput b 2" 0 "" "" kvp b 2
  { defenv; nul_list a=1 b=2; } | image "$S/exp0" 02 000
  dd if=/dev/loop0 of="$S/c0" bs=131072 count=1 2>/dev/null
  dd if=/dev/loop0 of="$S/c1" bs=131072 skip=7 count=1 2>/dev/null
  check_file "copy 0 at the start, flags 2" "$S/exp0" "$S/c0"
  check_file "copy 1 untouched" "$S/exp1" "$S/c1"
  dd if=/dev/loop0 of="$S/c" bs=131072 skip=1 count=6 2>/dev/null
  check "nothing written between the copies" is_all "$S/c" 000
  sync
  dd if=/tmp/loop.img of="$S/c0" bs=131072 count=1 2>/dev/null
  check_file "copy 0 in the backing file" "$S/exp0" "$S/c0"
  { deflist; lines a=1 b=2; } > "$S/list"
  run "kvshow takes copy 0" 0 "@$S/list" "" kvs

  case_ no-force-ro
  # Neither a RAM disk nor a loop device has the force_ro switch of an
  # eMMC boot partition behind its device number: the tool writes them as
  # before.  One made read-only otherwise stays so, and the write fails.
  local d n
  for d in ram0 loop0; do
    n=$(cat /sys/block/$d/dev)
    check "/dev/$d ($n) has no force_ro" test -d /sys/dev/block/$n -a ! -e /sys/dev/block/$n/force_ro
  done
  config ram "/dev/ram0 -0x20000 0x20000"
  run "kvput nf 1" 0 "" "" kvp nf 1
  dd if=/dev/ram0 of="$S/c" bs=131072 skip=31 count=1 2>/dev/null
  check "blockdev --setro /dev/ram0" blockdev --setro /dev/ram0
  run "kvput on the read-only RAM disk fails" 1 "" "Write error on /dev/ram0: Operation not permitted
Error: can't write kvstore to flash
" kvp nf 2
  check_eq "/dev/ram0 still read-only" 1 "$(blockdev --getro /dev/ram0)"
  dd if=/dev/ram0 of="$S/c2" bs=131072 skip=31 count=1 2>/dev/null
  check_file "its copy unchanged" "$S/c" "$S/c2"
  check "blockdev --setrw /dev/ram0" blockdev --setrw /dev/ram0
  run "kvput nf 3" 0 "" "" kvp nf 3
  run "kvshow nf" 0 "nf=3
" "" kvs nf
}
