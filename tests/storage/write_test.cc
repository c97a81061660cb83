// SPDX-License-Identifier: MIT
// Writing a copy on the simulated devices: the exact calls on each kind of
// storage, the read-back, marking a pair's loaded copy obsolete, failing
// syncs, and ranges the MTD records cannot carry.
#include <errno.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/image.h"
#include "env/store.h"
#include "sim/sim.h"
#include "storage/storage.h"
#include "support/storage_fixture.h"
#include "support/support.h"

namespace {

// The tests of this file, on the shared fixture.
using Write = Storage;

using sim::Bytes;
using sim::Lines;
using Entries = std::vector<std::string>;

// Loads, sets one variable and commits, with standard error in err.
struct WriteCase {
    const char* what;
    std::string config;
    Lines target_ops;  // mutations and queries on the written device
};

TEST_F(Write, WriteSequencePerGeometry) {
    w.add_mtd("/dev/nor", MTD_NORFLASH, 0x100000, 0x10000);
    w.add_mtd("/dev/nor256", MTD_NORFLASH, 0x100000, 0x40000);
    w.add_mtd("/dev/df", MTD_DATAFLASH, 0x100000, 0x200, 0x200);
    w.add_mtd("/dev/nand", MTD_NANDFLASH, 0x100000, 0x20000, 0x800).set_bad(0x20000);
    w.add_block("/dev/blk", 0x100000);
    const WriteCase cases[] = {
        {"NOR 64 KiB x 2", "/dev/nor 0x20000 0x20000 0x10000 2",
         {"islocked 0x20000+0x10000", "islocked 0x30000+0x10000", "erase 0x20000+0x20000",
          "write 0x20000+0x20000"}},
        {"NOR 64 KiB x 4: only the span is erased", "/dev/nor 0x40000 0x20000 0x10000 4",
         {"islocked 0x40000+0x10000", "islocked 0x50000+0x10000", "erase 0x40000+0x20000",
          "write 0x40000+0x20000"}},
        {"NOR 256 KiB x 1 with read-back", "/dev/nor256 0x40000 0x20000 0x40000 1",
         {"islocked 0x40000+0x40000", "erase 0x40000+0x40000", "write 0x40000+0x40000"}},
        {"DataFlash without erase", "/dev/df 0 0x20000 0x1000 0x20",
         {"islocked 0x0+0x1000 !EOPNOTSUPP", "write 0x0+0x20000"}},
        {"NAND with its first block bad", "/dev/nand 0x20000 0x20000 0x20000 2",
         {"badblock? 0x20000 =1", "badblock? 0x40000", "islocked 0x40000+0x20000",
          "erase 0x40000+0x20000", "write 0x40000+0x20000"}},
        {"block device in place", "/dev/blk 0x10000 0x20000", {"write 0x10000+0x20000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dev = c.config.substr(0, c.config.find(' '));
        sim::Device& d = w.device(dev);
        d.fill(0, d.size(), 0xFF);
        if (d.kind == sim::Kind::Block) d.fill(0, d.size(), 0);
        d.fill(0xE0000, 0x10000, 0x5A);  // data that belongs to someone else
        ASSERT_EQ(load(c.config + "\n"), 0);
        ASSERT_EQ(kvstore_write(&store, "new", "value"), 0);
        w.clear_log();
        ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(w.mutations(dev), c.target_ops);
        // The reads of the write are the read-back only; the copy is back.
        ASSERT_EQ(load(c.config + "\n"), 0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(loaded().back(), "new=value");
        EXPECT_EQ(d.get(0xE0000, 0x10000), Bytes(0x10000, 0x5A));
    }
}

TEST_F(Write, ReadBackKeepsTheRestOfTheEraseBlock) {
    sim::Device& nor = w.add_mtd("/dev/nor", MTD_NORFLASH, 0x100000, 0x40000);
    nor.fill(0x20000, 0x20000, 0x42);  // the second half of the block holds other data
    ASSERT_EQ(load("/dev/nor 0 0x20000 0x40000 1\n"), 0);
    ASSERT_EQ(kvstore_write(&store, "k", "v"), 0);
    w.clear_log();
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0);
    EXPECT_EQ(nor.get(0x20000, 0x20000), Bytes(0x20000, 0x42));
    Lines reads;
    for (const auto& l : w.render("/dev/nor"))
        if (l.rfind("read", 0) == 0) reads.push_back(l);
    // Once before the erase, once to verify what was written.
    EXPECT_EQ(reads, (Lines{"read 0x0+0x40000", "read 0x0+0x40000"}));
}

// The read-back of what was written is asked again after EINTR, and goes
// on behind a short count from where it stopped: neither fails the write.
TEST_F(Write, ReadBackAfterAnInterruptAndAShortCount) {
    w.add_mtd("/dev/nor", MTD_NORFLASH, 0x100000, 0x10000);
    ASSERT_EQ(load("/dev/nor 0 0x20000 0x10000 2\n"), 0);
    ASSERT_EQ(kvstore_write(&store, "k", "v"), 0);
    w.clear_log();
    w.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/nor", .err = EINTR});
    w.fail({.nth = 2, .call = sim::Call::Read, .path = "/dev/nor", .short_count = 0x1000});
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
    EXPECT_EQ(err, "");
    Lines reads;
    for (const auto& l : w.render("/dev/nor"))
        if (l.rfind("read", 0) == 0 || l.rfind("seek", 0) == 0) reads.push_back(l);
    EXPECT_EQ(reads, (Lines{"seek 0x0", "seek 0x0", "read 0x0+0x20000 !EINTR", "read 0x0+0x20000 =0x1000",
                            "read 0x1000+0x1f000"}));
    ASSERT_EQ(load("/dev/nor 0 0x20000 0x10000 2\n"), 0);
    EXPECT_EQ(loaded().back(), "k=v");

    // A read-back that brings nothing fails the write as an I/O error,
    // whatever an interrupted read before it left behind.
    ASSERT_EQ(kvstore_write(&store, "k", "w"), 0);
    w.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/nor", .err = EINTR});
    w.fail({.nth = 2, .call = sim::Call::Read, .path = "/dev/nor", .short_count = 0});
    EXPECT_EQ(quiet([&] { return kvstore_commit(&store); }), -1);
    EXPECT_EQ(err, "Read error on /dev/nor: Input/output error\nError: can't write kvstore to flash\n");
}

// A copy on DataFlash of 528-byte pages ends inside its 249th page: the
// page is written whole, with what the rest of it held.
TEST_F(Write, DataFlashPagesAreWrittenWhole) {
    sim::Device& df = w.add_mtd("/dev/df", MTD_DATAFLASH, 528 * 1024, 528, 528);
    df.fill(0, df.size(), 0x42);
    ASSERT_EQ(load("/dev/df 0 0x20000\n"), 0);
    ASSERT_EQ(kvstore_write(&store, "k", "v"), 0);
    w.clear_log();
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
    EXPECT_EQ(w.mutations("/dev/df"), (Lines{"islocked 0x0+0x210 !EOPNOTSUPP", "write 0x0+0x20190"}));
    EXPECT_EQ(df.get(0x20000, 0x190), Bytes(0x190, 0x42));
    ASSERT_EQ(load("/dev/df 0 0x20000\n"), 0);
    EXPECT_EQ(loaded().back(), "k=v");
}

TEST_F(Write, NandWithoutAGoodBlockIsRefusedBeforeAnyErase) {
    sim::Device& nand = w.add_mtd("/dev/nand", MTD_NANDFLASH, 0x100000, 0x20000, 0x800);
    nand.put(0, bytes(make_image({"a=1"})));
    ASSERT_EQ(load("/dev/nand 0 0x20000 0x20000 2\n"), 0);
    nand.set_bad(0);
    nand.set_bad(0x20000);
    ASSERT_EQ(kvstore_write(&store, "a", "2"), 0);
    w.clear_log();
    EXPECT_EQ(quiet([&] { return kvstore_commit(&store); }), -1);
    EXPECT_EQ(err, "End of range reached, aborting\nError: can't write kvstore to flash\n");
    EXPECT_EQ(w.mutations("/dev/nand"),
              (Lines{"badblock? 0x0 =1", "badblock? 0x20000 =1", "badblock? 0x40000"}));

    // A bad block behind the range ends the search there.
    nand.set_bad(0x40000);
    w.clear_log();
    EXPECT_EQ(quiet([&] { return kvstore_commit(&store); }), -1);
    EXPECT_EQ(err, "End of range reached, aborting\nError: can't write kvstore to flash\n");
    EXPECT_EQ(w.mutations("/dev/nand"),
              (Lines{"badblock? 0x0 =1", "badblock? 0x20000 =1", "badblock? 0x40000 =1"}));
}

// NOR and DataFlash pairs: the new copy is written active, then the old
// copy's flags byte is programmed to 0 (obsolete) without an erase.
TEST_F(Write, BooleanPairMarksTheLoadedCopyObsolete) {
    struct Case {
        const char* what;
        uint8_t type;
        Lines target_ops, loaded_ops;
    } cases[] = {
        {"NOR", MTD_NORFLASH,
         {"islocked 0x0+0x10000", "islocked 0x10000+0x10000", "erase 0x0+0x20000", "write 0x0+0x20000"},
         {"islocked 0x0+0x10000", "write 0x4+0x1"}},
        {"DataFlash", MTD_DATAFLASH, {"islocked 0x0+0x10000 !EOPNOTSUPP", "write 0x0+0x20000"},
         {"islocked 0x0+0x10000 !EOPNOTSUPP", "write 0x4+0x1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimWorld world;
        const uint32_t unit = c.type == MTD_DATAFLASH ? 0x200 : 0x10000;  // a DataFlash page
        sim::Device& a = world.add_mtd("/dev/mtd1", c.type, 0x20000, unit, c.type == MTD_DATAFLASH ? unit : 1);
        sim::Device& b = world.add_mtd("/dev/mtd2", c.type, 0x20000, unit, c.type == MTD_DATAFLASH ? unit : 1);
        a.put(0, bytes(make_image({"x=1"}, true, 1)));
        b.put(0, bytes(make_image({"x=0"}, true, 0)));
        sim::SimInstall on(world);
        const std::string cfg = "/dev/mtd1 0 0x20000 0x10000 2\n/dev/mtd2 0 0x20000 0x10000 2\n";
        ASSERT_EQ(load(cfg), 0);
        ASSERT_EQ(store.state.dev_current, 0);
        ASSERT_EQ(kvstore_write(&store, "x", "2"), 0);
        Bytes before = a.get(0, ENV_IMAGE_SIZE);
        world.clear_log();
        ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(world.mutations("/dev/mtd2"), c.target_ops);
        // Nothing else of the loaded copy changes.
        EXPECT_EQ(world.mutations("/dev/mtd1"), c.loaded_ops);
        before[4] = 0;
        EXPECT_EQ(a.get(0, ENV_IMAGE_SIZE), before);
        EXPECT_EQ(b.at(4), 1);
        ASSERT_EQ(load(cfg), 0);
        EXPECT_EQ(store.state.dev_current, 1);
        EXPECT_EQ(loaded(), Entries{"x=2"});
        EXPECT_EQ(store.state.dirty, 1);  // the two copies differ now
    }
}

// A failed sync of what was just written fails the write: the data may
// never reach the medium.  The loaded copy is synced only where its flags
// byte was programmed (NOR), never where nothing was written to it (a pair
// of files), and MTD character devices, which answer a sync with EINVAL
// or EROFS, are synced as far as they can be.
TEST_F(Write, SyncFailuresOfTheNewCopyFailTheWrite) {
    write_file(dir / "a", make_image({"p=1"}, true, 3));
    write_file(dir / "b", make_image({"p=1"}, true, 2));
    w.add_mtd("/dev/nor0", MTD_NORFLASH, 0x20000, 0x20000);
    w.add_mtd("/dev/nor1", MTD_NORFLASH, 0x20000, 0x20000);
    const std::string files = dir / "a" + " 0 0x20000\n" + dir / "b" + " 0 0x20000\n";
    const std::string nor = "/dev/nor0 0 0x20000\n/dev/nor1 0 0x20000\n";
    struct Case {
        const std::string* config;
        int nth;       // which sync fails
        bool loaded;   // it is the loaded copy's
        int err;
        bool fails;
        bool reported;
    } cases[] = {
        {&files, 1, false, EIO, true, true},   {&files, 1, false, EROFS, true, true},
        {&files, 1, false, EINVAL, true, true}, {&nor, 2, false, EROFS, false, false},
        {&nor, 2, false, EINVAL, false, false}, {&nor, 2, false, EIO, true, true},
        {&nor, 1, true, EIO, true, true},      {&nor, 1, true, EINVAL, false, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.config + std::to_string(c.nth) + " " + strerror(c.err));
        ASSERT_EQ(load(*c.config), 0);
        const int current = store.state.dev_current;
        const std::string loaded = store.devices[current].devname;
        const std::string synced = c.loaded ? loaded : store.devices[1 - current].devname;
        ASSERT_EQ(kvstore_write(&store, "p", std::to_string(100 + ++round).c_str()), 0);
        w.clear_log();
        w.fail({.nth = c.nth, .call = sim::Call::Fsync, .err = c.err});
        EXPECT_EQ(quiet([&] { return kvstore_commit(&store); }), c.fails ? -1 : 0);
        std::string want = c.reported ? "fsync failed on " + synced + ": " + strerror(c.err) + "\n" : "";
        if (c.fails) want += "Error: can't write kvstore to flash\n";
        EXPECT_EQ(err, want);
        if (c.config == &files) {
            EXPECT_EQ(w.count(sim::Call::Fsync, loaded), 0) << "the loaded file was synced";
        }
        w.clear_faults();
    }
}

// A pair's new copy on flash whose write fails is erased again, so that
// what the command says is what the next load takes: the loaded copy.
// Copy 0 is loaded; copy 1 is written and fails.  The copies' data ends in
// their first page and the rest is erased flash, as on a board: a copy
// whose first page alone was programmed passes its CRC too.
TEST_F(Write, APairsFailedCopyIsErasedAgain) {
    struct Case {
        const char* what;
        uint8_t type;
        uint32_t erase, page;
        std::vector<uint64_t> bad;           // bad blocks of the target device
        std::vector<uint64_t> weak;          // worn pages, by offset: their next program fails
        std::map<uint64_t, uint8_t> misread; // target cells that read back wrong
        int erase_fails;                     // 0, or the target's erase that fails
        std::string messages;
        uint64_t reached;                    // bytes of the target's range erased again
        size_t blob = 0;                     // a variable of this many bytes fills more blocks
    };
    const std::string write_error = "Write error on /dev/mtd1: Input/output error\n";
    const std::string error = "Error: can't write kvstore to flash\n";
    const Case cases[] = {
        {"NAND, the copy's first page fails its program", MTD_NANDFLASH, 0x20000, 0x800, {}, {0}, {}, 0,
         write_error + error, 0x20000},
        {"NAND, its last page fails", MTD_NANDFLASH, 0x20000, 0x800, {}, {0x1f800}, {}, 0,
         write_error + error, 0x20000},
        {"NAND of 16 KiB blocks, a page in the fourth good block fails", MTD_NANDFLASH, 0x4000, 0x200,
         {0x4000}, {0x10200}, {}, 0, write_error + error, 0x14000, 0x10000},
        {"NAND, a page programs but reads back wrong", MTD_NANDFLASH, 0x20000, 0x800, {}, {},
         {{0x1ff00, 0x10}}, 0, "Verify error on /dev/mtd1 at 0x1ff00\n" + error, 0x20000},
        {"NOR, a cell programs but reads back wrong", MTD_NORFLASH, 0x10000, 1, {}, {}, {{0x10, 0x01}}, 0,
         "Verify error on /dev/mtd1 at 0x10\n" + error, 0x20000},
        {"DataFlash, a cell reads back wrong", MTD_DATAFLASH, 0x200, 0x200, {}, {}, {{0x1fffe, 0x80}}, 0,
         "Verify error on /dev/mtd1 at 0x1fffe\n" + error, 0x20000},
        // The erase again fails as well: said once, the copy stays.
        {"NAND, its last page fails and so does the erase again", MTD_NANDFLASH, 0x20000, 0x800, {},
         {0x1f800}, {}, 2, write_error + "Cannot erase the failed copy on /dev/mtd1: Input/output error\n" + error,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimWorld world;
        const uint32_t size = 0x40000;
        sim::Device& cur = world.add_mtd("/dev/mtd0", c.type, size, c.erase, c.page);
        sim::Device& tgt = world.add_mtd("/dev/mtd1", c.type, size, c.erase, c.page);
        const bool boolean = c.type != MTD_NANDFLASH;
        Entries env = {"slot=a"};
        if (c.blob) env.push_back("blob=" + std::string(c.blob, 'x'));
        const Bytes loaded_copy = bytes(make_image(env, true, boolean ? 1 : 5));
        cur.put(0, loaded_copy);
        for (uint64_t b : c.bad) tgt.set_bad(b);
        // The target holds an older copy, stepped over its bad blocks.
        const Bytes older = bytes(make_image({"slot=old"}, true, boolean ? 0 : 4));
        for (uint64_t at = 0, done = 0; done < older.size(); at += c.erase) {
            if (tgt.bad[at / c.erase]) continue;
            tgt.put(at, Bytes(older.begin() + done, older.begin() + done + c.erase));
            done += c.erase;
        }
        for (uint64_t w : c.weak) tgt.weak_pages[w / c.page] = 0;
        tgt.misread = c.misread;
        sim::SimInstall on(world);
        const uint32_t sectors = 0x40000 / c.erase;
        char line[64];
        snprintf(line, sizeof line, " 0 0x20000 0x%x 0x%x\n", c.erase, sectors);
        const std::string cfg = std::string("/dev/mtd0") + line + "/dev/mtd1" + line;
        ASSERT_EQ(load(cfg), 0);
        ASSERT_EQ(store.state.dev_current, 0);
        ASSERT_EQ(kvstore_write(&store, "slot", "b"), 0);
        const Bytes target_before = tgt.get(0, size);
        if (c.erase_fails) world.fail({.nth = c.erase_fails, .call = sim::Call::MemErase, .path = "/dev/mtd1"});
        EXPECT_EQ(quiet([&] { return kvstore_commit(&store); }), -1);
        EXPECT_EQ(err, c.messages);
        // The loaded copy is untouched, not even marked obsolete.
        EXPECT_EQ(cur.get(0, ENV_IMAGE_SIZE), loaded_copy);
        if (c.reached) {
            // What the write reached reads erased, its bad blocks aside;
            // the rest of the range is as it was.
            for (uint64_t at = 0; at < c.reached; at += c.erase)
                if (!tgt.bad[at / c.erase]) {
                    EXPECT_EQ(tgt.get(at, c.erase), Bytes(c.erase, 0xFF)) << "block at " << at;
                }
            EXPECT_EQ(tgt.get(c.reached, size - c.reached),
                      Bytes(target_before.begin() + c.reached, target_before.end()));
            ASSERT_EQ(load(cfg), 0);
            EXPECT_EQ(store.state.dev_current, 0);
            EXPECT_EQ(loaded(), env);
        } else {
            // Nothing more could be done: the whole failed copy is there
            // and the next load takes it, as the message warned.
            Bytes written = tgt.get(0, ENV_IMAGE_SIZE);
            EXPECT_TRUE(image_crc_valid(std::string(written.begin(), written.end()), true));
        }
    }
}

// The MTD erase and lock records carry 32-bit offsets: a range beyond
// 4 GiB is refused before anything is opened; one that ends exactly there
// is not (here the small device then refuses the erase itself).
TEST_F(Write, MtdRangesUpTo4GiB) {
    w.add_mtd("/dev/big", MTD_NORFLASH, 0x100000, 0x10000);
    struct Case {
        int64_t offset;
        std::string err;
        bool opened;
    } cases[] = {
        {(int64_t(1) << 32) - 0x20000, "MTD erase error on /dev/big: Invalid argument\n", true},
        {(int64_t(1) << 32) - 0x10000, "Environment range on /dev/big does not lie below 4 GiB\n", false},
        {int64_t(1) << 32, "Environment range on /dev/big does not lie below 4 GiB\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EnvStore store;
        w.clear_log();
        store.devices[0] = EnvDevice{strdup("/dev/big"), c.offset, 0x20000, 0x10000, 2, KIND_NOR, nullptr};
        std::vector<uint8_t> image(ENV_IMAGE_SIZE, 0);
        EXPECT_EQ(quiet([&] { return write_copy(store.devices[0], store.devices[0], image.data(), -1); }), -1);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(w.count(sim::Call::Open, "/dev/big") > 0, c.opened);
    }
}

}  // namespace
