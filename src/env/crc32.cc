// SPDX-License-Identifier: MIT
// CRC-32: the portable slice-by-8 sum and the choice of the fastest one.
#include "env/crc32.h"

#include <pthread.h>
#include <string.h>

#include <array>
#include <bit>

namespace {

using Table = std::array<std::array<uint32_t, 256>, 8>;

// Table k answers for a byte followed by k zero bytes.
constexpr Table make_tables() {
    Table t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (size_t k = 1; k < 8; k++)
        for (uint32_t n = 0; n < 256; n++) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr Table tables = make_tables();

}  // namespace

uint32_t crc32_slice8(uint32_t crc, const uint8_t* buf, size_t len) {
    const auto& t = tables;
    crc = ~crc;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes a step, two steps a turn of the loop.
        auto step = [](uint32_t c, const uint8_t* p) {
            const auto& t = tables;
            uint32_t one, two;
            memcpy(&one, p, 4);
            memcpy(&two, p + 4, 4);
            one ^= c;
            return t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
                   t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
        };
        for (; len >= 16; buf += 16, len -= 16) crc = step(step(crc, buf), buf + 8);
        if (len >= 8) {
            crc = step(crc, buf);
            buf += 8;
            len -= 8;
        }
    }
    for (; len; buf++, len--) crc = t[0][(crc ^ *buf) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {

// Chosen once per process, whichever thread asks first.
pthread_once_t chosen_once = PTHREAD_ONCE_INIT;
const Crc32Impl* chosen_impl;

void choose_now() {
    // The portable sum comes first, the processor's own behind it.
    size_t n = crc32_all_count;
    chosen_impl = &crc32_all_impls[0];
    for (size_t i = 1; i < n; i++)
        if (crc32_all_impls[i].available()) {
            chosen_impl = &crc32_all_impls[i];
            break;
        }
}

const Crc32Impl& choose() {
    pthread_once(&chosen_once, choose_now);
    return *chosen_impl;
}

// The first call chooses and then steps aside.
uint32_t first_call(uint32_t crc, const uint8_t* buf, size_t len) {
    const Crc32Fn fn = choose().fn;
    crc32_chosen.store(fn, std::memory_order_relaxed);
    return fn(crc, buf, len);
}

}  // namespace

std::atomic<Crc32Fn> crc32_chosen{first_call};

uint32_t crc32(uint32_t crc, const uint8_t* buf, size_t len) {
    return crc32_chosen.load(std::memory_order_relaxed)(crc, buf, len);
}

const char* crc32_chosen_name() { return choose().name; }

const Crc32Impl* crc32_impls(size_t* count) {
    *count = crc32_all_count;
    return crc32_all_impls;
}
