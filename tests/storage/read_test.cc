// SPDX-License-Identifier: MIT
// Reading a copy on the simulated devices: NAND stepping over bad
// blocks, short reads, and the failures of a read.
#include <errno.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/store.h"
#include "sim/sim.h"
#include "storage/storage.h"
#include "support/storage_fixture.h"
#include "support/support.h"

namespace {

// The tests of this file, on the shared fixture.
using Read = Storage;

using sim::Bytes;
using sim::Lines;
using Entries = std::vector<std::string>;

TEST_F(Read, NandReadSkipsBadBlocks) {
    sim::Device& nand = w.add_mtd("/dev/mtd0", MTD_NANDFLASH, 0x100000, 0x20000, 0x800);
    std::string image = make_image({"a=1"});
    nand.put(0x20000, bytes(image));
    nand.set_bad(0);
    EXPECT_EQ(load("/dev/mtd0 0 0x20000 0x20000 2\n"), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(loaded(), Entries{"a=1"});
    EXPECT_EQ(w.mutations("/dev/mtd0"), (Lines{"badblock? 0x0 =1", "badblock? 0x20000"}));

    // Two bad blocks: the block behind the range is asked about too.
    nand.set_bad(0x20000);
    EXPECT_EQ(load("/dev/mtd0 0 0x20000 0x20000 2\n"), -5);
    EXPECT_EQ(err, "Too few good blocks within range\n");

    // A bad block there ends the search: nothing behind it is asked about.
    nand.set_bad(0x40000);
    w.clear_log();
    EXPECT_EQ(load("/dev/mtd0 0 0x20000 0x20000 2\n"), -5);
    EXPECT_EQ(err, "Too few good blocks within range\n");
    EXPECT_EQ(w.mutations("/dev/mtd0"), (Lines{"badblock? 0x0 =1", "badblock? 0x20000 =1", "badblock? 0x40000 =1"}));
}

TEST_F(Read, NandReadInSmallBlocks) {
    // Each good block is read on its own: with MEMREAD where the kernel has
    // it, else with read() between the ECC counters.
    for (bool memread : {true, false}) {
        SCOPED_TRACE(memread ? "MEMREAD" : "read()");
        sim::SimWorld world;
        sim::SimInstall in(world);
        sim::Device& nand = world.add_mtd("/dev/mtd0", MTD_NANDFLASH, 0x100000, 0x4000, 0x800);
        nand.memread_supported = memread;
        std::string image = make_image({"small=blocks"});
        // The copy's third block is bad: the rest of the copy is shifted by one.
        nand.put(0, bytes(image.substr(0, 0x8000)));
        nand.put(0xC000, bytes(image.substr(0x8000)));
        nand.set_bad(0x8000);
        EXPECT_EQ(load("/dev/mtd0 0 0x20000 0x4000 9\n"), 0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(loaded(), Entries{"small=blocks"});
        Lines reads;
        for (const auto& l : world.render("/dev/mtd0"))
            if (l.rfind("read", 0) == 0 || l.rfind("badblock", 0) == 0 || l.rfind("memread", 0) == 0 ||
                l.rfind("eccstats", 0) == 0 || l.rfind("seek", 0) == 0)
                reads.push_back(l);
        Lines want;
        bool first = true;
        for (int64_t b = 0; b < 9; b++) {
            const std::string at = "0x" + (std::stringstream() << std::hex << b * 0x4000).str();
            want.push_back("badblock? " + at + (b == 2 ? " =1" : ""));
            if (b == 2) continue;
            if (memread) {
                want.push_back("memread " + at + "+0x4000");
                continue;
            }
            // The first block tries MEMREAD once; the kernel has none.
            if (first) want.push_back("memread " + at + "+0x4000 !ENOTTY");
            first = false;
            want.insert(want.end(), {"eccstats", "seek " + at, "read " + at + "+0x4000", "eccstats"});
        }
        EXPECT_EQ(reads, want);
        kvstore_reset(&store);
    }
}

// The ECC figures of a NAND copy: what MEMREAD reports for the read
// itself, a corrected read (EUCLEAN) and one beyond correction (EBADMSG)
// both read as read() would, and, without MEMREAD, the counters before
// and after the read.  The device's threshold comes from sysfs.
TEST_F(Read, NandEccFigures) {
    struct Case {
        const char* name;
        bool memread;
        std::vector<std::pair<uint64_t, uint32_t>> flips;  // page, flips
        std::vector<uint64_t> uncorrectable;               // pages
        uint32_t other_reader;  // corrected flips that another reader adds to the counters
        EccFigures want;
    };
    const Case cases[] = {
        {"clean", true, {}, {}, 0, {.taken = true, .per_step = true}},
        {"corrected", true, {{0x21, 1}, {0x25, 3}}, {}, 0,
         {.taken = true, .per_step = true, .corrected = 4, .max_bitflips = 3}},
        {"uncorrectable", true, {{0x21, 2}}, {0x30, 0x31}, 0,
         {.taken = true, .per_step = true, .corrected = 2, .max_bitflips = 2, .uncorrectable = 2}},
        {"a flip in the copy's other block", true, {{0x40, 1}}, {}, 0,
         {.taken = true, .per_step = true, .corrected = 1, .max_bitflips = 1}},
        {"a flip outside the copy", true, {{0x10, 5}, {0x80, 5}}, {}, 0, {.taken = true, .per_step = true}},
        {"counters: corrected", false, {{0x21, 1}, {0x25, 3}}, {}, 0, {.taken = true, .corrected = 4}},
        {"counters: uncorrectable", false, {}, {0x30}, 0, {.taken = true, .uncorrectable = 1}},
        {"MEMREAD: another reader leaves its own figures", true, {}, {}, 7, {.taken = true, .per_step = true}},
    };
    TempDir sysfs;
    ASSERT_EQ(mkdir((sysfs / "mtd3").c_str(), 0755), 0);
    write_file(sysfs / "mtd3/bitflip_threshold", "3\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimWorld world;
        sim::SimInstall in(world);
        world.set_mtd_sysfs_root(sysfs.path());
        // 0x800-byte pages, 0x20000-byte blocks: the copy from 0x10000 takes
        // pages 0x20 to 0x5f, in two blocks.
        sim::Device& nand = world.add_mtd("/dev/mtd3", MTD_NANDFLASH, 0x100000, 0x20000, 0x800);
        nand.minor = 6;
        nand.memread_supported = c.memread;
        const std::string image = make_image({"ecc=1"});
        nand.put(0x10000, bytes(image));
        for (auto [page, n] : c.flips) nand.flips.at(page) = n;
        for (uint64_t page : c.uncorrectable) nand.uncorrectable.at(page) = true;
        nand.ecc_stats.corrected = 100;  // what reads before this one left
        EnvDevice d{};
        std::string name = "/dev/mtd3";
        d.devname = name.data();
        d.devoff = 0x10000;
        d.env_size = 0x20000;
        d.erase_size = 0x20000;
        d.env_sectors = 3;
        d.kind = KIND_NAND;
        std::vector<uint8_t> out(ENV_IMAGE_SIZE);
        EccFigures got;
        nand.ecc_stats.corrected += c.other_reader;
        testing::internal::CaptureStderr();
        const int rc = read_copy(d, out.data(), nullptr, &got);
        const std::string messages = testing::internal::GetCapturedStderr();
        ASSERT_EQ(rc, 0) << messages;
        EXPECT_EQ(messages, "");
        EXPECT_EQ(std::string(out.begin(), out.end()), image);
        EXPECT_EQ(got.taken, c.want.taken);
        EXPECT_EQ(got.per_step, c.want.per_step);
        EXPECT_EQ(got.corrected, c.want.corrected);
        EXPECT_EQ(got.max_bitflips, c.want.max_bitflips);
        EXPECT_EQ(got.uncorrectable, c.want.uncorrectable);
        EXPECT_EQ(got.threshold, 3);
    }

    // No sysfs entry: the threshold is unknown.  Not NAND: no figures.
    sim::SimWorld world;
    sim::SimInstall in(world);
    world.set_mtd_sysfs_root(sysfs.path());
    sim::Device& nand = world.add_mtd("/dev/mtd1", MTD_NANDFLASH, 0x100000, 0x20000, 0x800);
    nand.minor = 2;
    nand.put(0, bytes(make_image({"a=1"})));
    world.add_mtd("/dev/mtd0", MTD_NORFLASH, 0x100000, 0x10000).put(0, bytes(make_image({"a=1"})));
    std::string n1 = "/dev/mtd1", n0 = "/dev/mtd0";
    EnvDevice d{.devname = n1.data(), .devoff = 0, .env_size = 0x20000, .erase_size = 0x20000, .env_sectors = 1,
                .kind = KIND_NAND, .prepared = nullptr};
    std::vector<uint8_t> out(ENV_IMAGE_SIZE);
    EccFigures got;
    ASSERT_EQ(read_copy(d, out.data(), nullptr, &got), 0);
    EXPECT_TRUE(got.taken);
    EXPECT_EQ(got.threshold, -1);
    d = EnvDevice{.devname = n0.data(), .devoff = 0, .env_size = 0x20000, .erase_size = 0x10000, .env_sectors = 2,
                  .kind = KIND_NOR, .prepared = nullptr};
    ASSERT_EQ(read_copy(d, out.data(), nullptr, &got), 0);
    EXPECT_FALSE(got.taken);
    EXPECT_EQ(world.count(sim::Call::MemRead, "/dev/mtd0"), 0);
}

TEST_F(Read, ReadEdges) {
    w.add_mtd("/dev/nor", MTD_NORFLASH, 0x100000, 0x10000);
    // A range smaller than the image fails before anything is read.
    EXPECT_EQ(load("/dev/nor 0 0x10000 0x10000 1\n"), -5);
    EXPECT_EQ(err, "Too few good blocks within range\n");
    EXPECT_EQ(w.count(sim::Call::Read, "/dev/nor"), 0);

    // A short read goes on exactly where it stopped.
    sim::Device& nor = w.device("/dev/nor");
    nor.put(0x10000, bytes(make_image({"s=1"})));
    w.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/nor", .short_count = 1000});
    EXPECT_EQ(load("/dev/nor 0x10000 0x20000\n"), 0);
    EXPECT_EQ(err, "Warning on /dev/nor: Attempted to read 131072 bytes but got 1000\n");
    EXPECT_EQ(loaded(), Entries{"s=1"});

    // A read that brings nothing ends as a failure, after its warning.
    EXPECT_EQ(load("/dev/nor 0xF0000 0x20000 0x10000 2\n"), -5);
    EXPECT_EQ(err, "Warning on /dev/nor: Attempted to read 131072 bytes but got 65536\n"
                   "Warning on /dev/nor: Attempted to read 65536 bytes but got 0\n");
    // The same on a file shorter than the copy.  (A read asked again at
    // the end of a device or file fails this test in the simulated world.)
    const std::string short_file = dir / "short.bin";
    write_file(short_file, std::string(1000, 'x'));
    EXPECT_EQ(load(short_file + " 0 0x20000\n"), -5);
    EXPECT_EQ(err, "Warning on " + short_file + ": Attempted to read 131072 bytes but got 1000\n"
                   "Warning on " + short_file + ": Attempted to read 130072 bytes but got 0\n");

    // A close that fails after a good read fails it.
    w.fail({.nth = 2, .call = sim::Call::Close, .path = "/dev/nor", .err = EIO});
    EXPECT_EQ(load("/dev/nor 0x10000 0x20000\n"), -5);
    EXPECT_EQ(err, "I/O error on /dev/nor: Input/output error\n");

    // A seek that fails is reported, and nothing is read from elsewhere.
    w.fail({.nth = 1, .call = sim::Call::Lseek, .path = "/dev/nor", .err = EINVAL});
    EXPECT_EQ(load("/dev/nor 0x10000 0x20000\n"), -5);
    EXPECT_EQ(err, "Seek error on /dev/nor: Invalid argument\n");

    // A block device offset more negative than the device is large.
    w.add_block("/dev/blk", 0x10000);
    EXPECT_EQ(load("/dev/blk -0x20000 0x20000\n"), -5);
    EXPECT_EQ(err, "Seek error on /dev/blk: Invalid argument\n");
}

}  // namespace

namespace {

// What the ECC met changes nothing that a load or a write of a NAND pair
// does or says: the same messages (none), the same environment, the same
// calls that change the flash, the same bytes.
TEST(ReadNandEcc, LoadAndWriteAsWithoutFlips) {
    struct Run {
        std::string err;
        std::vector<std::string> loaded;
        sim::Lines mutations;
        sim::Bytes a, b;
    };
    auto run = [](int flips, bool uncorrectable, bool memread) {
        Run out;
        EnvStore store;
        sim::SimWorld world;
        sim::Device& a = world.add_mtd("/dev/mtd1", MTD_NANDFLASH, 0x40000, 0x20000, 0x800);
        sim::Device& b = world.add_mtd("/dev/mtd2", MTD_NANDFLASH, 0x40000, 0x20000, 0x800);
        a.put(0, bytes(make_image({"x=1"}, true, 1)));
        b.put(0, bytes(make_image({"x=0"}, true, 0)));
        for (sim::Device* d : {&a, &b}) {
            d->memread_supported = memread;
            for (int p = 0; p < 0x40; p += 7) d->flips[p] = uint32_t(flips);
            d->uncorrectable[3] = uncorrectable;
        }
        sim::SimInstall on(world);
        TempDir dir;
        write_file(dir / "cfg", "/dev/mtd1 0 0x20000 0x20000 2\n/dev/mtd2 0 0x20000 0x20000 2\n");
        const std::string cfg = dir / "cfg";
        EnvOptions opts{cfg.c_str(), nullptr};
        testing::internal::CaptureStderr();
        if (load_store(&store, opts) != 0) {
            out.err = testing::internal::GetCapturedStderr();
            ADD_FAILURE() << "the load failed: " << out.err;
            return out;
        }
        for (const char* p = store.state.data; p && *p; p += strlen(p) + 1) out.loaded.emplace_back(p);
        EXPECT_EQ(kvstore_write(&store, "x", "2"), 0);
        EXPECT_EQ(kvstore_store(&store), 0);
        out.err = testing::internal::GetCapturedStderr();
        out.mutations = world.mutations();
        out.a = a.get(0, 0x40000);
        out.b = b.get(0, 0x40000);
        kvstore_reset(&store);
        return out;
    };
    const Run clean = run(0, false, true);
    EXPECT_EQ(clean.err, "");
    EXPECT_EQ(clean.loaded, (std::vector<std::string>{"x=1"}));
    for (bool memread : {true, false})
        for (auto [flips, uncorrectable] : {std::pair{0, false}, {1, false}, {4, false}, {1, true}}) {
            SCOPED_TRACE(std::string(memread ? "MEMREAD" : "read()") + ", " + std::to_string(flips) + " flips" +
                         (uncorrectable ? ", an uncorrectable step" : ""));
            const Run r = run(flips, uncorrectable, memread);
            EXPECT_EQ(r.err, clean.err);
            EXPECT_EQ(r.loaded, clean.loaded);
            EXPECT_EQ(r.mutations, clean.mutations);
            EXPECT_EQ(r.a, clean.a);
            EXPECT_EQ(r.b, clean.b);
        }
}

}  // namespace
