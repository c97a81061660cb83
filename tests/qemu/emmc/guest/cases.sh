# SPDX-License-Identifier: MIT
# The cases on an eMMC card's boot partitions, through the kernel's MMC
# stack (mmc_block and its force_ro switches), run by /init with the name
# of the machine:
#   ast2600  the AST2600's card (EXT_CSD revision 3, no power-on write
#            protection to offer): single copies on boot0 and boot1, a pair
#            on both, script mode, failing writes, reads, a SIGTERM while a
#            switch is open, the kvstore command's status, diff and repair
#            (group emmc)
#   x86      QEMU 10.2's card behind sdhci-pci (revision 5): a write through
#            the unlocked ro_lock_until_next_power_on, then the boot area
#            locked and every write refused, the kvstore command's repair
#            too (group emmc_lock)
. /opt/kv/lib.sh

machine=$1
tool=0
if [ -x "$KV_DIR/kvshow" ]; then
  tool=1
  ln -sf kvshow "$KV_DIR/kvput"
fi

MiB=1048576
ENV=131072
BOOT_SIZE=$MiB

# sw N: what boot partition N's force_ro reads.
sw() { cat /sys/block/mmcblk0boot$1/force_ro; }
# sws: both switches, "boot0 boot1".
sws() { echo "$(sw 0) $(sw 1)"; }
# part N OUT: the whole of boot partition N, read with dd.
part() { dd if=/dev/mmcblk0boot$1 of="$2" bs=$BOOT_SIZE count=1 2> /dev/null; }
# snap: the contents of both partitions as they are now, into $S/cur0 and
# $S/cur1, which the checks after a write compare with and then update.
snap() { part 0 "$S/cur0"; part 1 "$S/cur1"; }
# same_as_before N WHAT: partition N reads as $S/curN.
same_as_before() {
  part $1 "$S/now$1"
  check_file "$2" "$S/cur$1" "$S/now$1"
}
# splice BASE OFFSET FILE: BASE with FILE's bytes at OFFSET.
splice() {
  head -c "$2" "$1"
  cat "$3"
  tail -c +$(($2 + $(wc -c < "$3") + 1)) "$1"
}

# watch_start: records each state that the two switches take, from now
# until watch_stop, as the kernel announces it: every change of a disk's
# read-only state is a change uevent with DISK_RO, sent before the write
# into force_ro returns.  busybox's uevent runs its program for one event
# after the other, in the kernel's order.  (A loop reading sysfs would
# miss a switch that is 0 for less than one of its rounds on a busy host.)
# A change event without DISK_RO, made by writing "change" into a disk's
# uevent file, marks the log: one on boot1 tells that the listener is
# there, one on boot0 that it has taken every event before it.
watch_start() {
  rm -f "$S/watch.events"
  uevent sh -c "[ \"\$ACTION\" = change ] && echo \"\$DEVNAME \${DISK_RO:-mark}\" >> '$S/watch.events'" &
  watcher=$!
  watch_mark mmcblk0boot1
  watch_first="$(sw 0) $(sw 1)"
}
# watch_marks DISK: how many marks of DISK the log holds.
watch_marks() { cat "$S/watch.events" 2> /dev/null | grep -c "^$1 mark$"; }
# watch_mark DISK: a mark of DISK, waited for (5 s at most).
watch_mark() {
  local i=0 n
  n=$(watch_marks $1)
  while [ $i -lt 50 ]; do
    echo change > /sys/block/$1/uevent
    sleep 0.1
    [ "$(watch_marks $1)" -gt "$n" ] && return 0
    i=$((i + 1))
  done
  echo "the uevent listener took no event on $1" | diag
}
watch_stop() {
  watch_mark mmcblk0boot0
  kill $watcher
  wait $watcher 2> /dev/null
}
# seen N: the values that boot partition N's switch took while watched, in
# order: "1", or "1 0 1" for a switch opened and closed again.
seen() {
  { echo "$watch_first" | cut -d' ' -f$(($1 + 1))
    sed -n "s/^mmcblk0boot$1 \([01]\)$/\1/p" "$S/watch.events"
  } | uniq | tr '\n' ' ' | sed 's/ $//'
}

