// SPDX-License-Identifier: MIT
// The CRC-32 of every environment copy: IEEE 802.3, reflected polynomial
// 0xEDB88320, preset to all ones and complemented at the end.  Start from 0
// for a new sum; a sum can be continued piece by piece.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

uint32_t crc32(uint32_t crc, const uint8_t* buf, size_t len);

// The implementations behind crc32(), each with the same contract.  The
// fastest one that the processor runs is chosen at the first call, once
// per process.
using Crc32Fn = uint32_t (*)(uint32_t crc, const uint8_t* buf, size_t len);

struct Crc32Impl {
    const char* name;
    Crc32Fn fn;
    bool (*available)();  // whether this processor runs it
};

// Slice-by-8 on 8 KiB of constant tables: the fallback everywhere.
uint32_t crc32_slice8(uint32_t crc, const uint8_t* buf, size_t len);

// Every implementation this build has, the portable one first.
const Crc32Impl* crc32_impls(size_t* count);

// That list, defined by the file of the processor's own sums
// (crc32_x86.cc, crc32_arm.cc; crc32_none.cc elsewhere).
extern const Crc32Impl crc32_all_impls[];
extern const size_t crc32_all_count;
// The portable entry, first in that list.
inline bool crc32_always() { return true; }
inline constexpr Crc32Impl crc32_portable{"slice-by-8", crc32_slice8, crc32_always};

// The one crc32() uses, chosen at the first call in whichever thread.
// Assigning it (tests only) forces another.
extern std::atomic<Crc32Fn> crc32_chosen;
// Its name ("slice-by-8", "pclmulqdq", "armv8-crc32").
const char* crc32_chosen_name();
