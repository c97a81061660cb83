# SPDX-License-Identifier: MIT
# NAND that wears, as nandsim simulates it (boot 7): a block whose erase
# fails once its erases are used up (weakblocks: the block is erased all
# the same), a page that returns random bytes once its reads are used up
# (gravepages), random bit flips that the software Hamming ECC corrects
# (bitflips=1), and a copy with one flipped bit under its ECC, written raw.
# Each on a pair (copy 1 in mtd0, copy 2 in mtd1, one block each) and on a
# single copy: the tool's exact messages, the verdict and figures of
# kvstore status, and the bytes of every copy afterwards.  nandsim is
# loaded anew for each case, with the wear it needs; its flash is RAM and
# starts erased.  64 pages of 2 KiB to a block: mtd1's block 0 is block 16
# of the chip, its pages 1024 to 1087.

kst() { kvstore -c "$CFG" "$@"; }

# wear_nandsim PARAMETER...: nandsim of boot 1's geometry without bad
# blocks, mtd0 and mtd1 of 16 blocks each, with these wear parameters.
wear_nandsim() {
  modprobe -r nandsim 2> /dev/null
  modprobe nandsim first_id_byte=0x20 second_id_byte=0xf2 third_id_byte=0x00 \
    fourth_id_byte=0x15 parts=16,16 "$@"
}

# wear_pair DESC PARAMETER...: nandsim with the parameters, the pair
# configured, kvput a 1 then kvput b 2: copy 2 (mtd1) holds a=1 (flags
# 00), copy 1 (mtd0) a=1 b=2 (flags 01) and is current.  $S/old and $S/new
# are their images.
wear_pair() {
  local desc=$1
  shift
  check "$desc: nandsim $*" wear_nandsim "$@"
  config wear-pair "/dev/mtd0 0x0 0x20000 0x20000 1" "/dev/mtd1 0x0 0x20000 0x20000 1"
  run "$desc: kvput a 1" 0 "" "$BADCRC" kvp a 1
  run "$desc: kvput b 2" 0 "" "" kvp b 2
  { defenv; nul_list a=1; } | image "$S/old" 00 377
  { defenv; nul_list a=1 b=2; } | image "$S/new" 01 377
}

# copy_bytes DEV OUT: the first block of DEV as nanddump reads it.
copy_bytes() { read_nand "$1" 0 0x20000 "$2" > /dev/null 2>&1; }

# status_line PREFIX: the first line of status that starts with PREFIX.
status_line() { kst status | grep -m 1 "^$1"; }

# one_raw_flip DEV: one data bit of the block's page 0 flipped under the
# ECC it was written with: the block read raw with its OOB, erased, and
# written back raw.  Each read then corrects that one bit.
one_raw_flip() {
  nanddump -q -n -o -s 0 -l 0x20000 -f "$S/raw" "$1" &&
    flip_bit "$S/raw" 100 &&
    flash_erase -q "$1" 0 1 &&
    nandwrite -q -n -o -s 0 "$1" "$S/raw"
}

# flip_bit FILE OFFSET: the lowest bit of that byte flipped.
flip_bit() {
  local v
  v=$(od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' ')
  v=$((v ^ 1))
  printf "\\$(printf %03o $v)" | dd of="$1" bs=1 seek="$2" conv=notrunc 2> /dev/null
}

# dead_page_kvshow N: kvshow -n b until it no longer finds b, N times at
# most; prints how many kvshows found it.
dead_page_kvshow() {
  local i=0
  while [ $i -lt "$1" ] && kvs -n b > /dev/null 2>&1; do i=$((i + 1)); done
  echo $i
}