###########################################################################
# The card
###########################################################################

# card DRIVER... REV RO_LOCK: loads the host controller's drivers, waits for
# both boot partitions, and checks what the kernel shows of them: EXT_CSD
# revision REV, force_ro 1 on each, ro_lock_until_next_power_on reading
# RO_LOCK ("none": no such attribute).
card() {
  local rev ro_lock n dev i=0
  eval "rev=\${$(($# - 1))} ro_lock=\${$#}"
  case_ card
  while [ $# -gt 2 ]; do
    check "modprobe $1" modprobe "$1"
    shift
  done
  while [ ! -b /dev/mmcblk0boot1 ] && [ $i -lt 120 ]; do
    sleep 0.5
    i=$((i + 1))
  done
  check "boot partitions mmcblk0boot0 and mmcblk0boot1" test -b /dev/mmcblk0boot0 -a -b /dev/mmcblk0boot1
  check_eq "EXT_CSD revision" "$rev" "$(cat /sys/bus/mmc/devices/mmc0:0001/rev)"
  for n in 0 1; do
    dev=$(cat /sys/block/mmcblk0boot$n/dev)
    check_eq "mmcblk0boot$n size" $BOOT_SIZE "$(blockdev --getsize64 /dev/mmcblk0boot$n)"
    check_eq "mmcblk0boot$n ($dev) force_ro, by its device number" 1 "$(cat /sys/dev/block/$dev/force_ro)"
    if [ "$ro_lock" = none ]; then
      check "mmcblk0boot$n has no ro_lock_until_next_power_on" test ! -e /sys/block/mmcblk0boot$n/ro_lock_until_next_power_on
    else
      check_eq "mmcblk0boot$n ro_lock_until_next_power_on" "$ro_lock" \
        "$(cat /sys/block/mmcblk0boot$n/ro_lock_until_next_power_on)"
    fi
  done
  snap
  check "mmcblk0boot0 reads blank (zeros)" is_all "$S/cur0" 000
  check "mmcblk0boot1 reads blank (zeros)" is_all "$S/cur1" 000
  check_fails "a write while force_ro is 1 fails" "Operation not permitted" \
    dd if=/dev/zero of=/dev/mmcblk0boot0 bs=512 count=1 conv=notrunc,fsync
  check_eq "that write left both switches at 1" "1 1" "$(sws)"
  same_as_before 0 "that write left mmcblk0boot0 blank"
}

###########################################################################
# The AST2600: group emmc
###########################################################################

cases_single() {
  local n offset block other
  deflist > "$S/deflist"
  # partition, configured offset, 128 KiB block that it names
  for row in "0 0x0 0" "1 -0x20000 7"; do
    set -- $row
    n=$1 offset=$2 block=$3 other=$((1 - $1))
    case_ single-boot$n
    config single$n "/dev/mmcblk0boot$n $offset 0x20000"
    run "kvshow on the blank copy" 0 "@$S/deflist" "$BADCRC" kvs
    check_eq "kvshow left force_ro 1" "1 1" "$(sws)"
    run "kvput foo$n bar$n" 0 "" "$BADCRC" kvp foo$n bar$n
    check_eq "force_ro of both partitions 1 after the write" "1 1" "$(sws)"
    { defenv; nul_list foo$n=bar$n; } | image "$S/exp" - 000
    splice "$S/cur$n" $((block * ENV)) "$S/exp" > "$S/whole"
    part $n "$S/cur$n"
    check_file "mmcblk0boot$n: the copy in block $block, nothing else written" "$S/whole" "$S/cur$n"
    same_as_before $other "mmcblk0boot$other byte for byte as before"
    run "kvshow foo$n" 0 "foo$n=bar$n
" "" kvs foo$n
  done
}

# The pair used from here on: copy 0 in boot0's second block, copy 1 at the
# start of boot1.
PAIR0=$ENV PAIR1=0
pair_config() { config pair "/dev/mmcblk0boot0 $PAIR0 0x20000" "/dev/mmcblk0boot1 $PAIR1 0x20000"; }
# pair_copy N OUT: copy N of the pair, read from its partition with dd.
pair_copy() {
  if [ "$1" = 0 ]; then read_mtd /dev/mmcblk0boot0 $PAIR0 $ENV "$2"; else read_mtd /dev/mmcblk0boot1 $PAIR1 $ENV "$2"; fi
}

# pair_write WHAT WARNING EXPECTED_COPY FLAGS NAME=VALUE... -- COMMAND...:
# runs the kvput with both switches watched; copy EXPECTED_COPY must then
# be the pair image of flags FLAGS holding the default environment and
# NAME=VALUE..., its partition otherwise as snap found it, the other
# partition byte for byte as before, its switch at 1 throughout, and both
# switches 1 again.
pair_write() {
  local what=$1 warning=$2 target=$3 flags=$4 other off
  shift 4
  other=$((1 - target))
  : > "$S/entries"
  while [ "$1" != -- ]; do
    printf '%s\0' "$1" >> "$S/entries"
    shift
  done
  shift
  watch_start
  run "$what" 0 "" "$warning" "$@"
  watch_stop
  { defenv; cat "$S/entries"; printf '\0'; } | image "$S/exp" "$flags" 000
  if [ "$target" = 0 ]; then off=$PAIR0; else off=$PAIR1; fi
  splice "$S/cur$target" "$off" "$S/exp" > "$S/whole"
  part $target "$S/now$target"
  check_file "$what: copy $target (mmcblk0boot$target) with flags 0x$flags, nothing else written" "$S/whole" "$S/now$target"
  mv "$S/now$target" "$S/cur$target"
  same_as_before $other "$what: mmcblk0boot$other byte for byte as before"
  check_eq "$what: mmcblk0boot$other's force_ro read 1 throughout" 1 "$(seen $other)"
  check_eq "$what: mmcblk0boot$target's force_ro read 1, 0 for the write, and 1 again" "1 0 1" "$(seen $target)"
  check_eq "$what: both switches 1 afterwards" "1 1" "$(sws)"
}

cases_pair() {
  case_ pair
  pair_config
  # Both copies blank: copy 1 is written first, then they alternate with
  # the flags byte counting up.
  pair_write "write 1" "$BADCRC" 1 01 v1=1 -- kvp v1 1
  pair_write "write 2" "" 0 02 v1=1 v2=2 -- kvp v2 2
  pair_write "write 3" "" 1 03 v1=1 v2=2 v3=3 -- kvp v3 3
  pair_write "write 4" "" 0 04 v1=1 v2=2 v3=3 v4=4 -- kvp v4 4
  { deflist; lines v1=1 v2=2 v3=3 v4=4; } > "$S/list"
  run "kvshow takes copy 0 (flags 4)" 0 "@$S/list" "" kvs

  case_ script
  printf '%s\n' '# delete two, set two' v1 v3 's1 one' '' 's2   two words' > "$S/script"
  pair_write "kvput --script" "" 1 05 v2=2 v4=4 s1=one "s2=two words" -- kvp --script "$S/script"
  { deflist; lines v2=2 v4=4 s1=one "s2=two words"; } > "$S/list"
  run "kvshow after the script" 0 "@$S/list" "" kvs
}

# Writes that fail: the command's messages, both switches 1 afterwards,
# both partitions byte for byte as before.
failed_write() {  # WHAT STDERR COMMAND...
  local what=$1 err=$2
  shift 2
  run "$what" 1 "" "$err" "$@"
  check_eq "$what: both switches 1 afterwards" "1 1" "$(sws)"
  same_as_before 0 "$what: mmcblk0boot0 unchanged"
  same_as_before 1 "$what: mmcblk0boot1 unchanged"
}

cases_failures() {
  case_ failed-writes
  config single1 "/dev/mmcblk0boot1 -0x20000 0x20000"
  pair_config
  config past-end "/dev/mmcblk0boot0 0xf0000 0x20000"
  failed_write "a copy that runs past the end of mmcblk0boot0" \
"Warning on /dev/mmcblk0boot0: Attempted to read 131072 bytes but got 65536
Warning on /dev/mmcblk0boot0: Attempted to read 65536 bytes but got 0
Error: environment not initialized
" kvp foo bar
  config at-end "/dev/mmcblk0boot0 0x100000 0x20000"
  failed_write "a copy at the end of mmcblk0boot0" \
"Warning on /dev/mmcblk0boot0: Attempted to read 131072 bytes but got 0
Error: environment not initialized
" kvp foo bar
  config beyond "/dev/mmcblk0boot0 0x200000 0x20000"
  failed_write "a copy beyond the end of mmcblk0boot0" \
"Seek error on /dev/mmcblk0boot0: Invalid argument
Error: environment not initialized
" kvp foo bar
  # Read-only by BLKROSET as well: the switch is cleared, the device still
  # reports itself read-only, nothing is written and the switch is set
  # again.  The pair's next copy is copy 0 (copy 1 has flags 5).
  local row
  for row in "single1 1" "pair 0"; do
    set -- $row
    CFG=$S/$1.config
    check "$1: blockdev --setro /dev/mmcblk0boot$2" blockdev --setro /dev/mmcblk0boot$2
    failed_write "$1: mmcblk0boot$2 read-only by BLKROSET too" \
"Cannot make /dev/mmcblk0boot$2 writable: still read-only
Error: can't write kvstore to flash
" kvp foo x
    check "$1: blockdev --setrw /dev/mmcblk0boot$2" blockdev --setrw /dev/mmcblk0boot$2
  done
  pair_write "the pair again once BLKROSET is lifted" "" 0 06 v2=2 v4=4 s1=one "s2=two words" foo=x -- kvp foo x
}

# Reads, and a kvput that changes nothing, leave the switches alone, 1 or 0.
cases_reads() {
  case_ reads-leave-force_ro
  pair_config
  # The copies differ: a kvput without a change writes the other copy all
  # the same, with the loaded one's data.
  pair_write "kvput of an absent name, copies differing" "" 1 07 v2=2 v4=4 s1=one "s2=two words" foo=x \
    -- kvp nosuch
  { deflist; lines v2=2 v4=4 s1=one "s2=two words" foo=x; } > "$S/list"
  local v
  for v in 1 0; do
    echo $v > /sys/block/mmcblk0boot0/force_ro
    echo $v > /sys/block/mmcblk0boot1/force_ro
    watch_start
    run "force_ro $v: kvshow" 0 "@$S/list" "" kvs
    run "force_ro $v: kvshow -n s1" 0 "one
" "" kvs -n s1
    run "force_ro $v: kvput of an absent name, copies equal" 0 "" "" kvp nosuch
    watch_stop
    check_eq "force_ro $v: boot0's switch never changed" $v "$(seen 0)"
    check_eq "force_ro $v: boot1's switch never changed" $v "$(seen 1)"
    same_as_before 0 "force_ro $v: mmcblk0boot0 unchanged"
    same_as_before 1 "force_ro $v: mmcblk0boot1 unchanged"
  done
  # A switch found at 0 is left at 0 by a write too.
  run "force_ro 0: kvput z 1" 0 "" "" kvp z 1
  check_eq "force_ro 0: both switches still 0 after the write" "0 0" "$(sws)"
  echo 1 > /sys/block/mmcblk0boot0/force_ro
  echo 1 > /sys/block/mmcblk0boot1/force_ro
  run "kvshow z" 0 "z=1
" "" kvs z
}

# A SIGTERM while a switch is open: a second process polls both switches
# and signals kvput as soon as one reads 0.  The signal waits until the
# switch is set again: kvput then ends by it, the switch reads 1, the
# other partition is untouched and the environment is the one of before
# or of after.
cases_sigterm() {
  case_ sigterm-while-open
  pair_config
  local i kpid poller rc hit
  snap
  for i in 1 2 3; do
    # The poller may miss the short window on a busy host, or its signal
    # sent just after it saw 0 may come when kvput has set the switch again
    # and ended (status 0): such a run proves nothing, and the next
    # attempt starts from the environment it left.
    for try in 1 2 3 4 5; do
      kvs > "$S/old.list" 2> /dev/null
      { cat "$S/old.list"; echo "t$i=$i"; } > "$S/new.list"
      rm -f "$S/poll.stop" "$S/poll.hit"
      kvput -c "$CFG" t$i $i > "$S/sig.out" 2>&1 &
      kpid=$!
      (
        while [ ! -e "$S/poll.stop" ]; do
          read -r a < /sys/block/mmcblk0boot0/force_ro
          read -r b < /sys/block/mmcblk0boot1/force_ro
          if [ "$a" = 0 ] || [ "$b" = 0 ]; then
            kill -TERM $kpid
            echo "$a$b" > "$S/poll.hit"
            break
          fi
        done
      ) &
      poller=$!
      wait $kpid
      rc=$?
      touch "$S/poll.stop"
      wait $poller
      hit=$(cat "$S/poll.hit" 2> /dev/null)
      [ "$rc" = 0 ] && [ $try -lt 5 ] || break
      echo "run $i: the poller saw no switch at 0 (${hit:-never}) before kvput ended: again" | diag
      snap
    done
    check_eq "run $i: SIGTERM sent while a switch read 0" yes \
      "$(case $hit in 01 | 10) echo yes ;; *) echo "no (${hit:-never})" ;; esac)"
    check_eq "run $i: kvput ended by the signal" 143 $rc
    check_eq "run $i: both switches 1 afterwards" "1 1" "$(sws)"
    kvs > "$S/now.list" 2>&1
    if cmp -s "$S/now.list" "$S/new.list" || cmp -s "$S/now.list" "$S/old.list"; then
      pass "run $i: the environment is the one of before or of after"
    else
      fail "run $i: the environment is neither the one of before nor the one of after"
      diff -u "$S/new.list" "$S/now.list" | diag
    fi
    # The partition whose switch stayed 1 is untouched.
    case $hit in
      01) same_as_before 1 "run $i: mmcblk0boot1 unchanged"; part 0 "$S/cur0" ;;
      10) same_as_before 0 "run $i: mmcblk0boot0 unchanged"; part 1 "$S/cur1" ;;
      *) snap ;;
    esac
  done
}

