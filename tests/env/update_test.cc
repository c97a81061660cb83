// SPDX-License-Identifier: MIT
// Changes of the loaded environment in memory, and committing them: a
// pair's commits one after another in one process, as a library caller
// makes them (each writes the copy the one before did not, and a commit
// with nothing changed writes nothing), and one write per command.
#include <errno.h>
#include <mtd/mtd-user.h>

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/crc32.h"
#include "env/image.h"
#include "env/store.h"
#include "sim/sim.h"
#include "support/loaded.h"
#include "support/storage_fixture.h"
#include "support/store.h"
#include "support/support.h"

namespace {

// The tests of this file, on the shared fixtures.
using UpdateLoaded = Loaded;
using Update = Storage;

using sim::Bytes;
using sim::Lines;
using Entries = std::vector<std::string>;

// A NOR pair (the boolean scheme): the copy written becomes the loaded one,
// so the next commit writes the other device and marks this one obsolete.
TEST(UpdateCommits, ABooleanPairAlternatesBetweenItsCopies) {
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
TEST(UpdateCommits, AnUnchangedPairIsWrittenOnlyWhenItsCopiesDiffer) {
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

struct WriteCase {
    const char* what;
    Entries before;
    const char* name;
    const char* value;
    int result;
    Entries after;
    int dirty;
};

TEST_F(UpdateLoaded, WriteCreatesOverwritesAndDeletes) {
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

TEST_F(UpdateLoaded, RemovalKeepsTheBytesBehindTheEndMarker) {
    using namespace std::string_literals;
    load("a=1\0bb=2\0\0tail"s);
    ASSERT_EQ(kvstore_write(&store, "a", nullptr), 0);
    EXPECT_EQ(area().substr(0, 14), "bb=2\0\0=2\0\0tail"s);
    load("a=1\0bb=2\0\0tail"s);
    ASSERT_EQ(kvstore_write(&store, "bb", nullptr), 0);
    EXPECT_EQ(area().substr(0, 14), "a=1\0\0\0=2\0\0tail"s);
}

TEST_F(UpdateLoaded, SpaceIsCheckedBeforeAnythingChanges) {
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

TEST_F(UpdateLoaded, DamagedAreasAreRefusedUntouched) {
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

TEST_F(Update, OneCommitWritesOneCopyAndOnlyWhenNeeded) {
    w.add_mtd("/dev/nand0", MTD_NANDFLASH, 0x80000, 0x20000, 0x800);
    w.add_mtd("/dev/nand1", MTD_NANDFLASH, 0x80000, 0x20000, 0x800);
    const std::string cfg = "/dev/nand0 0 0x20000 0x20000 2\n/dev/nand1 0 0x20000 0x20000 2\n";
    // The default environment into both copies: while they differ, every
    // load marks the environment for writing.
    for (int copy = 0; copy < 2; copy++) {
        ASSERT_EQ(load(cfg), 0);
        ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0);
    }

    auto erased_and_written = [&] {
        int64_t erased = 0, written = 0, writes = 0;
        for (const auto& e : w.log()) {
            if (e.call == sim::Call::MemErase) erased += e.length;
            if (e.call == sim::Call::Write) {
                written += e.length;
                writes++;
            }
        }
        return std::vector<int64_t>{erased, written, writes};
    };

    // Each command below runs as in a fresh process.
    // A command that changes nothing writes nothing.
    const char* const same[] = {"3"};
    store.opts = opts;
    w.clear_log();
    EXPECT_EQ(quiet([&] { return kvstore_put(&store, "bootdelay", same, 1); }), 0);
    EXPECT_EQ(erased_and_written(), (std::vector<int64_t>{0, 0, 0}));

    // One change: one copy written, exactly its span erased.
    const char* const change[] = {"4"};
    w.clear_log();
    EXPECT_EQ(quiet([&] { return kvstore_put(&store, "bootdelay", change, 1); }), 0);
    EXPECT_EQ(erased_and_written(), (std::vector<int64_t>{0x20000, 0x20000, 1}));

    // A script writes once, whatever its length.
    std::string script;
    for (int i = 0; i < 2000; i++) script += "var" + std::to_string(i % 300) + " " + std::to_string(i) + "\n";
    for (int i = 0; i < 100; i++) script += "var" + std::to_string(i) + "\n";
    write_file(dir / "script", script);
    w.clear_log();
    EXPECT_EQ(quiet([&] { return kvstore_apply_script(&store, (dir / "script").c_str()); }), 0);
    EXPECT_EQ(erased_and_written(), (std::vector<int64_t>{0x20000, 0x20000, 1}));
    ASSERT_EQ(load(cfg), 0);
    EXPECT_STREQ(kvstore_lookup(&store, "var299"), "1799");
    EXPECT_EQ(kvstore_lookup(&store, "var0"), nullptr);
}

}  // namespace
