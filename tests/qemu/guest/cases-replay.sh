# SPDX-License-Identifier: MIT
# Crash states of one kvput on real file systems: ext4 and vfat on the
# kernel's dm-log-writes target, with a single copy (replaced through a
# temporary file and a rename) and with a pair of files (the other file
# written in place).
#
# The file system (an image made on the host) lies on a RAM disk behind
# the log-writes target, which logs every write that reaches the medium,
# in the order it does (writes when the flush after them completes, FUA
# writes as they complete), between the marks "start" and "end" exactly
# one kvput.  Afterwards log-replay (replay/log-replay.c) rebuilds on a
# scratch RAM disk every state that a power loss could leave:
#   - every prefix of the log from the start mark to the log's end;
#   - within each batch (the writes between two flushes, which may reach
#     the medium in any order, or some not at all), every subset of up to
#     REPLAY_MAXBATCH writes; a larger batch gives its prefixes and each of
#     its writes left out alone.
# A write is replayed whole: a torn sector is not among the states.
# Each state is mounted read-only (ext4 replays its journal) and kvshow
# must find the environment of before or of after, exactly, and the one
# of after in every state that holds all writes made up to the end mark.
#
# ext4 and vfat must keep that guarantee in both layouts.  (On vfat a
# single copy keeps it only because kvput syncs the renamed file itself:
# FAT writes the new directory entry with the file, not with the
# directory.)
#
# RAM disks of 16 MiB: ram0 the logged device, ram1 the log, ram2 the
# state at the start mark, ram3 the state being checked.

REPLAY_MAXBATCH=8
REPLAY_DEV=/dev/mapper/lw
REPLAY_MNT=/mnt/env
export DM_DISABLE_UDEV=1

load_replay() {
  modprobe brd rd_nr=4 rd_size=16384 && modprobe dm-log-writes &&
    modprobe ext4 && modprobe vfat && mkdir -p $REPLAY_MNT
}

# replay_config LAYOUT: the configuration for the environment in the
# mounted file system.
replay_config() {
  if [ "$1" = single ]; then
    config replay "$REPLAY_MNT/kvstore.env 0x0 0x20000"
  else
    config replay "$REPLAY_MNT/kvstore.env0 0x0 0x20000" "$REPLAY_MNT/kvstore.env1 0x0 0x20000"
  fi
}

# replay_record FS LAYOUT: the file system on the logged device, a copy
# of it on ram2, the environment made there with a=1 and a=2 (for a pair:
# copy 1 holds a=1, copy 0 a=2, so that the kvput between the marks
# overwrites a valid older copy), everything flushed, the start mark.
replay_record() {
  local fs=$1 layout=$2 f
  umount $REPLAY_MNT 2> /dev/null
  dmsetup remove lw 2> /dev/null
  gunzip -c "$KV_DIR/$fs.img.gz" > /dev/ram0 &&
    dd if=/dev/ram0 of=/dev/ram2 bs=1M 2> /dev/null &&
    dd if=/dev/zero of=/dev/ram1 bs=4096 count=1 2> /dev/null &&
    dmsetup create lw --table "0 $(blockdev --getsz /dev/ram0) log-writes /dev/ram0 /dev/ram1" &&
    mount -t "$fs" $REPLAY_DEV $REPLAY_MNT || return 1
  if [ "$layout" = single ]; then
    f=kvstore.env
  else
    f="kvstore.env0 kvstore.env1"
  fi
  for f in $f; do
    dd if=/dev/zero of="$REPLAY_MNT/$f" bs=131072 count=1 2> /dev/null || return 1
  done
  kvp a 1 2> /dev/null && kvp a 2 || return 1
  # Everything before the start mark on the medium.
  sync && dd if=/dev/zero of=$REPLAY_DEV count=0 conv=notrunc,fsync 2> /dev/null &&
    dmsetup message lw 0 mark start
}

replay_finish() {
  dmsetup message lw 0 mark end && umount $REPLAY_MNT && dmsetup remove lw
}

# replay_state N SKIP FS: the state N (entries after the start mark up to
# N, those in SKIP left out) on ram3, mounted: prints old, new or what
# kvshow printed instead.
replay_state() {
  if ! log-replay /dev/ram1 state /dev/ram2 /dev/ram3 $((REPLAY_START + 1)) "$1" "$2" 2> "$S/apply.err"; then
    echo "replay failed: $(cat "$S/apply.err")"
    return
  fi
  if ! mount -o ro -t "$3" /dev/ram3 $REPLAY_MNT 2> "$S/mount.err"; then
    echo "no mount: $(head -n 1 "$S/mount.err")"
    return
  fi
  kvs > "$S/state.out" 2> "$S/state.err"
  local rc=$?
  umount $REPLAY_MNT
  if [ $rc = 0 ] && [ ! -s "$S/state.err" ]; then
    if cmp -s "$S/state.out" "$S/list-old"; then echo old; return; fi
    if cmp -s "$S/state.out" "$S/list-new"; then echo new; return; fi
  fi
  echo "status $rc: $(head -n 1 "$S/state.err")$(grep '^a=' "$S/state.out")"
}

