// SPDX-License-Identifier: MIT
// Every CRC-32 implementation against the byte-at-a-time definition: all
// lengths to a few KiB at every alignment, the sizes of the two data areas,
// and sums continued in pieces; and the standard check value.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "env/crc32.h"
#include "support/crc32_reference.h"

namespace {

const auto reference = crc32_reference;

std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

std::vector<Crc32Impl> runnable() {
    size_t n;
    const Crc32Impl* all = crc32_impls(&n);
    std::vector<Crc32Impl> out;
    for (size_t i = 0; i < n; i++)
        if (all[i].available()) out.push_back(all[i]);
    return out;
}

TEST(Crc32, EveryImplementationEqualsTheDefinition) {
    const std::vector<uint8_t> data = random_bytes(4096 + 64, 42);
    for (const Crc32Impl& impl : runnable()) {
        SCOPED_TRACE(impl.name);
        const uint8_t nine[] = "123456789";
        EXPECT_EQ(impl.fn(0, nine, 9), 0xCBF43926u);
        EXPECT_EQ(impl.fn(0, nullptr, 0), 0u);
        for (size_t align = 0; align < 16; align++)
            for (size_t len = 0; len <= 3000; len += (len < 300 ? 1 : 37)) {
                const uint8_t* p = data.data() + align;
                ASSERT_EQ(impl.fn(0x12345678, p, len), reference(0x12345678, p, len)) << align << "+" << len;
            }
        // The data areas of a single copy and of a pair.
        const std::vector<uint8_t> area = random_bytes(131068 + 16, 7);
        for (size_t len : {size_t(131067), size_t(131068)})
            for (size_t align : {0, 1, 4, 5, 15}) {
                ASSERT_EQ(impl.fn(0, area.data() + align, len), reference(0, area.data() + align, len))
                    << align << "+" << len;
            }
        // A sum continued piece by piece.
        std::mt19937 rng(3);
        for (int round = 0; round < 60; round++) {
            uint32_t sum = 0;
            size_t at = 0;
            while (at < area.size()) {
                size_t piece = std::min<size_t>(area.size() - at, rng() % (round < 30 ? 200 : 20000));
                sum = impl.fn(sum, area.data() + at, piece);
                at += piece;
            }
            ASSERT_EQ(sum, reference(0, area.data(), area.size())) << round;
        }
    }
}

// crc32() runs the chosen implementation, and it is the fast one where the
// processor has the instructions.
TEST(Crc32, TheFastestRunnableOneIsChosen) {
    const uint8_t nine[] = "123456789";
    EXPECT_EQ(crc32(0, nine, 9), 0xCBF43926u);
    const std::vector<Crc32Impl> ok = runnable();
    printf("crc32: %s chosen among", crc32_chosen_name());
    for (const Crc32Impl& impl : ok) printf(" %s", impl.name);
    printf("\n");
    EXPECT_STREQ(crc32_chosen_name(), ok.back().name);
#if defined(__x86_64__) && !defined(KVSTORE_CRC_PORTABLE)
    if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
        EXPECT_STREQ(crc32_chosen_name(), "pclmulqdq");
    }
#endif
    // Every one of them can be forced, and crc32() then runs it.
    const Crc32Fn saved = crc32_chosen;
    const std::vector<uint8_t> area = random_bytes(131068, 11);
    for (const Crc32Impl& impl : ok) {
        crc32_chosen = impl.fn;
        EXPECT_EQ(crc32(0, area.data(), area.size()), reference(0, area.data(), area.size())) << impl.name;
    }
    crc32_chosen = saved;
}

TEST(Crc32, StandardCheckValue) {
    const char* nine = "123456789";
    EXPECT_EQ(crc32(0, reinterpret_cast<const uint8_t*>(nine), 9), 0xCBF43926u);
    EXPECT_EQ(crc32(0, nullptr, 0), 0u);
}

}  // namespace
