# SPDX-License-Identifier: MIT
# UBI volumes on nandsim's mtd2: volume nodes, names, volume updates, a
# volume shorter than the image, a pair.
# Volumes: ubi0_0 env, ubi0_1 short (one LEB, 129024 bytes), ubi0_2 enva,
# ubi0_3 envb.

cases_ubi() {
  group ubi
  deflist > "$S/deflist"

  case_ volume-node
  # Old content in the whole volume: a volume update replaces all of it.
  fill 252 262144 > "$S/old"
  ubiupdatevol /dev/ubi0_0 "$S/old"
  config ubi-node "/dev/ubi0_0 0x0 0x20000 0x20000"
  run "kvshow on a volume without an environment" 0 "@$S/deflist" "$BADCRC" kvs
  run "kvput foo bar" 0 "" "$BADCRC" kvp foo bar
  # The rest of the data area stays as read: 0xaa.
  { defenv; nul_list foo=bar; } | image "$S/exp" - 252
  fill 377 131072 >> "$S/exp"
  read_mtd /dev/ubi0_0 0 262144 "$S/vol"
  check_file "volume updated: the image, then unwritten (0xff)" "$S/exp" "$S/vol"
  run "kvshow foo" 0 "foo=bar
" "" kvs foo

  case_ volume-name
  config ubi-name "/dev/ubi0:env 0x0 0x20000 0x20000"
  run "kvshow foo by volume name" 0 "foo=bar
" "" kvs foo
  run "kvput foo baz by volume name" 0 "" "" kvp foo baz
  { defenv; nul_list foo=baz; } | image "$S/exp" - 252
  read_mtd /dev/ubi0_0 0 131072 "$S/vol"
  check_file "volume env rewritten" "$S/exp" "$S/vol"
  config ubi-noname "/dev/ubi0:nosuch 0x0 0x20000 0x20000"
  run "unknown volume name: the UBI device itself is refused" 1 "" \
"Didn't found ubi volume \"nosuch\"
Cannot get UBI information for /dev/ubi0
" kvs

  case_ short-volume
  config ubi-short "/dev/ubi0:short 0x0 0x20000 0x20000"
  run "kvshow on a volume shorter than the image" 0 "@$S/deflist" \
"Warning: end of data on ubi volume
$BADCRC" kvs
  # The volume update of 131072 bytes does not fit: refused by UBI.
  run "kvput on a volume shorter than the image" 1 "" \
"Warning: end of data on ubi volume
${BADCRC}Error: can't write kvstore to flash
" kvp foo bar
  read_mtd /dev/ubi0_1 0 126976 "$S/vol"
  check "short volume untouched" is_all "$S/vol" 377

  case_ pair
  # The offset plays no part on a volume: copy 0 is at its first byte.
  config ubi-pair "/dev/ubi0:enva 0x20000 0x20000 0x20000" "/dev/ubi0:envb 0x0 0x20000 0x20000"
  run "kvput x 1" 0 "" "$BADCRC" kvp x 1
  { defenv; nul_list x=1; } | image "$S/exp1" 00 377
  read_mtd /dev/ubi0_3 0 131072 "$S/vol"
  check_file "copy 1 (envb) written, flags 0" "$S/exp1" "$S/vol"
  run "kvput y 2" 0 "" "" kvp y 2
  { defenv; nul_list x=1 y=2; } | image "$S/exp0" 01 377
  read_mtd /dev/ubi0_2 0 262144 "$S/vol"
  fill 377 131072 >> "$S/exp0"
  check_file "copy 0 (enva) written from its first byte, flags 1" "$S/exp0" "$S/vol"
  read_mtd /dev/ubi0_3 0 131072 "$S/vol"
  check_file "copy 1 (envb) untouched" "$S/exp1" "$S/vol"
  { deflist; lines x=1 y=2; } > "$S/list"
  run "kvshow takes copy 0" 0 "@$S/list" "" kvs
}