# The kvstore command on the pair, where run-vm.sh gave the guest one.
kst() { kvstore -c "$CFG" "$@"; }

# emmc_copy N STATE FLAGS CURRENT RO_LOCK: the lines of status for copy N
# of the pair (STATE valid, damaged or erased), its boot partition's
# force_ro at 1, RO_LOCK what ro_lock_until_next_power_on reads ("none":
# no such attribute).
emmc_copy() {
  local n=$1 state=$2 part off crc=no erased=no damaged=no
  if [ "$n" = 1 ]; then part=0 off=$PAIR0; else part=1 off=$PAIR1; fi
  case $state in
    valid) crc=yes ;;
    erased) erased=yes ;;
    damaged) damaged=yes ;;
  esac
  printf 'copy %s: /dev/mmcblk0boot%s\n  offset: 0x%x\n  kind: block\n  state: %s\n' $n $part $off $state
  printf '  crc valid: %s\n  erased: %s\n  damaged: %s\n  end marker: yes\n' $crc $erased $damaged
  printf '  flags: 0x%s\n  current: %s\n  force_ro: 1\n' "$3" "$4"
  [ "$5" = none ] || printf '  ro_lock_until_next_power_on: %s\n' "$5"
}

# Status, diff, a copy damaged through its open switch and the repair,
# which opens the switch of the copy it writes alone.
cases_kvstore() {
  case_ kvstore
  pair_config
  local n
  for n in 0 1; do echo 0 > /sys/block/mmcblk0boot$n/force_ro; done
  dd if=/dev/zero of=/dev/mmcblk0boot0 bs=$ENV seek=1 count=1 conv=notrunc,fsync 2> /dev/null
  dd if=/dev/zero of=/dev/mmcblk0boot1 bs=$ENV count=1 conv=notrunc,fsync 2> /dev/null
  for n in 0 1; do echo 1 > /sys/block/mmcblk0boot$n/force_ro; done
  check_eq "both copies blanked, switches 1" "1 1" "$(sws)"
  kst status > /dev/null 2>&1
  check_eq "status of the blank pair exits 3" 3 $?
  # Copy 2 takes the first write (flags 1), copy 1 the second (flags 2).
  run "kvput k one" 0 "" "$BADCRC" kvp k one
  run "kvput k two" 0 "" "" kvp k two
  { emmc_copy 1 valid 02 yes none; emmc_copy 2 valid 01 no none
    printf 'equal counters: no\nverdict: ok: both copies valid\n'; } > "$S/status"
  run "status: both copies valid, each force_ro shown" 0 "@$S/status" "" kst status
  run "diff: the second kvput" 0 "-k=one
+k=two
" "" kst diff
  echo 0 > /sys/block/mmcblk0boot1/force_ro
  printf '\377' | dd of=/dev/mmcblk0boot1 bs=1 seek=100 conv=notrunc,fsync 2> /dev/null
  echo 1 > /sys/block/mmcblk0boot1/force_ro
  { emmc_copy 1 valid 02 yes none; emmc_copy 2 damaged 01 no none
    printf 'verdict: degraded: copy 2 (/dev/mmcblk0boot1) is damaged, the pair runs on copy 1 (/dev/mmcblk0boot0)\n'; } > "$S/status"
  run "status: copy 2 damaged, exit status 2" 2 "@$S/status" "" kst status
  snap
  watch_start
  run "repair" 0 "Copy 2 (/dev/mmcblk0boot1) written from copy 1
" "" kst repair
  watch_stop
  check_eq "repair: mmcblk0boot1's force_ro read 1, 0 for the write, and 1 again" "1 0 1" "$(seen 1)"
  check_eq "repair: mmcblk0boot0's force_ro read 1 throughout" 1 "$(seen 0)"
  check_eq "repair: both switches 1 afterwards" "1 1" "$(sws)"
  same_as_before 0 "repair: mmcblk0boot0 byte for byte as before"
  # Copy 1's data with the next counter, as a commit writes it.
  { defenv; nul_list k=two; } | image "$S/exp" 03 000
  pair_copy 1 "$S/c"
  check_file "repair: copy 2 holds copy 1's data, flags 3" "$S/exp" "$S/c"
  { emmc_copy 1 valid 02 no none; emmc_copy 2 valid 03 yes none
    printf 'equal counters: no\nverdict: ok: both copies valid\n'; } > "$S/status"
  run "status after the repair exits 0" 0 "@$S/status" "" kst status
  run "diff of the repaired pair: nothing changed" 0 "" "" kst diff
}

