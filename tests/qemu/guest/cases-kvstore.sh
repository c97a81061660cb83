# SPDX-License-Identifier: MIT
# The kvstore command on the real drivers: a pair on NAND (nandsim, a bad
# block inside each copy's range), on CFI NOR (pflash), on two UBI volumes
# and on a loop device.  Each pair is written by two kvputs, then one copy
# is damaged on the device itself (a byte flipped and written back with
# nandwrite or through the device, or the copy erased with flash_erase or
# ubiupdatevol -t); status must see it,
# repair must mend it, and the mended copy must read back valid.  diff
# shows the second kvput's change, and the shell export of a value with
# quotes, spaces and newlines round-trips through busybox sh's ".".
# Runs last in boot 1; the NOR partitions are put back for boot 2.  Boot 4
# adds a pair on DataFlash (cases_kvstore_spi).

kst() { kvstore -c "$CFG" "$@"; }

# valid_copy N DEV OFFSET KIND FLAGS CURRENT [BAD_BLOCKS]: the lines of
# status for a valid copy read without a bit flip.
valid_copy() {
  printf 'copy %s: %s\n  offset: 0x%x\n  kind: %s\n  state: valid\n' "$1" "$2" "$3" "$4"
  printf '  crc valid: yes\n  erased: no\n  damaged: no\n  end marker: yes\n'
  printf '  flags: 0x%s\n  current: %s\n' "$5" "$6"
  [ -z "${7:-}" ] || printf '  bad blocks skipped: %s\n' "$7"
  # Raw NAND: the ECC figures of the read (nandsim's software Hamming ECC,
  # threshold 1), none on a clean read.
  [ "$4" != nand ] || printf '  corrected bit flips: 0\n  most bit flips in one step: 0\n  bitflip threshold: 1\n  uncorrectable errors: 0\n  worn: no\n'
}

# run_rc DESC RC COMMAND...: the command's exit status is RC (its output
# is shown when it is not).
run_rc() {
  local desc=$1 erc=$2 rc
  shift 2
  "$@" > "$S/run.out" 2>&1
  rc=$?
  if [ "$rc" = "$erc" ]; then
    pass "$desc"
  else
    fail "$desc: exit status $rc, expected $erc"
    echo "# command: $*"
    diag < "$S/run.out"
  fi
}

# verdict: the verdict of status.
verdict() { kst status | sed -n 's/^verdict: //p'; }

# json_has TEXT: the output of status --json, whatever its exit status,
# holds TEXT.
json_has() {
  kst status --json > "$S/json"
  grep -qF -e "$1" "$S/json"
}

# kvstore_pair NAME KIND DEV1 OFFSET1 DEV2 OFFSET2 SCHEME_LINE [BAD1 BAD2]:
# two kvputs on the erased pair of CFG, then status, status --json and
# diff.  Copy 1 is current after them (flags 1), copy 2
# holds the first write (flags 0).
kvstore_pair() {
  local name=$1 kind=$2 d1=$3 off1=$(($4)) d2=$5 off2=$(($6)) scheme=$7 b1=${8:-} b2=${9:-}
  run_rc "$name: status of the erased pair exits 3" 3 kst status
  run "$name: kvput k one" 0 "" "$BADCRC" kvp k one
  run "$name: kvput k two" 0 "" "" kvp k two
  { valid_copy 1 "$d1" $off1 "$kind" 01 yes $b1; valid_copy 2 "$d2" $off2 "$kind" 00 no $b2
    printf '%s\nverdict: ok: both copies valid\n' "$scheme"; } > "$S/status"
  run "$name: status after two kvputs exits 0" 0 "@$S/status" "" kst status
  check "$name: status --json names copy 1" json_has \
    "{\"copy\":1,\"device\":\"$d1\",\"offset\":$off1,\"kind\":\"$kind\",\"state\":\"valid\",\"readable\":true,\"crc_valid\":true"
  check "$name: status --json: copy 2 valid, not current" json_has \
    "\"copy\":2,\"device\":\"$d2\",\"offset\":$off2,\"kind\":\"$kind\",\"state\":\"valid\""
  check "$name: status --json ends with the verdict" json_has \
    ',"current":1,"defaults_in_use":false,"verdict":"ok","status":0}'
  run "$name: diff shows the second kvput" 0 "-k=one
+k=two
" "" kst diff
}

