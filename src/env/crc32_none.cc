// SPDX-License-Identifier: MIT
// No processor-specific CRC-32: slice-by-8 alone.
#include "env/crc32.h"

extern const Crc32Impl crc32_all_impls[] = {crc32_portable};
extern const size_t crc32_all_count = 1;
