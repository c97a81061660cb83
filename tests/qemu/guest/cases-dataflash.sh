# SPDX-License-Identifier: MIT
# DataFlash: mtd_dataflash driving the emulated AT45DB321D in its mode of
# 512-byte pages ($DF, 8192 pages; erase size = write size = one page).
# The driver writes whole pages through the chip's buffer with the chip's
# built-in erase, so the tool erases nothing here; the emulator's df_log
# shows what the chip was asked to do.  Between writes the driver is
# unloaded and loaded again: the chip keeps its contents.

# Unloads and loads mtd_dataflash again; DF names the device afterwards.
reload_dataflash() {
  rmmod mtd_dataflash && modprobe mtd_dataflash && DF=$(mtd_by_name dataflash) && [ -n "$DF" ]
}

cases_dataflash() {
  group dataflash
  deflist > "$S/deflist"

  case_ single
  # The page behind the copy holds other data.
  fill 132 512 | dd of=$DF bs=512 seek=256 conv=notrunc 2> /dev/null
  echo 0 > "$EMU/df_log"
  config df-single "$DF 0x0 0x20000"
  local v err=$BADCRC
  for v in bar baz reload qux; do
    if [ $v = reload ]; then
      check "mtd_dataflash unloaded and loaded again" reload_dataflash
      run "after the reload: kvshow foo" 0 "foo=baz
" "" kvs foo
      continue
    fi
    run "kvput foo $v" 0 "" "$err" kvp foo $v
    err=
    { defenv; nul_list foo=$v; } | image "$S/exp" - 377
    read_mtd $DF 0 0x20000 "$S/c"
    check_file "foo=$v: copy written" "$S/exp" "$S/c"
    check_eq "foo=$v: 256 pages programmed through the buffer, nothing erased" \
      "$(df_ops 0 256)" "$(emu_log df_log)"
    dd if=$DF of="$S/c" bs=512 skip=256 count=1 2> /dev/null
    check "foo=$v: the page behind the copy untouched" is_all "$S/c" 132
    run "foo=$v: kvshow foo" 0 "foo=$v
" "" kvs foo
  done

  case_ pair-boolean
  config df-pair "$DF 0x40000 0x20000" "$DF 0x60000 0x20000"
  fill 377 $ENV_IMAGE_SIZE > "$S/exp0"
  cp "$S/exp0" "$S/exp1"
  echo 0 > "$EMU/df_log"
  # The copies take turns, starting with copy 1; after the new copy the
  # obsolete byte 0 goes into the other one: the driver loads its page
  # into the buffer and programs it back with the one byte changed.
  local n=1 var vars= t o
  for var in a=1 b=2 c=3 d=4; do
    vars="$vars $var"
    t=$((n % 2)) o=$(((n + 1) % 2))
    if [ $n = 1 ]; then err=$BADCRC; else err=; fi
    run "kvput ${var%=*} ${var#*=} (write $n)" 0 "" "$err" kvp "${var%=*}" "${var#*=}"
    { defenv; nul_list $vars; } | image "$S/exp$t" 01 377
    with_flags "$S/exp$o" 00
    read_mtd $DF 0x40000 0x20000 "$S/c0"
    read_mtd $DF 0x60000 0x20000 "$S/c1"
    check_eq "write $n: flags byte of copy $t (written)" 01 "$(byte_at "$S/c$t" 4)"
    check_eq "write $n: flags byte of copy $o (marked obsolete)" 00 "$(byte_at "$S/c$o" 4)"
    check_file "write $n: copy 0" "$S/exp0" "$S/c0"
    check_file "write $n: copy 1" "$S/exp1" "$S/c1"
    check_eq "write $n: 256 pages programmed, then the obsolete byte's page; nothing erased" \
      "$(df_ops 1 257)" "$(emu_log df_log)"
    if [ $n = 2 ]; then
      check "write $n: mtd_dataflash unloaded and loaded again" reload_dataflash
      read_mtd $DF 0x40000 0x20000 "$S/c0"
      read_mtd $DF 0x60000 0x20000 "$S/c1"
      check_file "after the reload: copy 0 kept" "$S/exp0" "$S/c0"
      check_file "after the reload: copy 1 kept" "$S/exp1" "$S/c1"
    fi
    { deflist; lines $vars; } > "$S/list"
    run "write $n: kvshow takes copy $t" 0 "@$S/list" "" kvs
    n=$((n + 1))
  done
  read_mtd $DF 0x80000 $((4 * MiB - 0x80000)) "$S/c"
  check "nothing written behind the pair" is_all "$S/c" 377
  dd if=$DF of="$S/c" bs=512 skip=257 count=255 2> /dev/null
  check "nothing written between the page behind the single copy and the pair" is_all "$S/c" 377
}
