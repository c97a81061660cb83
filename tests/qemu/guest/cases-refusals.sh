# SPDX-License-Identifier: MIT
# Devices and geometries that the tool refuses, with the kernel's own
# answers behind them.

cases_refusals() {
  group refusals

  case_ mtdram-unsupported
  config mtdram "$MTDRAM 0x0 0x20000 0x20000"
  run "kvshow on mtdram (type 1)" 1 "" "Unsupported flash type 1 on $MTDRAM
" kvs
  run "kvput on mtdram (type 1)" 1 "" "Unsupported flash type 1 on $MTDRAM
Error: environment not initialized
" kvp foo bar

  # The NOR flash's cases, where the machine has one (not the arm64 guest).
  if [ -n "${NOR0:-}" ]; then
    case_ incompatible-pair
    erase_all $NAND1
    config nand-nor "$NAND1 0x0 0x20000 0x20000 2" "$NOR0 0x0 0x20000"
    run "NAND paired with NOR" 1 "" "Incompatible flash types!
" kvs

    case_ geometry
    # The erase size that the NOR driver reports is 4096.
    config nor-unaligned "$NOR0 0x800 0x20000"
    run "offset off the erase blocks that MEMGETINFO reports" 1 "" \
"Environment does not start on (erase) block boundary
" kvs
    config nor-small "$NOR0 0x0 0x20000 0x10000 1"
    run "range smaller than the environment" 1 "" \
"Environment does not fit into available sectors
" kvs
  fi

  case_ nand-erase-size-too-small
  # A configured erase size below the chip's: reading works, but the NAND
  # driver refuses to erase less than a block.
  erase_all $NAND1
  config nand-16k "$NAND1 0x0 0x20000 0x4000 8"
  run "kvput with 16 KiB blocks on 128 KiB NAND" 1 "" \
"${BADCRC}MTD erase error on $NAND1: Invalid argument
Error: can't write kvstore to flash
" kvp foo bar
  read_nand $NAND1 0 0x20000 "$S/blk"
  check "nothing written" is_all "$S/blk" 377
}

cases_rom() {
  group refusals

  case_ rom-unsupported
  config rom "$ROM 0x0 0x20000 0x20000"
  run "kvshow on a ROM mapping (type 2)" 1 "" "Unsupported flash type 2 on $ROM
" kvs
  run "kvput on a ROM mapping (type 2)" 1 "" "Unsupported flash type 2 on $ROM
Error: environment not initialized
" kvp foo bar
}
