# SPDX-License-Identifier: MIT
# UBI volumes seen as MTD devices (type 7) through gluebi, on the UBI
# device of nandsim's mtd2: the erase size is the LEB size, 129024 bytes,
# the write size the NAND page, 2048 bytes.  gluebi is built from the
# kernel's source (install-deps.sh, run-vm.sh).
# Volumes: glone (3 LEBs, $GL1), gla (4 LEBs, $GLA), glb (2 LEBs, $GLB),
# glscratch (2 LEBs, $GLX, for the kernel's answers only).

LEB=129024

# read_gl DEV OFFSET LENGTH OUT: bytes of a gluebi device, read in pages.
read_gl() {
  dd if="$1" of="$4" bs=2048 skip=$(($2 / 2048)) count=$(($3 / 2048)) 2> "$S/dd.err" ||
    cat "$S/dd.err"
}

# Boot 1, group setup: gluebi loaded after the other cases' volumes exist
# (they get MTD devices too), its own volumes, and what the kernel does
# with erases and writes on them.
setup_gluebi() {
  group setup
  case_ gluebi
  check "modprobe gluebi" modprobe gluebi
  local v d
  for v in env short enva envb; do
    check "volume $v has an MTD device" test -n "$(mtd_by_name $v)"
  done
  check "ubimkvol glone (3 LEBs)" ubimkvol /dev/ubi0 -N glone -s $((3 * LEB))
  check "ubimkvol gla (4 LEBs)" ubimkvol /dev/ubi0 -N gla -s $((4 * LEB))
  check "ubimkvol glb (2 LEBs)" ubimkvol /dev/ubi0 -N glb -s $((2 * LEB))
  check "ubimkvol glscratch (2 LEBs)" ubimkvol /dev/ubi0 -N glscratch -s $((2 * LEB))
  GL1=$(mtd_by_name glone) GLA=$(mtd_by_name gla) GLB=$(mtd_by_name glb) GLX=$(mtd_by_name glscratch)
  for d in $GL1 $GLA $GLB $GLX; do
    check_eq "$d type" ubi "$(sysfs_mtd $d type)"
    check_eq "$d erase size (the LEB size)" $LEB "$(sysfs_mtd $d erasesize)"
    check_eq "$d write size (the NAND page)" 2048 "$(sysfs_mtd $d writesize)"
  done
  check_eq "$GL1 size" $((3 * LEB)) "$(sysfs_mtd $GL1 size)"
  read_gl $GL1 0 $((3 * LEB)) "$S/c"
  check "a new volume reads erased" is_all "$S/c" 377

  case_ gluebi-kernel-answers
  fill 132 $((2 * LEB)) > "$S/x"
  check "writing both LEBs of $GLX" dd if="$S/x" of=$GLX bs=2048
  check_fails "a write shorter than a page is refused" "error writing '$GLX': Invalid argument" \
    sh -c "printf abc | dd of=$GLX conv=notrunc"
  check_fails "an erase off the page grid is refused" "MEMERASE: Invalid argument" \
    mtd_debug erase $GLX 1000 $LEB
  # MEMERASE erases the LEBs that hold the start of its range, as many as
  # whole LEBs fit into its length.
  { fill 377 $LEB; fill 132 $LEB; } > "$S/exp"
  check "MEMERASE of 131072 bytes at 0" mtd_debug erase $GLX 0 131072
  read_gl $GLX 0 $((2 * LEB)) "$S/c"
  check_file "... erased LEB 0 only, not the 2048 bytes of LEB 1 in the range" "$S/exp" "$S/c"
  fill 132 $LEB | dd of=$GLX bs=2048 conv=notrunc 2> /dev/null
  check "MEMERASE of one LEB's length at 2048" mtd_debug erase $GLX 2048 $LEB
  read_gl $GLX 0 $((2 * LEB)) "$S/c"
  check_file "... erased LEB 0 from its start, and nothing of LEB 1" "$S/exp" "$S/c"
  # A page written twice without an erase: the second write succeeds and
  # the NAND cells take the AND of both.  Where the two ECC codes combine
  # into the code of that AND, the page reads it without a word; else the
  # page fails its ECC and a read stops before it, without an error.
  fill 245 2048 > "$S/p"
  check "0xa5 written over a page of 0x5a succeeds" dd if="$S/p" of=$GLX bs=2048 seek=64 conv=notrunc
  read_gl $GLX 131072 2048 "$S/c"
  check "... the page reads 0x00" is_all "$S/c" 000
  { printf 'first text\n'; fill 377 2037; } > "$S/p1"
  { printf 'second text\n'; fill 377 2036; } > "$S/p2"
  check "a page of text written into erased LEB 0" dd if="$S/p1" of=$GLX bs=2048 seek=1 conv=notrunc
  check "another one written over it succeeds" dd if="$S/p2" of=$GLX bs=2048 seek=1 conv=notrunc
  check_eq "... reading that page gives no bytes" 0 "$(dd if=$GLX bs=2048 skip=1 count=1 2> /dev/null | wc -c)"
  check_eq "... reading the volume stops before that page" 2048 \
    "$(dd if=$GLX bs=2048 count=126 2> /dev/null | wc -c)"
  check_fails "MEMISLOCKED not supported" "error 95 (Operation not supported)" flash_lock -i $GLX 0 1
  check_fails "MEMLOCK not supported" "error 95 (Operation not supported)" flash_lock -l $GLX 0 1
  check_fails "MEMUNLOCK not supported" "error 95 (Operation not supported)" flash_unlock -u $GLX 0 1
  # Its LEBs are erased again with the volume, the damaged page too.
  check "ubirmvol glscratch" ubirmvol /dev/ubi0 -N glscratch
}

