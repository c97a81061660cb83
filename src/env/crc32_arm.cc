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

uint32_t crc32_armv8(uint32_t crc, const uint8_t* buf, size_t len) {
    crc = ~crc;
    for (; len >= WORD; buf += WORD, len -= WORD) crc = crc_word(crc, buf);
    for (; len; buf++, len--) crc = crc_byte(crc, *buf);
    return ~crc;
}

}  // namespace

extern const Crc32Impl crc32_arch_impls[] = {{"armv8-crc32", crc32_armv8, has_crc32}};
extern const size_t crc32_arch_count = 1;