# kvstore_mended NAME N DEV OTHER STATE VALUE: status on the pair with copy
# N damaged (STATE), repair, then status and the mended copy's VALUE of k.
kvstore_mended() {
  local name=$1 n=$2 dev=$3 other=$4 state=$5 value=$6
  run_rc "$name: status with copy $n $state exits 2" 2 kst status
  check_eq "$name: status names copy $n" \
    "degraded: copy $n ($dev) is $state, the pair runs on copy $((3 - n)) ($other)" "$(verdict)"
  check "$name: status --json says degraded" json_has '"verdict":"degraded","status":2}'
  run "$name: repair" 0 "Copy $n ($dev) written from copy $((3 - n))
" "" kst repair
  run_rc "$name: status after the repair exits 0" 0 kst status
  check_eq "$name: verdict after the repair" "ok: both copies valid" "$(verdict)"
  run "$name: show --copy $n after the repair" 0 "k=$value
" "Copy $n ($dev): CRC valid
" kst show --copy $n k
  run "$name: repair of the mended pair does nothing" 0 "Both copies valid: nothing to repair
" "" kst repair
}

# The pair on two NOR partitions; the partitions as cases_nor left them
# are put back for boot 2.
kvstore_nor_pair() {
  case_ nor-pair
  keep_nor kvstore
  erase_all $NOR0
  erase_all $NOR1
  config kvstore-nor "$NOR0 0x0 0x20000" "$NOR1 0x0 0x20000"
  kvstore_pair nor nor $NOR0 0 $NOR1 0 "both active: no"
  # Copy 1, the current one, erased: the pair runs on copy 2 (k=one).
  check "nor: flash_erase copy 1" flash_erase -q $NOR0 0 32
  read_mtd $NOR0 0 0x20000 "$S/c"
  check "nor: copy 1 reads erased" is_all "$S/c" 377
  kvstore_mended nor 1 $NOR0 $NOR1 erased one
  put_back_nor kvstore "nor: "
}

