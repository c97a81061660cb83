// SPDX-License-Identifier: MIT
// What the ECC of raw NAND said about one read of a copy: the bit flips it
// corrected, the most of them in one ECC step, the errors it could not
// correct, and the device's threshold above which the MTD layer itself
// calls a read "corrected, move the data" (EUCLEAN).
#pragma once

#include <stdint.h>

struct EccFigures {
    bool taken = false;       // NAND: the figures below were taken for this read
    bool per_step = false;    // max_bitflips is known (the kernel's MEMREAD read it)
    uint32_t corrected = 0;   // bit flips corrected
    uint32_t max_bitflips = 0;  // the most bit flips in one ECC step (per_step only)
    uint32_t uncorrectable = 0;  // ECC steps that could not be corrected
    int threshold = -1;       // the device's bitflip_threshold; -1 where sysfs has none
};
