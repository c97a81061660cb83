# SPDX-License-Identifier: MIT
# Hard links made by a user who may write the directory of the lock file
# or of an environment copy, on a kernel that does not protect them
# (fs.protected_hardlinks=0, the upstream default): root's files that
# they name are never written, truncated or followed.

# as_user COMMAND...: runs the command as the unprivileged user.
as_user() {
  su -s /bin/sh nobody -c "$*"
}

cases_hardlinks() {
  group hardlinks

  case_ setup
  grep -q '^nobody:' /etc/passwd 2> /dev/null || echo 'nobody:x:65534:65534:nobody:/:/bin/sh' >> /etc/passwd
  check "fs.protected_hardlinks=0" sysctl -w fs.protected_hardlinks=0
  local H=/tmp/hl
  rm -rf $H
  mkdir -p $H/root $H/shared
  chmod 0755 $H/root
  chown 65534:65534 $H/shared
  # Root's own file (a shadow file, a log) and root's own link to it.
  fill 122 $((ENV_IMAGE_SIZE + 4096)) > $H/root/victim
  chmod 0600 $H/root/victim
  cp $H/root/victim "$S/victim.orig"
  ln -s $H/root/victim $H/root/alias
  check "a user hard-links root's file" as_user ln $H/root/victim $H/shared/made-by-user
  check_eq "the user's link has root's file's owner" "0 2" "$(stat -c '%u %h' $H/shared/made-by-user)"
  rm -f $H/shared/made-by-user

  case_ lock-file
  as_user ln $H/root/victim $H/shared/kvshow.lock
  printf 'a=1\0\0' | image $H/env -  000
  config hl-single "$H/env 0x0 0x20000"
  run "kvshow with a hard-linked lock file" 1 "" "Error opening lock file $H/shared/kvshow.lock
" kvshow -c "$CFG" -l $H/shared a
  run "kvput with a hard-linked lock file" 1 "" "Error opening lock file $H/shared/kvshow.lock
" kvput -c "$CFG" -l $H/shared a 2
  check_file "root's file left byte for byte" "$S/victim.orig" $H/root/victim
  rm -f $H/shared/kvshow.lock

  case_ symbolic-link
  as_user ln $H/root/alias $H/shared/env
  check_eq "a second name of root's link" "2" "$(stat -c '%h' $H/shared/env)"
  config hl-link "$H/shared/env 0x0 0x20000"
  run "kvput through a hard-linked symbolic link" 1 "" \
"Refusing to follow $H/shared/env: symbolic link with 2 hard links
Error: environment not initialized
" kvp a 2
  check_file "root's file left byte for byte" "$S/victim.orig" $H/root/victim
  rm -f $H/shared/env

  case_ pair-copy
  printf 'a=1\0\0' | image $H/shared/a 01 000
  as_user ln $H/root/victim $H/shared/b
  config hl-pair "$H/shared/a 0x0 0x20000" "$H/shared/b 0x0 0x20000"
  run "kvput onto a hard-linked pair copy" 1 "" \
"Refusing to write $H/shared/b: it has 2 hard links
Error: can't write kvstore to flash
" kvp a 2
  check_file "root's file left byte for byte" "$S/victim.orig" $H/root/victim
  rm -f $H/shared/b

  case_ device-node
  # A static /dev: root's node of the NAND device, hard-linked by the user.
  erase_all $NAND1
  read_nand $NAND1 0 0x40000 "$S/nand.before"
  mknod $H/root/nand c "$(cut -d: -f1 /sys/class/mtd/${NAND1#/dev/}/dev)" \
    "$(cut -d: -f2 /sys/class/mtd/${NAND1#/dev/}/dev)"
  chmod 0600 $H/root/nand
  as_user ln $H/root/nand $H/shared/nand
  config hl-nand "$H/shared/nand 0x0 0x20000 0x20000 2"
  run "kvput onto a hard-linked device node" 1 "" \
"${BADCRC}Refusing to write $H/shared/nand: it has 2 hard links
Error: can't write kvstore to flash
" kvp a 2
  read_nand $NAND1 0 0x40000 "$S/nand.after"
  check_file "the NAND device left as it was" "$S/nand.before" "$S/nand.after"
  rm -rf $H
  sysctl -q -w fs.protected_hardlinks=1
}
