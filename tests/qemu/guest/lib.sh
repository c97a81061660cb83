# SPDX-License-Identifier: MIT
# Helpers of the guest cases (busybox sh).  Every check prints one line:
#   ok GROUP CASE - WHAT
#   not ok GROUP CASE - WHAT
# followed, on failure, by diagnostic lines starting with "#".

KV_DIR=/opt/kv
ENV_IMAGE_SIZE=131072
SINGLE_SIZE=131068   # data area of a single copy
PAIR_SIZE=131067     # data area of a copy of a pair
S=/tmp/kvs           # scratch files of the checks
mkdir -p "$S"

GROUP=none
CASE=none
group() { GROUP=$1; }
case_() { CASE=$1; }

pass() { echo "ok $GROUP $CASE - $*"; }
fail() { echo "not ok $GROUP $CASE - $*"; }
diag() { sed 's/^/#   /'; }

# check DESC COMMAND...: passes when the command succeeds.
check() {
  local desc=$1
  shift
  if "$@" > "$S/check.log" 2>&1; then
    pass "$desc"
  else
    fail "$desc"
    echo "# command: $*"
    diag < "$S/check.log"
  fi
}

# check_fails DESC TEXT COMMAND...: passes when the command fails and its
# output holds TEXT.
check_fails() {
  local desc=$1 text=$2
  shift 2
  if ! "$@" > "$S/check.log" 2>&1 && grep -q -e "$text" "$S/check.log"; then
    pass "$desc"
  else
    fail "$desc"
    echo "# command: $*"
    echo "# expected a failure with: $text"
    diag < "$S/check.log"
  fi
}

# erase_all DEV: erases a whole MTD device, skipping its bad blocks (whose
# erase errors flash_erase reports on the way).
erase_all() {
  flash_erase -q "$1" 0 0 > "$S/erase.log" 2>&1
}

# check_eq DESC EXPECTED ACTUAL
check_eq() {
  if [ "$2" = "$3" ]; then
    pass "$1"
  else
    fail "$1"
    echo "#   expected: $2"
    echo "#   actual:   $3"
  fi
}

# expected_text WANT: a WANT of "@FILE" is that file, anything else is the
# text itself (empty: no output at all).
expected_text() {
  case $1 in
    @*) cat "${1#@}" ;;
    *) printf '%s' "$1" ;;
  esac
}

# run DESC RC STDOUT STDERR COMMAND...: runs the command and compares its
# exit status and both output streams exactly.  STDOUT and STDERR are as
# for expected_text.
run() {
  local desc=$1 erc=$2 eout=$3 eerr=$4 rc why=
  shift 4
  "$@" > "$S/run.out" 2> "$S/run.err"
  rc=$?
  expected_text "$eout" > "$S/exp.out"
  expected_text "$eerr" > "$S/exp.err"
  [ "$rc" = "$erc" ] || why="$why exit status $rc, expected $erc;"
  cmp -s "$S/run.out" "$S/exp.out" || why="$why standard output differs;"
  cmp -s "$S/run.err" "$S/exp.err" || why="$why standard error differs;"
  if [ -z "$why" ]; then
    pass "$desc"
  else
    fail "$desc:$why"
    echo "# command: $*"
    if ! cmp -s "$S/run.out" "$S/exp.out"; then
      echo "# stdout (- expected, + actual):"
      diff -u "$S/exp.out" "$S/run.out" | head -n 40 | diag
    fi
    if ! cmp -s "$S/run.err" "$S/exp.err"; then
      echo "# stderr (- expected, + actual):"
      diff -u "$S/exp.err" "$S/run.err" | head -n 40 | diag
    fi
  fi
}

# check_file DESC EXPECTED_FILE ACTUAL_FILE: byte-for-byte comparison.
check_file() {
  if cmp -s "$2" "$3"; then
    pass "$1"
  else
    fail "$1: bytes differ"
    echo "#   expected $(wc -c < "$2") bytes, got $(wc -c < "$3"); first differences (offset from 1, expected, actual, in octal):"
    cmp -l "$2" "$3" 2>&1 | head -n 12 | diag
  fi
}

# fill BYTE COUNT: COUNT bytes of BYTE, given in octal (377 for 0xFF).
fill() {
  if [ "$1" = 000 ]; then
    head -c "$2" /dev/zero
  else
    head -c "$2" /dev/zero | tr '\0' "\\$1"
  fi
}

# crc_le FILE: the CRC-32 of FILE as printf escapes of its 4 bytes, in
# little-endian order.
crc_le() {
  crc32 < "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)/\\x\4\\x\3\\x\2\\x\1/'
}

# image OUT FLAGS FILL < DATA: an environment image as stored, built from
# the start of its data area on standard input, the rest of the data area
# filled with FILL (octal), the CRC-32 computed here.  FLAGS "-" makes a
# single copy (no flags byte), else it is the flags byte in hex.
image() {
  local out=$1 flags=$2 fillbyte=$3 size n
  if [ "$flags" = - ]; then size=$SINGLE_SIZE; else size=$PAIR_SIZE; fi
  cat > "$S/data.head"
  n=$(wc -c < "$S/data.head")
  { cat "$S/data.head"; fill "$fillbyte" $((size - n)); } > "$S/data"
  {
    printf "$(crc_le "$S/data")"
    [ "$flags" = - ] || printf "\\x$flags"
    cat "$S/data"
  } > "$out"
}

