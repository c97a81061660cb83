// SPDX-License-Identifier: MIT
// The CRC-32 by its definition, one bit at a time: what every fast
// implementation is held to.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline uint32_t crc32_reference(uint32_t crc, const uint8_t* p, size_t len) {
    crc = ~crc;
    for (size_t i = 0; i < len; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}