cases_nandwear() {
  local i
  group nandwear
  deflist > "$S/deflist"

  case_ erase-fails-pair
  # Block 16 (copy 2) takes one erase: kvput a 1 makes it (nandsim is
  # loaded erased), kvput c 3 the next.
  wear_pair "erase fails" weakblocks=16:1
  run "kvput c 3: the erase of copy 2 fails" 1 "" "MTD erase error on /dev/mtd1: Input/output error
Error: can't write kvstore to flash
" kvp c 3
  copy_bytes /dev/mtd0 "$S/c0"
  check_file "copy 1 (the loaded copy) untouched" "$S/new" "$S/c0"
  copy_bytes /dev/mtd1 "$S/c1"
  check "copy 2 erased by nandsim before it failed" is_all "$S/c1" 377
  run "the loaded copy still loads" 0 "2
" "" kvs -n b
  run "c was not written" 1 "" "## Error: \"c\" not defined
" kvs c
  run_rc "status exits 2" 2 kst status
  check_eq "status names copy 2 erased" \
    "verdict: degraded: copy 2 (/dev/mtd1) is erased, the pair runs on copy 1 (/dev/mtd0)" "$(status_line verdict:)"
  run "repair reports the same failure" 1 "" "MTD erase error on /dev/mtd1: Input/output error
Not repaired: copy 2 (/dev/mtd1) could not be written
" kst repair
  copy_bytes /dev/mtd0 "$S/c0"
  check_file "copy 1 untouched by the repair" "$S/new" "$S/c0"
  check_eq "no block marked bad" "0 0" "$(sysfs_mtd /dev/mtd0 bad_blocks) $(sysfs_mtd /dev/mtd1 bad_blocks)"

  case_ erase-fails-single
  check "nandsim weakblocks=0:1" wear_nandsim weakblocks=0:1
  config wear-single "/dev/mtd0 0x0 0x20000 0x20000 1"
  run "kvput a 1: the first write" 0 "" "$BADCRC" kvp a 1
  run "kvput b 2: the erase fails" 1 "" "MTD erase error on /dev/mtd0: Input/output error
Error: can't write kvstore to flash
" kvp b 2
  copy_bytes /dev/mtd0 "$S/c0"
  check "the copy is erased: a single copy rewritten in place is lost" is_all "$S/c0" 377
  run "kvshow falls back to the default environment" 0 "@$S/deflist" "$BADCRC" kvs
  run_rc "status exits 3" 3 kst status

  case_ grave-page-pair
  # Page 5 of copy 1 (the current copy) returns random bytes after three
  # reads; nandsim counts none before kvput b 2 programmed it, whose own
  # check of what it wrote is one.
  wear_pair "grave page" gravepages=5:3
  local found
  found=$(dead_page_kvshow 6)
  check "kvshow finds b, until the page is gone (found $found times of 6)" test "$found" -ge 1 -a "$found" -lt 3
  { deflist; lines a=1; } > "$S/list"
  run "the pair goes on with copy 2, silently" 0 "@$S/list" "" kvs
  run_rc "status exits 2" 2 kst status
  check_eq "status names copy 1 and why" \
    "verdict: degraded: copy 1 (/dev/mtd0) is damaged (uncorrectable ECC errors), the pair runs on copy 2 (/dev/mtd1)" \
    "$(status_line verdict:)"
  check "status --json counts uncorrectable errors" sh -c \
    "kvstore -c $CFG status --json | grep -q '\"copy\":1,.*\"uncorrectable_errors\":[1-9][0-9]*,\"worn\":true'"
  copy_bytes /dev/mtd1 "$S/c1"
  check_file "copy 2 as written" "$S/old" "$S/c1"
  copy_bytes /dev/mtd0 "$S/c0" 2> /dev/null
  head -c 10240 "$S/c0" > "$S/c0.head"
  head -c 10240 "$S/new" > "$S/new.head"
  check_file "copy 1 before its dead page as written" "$S/new.head" "$S/c0.head"
  tail -c +12289 "$S/c0" > "$S/c0.tail"
  tail -c +12289 "$S/new" > "$S/new.tail"
  check_file "copy 1 behind its dead page as written" "$S/new.tail" "$S/c0.tail"
  # The page stays dead: the repair's check of what it wrote finds it
  # (at its first byte that the random bytes do not happen to match).
  kst repair > "$S/out" 2> "$S/err"
  check_eq "repair fails: exit status and output" "1:" "$?:$(cat "$S/out")"
  check "repair: the check of the written copy fails in the dead page" \
    grep -qx 'Verify error on /dev/mtd0 at 0x2[89a-f][0-9a-f][0-9a-f]' "$S/err"
  check_eq "repair: then it says so" "Not repaired: copy 1 (/dev/mtd0) could not be written" "$(sed -n 2p "$S/err")"
  run_rc "status exits 2 again" 2 kst status
  check_eq "no block marked bad" "0" "$(sysfs_mtd /dev/mtd0 bad_blocks)"

  case_ grave-page-single
  check "nandsim gravepages=5:3" wear_nandsim gravepages=5:3
  config wear-single "/dev/mtd0 0x0 0x20000 0x20000 1"
  run "kvput a 1" 0 "" "$BADCRC" kvp a 1
  i=0
  while [ $i -lt 6 ] && [ "$(kvs a 2> /dev/null)" = a=1 ]; do i=$((i + 1)); done
  check "kvshow a finds it, until the page is gone (found $i times of 6)" test $i -ge 1 -a $i -lt 3
  run "kvshow: the page is gone, the default environment" 0 "@$S/deflist" "$BADCRC" kvs
  run_rc "status exits 3" 3 kst status
  check "status names the uncorrectable errors" sh -c \
    "kvstore -c $CFG status | grep -q '^  uncorrectable errors: [1-9]'"

  case_ one-flip-pair
  wear_pair "one flip" 
  check "one bit of copy 2 flipped under its ECC" one_raw_flip /dev/mtd1
  run "kvshow: the right environment" 0 "2
" "" kvs -n b
  run_rc "status exits 4" 4 kst status
  check_eq "status: copy 2 worn" \
    "verdict: worn: rewrite it: copy 2 (/dev/mtd1) had 1 bit flips in one ECC step, the threshold is 1: kvstore repair rewrites the pair, one copy at a time" \
    "$(status_line verdict:)"
  kst status > "$S/st"
  sed -n '/^copy 2:/,$p' "$S/st" | grep -e '^  corrected' -e '^  most' -e '^  bitflip' -e '^  uncorr' -e '^  worn' > "$S/fig"
  printf '  corrected bit flips: 1\n  most bit flips in one step: 1\n  bitflip threshold: 1\n  uncorrectable errors: 0\n  worn: yes\n' > "$S/want"
  check_file "status: copy 2's figures" "$S/want" "$S/fig"
  check "status --json: copy 2's figures" sh -c "kvstore -c $CFG status --json | grep -qF '\"corrected_bitflips\":1,\"max_bitflips\":1,\"bitflip_threshold\":1,\"uncorrectable_errors\":0,\"worn\":true}'"
  run "repair scrubs copy 2" 0 "Copy 2 (/dev/mtd1) written from copy 1
" "" kst repair
  run_rc "status exits 0 after the scrub" 0 kst status
  { defenv; nul_list a=1 b=2; } | image "$S/scrubbed" 02 377
  copy_bytes /dev/mtd1 "$S/c1"
  check_file "copy 2 holds the environment, counter 2" "$S/scrubbed" "$S/c1"
  copy_bytes /dev/mtd0 "$S/c0"
  check_file "copy 1 untouched" "$S/new" "$S/c0"

  case_ one-flip-current
  wear_pair "current worn"
  check "one bit of copy 1 flipped under its ECC" one_raw_flip /dev/mtd0
  run_rc "status exits 4" 4 kst status
  run "repair: copy 2 first, then copy 1" 0 "Copy 2 (/dev/mtd1) written from copy 1
Copy 1 (/dev/mtd0) written from copy 2
" "" kst repair
  run_rc "status exits 0" 0 kst status
  { defenv; nul_list a=1 b=2; } | image "$S/e2" 02 377
  { defenv; nul_list a=1 b=2; } | image "$S/e3" 03 377
  copy_bytes /dev/mtd1 "$S/c1"
  check_file "copy 2: the environment, counter 2" "$S/e2" "$S/c1"
  copy_bytes /dev/mtd0 "$S/c0"
  check_file "copy 1: the environment, counter 3" "$S/e3" "$S/c0"

  case_ one-flip-single
  check "nandsim" wear_nandsim
  config wear-single "/dev/mtd0 0x0 0x20000 0x20000 1"
  run "kvput a 1" 0 "" "$BADCRC" kvp a 1
  check "one bit flipped under its ECC" one_raw_flip /dev/mtd0
  run_rc "status exits 4" 4 kst status
  check_eq "status says why a single copy is not scrubbed" \
    "verdict: worn: rewrite it: copy 1 (/dev/mtd0) had 1 bit flips in one ECC step, the threshold is 1: a single copy on raw NAND is rewritten only by kvstore repair --in-place, and a power cut during that loses it" \
    "$(status_line verdict:)"
  copy_bytes /dev/mtd0 "$S/before"
  run "repair refuses without --in-place" 1 "" "Not repaired: copy 1 (/dev/mtd0) is worn, and a single copy on raw NAND is rewritten in place only with --in-place: a power cut during the rewrite loses it
" kst repair
  copy_bytes /dev/mtd0 "$S/c0"
  check_file "the copy untouched" "$S/before" "$S/c0"
  run "repair --in-place" 0 "Copy 1 (/dev/mtd0) rewritten in place
" "" kst repair --in-place
  run_rc "status exits 0" 0 kst status
  copy_bytes /dev/mtd0 "$S/c0"
  check_file "the same bytes" "$S/before" "$S/c0"

  case_ random-flips
  # bitflips=1: one flip in about one page read of a thousand, which the
  # Hamming ECC corrects.  Every read gives the right environment; status
  # reports the flips once one happens in its own reads (bounded loops).
  wear_pair "random flips" bitflips=1
  { deflist; lines a=1 b=2; } > "$S/list"
  local bad=0
  i=0
  while [ $i -lt 100 ]; do
    kvs > "$S/o" 2> "$S/e"
    cmp -s "$S/o" "$S/list" && [ ! -s "$S/e" ] || bad=$((bad + 1))
    i=$((i + 1))
  done
  check_eq "100 kvshows, each the right environment and no message" 0 $bad
  i=0
  local rc=0
  while [ $i -lt 150 ]; do
    kst status > "$S/st"
    rc=$?
    [ $rc = 0 ] || break
    i=$((i + 1))
  done
  check_eq "status reports worn (exit 4) within 150 runs" 4 $rc
  check "status: the copy's corrected flips" grep -q '^  corrected bit flips: [1-9]' "$S/st"
  check "status: the verdict" grep -q '^verdict: worn: rewrite it: copy [12] (/dev/mtd[01]) had [1-9][0-9]* bit flips in one ECC step, the threshold is 1: kvstore repair rewrites the pair, one copy at a time$' "$S/st"
  run "kvshow after them: the right environment" 0 "@$S/list" "" kvs

  case_ scrub-sigkill
  # The current copy worn, the scrub killed at a random moment: the pair
  # loads a=1 b=2 every time, never copy 2's older a=1 alone.
  local round=0 wrong=0 killed=0 t0 span
  # How long a whole scrub takes here: the kills fall anywhere in it, or
  # just after it.
  wear_nandsim > /dev/null 2>&1
  config wear-pair "/dev/mtd0 0x0 0x20000 0x20000 1" "/dev/mtd1 0x0 0x20000 0x20000 1"
  kvp a 1 > /dev/null 2>&1
  kvp b 2 > /dev/null 2>&1
  one_raw_flip /dev/mtd0 > /dev/null 2>&1
  t0=$(uptime_cs)
  kst repair > /dev/null 2>&1
  span=$(($(uptime_cs) - t0 + 2))
  while [ $round -lt 40 ]; do
    wear_nandsim > /dev/null 2>&1
    config wear-pair "/dev/mtd0 0x0 0x20000 0x20000 1" "/dev/mtd1 0x0 0x20000 0x20000 1"
    kvp a 1 > /dev/null 2>&1
    kvp b 2 > /dev/null 2>&1
    one_raw_flip /dev/mtd0 > /dev/null 2>&1
    kst repair > /dev/null 2>&1 &
    usleep $((RANDOM * 10000 % (span * 10000)))
    kill -9 $! 2> /dev/null
    wait $! 2> /dev/null
    [ $? != 137 ] || killed=$((killed + 1))
    [ "$(kvs -n b 2> /dev/null)" = 2 ] || wrong=$((wrong + 1))
    round=$((round + 1))
  done
  check_eq "40 scrubs killed at random: b=2 loads after each" 0 $wrong
  echo "# scrub-sigkill: $killed of 40 killed before they ended (a whole scrub: $span cs)"
  modprobe -r nandsim
}