cases_kvstore() {
  deflist > "$S/deflist"
  group kvstore
  case_ command
  run "kvstore defaults runs, libkvstore.so.1 found" 0 "@$S/deflist" "" kvstore defaults

  case_ nand-pair
  # Copy 1 in mtd0 from 0 (block 0 bad: it lies in block 1), copy 2 in
  # mtd1 from 0x20000 (block 1 bad: it lies in block 2).
  erase_all $NAND0
  erase_all $NAND1
  config kvstore-nand "$NAND0 0x0 0x20000 0x20000 2" "$NAND1 0x20000 0x20000 0x20000 2"
  kvstore_pair nand nand $NAND0 0 $NAND1 0x20000 "equal counters: no" 1 1
  # Copy 2 damaged: one byte of its data flipped, the block erased and the
  # page data written back as it was read, but for that byte.
  read_nand $NAND1 0x40000 0x20000 "$S/blk"
  od -An -tx1 -j 100 -N 1 "$S/blk" > "$S/byte"
  printf '\377' | dd of="$S/blk" bs=1 seek=100 conv=notrunc 2> /dev/null
  check "nand: the byte changed" sh -c "! od -An -tx1 -j 100 -N 1 $S/blk | cmp -s - $S/byte"
  check "nand: erase copy 2's block" flash_erase -q $NAND1 0x40000 1
  check "nand: write it back with the flipped byte" nandwrite -q -p -s 0x40000 $NAND1 "$S/blk"
  kvstore_mended nand 2 $NAND1 $NAND0 damaged two

  case_ nand-export
  V="it's \"quoted\",  with spaces
and a newline\\n \$HOME \`x\`
"
  run "export: kvput of a value with quotes, spaces and newlines" 0 "" "" kvp q "$V"
  run "export: kvshow -n q" 0 "$V
" "" kvs -n q
  local rc
  kst export --format shell --prefix KV_ > "$S/export.sh" 2> "$S/export.err"
  rc=$?
  check_eq "export: exit status and no warning" "0:" "$rc:$(cat "$S/export.err")"
  printf '%s' "$V" > "$S/want"
  (unset KV_q; . "$S/export.sh" && printf '%s' "$KV_q") > "$S/got"
  check_file "export: . of the shell export sets the value byte for byte" "$S/want" "$S/got"
  (. "$S/export.sh" && printf '%s' "$KV_k") > "$S/got"
  printf '%s' two > "$S/want"
  check_file "export: and the other variables" "$S/want" "$S/got"

  # The arm64 guest has no NOR flash.
  if [ -n "${NOR0:-}" ]; then kvstore_nor_pair; fi

  case_ ubi-pair
  check "ubi: empty the volumes" sh -c "ubiupdatevol -t /dev/ubi0_2 && ubiupdatevol -t /dev/ubi0_3"
  config kvstore-ubi "/dev/ubi0_2 0x0 0x20000 0x20000" "/dev/ubi0_3 0x0 0x20000 0x20000"
  kvstore_pair ubi ubi /dev/ubi0_2 0 /dev/ubi0_3 0 "equal counters: no"
  check "ubi: empty copy 1's volume" ubiupdatevol -t /dev/ubi0_2
  kvstore_mended ubi 1 /dev/ubi0_2 /dev/ubi0_3 erased one

  case_ loop-pair
  # Both copies on the loop device, its first and its last 128 KiB, which
  # are filled with 0xff first, as flash is, so that the counters go as on
  # NAND.  Copy 2 damaged by one byte written through the device.
  fill 377 $MiB | dd of=/dev/loop0 bs=65536 conv=fsync 2> /dev/null
  config kvstore-loop "/dev/loop0 0x0 0x20000" "/dev/loop0 0xe0000 0x20000"
  kvstore_pair loop block /dev/loop0 0 /dev/loop0 0xe0000 "equal counters: no"
  printf '\377' | dd of=/dev/loop0 bs=1 seek=$((0xe0000 + 100)) conv=notrunc,fsync 2> /dev/null
  dd if=/dev/loop0 of="$S/c" bs=131072 skip=7 count=1 2> /dev/null
  check_eq "loop: the byte written" ff "$(byte_at "$S/c" 100)"
  kvstore_mended loop 2 /dev/loop0 /dev/loop0 damaged two
}

# Boot 4: a pair on DataFlash (mtd_dataflash, 512-byte pages, flags by the
# obsolete mark as on NOR), in a part of the chip that cases_dataflash left
# erased.  Copy 1, the current one, is damaged by one byte of a page of its
# data, the page read and written back through the driver.
cases_kvstore_spi() {
  group kvstore
  case_ dataflash-pair
  read_mtd $DF 0x100000 0x40000 "$S/c"
  check "dataflash: the pair's range reads erased" is_all "$S/c" 377
  config kvstore-df "$DF 0x100000 0x20000" "$DF 0x120000 0x20000"
  kvstore_pair dataflash dataflash $DF 0x100000 $DF 0x120000 "both active: no"
  dd if=$DF of="$S/page" bs=512 skip=$((0x100000 / 512)) count=1 2> /dev/null
  printf '\377' | dd of="$S/page" bs=1 seek=100 conv=notrunc 2> /dev/null
  dd if="$S/page" of=$DF bs=512 seek=$((0x100000 / 512)) conv=notrunc 2> /dev/null
  read_mtd $DF 0x100000 0x20000 "$S/c"
  check_eq "dataflash: the byte written" ff "$(byte_at "$S/c" 100)"
  kvstore_mended dataflash 1 $DF $DF damaged one
}
