// SPDX-License-Identifier: MIT
// The default environment, and loading a pair: which copy is taken, and
// the pairs that are refused.
#include <errno.h>
#include <mtd/mtd-user.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "env/image.h"
#include "env/store.h"
#include "env/walk.h"
#include "sim/sim.h"
#include "support/storage_fixture.h"
#include "support/support.h"

namespace {

// The tests of this file, on the shared fixture.
using Image = Storage;

using Entries = std::vector<std::string>;

// The size follows from the layout: rows and their NULs fill bytes 0 to 963, the NUL at 963 ends
// the last row, and the one at 964 is the empty entry that ends the list, which makes 965.
TEST(ImageDefault, TwentyRowsAndTwoNuls) {
    EXPECT_EQ(default_environment.size(), 965u);
    EXPECT_EQ(default_environment.substr(963), std::string_view("\0\0", 2));
    Entries rows;
    // The callback returns false to keep the walk going, so the result has to be WALK_END and rows
    // holds the whole list.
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

// Flags bytes of copy 0 and copy 1, both with a valid CRC, and the index of the copy that must be
// loaded.
struct ChoiceCase {
    uint8_t flags0, flags1;
    int current;
};

TEST_F(Image, PairChoiceByFlagsByte) {
    w.add_mtd("/dev/nor0", MTD_NORFLASH, 0x20000, 0x10000);
    w.add_mtd("/dev/nor1", MTD_NORFLASH, 0x20000, 0x10000);
    w.add_mtd("/dev/nand0", MTD_NANDFLASH, 0x20000, 0x20000, 0x800);
    w.add_mtd("/dev/nand1", MTD_NANDFLASH, 0x20000, 0x20000, 0x800);
    // Under the boolean scheme the bytes are not compared as counters: 2 and 3 give copy 0, 0xFF
    // wins over 0 or 7 on either side, and equal bytes give copy 0.
    const ChoiceCase boolean[] = {{1, 0, 0}, {0, 1, 1}, {1, 1, 0}, {0xFF, 0, 0},
                                  {0, 0xFF, 1}, {2, 3, 0}, {0xFF, 0xFF, 0}, {7, 0xFF, 1}};
    // The larger counter is newer except across the wrap, where 0 follows 255. Only that exact
    // pair counts as a wrap: 200 and 3 give copy 0, although 3 is just 59 steps after 200 modulo
    // 256.
    const ChoiceCase incremental[] = {{5, 6, 1}, {255, 0, 1}, {0, 255, 0}, {7, 7, 0}, {200, 3, 0}};
    // Both copies are rewritten for each case, so no case depends on the one before. The data
    // differ (x=0 and x=1) so that the loaded entries show which copy was taken, independently of
    // dev_current.
    auto check = [&](const std::string& a, const std::string& b, const ChoiceCase& c,
                     FlagScheme scheme) {
        SCOPED_TRACE(a + " " + std::to_string(c.flags0) + "/" + std::to_string(c.flags1));
        w.device(a).put(0, bytes(make_image({"x=0"}, true, c.flags0)));
        w.device(b).put(0, bytes(make_image({"x=1"}, true, c.flags1)));
        ASSERT_EQ(load(a + " 0 0x20000\n" + b + " 0 0x20000\n"), 0);
        EXPECT_EQ(store.state.flag_scheme, scheme);
        EXPECT_EQ(store.state.dev_current, c.current);
        EXPECT_EQ(loaded(), Entries{c.current ? "x=1" : "x=0"});
        EXPECT_EQ(store.state.dirty, 1);  // the data differ
        EXPECT_EQ(*store.state.flags, c.current ? c.flags1 : c.flags0);
    };
    for (const auto& c : boolean) check("/dev/nor0", "/dev/nor1", c, FLAG_BOOLEAN);
    for (const auto& c : incremental) check("/dev/nand0", "/dev/nand1", c, FLAG_INCREMENTAL);

    // Equal data, both valid: nothing to write.
    w.device("/dev/nor0").put(0, bytes(make_image({"x=0"}, true, 1)));
    // The images now differ in the flags byte alone, so a clean state also shows that this byte is
    // left out of the comparison that sets dirty.
    w.device("/dev/nor1").put(0, bytes(make_image({"x=0"}, true, 0)));
    ASSERT_EQ(load("/dev/nor0 0 0x20000\n/dev/nor1 0 0x20000\n"), 0);
    EXPECT_EQ(store.state.dirty, 0);
    EXPECT_EQ(store.state.dev_current, 0);

    // Only copy 1 valid: it is taken whatever the flags say.
    std::string broken = make_image({"x=0"}, true, 1);
    // Byte 10 lies behind the CRC, the flags byte and the text of x=0 with its two NULs. A flipped
    // bit there still breaks the sum, which covers the whole data area, and the flags byte keeps
    // its 1.
    broken[10] ^= 1;
    w.device("/dev/nor0").put(0, bytes(broken));
    ASSERT_EQ(load("/dev/nor0 0 0x20000\n/dev/nor1 0 0x20000\n"), 0);
    EXPECT_EQ(store.state.dev_current, 1);
    // The damaged copy 0 makes the state dirty, but falling back to a valid copy gives no warning.
    EXPECT_EQ(store.state.dirty, 1);
    EXPECT_EQ(err, "");

    // Neither valid: the default rows over copy 0's data, copy 0 current.
    w.device("/dev/nor1").put(0, bytes(broken));
    ASSERT_EQ(load("/dev/nor0 0 0x20000\n/dev/nor1 0 0x20000\n"), 0);
    EXPECT_EQ(err, "Warning: Bad CRC, using default environment\n");
    EXPECT_EQ(store.state.dev_current, 0);
    EXPECT_EQ(loaded().size(), 20u);
    // The default rows replace the data only: the flags byte is still the 1 read from the damaged
    // copy 0.
    EXPECT_EQ(*store.state.flags, 1);
}

TEST_F(Image, PairFailures) {
    w.add_mtd("/dev/nor0", MTD_NORFLASH, 0x20000, 0x10000);
    w.add_mtd("/dev/nand0", MTD_NANDFLASH, 0x20000, 0x20000, 0x800);
    w.add_ubi("/dev/ubi0_0", 0x40000);
    write_file(dir / "file", make_image({}, true));
    struct {
        std::string cfg;
        int rc;
        std::string err;
    } cases[] = {
        {"/dev/nor0 0 0x20000\n/dev/nand0 0 0x20000\n", -22, "Incompatible flash types!\n"},
        {dir / "file" + " 0 0x20000\n/dev/ubi0_0 0 0x20000 0x20000\n", -22,
         "Incompatible flash types!\n"},
        {"/dev/nor0 0 0x20000\n/dev/nand0 0 0x10000\n", -22,
         "Redundant environments have unequal size\n"},
        {"/dev/nor0 0 0x20000\n/dev/none 0 0x20000\n", -22,
         "Cannot open /dev/none: No such file or directory\n"},
    };
    // The third case differs in both kind and size and expects only the size message, so the sizes
    // must be compared before the kinds. A missing device gives -22 as well, not the number of its
    // open error. After each failure no image may be left in the store.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg);
        EXPECT_EQ(load(c.cfg), c.rc);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(store.state.image, nullptr);
    }
    // One unreadable copy fails the whole load.
    w.add_mtd("/dev/nor1", MTD_NORFLASH, 0x20000, 0x10000);
    // Unlike a bad CRC, a read error does not let the other copy stand in: the load returns -EIO,
    // which is -5.
    w.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/nor1", .err = EIO});
    EXPECT_EQ(load("/dev/nor0 0 0x20000\n/dev/nor1 0 0x20000\n"), -5);
    EXPECT_EQ(err, "Read error on /dev/nor1: Input/output error\n");
}

// Which kinds of storage make a pair, and how its flags byte tells the
// newer copy: flash pairs are of one kind, while a file and a block device
// are rewritten alike and pair with each other.
TEST_F(Image, PairsOfKinds) {
    const char* const kinds[] = {"nor", "nand", "dataflash", "gluebi", "ubi", "block", "file"};
    // Creates the storage for copy n of a kind and returns its configuration line without the
    // newline. The number in the name keeps the two copies of one kind apart.
    auto place = [&](const std::string& kind, int n) -> std::string {
        const std::string name = kind + char('0' + n);
        if (kind == "nor") w.add_mtd("/dev/" + name, MTD_NORFLASH, 0x20000, 0x10000);
        if (kind == "nand") w.add_mtd("/dev/" + name, MTD_NANDFLASH, 0x20000, 0x20000, 0x800);
        if (kind == "dataflash") w.add_mtd("/dev/" + name, MTD_DATAFLASH, 0x20000, 0x200, 0x200);
        // An erase block of 0x1f800 is smaller than the 0x20000 environment, so the volume needs
        // two of them.
        if (kind == "gluebi") w.add_mtd("/dev/" + name, MTD_UBIVOLUME, 0x1f800 * 2, 0x1f800, 2048);
        if (kind == "ubi") {
            w.add_ubi("/dev/ubi0_" + std::to_string(n), 0x40000);
            return "/dev/ubi0_" + std::to_string(n) + " 0 0x20000 0x20000";
        }
        if (kind == "block") w.add_block("/dev/" + name, 0x100000);
        if (kind == "file") {
            // Content of all 0xFF has no valid CRC, yet a file pair must still load with 0: the
            // default environment stands in.
            write_file(dir / name, std::string(ENV_IMAGE_SIZE, '\xff'));
            return std::string(dir / name) + " 0 0x20000";
        }
        return "/dev/" + name + " 0 0x20000";
    };
    // The pairs that load, with their scheme; every other one is refused.
    const struct {
        const char *a, *b;
        FlagScheme scheme;
    } pairs[] = {
        {"nor", "nor", FLAG_BOOLEAN},          {"dataflash", "dataflash", FLAG_BOOLEAN},
        {"nand", "nand", FLAG_INCREMENTAL},    {"gluebi", "gluebi", FLAG_INCREMENTAL},
        {"ubi", "ubi", FLAG_INCREMENTAL},      {"block", "block", FLAG_INCREMENTAL},
        {"file", "file", FLAG_INCREMENTAL},    {"file", "block", FLAG_INCREMENTAL},
        {"block", "file", FLAG_INCREMENTAL},
    };
    // Indexed by copy number, then by position in kinds. The storage is set up once here and
    // shared by the loads below.
    std::string line[2][7];
    for (int n = 0; n < 2; n++)
        for (int k = 0; k < 7; k++) line[n][k] = place(kinds[k], n);
    // Walks the 49 ordered combinations, of which nine load. Order counts, which is why file with
    // block and block with file are both in the table; gluebi with ubi is refused.
    for (int a = 0; a < 7; a++)
        for (int b = 0; b < 7; b++) {
            SCOPED_TRACE(std::string(kinds[a]) + " with " + kinds[b]);
            // FLAG_NONE stands for a pair that is not in the table and so must be refused.
            FlagScheme want = FLAG_NONE;
            for (const auto& p : pairs)
                if (kinds[a] == std::string(p.a) && kinds[b] == std::string(p.b)) want = p.scheme;
            const int rc = load(line[0][a] + "\n" + line[1][b] + "\n");
            if (want == FLAG_NONE) {
                EXPECT_EQ(rc, -22);
                EXPECT_EQ(err, "Incompatible flash types!\n");
            } else {
                EXPECT_EQ(rc, 0) << err;
                EXPECT_EQ(store.state.flag_scheme, want);
            }
        }
}

}  // namespace
