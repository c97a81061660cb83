# SPDX-License-Identifier: MIT
# The figures of bench/readback (boot "bench"), not checks: what reading a
# written copy back costs on a NOR pair (CFI on QEMU's pflash) and on a
# NAND pair (nandsim with its delays on: 25 us to a page, 200 us to
# program one, 2 ms to erase a block, 40 and 50 ns a byte out and in).
# One line per pair:
#   bench PAIR kvput_ms=T readback_ms=R load_ms=L
# T: one kvput (load, erase, program, read back, and on NOR the old copy
# marked), R: one read of the 128 KiB written, as the read-back makes it
# (one read of the write span), L: one kvshow -n, which reads both copies.
# Each a mean over many runs, timed by /proc/uptime in hundredths of a
# second.

# bench_ms RUNS COMMAND...: the mean time of one run in ms, with two
# decimals.
bench_ms() {
  local runs=$1 i=0 t0 t1
  shift
  t0=$(uptime_cs)
  while [ $i -lt "$runs" ]; do
    "$@" > /dev/null 2>&1
    i=$((i + 1))
  done
  t1=$(uptime_cs)
  echo $(( (t1 - t0) * 1000 / runs )) | sed 's/\(..\)$/.\1/; s/^\./0./'
}

# bench_put: one kvput that changes the value (an unchanged one writes
# nothing).
BENCH_N=0
bench_put() {
  BENCH_N=$((BENCH_N + 1))
  kvp bench "$BENCH_N"
}

# bench_pair NAME RUNS DEV0 DEV1 FIELDS: the figures of one pair, both
# copies at offset 0 of their devices; DEV1 has BLOCKS of 128 KiB.
bench_pair() {
  local name=$1 runs=$2 dev0=$3 dev1=$4 fields=$5 blocks=$6 put read load
  config "bench-$name" "$dev0 0x0 0x20000 $fields" "$dev1 0x0 0x20000 $fields"
  kvp bench 0 > /dev/null 2>&1
  kvp bench 1 > /dev/null 2>&1
  put=$(bench_ms "$runs" bench_put)
  # The device's blocks read one after the other, RUNS times over.
  read=$(bench_ms "$runs" dd if="$dev1" of=/dev/null bs=131072 count="$blocks")
  read=$(echo "$read $blocks" | awk '{ printf "%.2f", $1 / $2 }')
  load=$(bench_ms "$runs" kvs -n bench)
  echo "bench $name kvput_ms=$put readback_ms=$read load_ms=$load"
}

# The devices, as checks of group setup; then the figures.
bench_readback() {
  group setup
  case_ bench
  check "modprobe nandsim with its delays" modprobe nandsim first_id_byte=0x20 second_id_byte=0xf2 \
    third_id_byte=0x00 fourth_id_byte=0x15 parts=16,16 do_delays=1
  check "NOR driver and platform device" load_nor $NOR_SIZE 4
  local nor0 nor1
  nor0=$(mtd_by_name nor0) nor1=$(mtd_by_name nor1)
  check_eq "NOR partitions" "/dev/mtd3 /dev/mtd4" "$nor0 $nor1"
  bench_pair nand 50 /dev/mtd0 /dev/mtd1 "0x20000 1" 16
  bench_pair nor 50 "$nor0" "$nor1" "0x1000 0x20" 8
}