cases_gluebi() {
  group gluebi
  deflist > "$S/deflist"

  case_ single
  # Erase-block size = the LEB size: the copy's range is two LEBs, whose
  # rest is read back and kept; LEB 2 lies behind the range.
  fill 132 $((2 * LEB - ENV_IMAGE_SIZE)) | dd of=$GL1 bs=2048 seek=64 2> /dev/null
  fill 245 $LEB | dd of=$GL1 bs=2048 seek=126 2> /dev/null
  config gl-single "$GL1 0x0 0x20000 0x1f800 2"
  local v err=$BADCRC
  for v in bar baz qux; do
    run "kvput foo $v" 0 "" "$err" kvp foo $v
    err=
    { defenv; nul_list foo=$v; } | image "$S/img" - 377
    { cat "$S/img"; fill 132 $((2 * LEB - ENV_IMAGE_SIZE)); fill 245 $LEB; } > "$S/exp"
    read_gl $GL1 0 $((3 * LEB)) "$S/c"
    check_file "foo=$v: copy written, the rest of LEB 1 kept, LEB 2 untouched" "$S/exp" "$S/c"
    run "foo=$v: kvshow foo" 0 "foo=$v
" "" kvs foo
  done

  case_ pair-incremental-flags
  # Copy 0 in LEBs 2 and 3 of gla, copy 1 in LEBs 0 and 1 of glb.
  config gl-pair "$GLA 0x3f000 0x20000 0x1f800 2" "$GLB 0x0 0x20000 0x1f800 2"
  fill 377 $((2 * LEB)) > "$S/exp0"
  cp "$S/exp0" "$S/exp1"
  # Both copies invalid: copy 0 (flags byte 0xff as read) is taken and
  # copy 1 is written with 0xff + 1 = 0.  Then the copies alternate, the
  # counter going up by one on every write.
  local n=0 var vars= flags t
  for var in a=1 b=2 c=3 d=4; do
    vars="$vars $var"
    flags=0$n t=$(((n + 1) % 2))
    if [ $n = 0 ]; then err=$BADCRC; else err=; fi
    run "kvput ${var%=*} ${var#*=} (write $((n + 1)))" 0 "" "$err" kvp "${var%=*}" "${var#*=}"
    { defenv; nul_list $vars; } | image "$S/img" "$flags" 377
    { cat "$S/img"; fill 377 $((2 * LEB - ENV_IMAGE_SIZE)); } > "$S/exp$t"
    read_gl $GLA 0x3f000 $((2 * LEB)) "$S/c0"
    read_gl $GLB 0 $((2 * LEB)) "$S/c1"
    check_eq "write $((n + 1)): flags byte of the written copy" "$flags" "$(byte_at "$S/c$t" 4)"
    check_file "write $((n + 1)): copy 0 (gla LEBs 2, 3)" "$S/exp0" "$S/c0"
    check_file "write $((n + 1)): copy 1 (glb LEBs 0, 1)" "$S/exp1" "$S/c1"
    { deflist; lines $vars; } > "$S/list"
    run "write $((n + 1)): kvshow takes the newer copy" 0 "@$S/list" "" kvs
    n=$((n + 1))
  done
  read_gl $GLA 0 $((2 * LEB)) "$S/c"
  check "gla LEBs 0 and 1 untouched" is_all "$S/c" 377
}