# replay_case CASE FS LAYOUT REQUIRED: records the kvput and checks every
# state; REQUIRED 1 makes the guarantee a check, 0 prints the figures.
replay_case() {
  local fs=$2 layout=$3 required=$4 t0 n skip expect kind got
  local total states=0 prefixes=0 subsets=0 old=0 new=0 bad=0 late_old=0 first_new= back=0
  case_ "$1"
  t0=$(uptime_cs)
  replay_config "$layout"
  { deflist; lines a=2; } > "$S/list-old"
  { deflist; lines a=3; } > "$S/list-new"
  check "$fs, $layout: environment made, everything flushed, start mark" replay_record "$fs" "$layout"
  run "$fs, $layout: kvput a 3 between the marks" 0 "" "" kvp a 3
  check "$fs, $layout: end mark, unmounted, target removed" replay_finish

  REPLAY_START=$(log-replay /dev/ram1 mark start)
  REPLAY_END=$(log-replay /dev/ram1 mark end)
  REPLAY_LAST=$(log-replay /dev/ram1 mark dm-log-writes-end)
  check "$fs, $layout: the log holds the marks start, end and its own end mark" \
    test -n "$REPLAY_START" -a -n "$REPLAY_END" -a -n "$REPLAY_LAST"
  [ -n "$REPLAY_START" ] && [ -n "$REPLAY_END" ] && [ -n "$REPLAY_LAST" ] || return
  log-replay /dev/ram1 list | sed -n "$((REPLAY_START + 1)),$((REPLAY_END - 1))p" > "$S/between"
  log-replay /dev/ram1 info > "$S/info"

  # ram2: the state at the start mark.  The whole log on top of it must
  # give the device as the file system left it.
  check "$fs, $layout: replay up to the start mark" log-replay /dev/ram1 apply /dev/ram2 1 "$REPLAY_START"
  log-replay /dev/ram1 state /dev/ram2 /dev/ram3 $((REPLAY_START + 1)) "$REPLAY_LAST" -
  check "$fs, $layout: the whole log replayed gives the device as written" cmp /dev/ram0 /dev/ram3

  log-replay /dev/ram1 plan "$REPLAY_START" "$REPLAY_END" "$REPLAY_LAST" $REPLAY_MAXBATCH > "$S/plan" 2> /dev/null
  : > "$S/bad"
  total=$(wc -l < "$S/plan")
  while read -r n skip expect kind; do
    got=$(replay_state "$n" "$skip" "$fs")
    states=$((states + 1))
    # A sign of life for the host's watch over a loop of minutes.
    [ $((states % 50)) = 0 ] && echo "# $fs, $layout: $states of $total states checked"
    if [ "$kind" = prefix ]; then prefixes=$((prefixes + 1)); else subsets=$((subsets + 1)); fi
    case $got in
      old)
        old=$((old + 1))
        [ "$kind" = prefix ] && [ -n "$first_new" ] && back=$((back + 1))
        if [ "$expect" = new ]; then
          late_old=$((late_old + 1))
          echo "state $n (left out: $skip, $kind): the old environment, though it holds every write up to the end mark" >> "$S/bad"
        fi
        ;;
      new)
        new=$((new + 1))
        [ "$kind" = prefix ] && [ -z "$first_new" ] && first_new=$n
        ;;
      *)
        bad=$((bad + 1))
        echo "state $n (left out: $skip, $kind): $got" >> "$S/bad"
        ;;
    esac
  done < "$S/plan"

  local writes flushes
  writes=$(awk '$4 != "M" && $3 > 0 { n++ } END { print n + 0 }' "$S/between")
  flushes=$(awk '$4 ~ /F/ { n++ } END { print n + 0 }' "$S/between")
  if [ "$required" = 1 ]; then
    if [ "$bad" = 0 ] && [ "$late_old" = 0 ] && [ "$old" -gt 0 ] && [ "$new" -gt 0 ]; then
      pass "$fs, $layout: every crash state holds the old or the new environment, the new one from the end mark on"
    else
      fail "$fs, $layout: every crash state holds the old or the new environment, the new one from the end mark on"
    fi
  else
    pass "$fs, $layout: the crash states counted (not required)"
  fi
  echo "# figures: $(wc -l < "$S/between") entries between the marks ($writes writes, $flushes flushes);" \
    "$states states ($prefixes prefixes, $subsets subsets of batches): $old old, $new new," \
    "$bad with neither, $late_old old though they hold the end mark;" \
    "the first new prefix ends at entry ${first_new:-none} (marks at $REPLAY_START and $REPLAY_END)," \
    "$back old prefixes after it; $(( ($(uptime_cs) - t0) / 100 )) s"
  echo "# log: $(cat "$S/info")"
  if [ -s "$S/bad" ]; then
    head -n 12 "$S/bad" | diag
    echo "# entries between the marks (number, sector, blocks, flags):"
    diag < "$S/between"
  fi
}

cases_replay() {
  group replay
  replay_case ext4-single ext4 single 1
  replay_case ext4-pair ext4 pair 1
  replay_case vfat-single vfat single 1
  replay_case vfat-pair vfat pair 1
}