# defenv: the data of the built-in default environment, each row ended by
# a NUL, without the end marker.
defenv() { tr '\n' '\0' < "$KV_DIR/defenv.txt"; }

# deflist: the default environment as kvshow prints it.
deflist() { cat "$KV_DIR/defenv.txt"; }

# nul_list ENTRY...: the entries, each with its NUL, then the end marker.
nul_list() {
  local e
  for e in "$@"; do printf '%s\0' "$e"; done
  printf '\0'
}

# lines ENTRY...: the entries one a line, as kvshow prints them.
lines() {
  local e
  for e in "$@"; do printf '%s\n' "$e"; done
}

# read_mtd DEV OFFSET LENGTH OUT: bytes of an MTD device read with dd.
read_mtd() {
  dd if="$1" of="$4" bs=4096 skip=$(($2 / 4096)) count=$(($3 / 4096)) 2> "$S/dd.err" ||
    cat "$S/dd.err"
}

# read_nand DEV OFFSET LENGTH OUT: bytes of a NAND device read with
# nanddump, bad blocks included as they are.
read_nand() {
  nanddump -q --bb=dumpbad -s "$2" -l "$3" -f "$4" "$1"
}

# byte_at FILE OFFSET: one byte as two hex digits.
byte_at() {
  od -An -tx1 -j "$2" -N 1 "$1" | tr -d ' \n'
}

# mtd_by_name NAME: /dev/mtdN of the MTD device of that name.
mtd_by_name() {
  local dev
  dev=$(grep "\"$1\"\$" /proc/mtd | cut -d: -f1)
  [ -n "$dev" ] && echo "/dev/$dev"
}

# sysfs_mtd DEV ATTRIBUTE
sysfs_mtd() { cat "/sys/class/mtd/${1#/dev/}/$2"; }

# keep_nor KEY: the first two NOR partitions ($NOR0, $NOR1) as they are
# now, kept under KEY for put_back_nor; boot 2 reads what boot 1 left.
keep_nor() {
  read_mtd $NOR0 0 $MiB "$S/$1-nor0.kept"
  read_mtd $NOR1 0 $MiB "$S/$1-nor1.kept"
}

# put_back_nor KEY PREFIX: both partitions erased and written back as
# keep_nor KEY found them, each checked; PREFIX begins the descriptions.
put_back_nor() {
  local d i
  for i in 0 1; do
    eval "d=\$NOR$i"
    check "${2}erasing $d again" erase_all $d
    dd if="$S/$1-nor$i.kept" of=$d bs=4096 conv=notrunc 2> /dev/null
    read_mtd $d 0 $MiB "$S/$1-nor$i.now"
    check_file "${2}$d put back for boot 2" "$S/$1-nor$i.kept" "$S/$1-nor$i.now"
  done
}

# is_all FILE BYTE: FILE consists of BYTE (octal) only.
is_all() {
  fill "$2" "$(wc -c < "$1")" | cmp -s - "$1"
}

# config NAME LINE...: writes a configuration file, one line per argument,
# and makes CFG name it.
config() {
  CFG=$S/$1.config
  shift
  printf '%s\n' "$@" > "$CFG"
}

kvs() { kvshow -c "$CFG" "$@"; }
kvp() { kvput -c "$CFG" "$@"; }

BADCRC='Warning: Bad CRC, using default environment
'

# with_flags FILE HEX: FILE with its flags byte (offset 4) set to HEX.
with_flags() {
  { head -c 4 "$1"; printf "\\x$2"; tail -c +6 "$1"; } > "$1.flags"
  mv "$1.flags" "$1"
}

# lock_status DEV OFFSET BLOCKS: what MEMISLOCKED answers for the range,
# "locked" or "unlocked" (as flash_lock -i reports it).
lock_status() {
  flash_lock -i "$1" "$2" "$3" 2>&1 | sed -n 's/^Lock status: //p'
}

# uptime_cs: the time since boot in hundredths of a second.
uptime_cs() {
  local up rest
  read -r up rest < /proc/uptime
  echo "${up%.*}${up#*.}" | sed 's/^0*\([0-9]\)/\1/'
}

# The SPI flash emulator (kmod/spiflashemu.c): its registers, protected
# range and logs.
EMU=/sys/bus/platform/devices/spiflashemu
EMU_PARAM=/sys/module/spiflashemu/parameters
emu() { cat "$EMU/$1"; }
# emu_log LOG: the log (nor_log, df_log) on one line, then cleared.
emu_log() {
  tr '\n' ' ' < "$EMU/$1" | sed 's/ *$//'
  echo 0 > "$EMU/$1"
}
# nor_ops ERASE ERASE_REFUSED PROGRAM PROGRAM_REFUSED [STATUS WRITE...]:
# nor_log as emu_log shows it, for a run without commands that lacked the
# write enable latch and without unknown opcodes.
nor_ops() {
  local e=$1 er=$2 p=$3 pr=$4
  shift 4
  echo "erase $e erase_refused $er program $p program_refused $pr no_wel 0 unknown 0 wrsr${*:+ $*}"
}
# df_ops TO_BUFFER PROGRAM: df_log as emu_log shows it, for a run that
# loaded pages into the buffer and programmed pages through it, and did
# nothing else.
df_ops() {
  echo "to_buffer $1 buffer_write 0 program $2 program_no_erase 0 page_erase 0 block_erase 0 unknown 0"
}
