// CRC-32: the portable slice-by-8 sum and the choice of the fastest one.
#include "env/crc32.h"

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

bool always() { return true; }

}  // namespace

// Architecture-specific sums (crc32_x86.cc, crc32_arm.cc); the table is
// empty on other processors.
extern const Crc32Impl crc32_arch_impls[];
extern const size_t crc32_arch_count;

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

const Crc32Impl portable = {"slice-by-8", crc32_slice8, always};

const Crc32Impl* chosen_impl = nullptr;

const Crc32Impl& choose() {
    if (!chosen_impl) {
        chosen_impl = &portable;
        for (size_t i = 0; i < crc32_arch_count; i++)
            if (crc32_arch_impls[i].available()) {
                chosen_impl = &crc32_arch_impls[i];
                break;
            }
    }
    return *chosen_impl;
}

// The first call chooses and then steps aside.
uint32_t first_call(uint32_t crc, const uint8_t* buf, size_t len) {
    crc32_chosen = choose().fn;
    return crc32_chosen(crc, buf, len);
}

}  // namespace

Crc32Fn crc32_chosen = first_call;

uint32_t crc32(uint32_t crc, const uint8_t* buf, size_t len) { return crc32_chosen(crc, buf, len); }

const char* crc32_chosen_name() { return choose().name; }

const Crc32Impl* crc32_impls(size_t* count) {
    static Crc32Impl all[1 + 4];
    static size_t n = 0;
    if (!n) {
        all[n++] = portable;
        for (size_t i = 0; i < crc32_arch_count && n < sizeof(all) / sizeof(all[0]); i++)
            all[n++] = crc32_arch_impls[i];
    }
    *count = n;
    return all;
}
