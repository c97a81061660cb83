// SPDX-License-Identifier: MIT
// The steps of writing a copy in place: onto flash, or at its offset of a
// block device or a file.
#pragma once

#include <stdint.h>

#include "storage/device.h"

// Writes the image at the offset of `d`, a block device or a file, in one
// step that goes on behind a short count.  0, or -1 after a message.
int write_copy_whole(const EnvDevice& d, int fd, const uint8_t* image);

// Erases and writes the write span of flash device `d` (NOR, NAND,
// DataFlash or gluebi), reading each step back.  Bytes
// written, or negative after a message.  Sets `relock_failed` when sectors
// unlocked for a step could not be locked again (the step is written all
// the same).  With `reached`, sets `*reached` to the end of the last step
// whose program was begun, after its erase (left alone when the write
// failed before any program).
int64_t write_copy_blocks(const EnvDevice& d, int fd, const uint8_t* image, bool* relock_failed,
                          int64_t* reached = nullptr);

// Programs `obsolete` into the flags byte of `d` on storage (no erase: it
// only clears bits) and reads it back.  0, or -1 after a message.
int mark_copy_obsolete(const EnvDevice& d, int fd, uint8_t obsolete);