cases_ast2600() {
  group emmc
  card sdhci_of_aspeed 0x3 none
  [ $tool = 1 ] || return 0
  cases_single
  cases_pair
  cases_failures
  cases_reads
  cases_sigterm
  if [ -x "$KV_DIR/kvstore" ]; then cases_kvstore; fi
}

###########################################################################
# QEMU 10.2 on x86: group emmc_lock
###########################################################################

cases_x86() {
  group emmc_lock
  card sdhci_pci mmc_block 0x5 0
  [ $tool = 1 ] || return 0
  deflist > "$S/deflist"

  case_ unlocked
  # ro_lock_until_next_power_on reads 0: the write goes ahead.
  config single0 "/dev/mmcblk0boot0 0x0 0x20000"
  run "kvput lk 1" 0 "" "$BADCRC" kvp lk 1
  check_eq "both switches 1 after the write" "1 1" "$(sws)"
  { defenv; nul_list lk=1; } | image "$S/exp" - 000
  splice "$S/cur0" 0 "$S/exp" > "$S/whole"
  part 0 "$S/cur0"
  check_file "mmcblk0boot0: the copy, nothing else written" "$S/whole" "$S/cur0"
  same_as_before 1 "mmcblk0boot1 untouched"
  pair_config
  pair_write "pair: write 1" "$BADCRC" 1 01 p=1 -- kvp p 1

  case_ locked
  check "echo 1 > mmcblk0boot0/ro_lock_until_next_power_on" \
    sh -c 'echo 1 > /sys/block/mmcblk0boot0/ro_lock_until_next_power_on'
  check_eq "the lock covers both boot partitions" "1 1" \
    "$(cat /sys/block/mmcblk0boot0/ro_lock_until_next_power_on) $(cat /sys/block/mmcblk0boot1/ro_lock_until_next_power_on)"
  check_eq "both switches 1" "1 1" "$(sws)"
  config single0 "/dev/mmcblk0boot0 0x0 0x20000"
  config single1 "/dev/mmcblk0boot1 -0x20000 0x20000"
  pair_config
  # configuration, the device that the write refuses, whether the load
  # finds no valid copy
  local warning
  for row in "single0 0 valid" "single1 1 blank" "pair 0 valid"; do
    set -- $row
    CFG=$S/$1.config
    warning=
    [ $3 = valid ] || warning=$BADCRC
    watch_start
    run "$1: kvput refused" 1 "" "${warning}Cannot make /dev/mmcblk0boot$2 writable: locked until the next power-on
Error: can't write kvstore to flash
" kvp lk 2
    watch_stop
    check_eq "$1: boot0's switch never changed" 1 "$(seen 0)"
    check_eq "$1: boot1's switch never changed" 1 "$(seen 1)"
    same_as_before 0 "$1: mmcblk0boot0 unchanged"
    same_as_before 1 "$1: mmcblk0boot1 unchanged"
  done
  CFG=$S/single0.config
  run "kvshow still reads the locked partition" 0 "lk=1
" "" kvs lk
  [ -x "$KV_DIR/kvstore" ] || return 0

  case_ kvstore-locked
  # The pair's copy 1 was never written: status shows the lock of both
  # partitions, and the repair is refused before any switch moves.
  pair_config
  { emmc_copy 1 erased 00 no 1; emmc_copy 2 valid 01 yes 1
    printf 'verdict: degraded: copy 1 (/dev/mmcblk0boot0) is erased, the pair runs on copy 2 (/dev/mmcblk0boot1)\n'; } > "$S/status"
  run "status: the lock shown, exit status 2" 2 "@$S/status" "" kst status
  check "status --json shows the lock" sh -c \
    "kvstore -c $CFG status --json | grep -qF '\"force_ro\":1,\"ro_lock_until_next_power_on\":1}'"
  watch_start
  run "repair refused" 1 "" "Cannot make /dev/mmcblk0boot0 writable: locked until the next power-on
Not repaired: copy 1 (/dev/mmcblk0boot0) could not be written
" kst repair
  watch_stop
  check_eq "repair: boot0's switch never changed" 1 "$(seen 0)"
  check_eq "repair: boot1's switch never changed" 1 "$(seen 1)"
  same_as_before 0 "repair: mmcblk0boot0 unchanged"
  same_as_before 1 "repair: mmcblk0boot1 unchanged"
}

case $machine in
  ast2600) cases_ast2600 ;;
  x86) cases_x86 ;;
  *) echo "not ok * boot - unknown machine '$machine'" ;;
esac
exit 0
