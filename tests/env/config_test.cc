// SPDX-License-Identifier: MIT
// The configuration file's lines, taken apart into a copy's location.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "env/config.h"
#include "env/store.h"

namespace {

// A configuration line is taken apart as scanf's "%ms %lli %lx %lx %lx"
// took it, the way configuration files have always been read: the same
// fields convert to the same values, on written cases and on random lines.
TEST(Config, FieldsConvertAsScanfTakesThem) {
    auto check = [](const std::string& line) {
        SCOPED_TRACE("line \"" + line + "\"");
        char* path = nullptr;
        long long offset = 0;
        unsigned long env_size = 0, erase_size = 0, sectors = 0;
        int fields = sscanf(line.c_str(), "%ms %lli %lx %lx %lx", &path, &offset, &env_size,
                            &erase_size, &sectors);
        EnvDevice dev{};
        dev.devname = nullptr;
        bool entry = parse_config_line(line.c_str(), &dev);
        ASSERT_EQ(entry, fields >= 3);
        if (entry) {
            EXPECT_STREQ(dev.devname, path);
            EXPECT_EQ(dev.devoff, offset);
            EXPECT_EQ(dev.env_size, uint32_t(env_size));
            EXPECT_EQ(dev.erase_size, uint32_t(erase_size));
            EXPECT_EQ(dev.env_sectors, uint32_t(sectors));
        }
        free(dev.devname);
        free(path);
    };
    const char* written[] = {
        "/dev/mtd1 0x0 0x20000 0x10000 2",
        "  /dev/mtd1\t0 20000",
        "/dev/mtd1 -0x20000 0x20000",
        "/dev/mtd1 0x20000",                 // no size
        "/dev/mtd1",
        "",
        "   ",
        "/dev/mtd1 010 0x20000",             // octal offset
        "/dev/mtd1 08 0x20000",              // octal stops at 8: the size is 8
        "/dev/mtd1 0x 20000",                // a bare prefix is 0
        "/dev/mtd1 0xg 20000",
        "/dev/mtd1 - 20000",                 // a sign alone
        "/dev/mtd1 +5 +20000 -1 0X1f",
        "/dev/mtd1 99999999999999999999 0x20000",     // out of range
        "/dev/mtd1 0 fffffffffffffffffffff 0x10000",
        "/dev/mtd1 0 0x20000 zz 3",          // the erase size does not convert
        "/dev/mtd1 0 0x20000 0x10000 2 extra words",
        "/dev/mtd1 0 0x20000\v0x10000\f2\r",
        "/dev/mtd1 0 0x2g000",
        "/dev/mtd1 0x0x 0",
    };
    for (const char* line : written) check(line);
    // Random lines over the characters that matter.
    const char alphabet[] = " \t\v0123456789aAfFgxX+-/";
    uint32_t x = 12345;
    for (int i = 0; i < 20000; i++) {
        std::string line;
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        for (int n = int(x % 24); n > 0; n--) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            line += alphabet[x % (sizeof(alphabet) - 1)];
        }
        check(line);
        if (testing::Test::HasFailure()) break;
    }
}

// A bare "0x" is a whole field worth 0, and the next field begins after
// its x: "0x 20000" is a copy at offset 0 of 0x20000 bytes, as kvshow has
// always read it.  Large and negative fields keep the C library's range.
TEST(Config, NumberFieldsByValue) {
    struct Case {
        const char* line;
        bool entry;
        long long offset;
        uint32_t env_size, erase_size, sectors;
    } cases[] = {
        {"/dev/mtd1 0x 20000", true, 0, 0x20000, 0, 0},
        {"/dev/mtd1 0 0x", true, 0, 0, 0, 0},
        {"/dev/mtd1 0 0x20000 0x 4", true, 0, 0x20000, 0, 4},
        {"/dev/mtd1 0x0x 0", false, 0, 0, 0, 0},
        {"/dev/mtd1 0xg 20000", false, 0, 0, 0, 0},
        {"/dev/mtd1 -0x20000 0x20000", true, -0x20000, 0x20000, 0, 0},
        {"/dev/mtd1 010 0x20000", true, 8, 0x20000, 0, 0},
        {"/dev/mtd1 99999999999999999999 0x20000", true, 0x7fffffffffffffffLL, 0x20000, 0, 0},
        {"/dev/mtd1 -99999999999999999999 0x20000", true, -0x7fffffffffffffffLL - 1, 0x20000, 0, 0},
        {"/dev/mtd1 0 -1 -0x10000", true, 0, 0xffffffff, 0xffff0000, 0},
        {"/dev/mtd1 0 fffffffffffffffffffff 0x10000", true, 0, 0xffffffff, 0x10000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EnvDevice dev{};
        dev.devname = nullptr;
        ASSERT_EQ(parse_config_line(c.line, &dev), c.entry);
        if (!c.entry) continue;
        EXPECT_EQ(dev.devoff, c.offset);
        EXPECT_EQ(dev.env_size, c.env_size);
        EXPECT_EQ(dev.erase_size, c.erase_size);
        EXPECT_EQ(dev.env_sectors, c.sectors);
        free(dev.devname);
    }
}

}  // namespace
