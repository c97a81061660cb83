# SPDX-License-Identifier: MIT
# NOR flash: CFI (Intel command set) on QEMU's pflash, 4 KiB erase blocks,
# four partitions nor0 .. nor3 of 1 MiB.  The flash image lives on in the
# host's file, so boot 2 sees what boot 1 wrote.

# The expected bytes of the NOR partitions after boot 1, also checked in
# boot 2.
nor_pair_final() {
  { defenv; nul_list foo=qux; } | image "$S/nor-c1" 01 377
  { defenv; nul_list foo=baz; } | image "$S/nor-c0" 00 377
}
nor_readback_final() {
  { defenv; nul_list foo=bar; } | image "$S/nor-rb" - 377
  fill 132 131072 >> "$S/nor-rb"
  fill 245 131072 >> "$S/nor-rb"
}
nor_persist_boot1() {
  { defenv; nul_list persist=boot1; } | image "$S/nor-p" - 377
}

cases_nor() {
  group nor
  deflist > "$S/deflist"

  case_ pair-boolean
  # Copy 0 with the erase size that the driver reports, copy 1 with the
  # same geometry given in the configuration.
  config nor-pair "$NOR0 0x0 0x20000" "$NOR1 0x0 0x20000 0x1000 0x20"
  run "kvshow on erased flash" 0 "@$S/deflist" "$BADCRC" kvs
  run "kvput foo bar" 0 "" "$BADCRC" kvp foo bar
  # Copy 1 written active (1); copy 0, still erased, gets the obsolete
  # byte 0 written over its 0xff.
  { defenv; nul_list foo=bar; } | image "$S/exp1" 01 377
  { fill 377 4; printf '\0'; fill 377 $((ENV_IMAGE_SIZE - 5)); } > "$S/exp0"
  read_mtd $NOR0 0 0x40000 "$S/c0"
  read_mtd $NOR1 0 0x40000 "$S/c1"
  fill 377 131072 >> "$S/exp0"
  fill 377 131072 >> "$S/exp1"
  check_file "write 1: copy 1 active, nothing behind it" "$S/exp1" "$S/c1"
  check_file "write 1: copy 0 marked obsolete" "$S/exp0" "$S/c0"

  run "kvput foo baz" 0 "" "" kvp foo baz
  # Copy 0 written active; copy 1 keeps all its bytes but the flags byte:
  # the obsolete mark is written without an erase.
  { defenv; nul_list foo=baz; } | image "$S/exp0" 01 377
  { defenv; nul_list foo=bar; } | image "$S/exp1" 00 377
  read_mtd $NOR0 0 0x20000 "$S/c0"
  read_mtd $NOR1 0 0x20000 "$S/c1"
  check_file "write 2: copy 0 active" "$S/exp0" "$S/c0"
  check_file "write 2: copy 1 obsolete, otherwise unchanged" "$S/exp1" "$S/c1"
  run "write 2: kvshow takes copy 0" 0 "foo=baz
" "" kvs foo

  run "kvput foo qux" 0 "" "" kvp foo qux
  nor_pair_final
  read_mtd $NOR0 0 0x20000 "$S/c0"
  read_mtd $NOR1 0 0x20000 "$S/c1"
  check_file "write 3: copy 1 active" "$S/nor-c1" "$S/c1"
  check_file "write 3: copy 0 obsolete, otherwise unchanged" "$S/nor-c0" "$S/c0"
  run "write 3: kvshow takes copy 1" 0 "foo=qux
" "" kvs foo

  case_ erase-block-larger-than-image
  # One configured block of 256 KiB: its second half and what lies behind
  # it hold other data.
  dd if=/dev/zero bs=4096 count=32 2>/dev/null | tr '\0' '\132' |
    dd of=$NOR2 bs=4096 seek=32 conv=notrunc 2>/dev/null
  dd if=/dev/zero bs=4096 count=32 2>/dev/null | tr '\0' '\245' |
    dd of=$NOR2 bs=4096 seek=64 conv=notrunc 2>/dev/null
  { fill 377 131072; fill 132 131072; fill 245 131072; } > "$S/exp"
  read_mtd $NOR2 0 0x60000 "$S/c"
  check_file "other data in place" "$S/exp" "$S/c"
  config nor-readback "$NOR2 0x0 0x20000 0x40000 1"
  run "kvput foo bar" 0 "" "$BADCRC" kvp foo bar
  nor_readback_final
  read_mtd $NOR2 0 0x60000 "$S/c"
  check_file "image written, rest of the block read back and kept" "$S/nor-rb" "$S/c"
  run "kvshow foo" 0 "foo=bar
" "" kvs foo

  case_ next-boot
  config nor-persist "$NOR3 0x0 0x20000 0x1000 0x20"
  run "kvput persist boot1" 0 "" "$BADCRC" kvp persist boot1
  nor_persist_boot1
  read_mtd $NOR3 0 0x20000 "$S/c"
  check_file "written in boot 1" "$S/nor-p" "$S/c"
}

cases_nor_next_boot() {
  group nor
  case_ next-boot

  nor_persist_boot1
  read_mtd $NOR3 0 0x20000 "$S/c"
  check_file "boot 2: boot 1's copy on nor3" "$S/nor-p" "$S/c"
  config nor-persist "$NOR3 0x0 0x20000 0x1000 0x20"
  run "boot 2: kvshow persist" 0 "persist=boot1
" "" kvs persist
  run "boot 2: kvput persist boot2" 0 "" "" kvp persist boot2
  { defenv; nul_list persist=boot2; } | image "$S/exp" - 377
  read_mtd $NOR3 0 0x20000 "$S/c"
  check_file "boot 2: copy rewritten" "$S/exp" "$S/c"

  nor_pair_final
  read_mtd $NOR0 0 0x20000 "$S/c0"
  read_mtd $NOR1 0 0x20000 "$S/c1"
  check_file "boot 2: pair copy 0 as boot 1 left it" "$S/nor-c0" "$S/c0"
  check_file "boot 2: pair copy 1 as boot 1 left it" "$S/nor-c1" "$S/c1"
  config nor-pair "$NOR0 0x0 0x20000" "$NOR1 0x0 0x20000 0x1000 0x20"
  run "boot 2: kvshow on the pair takes copy 1" 0 "foo=qux
" "" kvs foo

  nor_readback_final
  read_mtd $NOR2 0 0x60000 "$S/c"
  check_file "boot 2: read-back block as boot 1 left it" "$S/nor-rb" "$S/c"
}
