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
}
