// SPDX-License-Identifier: MIT
// The flash's locks on the simulated devices: sectors unlocked for a
// write and locked again, and SPI NOR block protection.
#include <mtd/mtd-user.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/store.h"
#include "sim/sim.h"
#include "support/storage_fixture.h"
#include "support/support.h"

namespace {

// The tests of this file, on the shared fixture.
using Mtd = Storage;

using sim::Bytes;
using sim::Lines;
using Entries = std::vector<std::string>;

TEST_F(Mtd, LockedSectorsAreUnlockedAndRelocked) {
    // The copy and the block behind it are locked: the copy's blocks are
    // unlocked, and the whole locked area is locked again.
    sim::Device& nor = w.add_mtd("/dev/nor", MTD_NORFLASH, 0x100000, 0x10000);
    nor.set_locked(0, 0x30000);
    ASSERT_EQ(load("/dev/nor 0 0x20000 0x10000 2\n"), 0);
    ASSERT_EQ(kvstore_write(&store, "k", "v"), 0);
    w.clear_log();
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
    EXPECT_EQ(w.mutations("/dev/nor"),
              (Lines{"islocked 0x0+0x10000 =1", "islocked 0x10000+0x10000 =1", "islocked 0x20000+0x10000 =1",
                     "islocked 0x30000+0x10000", "unlock 0x0+0x20000", "islocked 0x0+0x10000",
                     "islocked 0x10000+0x10000", "erase 0x0+0x20000", "write 0x0+0x20000", "lock 0x0+0x30000",
                     "islocked 0x0+0x10000 =1", "islocked 0x10000+0x10000 =1", "islocked 0x20000+0x10000 =1"}));
    EXPECT_TRUE(nor.any_locked(0, 0x20000));
    EXPECT_FALSE(nor.any_locked(0x30000, 0xd0000));

    // NAND answers the lock calls with errors: the write goes on.
    sim::Device& nand = w.add_mtd("/dev/nand", MTD_NANDFLASH, 0x100000, 0x20000, 0x800);
    nand.locks_supported = false;
    ASSERT_EQ(load("/dev/nand 0 0x20000\n"), 0);
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
    EXPECT_EQ(err, "");
}

// SPI NOR block protection (top or bottom, 64 KiB << (BP - 1)): the chip
// ignores erases and programs of protected sectors without an error, and
// the spi-nor core refuses unlocks that would leave a hole.  A write that
// cannot clear the protection fails before anything is erased, and the
// protection is left as it was found.
TEST_F(Mtd, SpiNorBlockProtection) {
    struct Case {
        const char* what;
        std::string config;
        uint8_t bp;
        bool wp_pin;
        int64_t copies[2];  // offsets; the first one is loaded; -1: a single copy
        std::string err;    // empty: the write succeeds
        bool lock_calls = true;  // false: a driver without them, which cannot lift the protection
    } cases[] = {
        {"pair under a 256 KiB top protection: only the whole area can be unlocked",
         "/dev/spi 0x1c0000 0x20000 0x1000 0x20\n/dev/spi 0x1e0000 0x20000 0x1000 0x20\n", 3, false,
         {0x1c0000, 0x1e0000}, "Cannot unlock /dev/spi at 0x1e0000: Invalid argument\n"},
        {"a copy filling the protected top 128 KiB exactly", "/dev/spi 0x1e0000 0x20000 0x1000 0x20\n", 2,
         false, {0x1e0000, -1}, ""},
        {"write-protect pin asserted", "/dev/spi 0x1e0000 0x20000 0x1000 0x20\n", 2, true, {0x1e0000, -1},
         "Cannot unlock /dev/spi at 0x1e0000: Input/output error\n"},
        {"old copy's flags byte in the protected top 128 KiB",
         "/dev/spi 0x1e0000 0x20000 0x1000 0x20\n/dev/spi 0x1c0000 0x20000 0x1000 0x20\n", 2, false,
         {0x1e0000, 0x1c0000}, ""},
        // The bootloader protected it, and the driver cannot say so: the
        // program of the mark is ignored without a word, and only reading
        // it back tells.
        {"old copy's flags byte protected, behind a driver without lock calls",
         "/dev/spi 0x1e0000 0x20000 0x1000 0x20\n/dev/spi 0x1c0000 0x20000 0x1000 0x20\n", 2, false,
         {0x1e0000, 0x1c0000}, "Could not set obsolete flag: Input/output error\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimWorld world;
        sim::Device& spi = world.add_mtd("/dev/spi", MTD_NORFLASH, 0x200000, 0x1000);
        spi.block_protect = true;
        const bool pair = c.copies[1] >= 0;
        spi.put(uint64_t(c.copies[0]), bytes(make_image({"a=1"}, pair, 1)));
        if (pair) spi.put(uint64_t(c.copies[1]), bytes(make_image({"a=0"}, true, 0)));
        spi.bp = c.bp;
        spi.srp0 = c.bp != 0;  // as spi-nor's lock left it
        spi.wp_pin = c.wp_pin;
        spi.locks_supported = c.lock_calls;
        const Bytes before = spi.data;
        sim::SimInstall on(world);
        ASSERT_EQ(load(c.config), 0);
        ASSERT_EQ(kvstore_write(&store, "a", "5"), 0);
        const int rc = quiet([&] { return kvstore_commit(&store); });
        EXPECT_EQ(spi.bp, c.bp);
        EXPECT_FALSE(spi.tb);
        if (!c.err.empty() && !c.lock_calls) {
            // The new copy is written; both now say active, and the next
            // load takes copy 0, the old one: the failure must be told.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, c.err + "Error: can't write kvstore to flash\n");
            EXPECT_EQ(spi.at(uint64_t(c.copies[0]) + 4), 1);
            EXPECT_EQ(spi.at(uint64_t(c.copies[1]) + 4), 1);
            ASSERT_EQ(load(c.config), 0);
            EXPECT_EQ(loaded(), Entries{"a=1"});
            continue;
        }
        if (!c.err.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, c.err + "Error: can't write kvstore to flash\n");
            EXPECT_EQ(spi.data, before);
            EXPECT_EQ(world.count(sim::Call::MemErase), 0);
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(err, "");
        ASSERT_EQ(load(c.config), 0);
        EXPECT_EQ(loaded(), Entries{"a=5"});
        if (pair) {
            EXPECT_EQ(spi.at(uint64_t(c.copies[0]) + 4), 0);  // marked obsolete under the protection
        }
    }
}

}  // namespace
