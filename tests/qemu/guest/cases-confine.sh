# SPDX-License-Identifier: MIT
# The kernel's own hold on kvshow and kvput (Landlock, in this 6.1
# kernel at ABI 2): the tool built with a seam that writes elsewhere
# (tests/main/escape.cc, here kvescape under the names kvput and kvshow
# in $KV_DIR/escape).  With one write-open of a configured copy it also
# opens another device or file for writing; the kernel refuses that open,
# the command fails with its usual message, and the other device and the
# copies stay byte for byte.  Runs last in boot 1: the other groups have
# passed with the same confinement in the tool itself.

# escape_run DESC RC STDOUT STDERR FROM TO COMMAND...: run (lib.sh) with
# the escape of the first write-open of the entry FROM into TO.
escape_run() {
  local desc=$1 rc=$2 out=$3 err=$4 from=$5 to=$6
  shift 6
  run "$desc" "$rc" "$out" "$err" env KVSTORE_ESCAPE_FROM="$from" KVSTORE_ESCAPE_TO="$to" "$@"
}

cases_confine() {
  group confine
  local E=$KV_DIR/escape
  case_ setup
  if ! check "the tool with the escaping seam" test -x $KV_DIR/kvescape; then
    return
  fi
  mkdir -p $E
  ln -sf ../kvescape $E/kvput
  ln -sf ../kvescape $E/kvshow

  case_ nor-pair
  # nor0 and nor1 as the group nor left them, for boot 2: kept here and
  # put back at the end.
  keep_nor confine
  # Copy 0 active, copy 1 obsolete: kvput writes copy 1 (nor1).
  check "erasing $NOR0" erase_all $NOR0
  check "erasing $NOR1" erase_all $NOR1
  printf 'a=1\0\0' | image "$S/c0.img" 01 377
  printf 'a=0\0\0' | image "$S/c1.img" 00 377
  dd if="$S/c0.img" of=$NOR0 bs=4096 conv=notrunc 2> /dev/null
  dd if="$S/c1.img" of=$NOR1 bs=4096 conv=notrunc 2> /dev/null
  read_mtd $NOR2 0 $MiB "$S/victim.before"
  config confine-nor "$NOR0 0x0 0x20000" "$NOR1 0x0 0x20000"
  escape_run "kvput: the write of $NOR1 also opens $NOR2: refused" 1 "" \
"Can't open $NOR1: Permission denied
Error: can't write kvstore to flash
" "${NOR1#/dev/}" $NOR2 $E/kvput -c "$CFG" a 2
  read_mtd $NOR2 0 $MiB "$S/victim.after"
  check_file "$NOR2 left byte for byte" "$S/victim.before" "$S/victim.after"
  read_mtd $NOR0 0 $ENV_IMAGE_SIZE "$S/c0"
  read_mtd $NOR1 0 $ENV_IMAGE_SIZE "$S/c1"
  check_file "copy 0 left byte for byte" "$S/c0.img" "$S/c0"
  check_file "copy 1 left byte for byte" "$S/c1.img" "$S/c1"
  run "the real kvput writes the pair" 0 "" "" kvp a 2
  run "kvshow a" 0 "a=2
" "" kvs a
  put_back_nor confine ""

  case_ ubi-volume
  config confine-ubi "/dev/ubi0:env 0x0 0x20000 0x20000"
  read_mtd /dev/ubi0_0 0 262144 "$S/vol.before"
  read_mtd /dev/ubi0_3 0 131072 "$S/victim.before"
  escape_run "kvput: the volume update of ubi0_0 also opens ubi0_3: refused" 1 "" \
"Can't open /dev/ubi0_0: Permission denied
Error: can't write kvstore to flash
" ubi0_0 /dev/ubi0_3 $E/kvput -c "$CFG" a 2
  read_mtd /dev/ubi0_0 0 262144 "$S/vol.after"
  read_mtd /dev/ubi0_3 0 131072 "$S/victim.after"
  check_file "ubi0_0 left byte for byte" "$S/vol.before" "$S/vol.after"
  check_file "ubi0_3 left byte for byte" "$S/victim.before" "$S/victim.after"

  case_ block-device
  config confine-ram "/dev/ram0 -0x20000 0x20000"
  dd if=/dev/loop0 of="$S/victim.before" bs=65536 2> /dev/null
  dd if=/dev/ram0 of="$S/ram.before" bs=65536 2> /dev/null
  escape_run "kvput: the write of ram0 also opens loop0: refused" 1 "" \
"Can't open /dev/ram0: Permission denied
Error: can't write kvstore to flash
" ram0 /dev/loop0 $E/kvput -c "$CFG" a 2
  dd if=/dev/loop0 of="$S/victim.after" bs=65536 2> /dev/null
  dd if=/dev/ram0 of="$S/ram.after" bs=65536 2> /dev/null
  check_file "loop0 left byte for byte" "$S/victim.before" "$S/victim.after"
  check_file "ram0 left byte for byte" "$S/ram.before" "$S/ram.after"

  case_ files
  local F=/tmp/confine
  rm -rf $F
  mkdir -p $F/env $F/elsewhere
  fill 132 4096 > $F/elsewhere/victim
  cp $F/elsewhere/victim "$S/victim.orig"
  cp $F/elsewhere/victim $F/env/beside
  printf 'a=1\0\0' | image $F/env/env0 01 000
  printf 'a=0\0\0' | image $F/env/env1 00 000
  cp $F/env/env0 "$S/f0.img"
  cp $F/env/env1 "$S/f1.img"
  config confine-files "$F/env/env0 0x0 0x20000" "$F/env/env1 0x0 0x20000"
  escape_run "kvput: the write of a file of a pair also opens another file: refused" 1 "" \
"Can't open $F/env/env1: Permission denied
Error: can't write kvstore to flash
" env1 $F/elsewhere/victim $E/kvput -c "$CFG" a 2
  check_file "the other file left byte for byte" "$S/victim.orig" $F/elsewhere/victim
  check_file "copy 0 left byte for byte" "$S/f0.img" $F/env/env0
  check_file "copy 1 left byte for byte" "$S/f1.img" $F/env/env1
  # Without Landlock (the ruleset call answered as by a kernel without
  # it) the same seam does write the other file: the refusal above is the
  # kernel's.
  escape_run "kvput with the ruleset refused: as without confinement" 0 "" "" \
    env1 $F/elsewhere/victim env KVSTORE_ESCAPE_REFUSE=create:38 $E/kvput -c "$CFG" a 2
  check_eq "the other file written then" "escaped" "$(head -n 1 $F/elsewhere/victim)"

  # One copy in a plain file: kvput may replace it, and nothing else is
  # written; kvshow writes nothing at all, not even the copy.
  printf 'a=1\0\0' | image $F/env/single - 000
  cp "$S/victim.orig" $F/elsewhere/victim
  config confine-single "$F/env/single 0x0 0x20000"
  run "kvput writes nothing beside its copy" 0 "" "escape: Permission denied
" env KVSTORE_ESCAPE_TRY=$F/env/beside $E/kvput -c "$CFG" b 2
  check_file "the file beside it left byte for byte" "$S/victim.orig" $F/env/beside
  run "kvshow writes nothing, not even its copy" 0 "a=1
b=2
" "escape: Permission denied
" env KVSTORE_ESCAPE_TRY=$F/env/single $E/kvshow -c "$CFG"
  check_eq "nothing else in the directory" "beside env0 env1 single" "$(ls $F/env | tr '\n' ' ' | sed 's/ $//')"
}
