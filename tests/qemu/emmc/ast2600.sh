# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# The AST2600 machine on the private qemu-system-arm 10.0 (bash), sourced by
# install-deps.sh, which checks that it starts, and by run-vm.sh, which
# boots it: both start it with the same command.
#
# That QEMU is Debian's, unpacked under ROOT rather than installed, and it
# was built to look for its modules in /usr/lib/x86_64-linux-gnu/qemu,
# where the system's own QEMU of another version keeps its modules
# (ui-opengl from qemu-system-common, audio-pa and the other sound and
# display modules from qemu-system-gui).  QEMU cannot load a module of
# another build: it says "Only modules from the same build can be loaded"
# and stops on an assertion.  So this one never goes there:
#   - a folder qemu-bundle beside the executable makes QEMU take each
#     folder it was built with (modules, data, firmware) under that one;
#     ROOT/usr/bin/qemu-bundle -> ../.. is ROOT itself, and nothing is
#     searched under / any more;
#   - QEMU_MODULE_DIR, searched before those, names ROOT's modules too;
#   - the machine asks for no sound and no display (-audio none, -display
#     none), so it loads no module at all: a sound or display module that
#     the unpacked packages lack is not looked for.

# ast2600_pin ROOT: QEMU of ROOT takes its folders from ROOT alone.
ast2600_pin() {
  ln -sfn ../.. "$1/usr/bin/qemu-bundle"
}

# ast2600_pinned ROOT: ast2600_pin was done.
ast2600_pinned() {
  [ "$(readlink "$1/usr/bin/qemu-bundle" 2> /dev/null)" = ../.. ]
}

# ast2600_command ROOT: sets the array ast2600 to the command that starts
# the machine (its card, kernel, serial port and monitor still to add).
ast2600_command() {
  # shellcheck disable=SC2054 # the commas are within the machine's options
  ast2600=(env QEMU_MODULE_DIR="$1/usr/lib/x86_64-linux-gnu/qemu"
    LD_LIBRARY_PATH="$1/usr/lib/x86_64-linux-gnu"
    "$1/usr/bin/qemu-system-arm" -L "$1/usr/share/qemu"
    -machine ast2600-evb,boot-emmc=on -accel tcg,thread=multi
    -display none -audio none -nic none -no-reboot)
}

# ast2600_starts ROOT: starts the machine stopped before its first
# instruction and quits it from the monitor.  When it does not get that
# far, prints why in one line (QEMU's first message that is not a
# warning) and fails.
ast2600_starts() {
  local ast2600 out rc=0
  ast2600_command "$1"
  out=$(echo quit | timeout 60 "${ast2600[@]}" -S -monitor stdio -serial null 2>&1 > /dev/null) || rc=$?
  [ "$rc" != 0 ] || return 0
  out=$(grep -v -m 1 -e '^ *$' -e ': warning: ' <<< "$out" || true)
  echo "status $rc${out:+: $out}"
  return 1
}
