// Commits one after another in one process, as a library caller makes
// them: each writes the copy the one before did not, and a commit with
// nothing changed writes nothing.
#include <mtd/mtd-user.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "env/crc32.h"
#include "env/image.h"
#include "env/store.h"
#include "support/store.h"
#include "sim/sim.h"
#include "support/support.h"

namespace {

using sim::Bytes;
using sim::Lines;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A NOR pair (the boolean scheme): the copy written becomes the loaded one,
// so the next commit writes the other device and marks this one obsolete.
TEST(Commits, ABooleanPairAlternatesBetweenItsCopies) {
    EnvStore store;
    sim::SimWorld world;
    sim::Device& a = world.add_mtd("/dev/mtd1", MTD_NORFLASH, 0x20000, 0x10000, 1);
    sim::Device& b = world.add_mtd("/dev/mtd2", MTD_NORFLASH, 0x20000, 0x10000, 1);
    a.put(0, bytes(make_image({"x=1"}, true, 1)));
    b.put(0, bytes(make_image({"x=0"}, true, 0)));
    sim::SimInstall on(world);
    TempDir dir;
    write_file(dir / "cfg", "/dev/mtd1 0 0x20000 0x10000 2\n/dev/mtd2 0 0x20000 0x10000 2\n");
    const std::string cfg = dir / "cfg";
    EnvOptions opts{cfg.c_str(), nullptr};
    ASSERT_EQ(load_store(&store, opts), 0);

    ASSERT_EQ(kvstore_write(&store, "x", "2"), 0);
    ASSERT_EQ(kvstore_store(&store), 0);
    EXPECT_EQ(store.state.dev_current, 1);
    EXPECT_EQ(store.state.dirty, 0);
    EXPECT_EQ(b.get(0, ENV_IMAGE_SIZE), bytes(make_image({"x=2"}, true, 1)));
    EXPECT_EQ(a.at(4), 0);

    world.clear_log();
    ASSERT_EQ(kvstore_store(&store), 0);
    EXPECT_EQ(world.mutations(), Lines{});

    ASSERT_EQ(kvstore_write(&store, "x", "3"), 0);
    world.clear_log();
    ASSERT_EQ(kvstore_store(&store), 0);
    EXPECT_EQ(store.state.dev_current, 0);
    EXPECT_EQ(world.mutations("/dev/mtd1"),
              (Lines{"islocked 0x0+0x10000", "islocked 0x10000+0x10000", "erase 0x0+0x20000",
                     "write 0x0+0x20000"}));
    EXPECT_EQ(world.mutations("/dev/mtd2"), (Lines{"islocked 0x0+0x10000", "write 0x4+0x1"}));
    EXPECT_EQ(a.get(0, ENV_IMAGE_SIZE), bytes(make_image({"x=3"}, true, 1)));
    EXPECT_EQ(b.at(4), 0);
    kvstore_reset(&store);

    // What a fresh load then takes.
    ASSERT_EQ(load_store(&store, opts), 0);
    EXPECT_EQ(store.state.dev_current, 0);
    EXPECT_STREQ(kvstore_lookup(&store, "x"), "3");
    kvstore_reset(&store);
}

// Gives a pair's copy the CRC word `want` by choosing the four data bytes
// at `at`: the CRC is affine in those 32 bits, so the bits are solved for
// over GF(2).  The copy's own CRC word is set to match.
void forge_crc(std::string& image, size_t at, uint32_t want) {
    auto crc_of = [&] {
        return crc32(0, reinterpret_cast<const uint8_t*>(image.data()) + 5, ENV_SIZE_REDUNDANT);
    };
    for (size_t i = 0; i < 4; i++) image[at + i] = 0;
    const uint32_t base = crc_of();
    // rows[i]: the CRC change of bit i, with the bit itself as the tag.
    std::array<std::pair<uint32_t, uint32_t>, 32> rows{};
    for (int bit = 0; bit < 32; bit++) {
        image[at + bit / 8] = char(1 << (bit % 8));
        rows[bit] = {crc_of() ^ base, uint32_t(1) << bit};
        image[at + bit / 8] = 0;
    }
    std::array<int, 32> pivot_of{};  // the column each row was reduced on
    for (int col = 31, row = 0; col >= 0; col--) {
        int pivot = row;
        while (pivot < 32 && !(rows[pivot].first >> col & 1)) pivot++;
        ASSERT_LT(pivot, 32) << "the four bytes do not span the CRC";
        std::swap(rows[row], rows[pivot]);
        pivot_of[row] = col;
        for (int r = 0; r < 32; r++)
            if (r != row && (rows[r].first >> col & 1)) {
                rows[r].first ^= rows[row].first;
                rows[r].second ^= rows[row].second;
            }
        row++;
    }
    uint32_t need = want ^ base, bits = 0;
    for (int row = 0; row < 32; row++)
        if (need >> pivot_of[row] & 1) bits ^= rows[row].second, need ^= rows[row].first;
    ASSERT_EQ(need, 0u);
    for (size_t i = 0; i < 4; i++) image[at + i] = char(bits >> (8 * i));
    ASSERT_EQ(crc_of(), want);
    for (size_t i = 0; i < 4; i++) image[i] = char(want >> (8 * i));
}

// A commit with nothing changed writes a NAND pair only when its copies
// differ, also when their CRC words are the same.
TEST(Commits, AnUnchangedPairIsWrittenOnlyWhenItsCopiesDiffer) {
    struct Case {
        const char* what;
        bool differ;
    };
    for (const Case c : {Case{"equal copies", false}, Case{"copies with one CRC word", true}}) {
        SCOPED_TRACE(c.what);
        EnvStore store;
        sim::SimWorld world;
        sim::Device& a = world.add_mtd("/dev/mtd1", MTD_NANDFLASH, 0x20000, 0x20000, 0x800);
        sim::Device& b = world.add_mtd("/dev/mtd2", MTD_NANDFLASH, 0x20000, 0x20000, 0x800);
        const std::string newer = make_image({"x=0"}, true, 6);
        std::string older = make_image({c.differ ? "x=1" : "x=0"}, true, 5);
        if (c.differ) {
            forge_crc(older, 5 + 100, get_le32(reinterpret_cast<const uint8_t*>(newer.data())));
            ASSERT_EQ(older.compare(0, 4, newer, 0, 4), 0);
        }
        a.put(0, bytes(newer));
        b.put(0, bytes(older));
        sim::SimInstall on(world);
        TempDir dir;
        write_file(dir / "cfg", "/dev/mtd1 0 0x20000\n/dev/mtd2 0 0x20000\n");
        const std::string cfg = dir / "cfg";
        EnvOptions opts{cfg.c_str(), nullptr};
        ASSERT_EQ(load_store(&store, opts), 0);
        ASSERT_EQ(store.state.dev_current, 0);
        ASSERT_EQ(kvstore_write(&store, "x", "0"), 0);  // the value it has
        world.clear_log();
        ASSERT_EQ(kvstore_store(&store), 0);
        if (c.differ) {
            EXPECT_EQ(world.mutations("/dev/mtd1"), Lines{});
            EXPECT_NE(world.mutations("/dev/mtd2"), Lines{});
            EXPECT_EQ(b.get(0, ENV_IMAGE_SIZE), bytes(make_image({"x=0"}, true, 7)));
        } else {
            EXPECT_EQ(world.mutations(), Lines{});
        }
        kvstore_reset(&store);
    }
}

}  // namespace
