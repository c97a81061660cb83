// SPDX-License-Identifier: MIT
// What the store asks of storage: probing, reading and writing the copies
// on their devices, each named by its device record.
#pragma once

#include <stdint.h>

#include "storage/device.h"
#include "storage/ecc.h"

// Classifies `d`, completes its geometry and checks its range.  0, or -1
// after a message.
int probe_device(EnvDevice& d);

// Reads the copy of `d` into `image` (ENV_IMAGE_SIZE bytes): a UBI volume
// from its first byte, any other kind from its offset.  0, or -1 after a
// message.  With `skipped`, the bad NAND blocks stepped over are added to
// `*skipped`.  With `ecc`, its figures are set: on NAND those of the
// ECC over the whole copy and the device's bitflip_threshold (`taken`
// false elsewhere, or where the kernel gives none).
int read_copy(const EnvDevice& d, uint8_t* image, int* skipped = nullptr, EccFigures* ecc = nullptr);

// Writes the finished `image` as copy `target`: the other copy of a pair
// (target is not current, the loaded copy `current` never touched until
// the new one is complete), or, with both the same record, the one copy in
// place, a plain file through a temporary file and a rename.  For a pair
// with `obsolete` >= 0, then programs that value into the flags byte of
// `current` (no UBI).  0, or negative after a message.
int write_copy(EnvDevice& current, EnvDevice& target, const uint8_t* image, int obsolete);

// Removes the replacement of `d` made ahead of a write, if the write did
// not take it.
void release_prepared(EnvDevice& d);
