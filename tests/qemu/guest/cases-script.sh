# SPDX-License-Identifier: MIT
# Script mode on a NAND pair: many changes, one write.

cases_script() {
  group script

  case_ nand-pair-one-write
  erase_all $NAND0
  erase_all $NAND1
  config script-pair "$NAND0 0x0 0x20000 0x20000 2" "$NAND1 0x0 0x20000 0x20000 2"
  run "kvput a 1" 0 "" "$BADCRC" kvp a 1
  run "kvput d 4" 0 "" "" kvp d 4
  # Copy 1 (mtd1 block 0) now holds a with flags 0, copy 0 (mtd0 block 1)
  # a and d with flags 1: the script goes to copy 1, with flags 2.
  { defenv; nul_list a=1 d=4; } | image "$S/exp0" 01 377
  printf '%s\n' '# delete one, set two, delete one that is not there' \
    d 's1 one' '' 's2   two words' nosuch > "$S/script"
  run "kvput -s applies the script" 0 "" "" kvp -s "$S/script"
  { defenv; nul_list a=1 s1=one "s2=two words"; } | image "$S/exp1" 02 377
  read_nand $NAND0 0x20000 0x20000 "$S/c0"
  read_nand $NAND1 0 0x20000 "$S/c1"
  check_file "copy 0 untouched" "$S/exp0" "$S/c0"
  check_file "copy 1 written once, flags 2" "$S/exp1" "$S/c1"
  { deflist; lines a=1 s1=one "s2=two words"; } > "$S/list"
  run "kvshow after the script" 0 "@$S/list" "" kvs

  case_ script-from-stdin
  printf '%s\n' 's1 uno' > "$S/script"
  run "kvput -s - reads standard input" 0 "" "" sh -c "kvput -c '$CFG' -s - < '$S/script'"
  { defenv; nul_list a=1 "s2=two words" s1=uno; } | image "$S/exp0" 03 377
  read_nand $NAND0 0x20000 0x20000 "$S/c0"
  check_file "copy 0 written, flags 3" "$S/exp0" "$S/c0"
}
