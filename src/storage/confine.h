// SPDX-License-Identifier: MIT
// The kernel holds a command to the copies it was configured for.
//
// Once the configuration is read, the copies found and the lock taken,
// kvshow and kvput (and a library caller that asks, as the kvstore
// command does) give up, with Landlock, every file-system write that
// their job has no use for: kvshow all of them, kvput all but
//   - writing each configured copy (the device node, UBI volume or file
//     that the path walk found, that file alone);
//   - for one copy in a plain file, making and removing regular files in
//     its directory, for the rename of the replacement and the removal of
//     temporary files left behind.  Landlock grants a directory's rights
//     beneath it as well; the temporary file is made before the
//     restriction, so that no file there needs to be opened for writing;
//   - writing the force_ro switch of a block device that is to be written
//     (an eMMC boot partition): the copy that the commit writes, the one
//     of a single copy or the other copy of a pair, not the loaded one.
// Reads are not restricted, nor are device ioctls: the MTD, UBI and block
// calls stay as they are.  Every rule is made from a descriptor of the
// walk, never from a path looked up again.
//
// A kernel without Landlock (or a filter that forbids it) leaves the
// command as it was.  The rights handled are those of the ABI that the
// kernel reports: ABI 1 has no right for renames across directories (2)
// and none for truncation (3), so on a kernel that reports less than 3 a
// truncation stays possible.
#pragma once

#include <span>

#include "storage/device.h"

// Restricts the process as above: `writing` for kvput, with `copies` (1
// or 2) configured and the loaded copy `current`, or -1 when every copy is
// to be written (a library caller's several commits, both copies written
// with the default environment).  0 when restricted; 1 when the kernel
// offers no restriction, nothing changed; -1 after the message, before
// anything is written.
int confine_writes(std::span<EnvDevice> copies, int current, bool writing);
