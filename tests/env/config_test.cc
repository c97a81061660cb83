// The environment store in memory: CRC, the walk and the match rule,
// lookups, and every kind of change that kvstore_write makes.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/config.h"
#include "env/image.h"
#include "env/store.h"
#include "env/walk.h"
#include "support/support.h"

namespace {

using Entries = std::vector<std::string>;

TEST(EnvCrc, StandardCheckValue) {
    const char* nine = "123456789";
    EXPECT_EQ(crc32(0, reinterpret_cast<const uint8_t*>(nine), 9), 0xCBF43926u);
    EXPECT_EQ(crc32(0, nullptr, 0), 0u);
}

// A configuration line is taken apart as scanf's "%ms %lli %lx %lx %lx"
// took it, the way configuration files have always been read: the same
// fields convert to the same values, on written cases and on random lines.
TEST(EnvConfigLine, FieldsConvertAsScanfTakesThem) {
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

TEST(EnvDefault, TwentyRowsAndTwoNuls) {
    EXPECT_EQ(default_environment.size(), 965u);
    EXPECT_EQ(default_environment.substr(963), std::string_view("\0\0", 2));
    Entries rows;
    WalkResult r = env_walk(default_environment.data(), default_environment.size(),
                            [&](std::string_view e) {
                                rows.emplace_back(e);
                                return false;
                            });
    EXPECT_EQ(r, WALK_END);
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows.front(), "bootcmd=mtd read kernela ${loadaddr};bootfip ${loadaddr}");
    EXPECT_EQ(rows.back(), "bootmenu_5=reboot corvane=run rebootcorvane");
}

// Walks `area` as the store does and lists what it saw.
WalkResult walk(const std::string& area, Entries* seen, size_t* end = nullptr) {
    return env_walk(area.data(), area.size(),
                    [&](std::string_view e) {
                        seen->emplace_back(e);
                        return false;
                    },
                    end);
}

TEST(EnvWalk, NeverPassesTheBound) {
    using namespace std::string_literals;
    struct Case {
        std::string area;
        WalkResult result;
        Entries seen;
        size_t end;
    } cases[] = {
        {"\0garbage"s, WALK_END, {}, 0},
        {"a=1\0\0"s, WALK_END, {"a=1"}, 4},
        {"a=1\0b\0\0xx"s, WALK_END, {"a=1", "b"}, 6},
        // The last entry's NUL in the last byte: no room for the end marker.
        {"a=1\0b=2\0"s, WALK_NOT_TERMINATED, {"a=1", "b=2"}, 0},
        // No NUL before the bound.
        {"a=1\0bbbb"s, WALK_NOT_TERMINATED, {"a=1"}, 0},
        {"x"s, WALK_NOT_TERMINATED, {}, 0},
        {"xy"s, WALK_NOT_TERMINATED, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.area));
        // Each area sits in a buffer of exactly its size, so a read past the
        // bound is caught by the address sanitizer.
        char* exact = static_cast<char*>(malloc(c.area.size()));
        memcpy(exact, c.area.data(), c.area.size());
        Entries seen;
        size_t end = 0;
        WalkResult r = env_walk(exact, c.area.size(),
                                [&](std::string_view e) {
                                    seen.emplace_back(e);
                                    return false;
                                },
                                &end);
        free(exact);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(seen, c.seen);
        if (r == WALK_END) {
            EXPECT_EQ(end, c.end);
        }
    }
}

TEST(EnvMatch, KeyFollowedByEquals) {
    struct Case {
        const char* entry;
        const char* name;
        const char* value;  // null: no match
    } cases[] = {
        {"foo=1", "foo", "1"},       {"foo=", "foo", ""},       {"foobar=1", "foo", nullptr},
        {"fo=1", "foo", nullptr},    {"foo", "foo", nullptr},   {"foo=1", "foo=zz", "1"},
        {"=x", "", "x"},             {"a=1", "", nullptr},      {"Foo=1", "foo", nullptr},
        {"foo=a=b", "foo", "a=b"},   {"f", "foo", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " ~ " + c.name);
        std::string_view entry(c.entry);
        size_t at = env_match(entry, env_key(c.name));
        if (c.value) {
            EXPECT_EQ(entry.substr(at), c.value);
        } else {
            EXPECT_EQ(at, 0u);
        }
    }
}

// A loaded single-copy environment with the given data area.
class Loaded : public ::testing::Test {
protected:
    void load(const std::string& area, size_t env_size = ENV_SIZE_SINGLE) {
        kvstore_reset(&store);
        auto* image = static_cast<uint8_t*>(malloc(ENV_IMAGE_SIZE));
        memset(image, 0xA5, ENV_IMAGE_SIZE);
        memcpy(image + 4, area.data(), area.size());
        store.state.image = store.state.crc = image;
        store.state.data = reinterpret_cast<char*>(image + 4);
        store.state.ENV_SIZE = env_size;
    }
    void load(const Entries& entries) {
        std::string area;
        for (const auto& e : entries) area += e + '\0';
        area += '\0';
        load(area);
    }
    Entries entries() {
        Entries seen;
        walk(std::string(store.state.data, store.state.ENV_SIZE), &seen);
        return seen;
    }
    std::string area() { return std::string(store.state.data, store.state.ENV_SIZE); }

    EnvStore store;
};

