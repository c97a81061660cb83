// SPDX-License-Identifier: MIT
// Reading a copy's range, stepping over bad NAND blocks.
#pragma once

#include <stdint.h>

#include "storage/device.h"
#include "storage/ecc.h"

// Reads `count` bytes of `d`'s range from `offset` on, stepping over bad
// NAND blocks.  The count read, or -1 after a message.  With `skipped`,
// the number of bad blocks stepped over is added to `*skipped`; with
// `ecc`, on NAND, the ECC figures of the reads are added to `*ecc`.
int64_t read_copy_blocks(const EnvDevice& d, int fd, void* buf, uint32_t count, int64_t offset,
                         int* skipped = nullptr, EccFigures* ecc = nullptr);
