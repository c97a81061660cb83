// SPDX-License-Identifier: MIT
// Reading a copy on the simulated devices: NAND stepping over bad
// blocks, short reads, and the failures of a read.
#include <errno.h>
#include <mtd/mtd-user.h>
#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/store.h"
#include "sim/sim.h"
#include "support/storage_fixture.h"
#include "support/support.h"

namespace {

using sim::Bytes;
using sim::Lines;
using Entries = std::vector<std::string>;

TEST_F(Storage, NandReadSkipsBadBlocks) {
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

TEST_F(Storage, NandReadInSmallBlocks) {
    sim::Device& nand = w.add_mtd("/dev/mtd0", MTD_NANDFLASH, 0x100000, 0x4000, 0x800);
    std::string image = make_image({"small=blocks"});
    // The copy's third block is bad: the rest of the copy is shifted by one.
    nand.put(0, bytes(image.substr(0, 0x8000)));
    nand.put(0xC000, bytes(image.substr(0x8000)));
    nand.set_bad(0x8000);
    w.clear_log();
    EXPECT_EQ(load("/dev/mtd0 0 0x20000 0x4000 9\n"), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(loaded(), Entries{"small=blocks"});
    Lines reads;
    for (const auto& l : w.render("/dev/mtd0"))
        if (l.rfind("read", 0) == 0 || l.rfind("badblock", 0) == 0) reads.push_back(l);
    Lines want;
    for (int64_t b = 0; b < 9; b++) {
        want.push_back("badblock? 0x" + (std::stringstream() << std::hex << b * 0x4000).str() +
                       (b == 2 ? " =1" : ""));
        if (b != 2)
            want.push_back("read 0x" + (std::stringstream() << std::hex << b * 0x4000).str() +
                           "+0x4000");
    }
    EXPECT_EQ(reads, want);
}

TEST_F(Storage, ReadEdges) {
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