TEST_F(Loaded, LookupsTakeTheFirstDefinition) {
    load(Entries{"a=1", "noeq", "a=2", "b="});
    EXPECT_STREQ(kvstore_lookup(&store, "a"), "1");
    EXPECT_STREQ(kvstore_lookup(&store, "b"), "");
    EXPECT_EQ(kvstore_lookup(&store, "noeq"), nullptr);
    EXPECT_EQ(kvstore_lookup(&store, "c"), nullptr);
    EXPECT_STREQ(kvstore_lookup_default("bootdelay"), "3");
    EXPECT_STREQ(kvstore_lookup_default("loadaddr"), "0x83200000");
    EXPECT_EQ(kvstore_lookup_default("a"), nullptr);
}

struct WriteCase {
    const char* what;
    Entries before;
    const char* name;
    const char* value;
    int result;
    Entries after;
    int dirty;
};

TEST_F(Loaded, WriteCreatesOverwritesAndDeletes) {
    const WriteCase cases[] = {
        {"create", {"a=1"}, "b", "2", 0, {"a=1", "b=2"}, 1},
        {"create in an empty environment", {}, "a", "1", 0, {"a=1"}, 1},
        {"overwrite moves to the end", {"a=0", "b=2"}, "a", "1", 0, {"b=2", "a=1"}, 1},
        {"same value: nothing to do", {"a=1", "b=2"}, "a", "1", 0, {"a=1", "b=2"}, 0},
        {"delete the first", {"a=1", "b=2", "c=3"}, "a", nullptr, 0, {"b=2", "c=3"}, 1},
        {"delete the last", {"a=1", "b=2"}, "b", "", 0, {"a=1"}, 1},
        {"delete the only one", {"a=1"}, "a", nullptr, 0, {}, 1},
        {"delete a missing one", {"a=1"}, "z", nullptr, 0, {"a=1"}, 0},
        {"empty value deletes", {"a=1", "b=2"}, "a", "", 0, {"b=2"}, 1},
        {"the first of two definitions", {"a=1", "a=2"}, "a", "3", 0, {"a=2", "a=3"}, 1},
        {"a value with '='", {}, "a", "x=y", 0, {"a=x=y"}, 1},
        {"the empty name", {"a=1"}, "", "v", 0, {"a=1", "=v"}, 1},
        {"a name with '='", {"a=1"}, "a=b", "c", -EINVAL, {"a=1"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.before);
        EXPECT_EQ(kvstore_write(&store, c.name, c.value), c.result);
        EXPECT_EQ(entries(), c.after);
        EXPECT_EQ(store.state.dirty, c.dirty);
    }
}

TEST_F(Loaded, RemovalKeepsTheBytesBehindTheEndMarker) {
    using namespace std::string_literals;
    load("a=1\0bb=2\0\0tail"s);
    ASSERT_EQ(kvstore_write(&store, "a", nullptr), 0);
    EXPECT_EQ(area().substr(0, 14), "bb=2\0\0=2\0\0tail"s);
    load("a=1\0bb=2\0\0tail"s);
    ASSERT_EQ(kvstore_write(&store, "bb", nullptr), 0);
    EXPECT_EQ(area().substr(0, 14), "a=1\0\0\0=2\0\0tail"s);
}

TEST_F(Loaded, SpaceIsCheckedBeforeAnythingChanges) {
    // "a=1", then one big variable, leaving `left` bytes from the end
    // marker to the end of the data area.
    auto filled = [&](size_t left) {
        std::string area = std::string("a=1") + '\0' + "big=" +
                           std::string(ENV_SIZE_SINGLE - 9 - left, 'x') + '\0' + '\0';
        load(area);
    };

    // "b=22" takes n + v + 3 = 6 bytes from the end marker on: an exact fit.
    filled(6);
    EXPECT_EQ(kvstore_write(&store, "b", "22"), 0);
    EXPECT_EQ(entries().back(), "b=22");
    EXPECT_EQ(store.state.data[ENV_SIZE_SINGLE - 1], '\0');
    EXPECT_EQ(store.state.data[ENV_SIZE_SINGLE - 2], '\0');

    // One byte less: refused, and nothing changes.
    filled(5);
    std::string before = area();
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvstore_write(&store, "b", "22"), -ENOSPC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: environment overflow, \"b\" not changed\n");
    EXPECT_EQ(area(), before);
    EXPECT_EQ(store.state.dirty, 0);

    // An overwrite counts the bytes that removing the old definition frees:
    // "a=1" frees 4, and "a=1234" needs 8.
    filled(4);
    EXPECT_EQ(kvstore_write(&store, "a", "1234"), 0);
    EXPECT_EQ(entries().back(), "a=1234");
    filled(3);
    before = area();
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvstore_write(&store, "a", "1234"), -ENOSPC);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: environment overflow, \"a\" not changed\n");
    EXPECT_EQ(area(), before);
    EXPECT_STREQ(kvstore_lookup(&store, "a"), "1");
    EXPECT_EQ(store.state.dirty, 0);
}

TEST_F(Loaded, DamagedAreasAreRefusedUntouched) {
    using namespace std::string_literals;
    // No end marker behind the entry that is found: the update refuses.
    std::string area = "a=1\0b"s + std::string(ENV_SIZE_SINGLE - 5, 'b');
    load(area);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvstore_write(&store, "z", "1"), -EINVAL);
    EXPECT_EQ(kvstore_write(&store, "a", nullptr), -EINVAL);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("## Error: environment not terminated\n"), std::string::npos);
    EXPECT_EQ(this->area(), area);
    EXPECT_EQ(store.state.dirty, 0);
}

}  // namespace
