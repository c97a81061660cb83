# SPDX-License-Identifier: MIT
# NAND flash (nandsim): bad blocks skipped on read and write, the range
# check, and the incremental flags byte of a pair.
# mtd0's first block and mtd1's second block are bad.

cases_nand() {
  group nand
  deflist > "$S/deflist"

  case_ single-bad-first-block
  erase_all $NAND0
  config nand-single "$NAND0 0x0 0x20000 0x20000 2"
  run "kvshow on erased flash" 0 "@$S/deflist" "$BADCRC" kvs
  run "kvput foo bar" 0 "" "$BADCRC" kvp foo bar
  { defenv; nul_list foo=bar; } | image "$S/exp" - 377
  read_nand $NAND0 0x20000 0x20000 "$S/blk"
  check_file "copy written to the second block" "$S/exp" "$S/blk"
  read_nand $NAND0 0 0x20000 "$S/blk"
  check "bad first block untouched" is_all "$S/blk" 377
  read_nand $NAND0 0x40000 0x20000 "$S/blk"
  check "block after the range untouched" is_all "$S/blk" 377
  run "kvshow reads the second block" 0 "foo=bar
" "" kvs foo
  run "kvput foo baz" 0 "" "" kvp foo baz
  { defenv; nul_list foo=baz; } | image "$S/exp" - 377
  read_nand $NAND0 0x20000 0x20000 "$S/blk"
  check_file "copy rewritten in the second block" "$S/exp" "$S/blk"
  run "kvshow -n foo" 0 "baz
" "" kvs -n foo

  case_ too-few-good-blocks
  config nand-short "$NAND0 0x0 0x20000 0x20000 1"
  run "kvshow, range of one bad block" 1 "" "Too few good blocks within range
" kvs
  run "kvput, range of one bad block" 1 "" "Too few good blocks within range
Error: environment not initialized
" kvp foo bar
  read_nand $NAND0 0x20000 0x20000 "$S/blk"
  check_file "nothing written behind the range" "$S/exp" "$S/blk"

  case_ pair-incremental-flags
  # Copy 0: mtd0 from 0 (its first block bad: the copy lies in block 1).
  # Copy 1: mtd1 from 0x20000 (block 1 bad: the copy lies in block 2).
  erase_all $NAND0
  erase_all $NAND1
  config nand-pair "$NAND0 0x0 0x20000 0x20000 2" "$NAND1 0x20000 0x20000 0x20000 2"
  run "kvshow on erased flash" 0 "@$S/deflist" "$BADCRC" kvs
  fill 377 $ENV_IMAGE_SIZE > "$S/erased"
  cp "$S/erased" "$S/exp0"
  # Both copies invalid: copy 0 (flags byte 0xff as read) is taken and
  # copy 1 is written with 0xff + 1 = 0.  Then the copies alternate, the
  # counter going up by one on every write.
  local n=0 var vars= flags
  for var in a=1 b=2 c=3 d=4; do
    vars="$vars $var"
    flags=0$n
    if [ $n = 0 ]; then err=$BADCRC; else err=; fi
    run "kvput ${var%=*} ${var#*=} (write $((n + 1)))" 0 "" "$err" kvp "${var%=*}" "${var#*=}"
    { defenv; nul_list $vars; } | image "$S/exp$(((n + 1) % 2))" "$flags" 377
    read_nand $NAND0 0x20000 0x20000 "$S/c0"
    read_nand $NAND1 0x40000 0x20000 "$S/c1"
    check_eq "write $((n + 1)): flags byte of the written copy" "$flags" \
      "$(byte_at "$S/c$(((n + 1) % 2))" 4)"
    check_file "write $((n + 1)): copy 0 (mtd0 block 1)" "$S/exp0" "$S/c0"
    check_file "write $((n + 1)): copy 1 (mtd1 block 2)" "$S/exp1" "$S/c1"
    { deflist; lines $vars; } > "$S/list"
    run "write $((n + 1)): kvshow takes the newer copy" 0 "@$S/list" "" kvs
    n=$((n + 1))
  done
  read_nand $NAND0 0 0x20000 "$S/blk"
  check "mtd0 bad block untouched" is_all "$S/blk" 377
  read_nand $NAND1 0 0x40000 "$S/blk"
  check "mtd1 blocks before copy 1 untouched" is_all "$S/blk" 377
}

# Worn NAND (boot 6): nandsim programs a worn page and then reports the
# program failed (weakpages), and erases a worn block and then reports the
# erase failed (weakblocks).  A pair's new copy whose write failed must not
# be what the next load takes: the loaded copy is.  The copies' data ends
# in their first page and the rest is erased flash, so a copy whose first
# page alone was programmed passes its CRC.  Each pair has one block per
# copy; nandsim's pages are numbered on the whole chip (64 a block, mtd1
# from block 16, mtd2 from block 32):
#   first-page   mtd0 block 0, mtd1 block 0 (page 1024 worn)
#   last-page    mtd2 blocks 0 and 1 (page 2175, block 33's last, worn)
#   erase-again  mtd2 blocks 2 and 3 (page 2240, block 35's first, worn;
#                block 35's third erase reported failed)
# Every worn page takes one program: the first kvput writes copy 1, the
# second copy 0, and the third fails on copy 1.
cases_nand_worn() {
  group nand
  local c name cfg dev0 off0 dev1 off1 err
  for c in "first-page $NAND0 0x0 $NAND1 0x0" \
           "last-page $NAND2 0x0 $NAND2 0x20000" \
           "erase-again $NAND2 0x40000 $NAND2 0x60000"; do
    set -- $c
    name=$1 dev0=$2 off0=$3 dev1=$4 off1=$5
    case_ "worn-$name"
    config "worn-$name" "$dev0 $off0 0x20000 0x20000 1" "$dev1 $off1 0x20000 0x20000 1"
    run "kvput n 1 (copy 1)" 0 "" "$BADCRC" kvp n 1
    run "kvput n 2 (copy 0)" 0 "" "" kvp n 2
    err="Write error on $dev1: Input/output error
"
    [ "$name" = erase-again ] && err="${err}Cannot erase the failed copy on $dev1: Input/output error
"
    run "kvput n 3 fails on copy 1" 1 "" "${err}Error: can't write kvstore to flash
" kvp n 3
    run "kvshow -n n takes the loaded copy" 0 "2
" "" kvs -n n
    { defenv; nul_list n=2; } | image "$S/exp0" 01 377
    read_nand $dev0 $off0 0x20000 "$S/c0"
    check_file "copy 0 as the second kvput wrote it" "$S/exp0" "$S/c0"
    read_nand $dev1 $off1 0x20000 "$S/c1"
    check "copy 1 erased again" is_all "$S/c1" 377
  done
}
