// SPDX-License-Identifier: MIT
// CRC-32 with the ARMv8 CRC32 instructions, on 64-bit ARM and on an ARMv8
// core that runs a 32-bit system, when the kernel reports them.
#include <string.h>
#include <sys/auxv.h>

#include "env/crc32.h"

namespace {

#if defined(__aarch64__)

constexpr unsigned long HWCAP_CRC32_BIT = 1ul << 7;  // AT_HWCAP

inline uint32_t crc_byte(uint32_t crc, uint8_t v) {
    asm(".arch_extension crc\n\tcrc32b %w0, %w0, %w1" : "+r"(crc) : "r"(uint32_t(v)));
    return crc;
}
inline uint32_t crc_word(uint32_t crc, const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    asm(".arch_extension crc\n\tcrc32x %w0, %w0, %x1" : "+r"(crc) : "r"(v));
    return crc;
}
constexpr size_t WORD = 8;
bool has_crc32() { return getauxval(AT_HWCAP) & HWCAP_CRC32_BIT; }

#else

constexpr unsigned long HWCAP2_CRC32_BIT = 1ul << 4;  // AT_HWCAP2

// The instructions are ARMv8's: the assembler is told so for each one.
inline uint32_t crc_byte(uint32_t crc, uint8_t v) {
    asm(".arch armv8-a\n\t.arch_extension crc\n\tcrc32b %0, %0, %1\n\t.arch armv7-a"
        : "+r"(crc)
        : "r"(uint32_t(v)));
    return crc;
}
inline uint32_t crc_word(uint32_t crc, const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    asm(".arch armv8-a\n\t.arch_extension crc\n\tcrc32w %0, %0, %1\n\t.arch armv7-a" : "+r"(crc) : "r"(v));
    return crc;
}
constexpr size_t WORD = 4;
bool has_crc32() { return getauxval(AT_HWCAP2) & HWCAP2_CRC32_BIT; }

#endif

#if defined(__aarch64__)

// One CRC32X waits for the one before it, while the core could start one
// every cycle: three lanes of LANE bytes each are summed side by side, and
// the three sums joined.  A lane's sum is moved past the lanes behind it by
// multiplying it by x^(8n) modulo the polynomial: a carry-less product
// with x^(8n-33) (reflected, the product's bit 0 being x^62 of a 64-bit
// word that CRC32X multiplies by x^32), reduced by CRC32X itself.
constexpr size_t LANE = 1024;

// x^k modulo the polynomial, bit-reflected.
constexpr uint32_t x_pow(unsigned k) {
    uint32_t r = 0x80000000u;  // x^0
    for (; k; k--) r = (r >> 1) ^ (r & 1 ? 0xEDB88320u : 0);
    return r;
}
constexpr uint32_t PAST_ONE = x_pow(8 * LANE - 33);
constexpr uint32_t PAST_TWO = x_pow(8 * 2 * LANE - 33);

inline uint64_t clmul(uint32_t a, uint32_t b) {
    uint64_t r = 0;
    for (int i = 0; i < 32; i++)
        if (b >> i & 1) r ^= uint64_t(a) << i;
    return r;
}

inline uint32_t crc_u64(uint32_t crc, uint64_t v) {
    asm(".arch_extension crc\n\tcrc32x %w0, %w0, %x1" : "+r"(crc) : "r"(v));
    return crc;
}

// The register after `crc` has taken 3 * LANE bytes at `p`.
uint32_t three_lanes(uint32_t crc, const uint8_t* p) {
    uint32_t a = crc, b = 0, c = 0;
    for (size_t i = 0; i < LANE; i += WORD) {
        a = crc_word(a, p + i);
        b = crc_word(b, p + LANE + i);
        c = crc_word(c, p + 2 * LANE + i);
    }
    return crc_u64(0, clmul(a, PAST_TWO)) ^ crc_u64(0, clmul(b, PAST_ONE)) ^ c;
}

#endif

uint32_t crc32_armv8(uint32_t crc, const uint8_t* buf, size_t len) {
    crc = ~crc;
#if defined(__aarch64__)
    for (; len >= 3 * LANE; buf += 3 * LANE, len -= 3 * LANE) crc = three_lanes(crc, buf);
#endif
    for (; len >= WORD; buf += WORD, len -= WORD) crc = crc_word(crc, buf);
    for (; len; buf++, len--) crc = crc_byte(crc, *buf);
    return ~crc;
}

}  // namespace

extern const Crc32Impl crc32_all_impls[] = {crc32_portable, {"armv8-crc32", crc32_armv8, has_crc32}};
extern const size_t crc32_all_count = 2;
