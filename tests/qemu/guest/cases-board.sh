# SPDX-License-Identifier: MIT
# A board's build: the tool built with KVSTORE_DEFAULT_ENV=board.env
# (run-vm.sh --source), in /opt/kv/board.  After a CRC failure on the real
# drivers its kvshow prints the board's rows and its kvput writes them:
# a single copy on NAND (nandsim; the copy's block damaged by a byte
# flipped and written back, the bad first block skipped), and a pair on a
# RAM disk.  The tool of the main build beside it keeps its own defaults.

bkvs() { "$KV_DIR/board/kvshow" -c "$CFG" "$@"; }
bkvp() { "$KV_DIR/board/kvput" -c "$CFG" "$@"; }
# boardenv, boardlist: the board's rows as stored (each ended by a NUL,
# without the end marker) and as kvshow prints them.
boardenv() { tr '\n' '\0' < "$KV_DIR/board.env"; }
boardlist() { cat "$KV_DIR/board.env"; }

cases_board() {
  group board
  ln -sf kvshow "$KV_DIR/board/kvput"
  boardlist > "$S/boardlist"
  deflist > "$S/deflist"

  case_ nand-crc-failure
  erase_all $NAND0
  config board-nand "$NAND0 0x0 0x20000 0x20000 2"
  # A valid copy written by the main build's kvput, then damaged.
  run "kvput x 1 (main build)" 0 "" "$BADCRC" kvp x 1
  read_nand $NAND0 0x20000 0x20000 "$S/blk"
  { defenv; nul_list x=1; } | image "$S/exp" - 377
  check_file "the copy in the second block" "$S/exp" "$S/blk"
  printf 'X' | dd of="$S/blk" bs=1 seek=10 conv=notrunc 2> /dev/null
  cp "$S/blk" "$S/damaged"
  check "erase the copy's block" flash_erase -q $NAND0 0x20000 1
  check "write it back with a byte changed" nandwrite -q -p -s 0x20000 $NAND0 "$S/blk"
  run "board kvshow: the board's rows" 0 "@$S/boardlist" "$BADCRC" bkvs
  run "main build's kvshow: its own rows" 0 "@$S/deflist" "$BADCRC" kvs
  run "board kvput serial Q1-0042" 0 "" "$BADCRC" bkvp serial Q1-0042
  # The board's rows and the change over the start of the data area; the
  # rest of it stays as read, the damaged copy's bytes.
  { boardenv; nul_list serial=Q1-0042; } > "$S/head"
  { cat "$S/head"; tail -c +$((4 + $(wc -c < "$S/head") + 1)) "$S/damaged"; } | image "$S/exp" - 377
  read_nand $NAND0 0x20000 0x20000 "$S/blk"
  check_file "the board's rows written, the change behind them" "$S/exp" "$S/blk"
  read_nand $NAND0 0 0x20000 "$S/blk"
  check "bad first block untouched" is_all "$S/blk" 377
  { boardlist; lines serial=Q1-0042; } > "$S/list"
  run "kvshow of the main build reads them" 0 "@$S/list" "" kvs

  case_ ramdisk-pair
  dd if=/dev/zero of=/dev/ram0 bs=131072 count=32 2> /dev/null
  config board-ram "/dev/ram0 0x0 0x20000" "/dev/ram0 0x20000 0x20000"
  run "board kvput on a zeroed pair" 0 "" "$BADCRC" bkvp bootdelay 0
  # Both copies invalid: copy 1 (flags 0 as read) is taken, copy 2 written
  # with flags 1; the board's bootdelay row gives way to the new one at
  # the end.
  { grep -v '^bootdelay=' "$KV_DIR/board.env" | tr '\n' '\0'; nul_list bootdelay=0; } | image "$S/exp" 01 000
  dd if=/dev/ram0 of="$S/c" bs=131072 skip=1 count=1 2> /dev/null
  check_file "copy 2: the board's rows, bootdelay changed" "$S/exp" "$S/c"
  dd if=/dev/ram0 of="$S/c" bs=131072 count=1 2> /dev/null
  check "copy 1 untouched" is_all "$S/c" 000
  run "board kvshow -n board" 0 "qemu-q1
" "" bkvs -n board
}
