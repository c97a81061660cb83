// SPDX-License-Identifier: MIT
// The simulated devices' own rules, which the storage tests rely on.

#include "sim/sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <mtd/ubi-user.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using sim::Bytes;
using sim::Call;
using sim::Device;
using sim::Fault;
using sim::Lines;
using sim::SimInstall;
using sim::SimWorld;

// One erase block is 0x20000 bytes, or 64 pages of 2048 bytes. Most MTD tests below use four
// blocks, so the device ends at 0x80000 and 4 * BLOCK is the first offset outside it.
constexpr uint32_t BLOCK = 0x20000;
constexpr uint32_t PAGE = 2048;

// Results as the tests compare them: the count, or minus errno.
int64_t rc(int64_t r) { return r < 0 ? -errno : r; }

// Returns the raw descriptor or -1, so a test that expects a failure wraps the call in rc() to get
// minus errno. The mode 0600 matters only when the flags create a file.
int open_dev(const std::string& path, int flags = O_RDWR) { return sys->open(path.c_str(), flags, 0600); }

// Seeks, then writes, so one call leaves two entries in the log and a test that indexes the log
// must count both. When the seek fails, its errno is returned and no write is attempted.
int64_t write_at(int fd, int64_t pos, const Bytes& b) {
    if (sys->lseek(fd, pos, SEEK_SET) != pos) return -errno;
    return rc(sys->write(fd, b.data(), b.size()));
}

// The size of b is the number of bytes asked for. After a short read b keeps its size, and its
// tail holds whatever the caller had put there, so compare the returned count before the contents.
int64_t read_at(int fd, int64_t pos, Bytes& b) {
    if (sys->lseek(fd, pos, SEEK_SET) != pos) return -errno;
    return rc(sys->read(fd, b.data(), b.size()));
}

// MEMERASE, MEMLOCK, MEMUNLOCK and MEMISLOCKED take the same start and length record, so this one
// helper serves erases and locks. A positive answer, such as 1 for locked, passes through rc()
// unchanged.
int64_t record_ioctl(int fd, unsigned long request, uint32_t start, uint32_t length) {
    erase_info_user rec{start, length};
    return rc(sys->ioctl(fd, request, &rec));
}

int64_t erase(int fd, uint32_t start, uint32_t length) { return record_ioctl(fd, MEMERASE, start, length); }

// The ioctl reads a 64-bit offset through a pointer, hence the address of the by-value parameter.
// The offset is signed so that a test can ask for -1. The answer is 1 for a bad block and 0 for a
// good one.
int64_t bad_block(int fd, int64_t offset) { return rc(sys->ioctl(fd, MEMGETBADBLOCK, &offset)); }

// An empty range also gives true, so the callers pass ranges of known, nonzero length.
bool all_of(const Bytes& b, uint8_t v) {
    return std::all_of(b.begin(), b.end(), [v](uint8_t x) { return x == v; });
}

// A world with one device at /dev/dev0, installed for the test.
class SimDevice : public testing::Test {
protected:
    // The world must be declared before the install: members are built in this order and destroyed
    // in reverse, so the install ends while the world still exists. Fixtures derived from this one
    // open descriptors in their own member initializers, which works because this base is complete
    // by then.
    SimWorld world;
    SimInstall on{world};
};

// ---------------------------------------------------------------------------
// MTD: NOR programming, erase alignment, DataFlash

class SimNor : public SimDevice {
protected:
    // The reference points into the world, so a test can prepare or inspect the cells directly,
    // past the system calls and their rules.
    Device& nor = world.add_mtd("/dev/mtd0", MTD_NORFLASH, 4 * BLOCK, BLOCK);
};

TEST_F(SimNor, ProgrammingOnlyClearsBits) {
    struct Case {
        uint8_t old_value, written, expected;
    };
    // Each expected value is the old byte ANDed with the written one: 0x5A over 0xFF gives 0x5A,
    // and 0x0F over 0xF0 gives 0x00. Writing 0xFF changes nothing, as the second and last rows
    // show.
    const Case cases[] = {
        {0xFF, 0x5A, 0x5A}, {0x5A, 0xFF, 0x5A}, {0xF0, 0x0F, 0x00}, {0x01, 0x00, 0x00}, {0x00, 0xFF, 0x00},
    };
    int fd = open_dev("/dev/mtd0");
    for (const Case& c : cases) {
        // Filling sets the cells directly and can raise bits, which programming cannot do, so the
        // cases need no erase between them.
        nor.fill(0x100, 4, c.old_value);
        EXPECT_EQ(write_at(fd, 0x100, Bytes(4, c.written)), 4);
        EXPECT_EQ(nor.get(0x100, 4), Bytes(4, c.expected))
            << std::hex << int(c.old_value) << " & " << int(c.written);
    }
    EXPECT_EQ(sys->close(fd), 0);
}

TEST_F(SimNor, EraseNeedsWholeBlocksInsideTheDevice) {
    struct Case {
        uint32_t start, length;
        int64_t expected;
    };
    // A length of zero succeeds as long as the start lies inside the device. The other rows need
    // start and length to be multiples of the block and the end to be at most 0x80000; 3 * BLOCK
    // plus 2 * BLOCK is 0xA0000 and is refused.
    const Case cases[] = {
        {0, BLOCK, 0},
        {BLOCK, 2 * BLOCK, 0},
        {0, 4 * BLOCK, 0},
        {0, 0, 0},
        {0x1000, BLOCK, -EINVAL},       // start inside a block
        {0, BLOCK / 2, -EINVAL},        // part of a block
        {3 * BLOCK, 2 * BLOCK, -EINVAL},  // runs past the end
        {4 * BLOCK, BLOCK, -EINVAL},    // starts at the end
        {4 * BLOCK, 0, -EINVAL},        // the MTD core asks for a start inside the device
    };
    int fd = open_dev("/dev/mtd0");
    for (const Case& c : cases) {
        // All cells go back to 0x00 before each case, so an erased 0xFF stands out and nothing
        // from the previous row is left.
        nor.fill(0, nor.size(), 0x00);
        EXPECT_EQ(erase(fd, c.start, c.length), c.expected) << c.start << "+" << c.length;
        // One byte in each 0x1000 is sampled, 32 per block, which is enough to see a block erased
        // in part.
        for (uint64_t at = 0; at < nor.size(); at += 0x1000) {
            // A refused erase must leave the whole device alone, so nothing counts as erased
            // unless the call was expected to succeed. The sum is made in 64 bits so that it
            // cannot wrap.
            bool erased = c.expected == 0 && at >= c.start && at < uint64_t(c.start) + c.length;
            EXPECT_EQ(nor.at(at), erased ? 0xFF : 0x00) << c.start << "+" << c.length << " at " << at;
        }
    }
}

// A NOR device has no bad blocks, yet the query still checks its range: 3 * BLOCK is answered with
// 0, while 4 * BLOCK, the size of the device, gets EINVAL.
TEST_F(SimNor, BadBlockQueryAnswersGood) {
    int fd = open_dev("/dev/mtd0");
    EXPECT_EQ(bad_block(fd, 0), 0);
    EXPECT_EQ(bad_block(fd, 3 * BLOCK), 0);
    EXPECT_EQ(bad_block(fd, 4 * BLOCK), -EINVAL);
}

// DataFlash pages of 512 bytes (an AT45DB321D in its binary page mode):
// erase size and write size are the page.
constexpr uint32_t DF_PAGE = 512;

TEST_F(SimDevice, DataFlashWriteReplacesWithoutErase) {
    // The last two arguments are the erase size and the write size, both one page here.
    Device& df = world.add_mtd("/dev/mtd2", MTD_DATAFLASH, 64 * DF_PAGE, DF_PAGE, DF_PAGE);
    df.fill(0, 16, 0x00);
    int fd = open_dev("/dev/mtd2");
    // Offset 3 and length 8 are not page aligned and the write still succeeds. The old bytes are
    // 0x00, so a device that ANDed would still show 0x00 in bytes 3 to 10; the 0xA5 there proves
    // replacement.
    EXPECT_EQ(write_at(fd, 3, Bytes(8, 0xA5)), 8);
    Bytes expected(16, 0x00);
    std::fill_n(expected.begin() + 3, 8, 0xA5);
    EXPECT_EQ(df.get(0, 16), expected);
    EXPECT_EQ(erase(fd, 0, DF_PAGE), 0);  // still works
    EXPECT_TRUE(all_of(df.get(0, DF_PAGE), 0xFF));
    EXPECT_EQ(erase(fd, 0, DF_PAGE / 2), -EINVAL);  // a page is the erase block
}

// A power cut in a DataFlash write: the chip programs each page it is
// given from its buffer after its built-in erase of the whole page, so the
// torn page holds the start of its new content (the bytes not written
// included) and erased cells behind; the bytes a cut counts are those of
// the pages the write touches.
TEST_F(SimDevice, DataFlashPowerCutTearsWholePages) {
    // The torn count starts at the first touched page, not at pos. Take pos 612 and length 1024:
    // bytes 612 to 1635 touch pages 1 to 3, so the span is 1536. A cut after 522 bytes completes
    // page 1 and 10 bytes of page 2, so new content ends at 1034, erased cells run to 1536, and
    // page 3 is still old.
    struct Case {
        const char* what;
        int64_t pos, length, torn;
        int64_t span;                // the pages touched
        uint64_t new_to, erased_to;  // new content up to here, then erased cells
    };
    // In the row cut after 3 bytes, the new content is just bytes 512 to 514, so the written byte
    // at 516 is lost. A cut exactly between two pages finds the second one already erased: new
    // content ends at 1024 and 0xFF runs to 1536.
    const Case cases[] = {
        {"one byte in page 1, cut before the page is programmed", DF_PAGE + 4, 1, 0, DF_PAGE, DF_PAGE,
         2 * DF_PAGE},
        {"one byte in page 1, cut after 3 bytes of its page", DF_PAGE + 4, 1, 3, DF_PAGE, DF_PAGE + 3,
         2 * DF_PAGE},
        {"one byte in page 1, cut after the byte", DF_PAGE + 4, 1, 5, DF_PAGE, DF_PAGE + 5, 2 * DF_PAGE},
        {"one byte in page 1, cut before its last cell", DF_PAGE + 4, 1, DF_PAGE - 1, DF_PAGE,
         2 * DF_PAGE - 1, 2 * DF_PAGE},
        {"two pages' length from inside page 1, cut in page 2", DF_PAGE + 100, 2 * DF_PAGE, DF_PAGE + 10,
         3 * DF_PAGE, 2 * DF_PAGE + 10, 3 * DF_PAGE},
        {"two whole pages, cut between them", DF_PAGE, 2 * DF_PAGE, DF_PAGE, 2 * DF_PAGE, 2 * DF_PAGE,
         3 * DF_PAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimWorld w;
        Device& df = w.add_mtd("/dev/mtd2", MTD_DATAFLASH, 8 * DF_PAGE, DF_PAGE, DF_PAGE);
        // Seven is odd, so the byte values run through all 256 before they repeat. Neighbouring
        // bytes differ, and content that moved by a few bytes would show.
        for (uint64_t i = 0; i < df.size(); ++i) df.data[i] = uint8_t(i * 7 + 1);
        const Bytes old = df.data;
        // This is the device as a finished write would leave it: the old bytes with zeros over the
        // written range. The untouched bytes of a rewritten page come from here too.
        Bytes want = old;
        std::fill_n(want.begin() + c.pos, c.length, 0x00);
        // The install has to come before open_dev, which goes through sys; otherwise the path
        // would be looked up in the fixture's world, which has no such device.
        SimInstall on(w);
        int fd = open_dev("/dev/mtd2");
        // The cut counts mutating operations from this call on, so the next write is the first and
        // is torn after c.torn bytes. Opening the device does not count.
        w.power_cut(1, c.torn);
        EXPECT_EQ(write_at(fd, c.pos, Bytes(c.length, 0x00)), -EIO);
        EXPECT_EQ(w.log().back().span, c.span);
        for (uint64_t i = 0; i < df.size(); ++i) {
            // No case touches page 0, so it must keep its old bytes throughout. Beyond it the
            // checks go in rising order: new content, erased cells, then pages the cut left alone.
            const uint8_t expected = i < DF_PAGE        ? old[i]
                                     : i < c.new_to     ? want[i]
                                     : i < c.erased_to  ? 0xFF
                                                        : old[i];
            ASSERT_EQ(df.at(i), expected) << "at " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// MTD: NAND pages and bad blocks

class SimNand : public SimDevice {
protected:
    Device& nand = world.add_mtd("/dev/mtd1", MTD_NANDFLASH, 4 * BLOCK, BLOCK, PAGE);
    // This opens through sys during construction, so it must stay below the device it names and
    // needs the install in the base class to be in force.
    int fd = open_dev("/dev/mtd1");
};

TEST_F(SimNand, PageMustBeErasedBeforeItIsProgrammed) {
    EXPECT_EQ(write_at(fd, 0, Bytes(PAGE, 0x11)), PAGE);
    EXPECT_EQ(write_at(fd, 0, Bytes(PAGE, 0x11)), -EIO);  // programmed since the erase
    EXPECT_EQ(write_at(fd, PAGE, Bytes(PAGE, 0x22)), PAGE);  // the next page is still erased
    EXPECT_EQ(write_at(fd, 0, Bytes(2 * PAGE, 0x33)), -EIO);  // touches a programmed page
    EXPECT_EQ(nand.get(0, PAGE), Bytes(PAGE, 0x11));
    EXPECT_EQ(erase(fd, 0, BLOCK), 0);
    // The block erase frees both pages programmed above, so the two-page write that was refused
    // before now goes through.
    EXPECT_EQ(write_at(fd, 0, Bytes(2 * PAGE, 0x33)), 2 * PAGE);
    EXPECT_EQ(nand.get(0, 2 * PAGE), Bytes(2 * PAGE, 0x33));
}

TEST_F(SimNand, WriteCoversWholePages) {
    struct Case {
        int64_t pos;
        size_t length;
        int64_t expected;
    };
    // Both the start and the length must be multiples of 2048: the last row starts on a page, but
    // its 2049 bytes do not fill whole ones. Bad alignment is EINVAL, which sets it apart from the
    // EIO of a page that is already programmed.
    const Case cases[] = {
        {0, PAGE, PAGE},
        {BLOCK, BLOCK, BLOCK},
        {1, PAGE, -EINVAL},
        {0, 100, -EINVAL},
        {PAGE, PAGE + 1, -EINVAL},
    };
    for (const Case& c : cases) {
        // Erasing the whole device first keeps a page programmed by an earlier row from causing
        // the failure in place of the alignment.
        EXPECT_EQ(erase(fd, 0, nand.size()), 0);
        EXPECT_EQ(write_at(fd, c.pos, Bytes(c.length, 0)), c.expected) << c.pos << "+" << c.length;
    }
}

TEST_F(SimNand, BadBlocks) {
    nand.set_bad(BLOCK);
    struct Case {
        int64_t offset, expected;
    };
    // The mark belongs to the whole block, so 0x3FFFF, the last byte of block 1, answers 1 as its
    // first byte does, and 0x40000 is good again. Offsets before the start and at the end are
    // EINVAL.
    const Case queries[] = {
        {0, 0}, {BLOCK, 1}, {2 * BLOCK - 1, 1}, {2 * BLOCK, 0}, {4 * BLOCK, -EINVAL}, {-1, -EINVAL},
    };
    for (const Case& q : queries) EXPECT_EQ(bad_block(fd, q.offset), q.expected) << q.offset;

    // With the cells at 0x00, an erase that wrongly began with block 0 before reaching the bad
    // block would leave 0xFF at offset 0.
    nand.fill(0, nand.size(), 0x00);
    EXPECT_EQ(erase(fd, BLOCK, BLOCK), -EIO);
    EXPECT_EQ(erase(fd, 0, 2 * BLOCK), -EIO);  // nothing erased, not even block 0
    EXPECT_EQ(nand.at(0), 0x00);
    EXPECT_EQ(erase(fd, 2 * BLOCK, BLOCK), 0);
    EXPECT_EQ(write_at(fd, 2 * BLOCK - PAGE, Bytes(2 * PAGE, 0)), -EIO);  // into the bad block
}

// ---------------------------------------------------------------------------
// MTD: locks, information, descriptor rules

TEST_F(SimNor, LocksGuardTheirBlocks) {
    int fd = open_dev("/dev/mtd0");
    EXPECT_EQ(record_ioctl(fd, MEMLOCK, BLOCK, BLOCK), 0);
    struct Case {
        uint32_t start, length;
        int64_t expected;
    };
    // A plain NOR device answers 1 as soon as the range touches one locked block: BLOCK / 2 plus
    // BLOCK covers 0x10000 to 0x2FFFF, and its second half lies in block 1. The block-protect
    // model further down differs, as there the whole range has to be locked.
    const Case queries[] = {
        {0, BLOCK, 0}, {BLOCK, BLOCK, 1}, {0, 4 * BLOCK, 1}, {BLOCK / 2, BLOCK, 1},
        {2 * BLOCK, 2 * BLOCK, 0}, {3 * BLOCK, 2 * BLOCK, -EINVAL},
        {BLOCK, 0, 0}, {4 * BLOCK, 0, -EINVAL},  // the MTD core's answers for an empty record
    };
    for (const Case& q : queries)
        EXPECT_EQ(record_ioctl(fd, MEMISLOCKED, q.start, q.length), q.expected) << q.start << "+" << q.length;

    nor.fill(0, nor.size(), 0x00);
    EXPECT_EQ(erase(fd, BLOCK, BLOCK), -EROFS);
    EXPECT_EQ(erase(fd, 0, 2 * BLOCK), -EROFS);
    // The four bytes run from 0x3FFFE to 0x40001, two in locked block 1 and two in unlocked block
    // 2. One locked block is enough to refuse the whole write.
    EXPECT_EQ(write_at(fd, 2 * BLOCK - 2, Bytes(4, 0)), -EROFS);
    // Block 0 was part of the refused two-block erase and is not locked itself, so its 0x00 shows
    // that the locks are checked before anything is erased.
    EXPECT_EQ(nor.at(0), 0x00);
    EXPECT_EQ(erase(fd, 0, BLOCK), 0);

    EXPECT_EQ(record_ioctl(fd, MEMUNLOCK, BLOCK, BLOCK), 0);
    EXPECT_EQ(record_ioctl(fd, MEMISLOCKED, 0, 4 * BLOCK), 0);
    EXPECT_EQ(erase(fd, BLOCK, BLOCK), 0);
}

// Without lock support: the MTD core answers EOPNOTSUPP for a driver
// without the calls; the NAND core has them and answers 524 from the
// changes when the chip has no locking.
TEST_F(SimDevice, LockIoctlsUnsupported) {
    struct Case {
        const char* what;
        uint8_t type;
        uint32_t erase_size, write_size;
        bool unset;  // locks_supported set false by the test
        int64_t changes;
    };
    // The first two rows switch locking off by hand. The last two leave the flag as add_mtd set
    // it, so a DataFlash or UBI device must come without lock support. The query gives EOPNOTSUPP
    // in all four rows; just the answer to changes differs.
    const Case cases[] = {
        {"NOR without lock calls", MTD_NORFLASH, BLOCK, 1, true, -EOPNOTSUPP},
        {"NAND without chip locking", MTD_NANDFLASH, BLOCK, PAGE, true, -sim::ENOTSUPP_KERNEL},
        {"DataFlash", MTD_DATAFLASH, DF_PAGE, DF_PAGE, false, -EOPNOTSUPP},
        {"UBI volume as MTD", MTD_UBIVOLUME, 0x1f800, PAGE, false, -EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one world, and the type number in the path keeps their devices apart.
        // The uint8_t is promoted to int, so to_string prints a number and not a character.
        std::string path = std::string("/dev/mtd") + std::to_string(c.type);
        Device& d = world.add_mtd(path, c.type, 4 * c.erase_size, c.erase_size, c.write_size);
        if (c.unset) d.locks_supported = false;
        int fd = open_dev(path);
        EXPECT_EQ(record_ioctl(fd, MEMISLOCKED, 0, c.erase_size), -EOPNOTSUPP);
        EXPECT_EQ(record_ioctl(fd, MEMLOCK, 0, c.erase_size), c.changes);
        EXPECT_EQ(record_ioctl(fd, MEMUNLOCK, 0, c.erase_size), c.changes);
        // Missing lock support must not get in the way of an ordinary erase.
        EXPECT_EQ(erase(fd, 0, c.erase_size), 0);
    }
}

// SPI NOR block protection, as spi-nor 6.1 answers on a W25Q32JV (the qemu
// tests measured each line): the status register moves only in whole
// steps anchored at the top or the bottom, and the write-protect pin holds
// it only while SRP0 is set.
TEST_F(SimDevice, SpiNorBlockProtection) {
    constexpr uint32_t SECTOR = 0x1000;
    constexpr uint32_t CHIP = 0x200000;
    // One call and the register state it must leave. The steps of a case run on the same device,
    // so each starts from the state of the one before and their order matters.
    struct Step {
        unsigned long request;
        uint32_t start, length;
        int64_t expected;
        uint8_t bp;  // afterwards
        bool tb, srp0;
    };
    struct Case {
        const char* what;
        uint8_t bp;
        bool srp0, wp_pin;
        std::vector<Step> steps;
    };
    // In these rows bp 1, 2 and 3 protect 64, 128 and 256 KiB, at the top while tb is false and at
    // the bottom once it is true. With bp 2 the range starts at 0x1E0000; unlocking its first 4
    // KiB leaves no matching step, so it drops to bp 1, from 0x1F0000. With bp 3, unlocking the
    // top 128 KiB would leave 0x1C0000 to 0x1DFFFF protected, anchored at neither end, hence
    // EINVAL.
    const Case cases[] = {
        {"a lock of the top 64 KiB, and queries",
         0, false, false,
         {{MEMLOCK, CHIP - 0x10000, 0x10000, 0, 1, false, true},
          {MEMISLOCKED, CHIP - 0x20000, 0x20000, 0, 1, false, true},  // half locked: unlocked
          {MEMISLOCKED, CHIP - 0x10000, 0x10000, 1, 1, false, true},
          {MEMISLOCKED, CHIP - 0x10000, 0, 0, 1, false, true},  // length 0: the MTD core's 0
          {MEMISLOCKED, CHIP, 0, -EINVAL, 1, false, true},
          {MEMLOCK, CHIP - 0x20000, SECTOR, -EINVAL, 1, false, true},  // below the range
          {MEMUNLOCK, CHIP - 0x10000, 0x10000, 0, 0, false, false},
          {MEMLOCK, 0x100000, 0x10000, -EINVAL, 0, false, false}}},  // in the middle
        {"an unlock of 4 KiB at the lower edge frees a whole 64 KiB",
         2, true, false,
         {{MEMUNLOCK, CHIP - 0x20000, SECTOR, 0, 1, false, true},
          {MEMLOCK, CHIP - 0x20000, SECTOR, -EINVAL, 1, false, true}}},
        {"top 256 KiB: the top 128 KiB alone cannot be unlocked",
         3, true, false,
         {{MEMUNLOCK, CHIP - 0x20000, 0x20000, -EINVAL, 3, false, true}}},
        {"pin asserted, SRP0 set: only calls without a status write return 0",
         3, true, true,
         {{MEMLOCK, CHIP - 0x40000, 0x40000, 0, 3, false, true},
          {MEMUNLOCK, 0, 0x20000, 0, 3, false, true},
          {MEMLOCK, CHIP - 0x40000, 0, 0, 3, false, true},
          {MEMUNLOCK, CHIP - 0x40000, 0x40000, -EIO, 3, false, true}}},
        {"pin asserted, SRP0 clear: a lock works and sets SRP0",
         0, false, true,
         {{MEMLOCK, CHIP - 0x20000, 0x20000, 0, 2, false, true},
          {MEMUNLOCK, CHIP - 0x20000, 0x20000, -EIO, 2, false, true}}},
        {"a lock at the bottom moves the protection there",
         2, true, false,
         {{MEMLOCK, 0, 0x10000, -EINVAL, 2, false, true},
          {MEMLOCK, 0, 0x20000, 0, 2, true, true},
          {MEMISLOCKED, CHIP - 0x20000, 0x20000, 0, 2, true, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimWorld w;
        Device& spi = w.add_mtd("/dev/spi", MTD_NORFLASH, CHIP, SECTOR);
        // This switches the device to the status-register model. The starting bits are set
        // directly, which spares each case the calls that would lead there and allows states a pin
        // would otherwise block.
        spi.block_protect = true;
        spi.bp = c.bp;
        spi.srp0 = c.srp0;
        spi.wp_pin = c.wp_pin;
        SimInstall on(w);
        int fd = open_dev("/dev/spi");
        for (const Step& s : c.steps) {
            SCOPED_TRACE(std::to_string(s.request) + " " + std::to_string(s.start) + "+" + std::to_string(s.length));
            EXPECT_EQ(record_ioctl(fd, s.request, s.start, s.length), s.expected);
            // The bits are compared after refused steps as well, so a call that returns EINVAL or
            // EIO must leave the register as it was.
            EXPECT_EQ(spi.bp, s.bp);
            EXPECT_EQ(spi.tb, s.tb);
            EXPECT_EQ(spi.srp0, s.srp0);
        }
    }
}

// Protected sectors ignore erases and programs without an error; the
// erase of the whole chip, the chip-erase command, is ignored altogether
// while anything is protected.
TEST_F(SimDevice, SpiNorProtectedSectorsIgnoreErasesAndPrograms) {
    constexpr uint32_t SECTOR = 0x1000;
    constexpr uint32_t CHIP = 0x200000;
    Device& spi = world.add_mtd("/dev/spi", MTD_NORFLASH, CHIP, SECTOR);
    spi.block_protect = true;
    spi.bp = 1;  // the top 64 KiB
    spi.fill(0, CHIP, 0x00);
    int fd = open_dev("/dev/spi");
    // The range is 128 KiB with its upper half protected. The call returns 0 all the same, so a
    // caller that needs to know what was erased has to read it back.
    EXPECT_EQ(erase(fd, CHIP - 0x20000, 0x20000), 0);
    EXPECT_TRUE(all_of(spi.get(CHIP - 0x20000, 0x10000), 0xFF));
    EXPECT_TRUE(all_of(spi.get(CHIP - 0x10000, 0x10000), 0x00));
    // The protected part is set to 0xFF so that a program that got through would leave a visible
    // 0x11; over the 0x00 from before it would not show.
    spi.fill(CHIP - 0x10000, 0x10000, 0xFF);
    // The write covers 0x1EFFFE to 0x1F0001. All four bytes are reported as written, but just the
    // two below the protected range change.
    EXPECT_EQ(write_at(fd, CHIP - 0x10000 - 2, Bytes(4, 0x11)), 4);
    EXPECT_EQ(spi.get(CHIP - 0x10000 - 2, 4), (Bytes{0x11, 0x11, 0xFF, 0xFF}));
    // Offset 0 is far below the protected 64 KiB, yet it keeps its 0x00, because this range is the
    // whole chip. A shorter erase, like the one above, skips the protected sectors alone.
    EXPECT_EQ(erase(fd, 0, CHIP), 0);
    EXPECT_EQ(spi.at(0), 0x00) << "the chip erase was ignored";
    spi.bp = 0;
    EXPECT_EQ(erase(fd, 0, CHIP), 0);
    EXPECT_TRUE(all_of(spi.get(0, CHIP), 0xFF));
}

TEST_F(SimDevice, MemGetInfoReportsTheGeometry) {
    struct Case {
        uint8_t type;
        uint32_t erase_size, write_size;
    };
    // The rows include erase sizes that are not powers of two, 528 and 0x1f800, so code that masks
    // offsets instead of dividing would not fit these devices.
    const Case cases[] = {{MTD_NORFLASH, 0x10000, 1}, {MTD_NANDFLASH, BLOCK, PAGE}, {MTD_DATAFLASH, 528, 528},
                          {MTD_UBIVOLUME, 0x1f800, PAGE}, {1, 0x1000, 1}};
    for (const Case& c : cases) {
        std::string path = "/dev/mtd" + std::to_string(c.type);
        world.add_mtd(path, c.type, 8 * c.erase_size, c.erase_size, c.write_size);
        int fd = open_dev(path, O_RDONLY);
        mtd_info_user info{};
        EXPECT_EQ(rc(sys->ioctl(fd, MEMGETINFO, &info)), 0);
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.size, 8 * c.erase_size);
        EXPECT_EQ(info.erasesize, c.erase_size);
        EXPECT_EQ(info.writesize, c.write_size);
        struct stat st;
        EXPECT_EQ(rc(sys->fstat(fd, &st)), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(rc(sys->fsync(fd)), -EINVAL);  // the MTD character driver has no fsync
        EXPECT_EQ(rc(sys->close(fd)), 0);
    }

    // A nonzero getinfo_errno makes MEMGETINFO fail with that value, so a node can be found and
    // opened and still not answer as an MTD device.
    world.add_mtd("/dev/tty9", MTD_NORFLASH, BLOCK, BLOCK).getinfo_errno = ENOTTY;
    int fd = open_dev("/dev/tty9", O_RDONLY);
    mtd_info_user info{};
    EXPECT_EQ(rc(sys->ioctl(fd, MEMGETINFO, &info)), -ENOTTY);
}

TEST_F(SimNor, DescriptorRules) {
    // A nonzero open_errno makes opens of this device fail until it is set back to 0, unlike a
    // fault from world.fail(), which strikes once.
    nor.open_errno = EACCES;
    EXPECT_EQ(rc(open_dev("/dev/mtd0")), -EACCES);
    nor.open_errno = 0;
    EXPECT_EQ(rc(open_dev("/dev/mtd0", O_RDONLY | O_DIRECTORY)), -ENOTDIR);

    int ro = open_dev("/dev/mtd0", O_RDONLY);
    int wo = open_dev("/dev/mtd0", O_WRONLY);
    int rw = open_dev("/dev/mtd0", O_RDWR);
    // Simulated descriptors are numbered from SIM_FD_BASE up, while real files get small numbers
    // from the kernel, so the two kinds can be told apart by value.
    EXPECT_GE(ro, sim::SIM_FD_BASE);
    EXPECT_NE(ro, wo);
    Bytes buf(16);
    // The access mode is refused with different errors: EBADF for a read or write the descriptor
    // was not opened for, but EPERM for an erase through a read-only one.
    EXPECT_EQ(write_at(ro, 0, Bytes(4, 0)), -EBADF);
    EXPECT_EQ(erase(ro, 0, BLOCK), -EPERM);
    EXPECT_EQ(read_at(wo, 0, buf), -EBADF);

    // Each descriptor keeps its own position.
    nor.put(0, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    Bytes two(2);
    // Moving ro to 4 must not move rw, which then reads bytes 1 and 2 from the start; ro in turn
    // reads 5 and 6 from its own place. The last seek, by 0 from the current position, reports
    // that rw advanced by the two bytes it read.
    EXPECT_EQ(rc(sys->lseek(ro, 4, SEEK_SET)), 4);
    EXPECT_EQ(rc(sys->read(rw, two.data(), 2)), 2);
    EXPECT_EQ(two, (Bytes{1, 2}));
    EXPECT_EQ(rc(sys->read(ro, two.data(), 2)), 2);
    EXPECT_EQ(two, (Bytes{5, 6}));
    EXPECT_EQ(rc(sys->lseek(rw, 0, SEEK_CUR)), 2);

    // Positions stay within the device; the end reads nothing, takes no write.
    int64_t end = nor.size();
    // The position may be equal to the size but not beyond it, which is why the reads and writes
    // at end below get past their seek.
    EXPECT_EQ(rc(sys->lseek(rw, end + 1, SEEK_SET)), -EINVAL);
    EXPECT_EQ(rc(sys->lseek(rw, -1, SEEK_SET)), -EINVAL);
    EXPECT_EQ(rc(sys->lseek(rw, -16, SEEK_END)), end - 16);
    EXPECT_EQ(read_at(rw, end - 4, buf), 4);  // cut at the end
    EXPECT_EQ(read_at(rw, end, buf), 0);
    // A read at the end returns 0, but a write there is an error, so a write loop cannot spin on
    // zero counts. Four bytes earlier both are cut to the 4 bytes that fit.
    EXPECT_EQ(write_at(rw, end, buf), -ENOSPC);
    EXPECT_EQ(write_at(rw, end - 4, buf), 4);  // cut at the end

    for (int fd : {ro, wo, rw}) EXPECT_EQ(rc(sys->close(fd)), 0);
    EXPECT_EQ(rc(sys->close(rw)), -EBADF);  // no longer the world's: the real close answers
}

// ---------------------------------------------------------------------------
// UBI volumes

class SimUbi : public SimDevice {
protected:
    static constexpr uint32_t LEB = 0x1f000;
    Device& vol = world.add_ubi("/dev/ubi0_1", 4 * LEB, LEB);
    // Tests assign a new descriptor to this member after a close or a reboot, and volup(),
    // ebismap() and write() then use the new one.
    int fd = open_dev("/dev/ubi0_1");

    int64_t volup(int64_t n) { return rc(sys->ioctl(fd, UBI_IOCVOLUP, &n)); }
    int64_t ebismap(int32_t lnum) { return rc(sys->ioctl(fd, UBI_IOCEBISMAP, &lnum)); }
    // Writes without a seek, since the data of a volume update goes after what the update has
    // received, whatever the file position.
    int64_t write(const Bytes& b) { return rc(sys->write(fd, b.data(), b.size())); }
};

TEST_F(SimUbi, WritesBelongToAVolumeUpdate) {
    EXPECT_EQ(write(Bytes(16, 0)), -EPERM);  // no update started
    EXPECT_EQ(volup(4 * LEB + 1), -ENOSPC);
    EXPECT_EQ(volup(-1), -ENOSPC);

    vol.fill(0, vol.size(), 0x00);
    // The update announces 0x20000 bytes. The first write brings 0x18000, so 0x8000 remain and
    // 0x8001 is refused. The refusal leaves the received count alone, so the next 0x8000 still fit
    // and complete the update.
    EXPECT_EQ(volup(0x20000), 0);
    EXPECT_TRUE(all_of(vol.get(0, vol.size()), 0xFF));  // wiped
    EXPECT_EQ(write(Bytes(0x18000, 0x11)), 0x18000);
    EXPECT_EQ(write(Bytes(0x8001, 0x22)), -EINVAL);  // one byte too many
    EXPECT_EQ(write(Bytes(0x8000, 0x22)), 0x8000);
    EXPECT_EQ(write(Bytes(1, 0x33)), -EPERM);  // the update is complete

    // The buffer is 16 bytes longer than the image, so the read also shows that what lies behind
    // it is still 0xFF from the wipe.
    Bytes got(0x20010);
    EXPECT_EQ(read_at(fd, 0, got), 0x20010);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 0x18000), Bytes(0x18000, 0x11));
    EXPECT_EQ(Bytes(got.begin() + 0x18000, got.begin() + 0x20000), Bytes(0x8000, 0x22));
    EXPECT_TRUE(all_of(Bytes(got.begin() + 0x20000, got.end()), 0xFF));

    struct Case {
        int32_t lnum;
        int64_t expected;
    };
    // The last byte written is 0x1FFFF, and divided by the LEB size 0x1F000 that is LEB 1. LEB 1
    // therefore counts as mapped although it holds just 0x1000 bytes, while 2 and 3 stay unmapped.
    // LEB 4 is one past the end.
    const Case maps[] = {{0, 1}, {1, 1}, {2, 0}, {3, 0}, {4, -EINVAL}, {-1, -EINVAL}};
    for (const Case& m : maps) EXPECT_EQ(ebismap(m.lnum), m.expected) << m.lnum;
}

TEST_F(SimUbi, ReadingEndsAtTheVolumeSize) {
    // The volume is smaller than one LEB, so the first read of 0x20000 bytes comes back short with
    // the whole volume, and the next one reports the end.
    world.add_ubi("/dev/ubi0_2", 0x10000, LEB);  // shorter than an image
    int small = open_dev("/dev/ubi0_2", O_RDONLY);
    Bytes got(0x20000);
    EXPECT_EQ(rc(sys->read(small, got.data(), got.size())), 0x10000);
    EXPECT_EQ(rc(sys->read(small, got.data(), got.size())), 0);
}

TEST_F(SimUbi, UnfinishedUpdateLeavesTheVolumeDamaged) {
    EXPECT_EQ(volup(0x20000), 0);
    EXPECT_EQ(write(Bytes(0x1000, 0x11)), 0x1000);
    Bytes got(16);
    // The same volume gives two errors: EBUSY while the update is open, and EBADF once its
    // descriptor is closed with data still owed. Reopening does not help.
    EXPECT_EQ(read_at(fd, 0, got), -EBUSY);  // still updating
    EXPECT_EQ(rc(sys->close(fd)), 0);
    fd = open_dev("/dev/ubi0_1");
    EXPECT_EQ(read_at(fd, 0, got), -EBADF);
    // A new update repairs the damage: it wipes the volume and restarts the count, and its 16th
    // and last byte clears the update marker, after which reads work again.
    EXPECT_EQ(volup(16), 0);
    EXPECT_EQ(write(Bytes(16, 0x44)), 16);
    EXPECT_EQ(read_at(fd, 0, got), 16);
    EXPECT_EQ(got, Bytes(16, 0x44));
}

TEST_F(SimUbi, DeviceNodeAndReadOnlyAnswers) {
    int ro = open_dev("/dev/ubi0_1", O_RDONLY);
    int64_t n = 16;
    EXPECT_EQ(rc(sys->ioctl(ro, UBI_IOCVOLUP, &n)), -EROFS);
    // Code that probes a node can tell UBI from MTD by this ENOTTY. The fsync differs too: it
    // returns 0 here and EINVAL on an MTD character device.
    EXPECT_EQ(rc(sys->ioctl(ro, MEMGETINFO, &n)), -ENOTTY);
    EXPECT_EQ(rc(sys->fsync(ro)), 0);
    struct stat st;
    EXPECT_EQ(rc(sys->fstat(ro, &st)), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    vol.ebismap_errno = ENOTTY;
    EXPECT_EQ(ebismap(0), -ENOTTY);
}

// ---------------------------------------------------------------------------
// UBI volumes seen as MTD devices (gluebi): the LEB is the erase block, the
// NAND page the write size.  The cases are those the qemu tests measured.

class SimGluebi : public SimDevice {
protected:
    static constexpr uint32_t LEB = 0x1f800;  // 129024 = 63 pages
    Device& gl = world.add_mtd("/dev/mtd7", MTD_UBIVOLUME, 4 * LEB, LEB, PAGE);
    int fd = open_dev("/dev/mtd7");
};

TEST_F(SimGluebi, EraseTakesWholeLebsFromTheOneHoldingTheStart) {
    struct Case {
        uint32_t start, length;
        int64_t expected;
        uint32_t erased_from, erased_to;
    };
    // The rows fit one rule: the start goes down to its LEB, and the length divided by 129024,
    // rounded down but at least one, gives the number of LEBs. 131072 bytes from 0 is one LEB, and
    // two LEBs' length from LEB + 5 * PAGE erases LEBs 1 and 2 whole. Start and length must still
    // lie on the page grid, and a length of 0 erases nothing.
    const Case cases[] = {
        {0, 0x20000, 0, 0, LEB},             // 131072 bytes: LEB 0 only, not the page of LEB 1
        {PAGE, LEB, 0, 0, LEB},              // one LEB's length at 2048: all of LEB 0
        {LEB, 2 * LEB, 0, LEB, 3 * LEB},
        {PAGE, PAGE, 0, 0, LEB},             // shorter than a LEB: still the LEB holding it
        {LEB + 5 * PAGE, 2 * LEB, 0, LEB, 3 * LEB},
        {1000, LEB, -EINVAL, 0, 0},          // off the page grid
        {0, LEB + 100, -EINVAL, 0, 0},
        {0, 0, 0, 0, 0},
        {3 * LEB, 2 * LEB, -EINVAL, 0, 0},   // past the end
    };
    for (const Case& c : cases) {
        // 0x84 differs from the erased 0xFF, so both an erase that is missing and one that goes
        // too far show up.
        gl.fill(0, gl.size(), 0x84);
        EXPECT_EQ(erase(fd, c.start, c.length), c.expected) << c.start << "+" << c.length;
        for (uint64_t at = 0; at < gl.size(); at += PAGE) {
            bool erased = at >= c.erased_from && at < c.erased_to;
            // An assertion that stops at the first mismatch, as a wrong LEB would otherwise report
            // up to 63 pages.
            ASSERT_EQ(gl.at(at), erased ? 0xFF : 0x84) << c.start << "+" << c.length << " at " << at;
        }
    }
}

TEST_F(SimGluebi, WritesCoverWholePages) {
    struct Case {
        int64_t pos;
        size_t length;
        int64_t expected;
    };
    const Case cases[] = {
        {0, PAGE, PAGE}, {LEB - PAGE, 2 * PAGE, 2 * PAGE}, {PAGE, 3, -EINVAL}, {100, PAGE, -EINVAL},
        {0, PAGE + 1, -EINVAL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(erase(fd, 0, gl.size()), 0);  // the first LEB only
        EXPECT_EQ(erase(fd, LEB, LEB), 0);
        EXPECT_EQ(write_at(fd, c.pos, Bytes(c.length, 0x11)), c.expected) << c.pos << "+" << c.length;
    }
}

// A page written again without an erase takes the AND of both; it reads
// back when its ECC still matches (the result uniform or unchanged), else
// the read ends before the part of its LEB that holds it, without an
// error, and the page stays unreadable until its LEB is erased.
TEST_F(SimGluebi, RewritingWithoutAnEraseAndsAndMayLoseThePage) {
    // The texts differ at the front and share a 0xFF tail. ANDed, the first letters 0x66 and 0x73
    // give 0x62, so the page is neither uniform nor what it was before, which is the case that
    // fails its ECC.
    Bytes text(PAGE, 0xFF), other(PAGE, 0xFF);
    memcpy(text.data(), "first text\n", 11);
    memcpy(other.data(), "second text\n", 12);
    Bytes got(PAGE);
    // Uniform patterns: 0xa5 over 0x5a reads 0x00 without a word.
    EXPECT_EQ(write_at(fd, 64 * PAGE, Bytes(PAGE, 0x5A)), PAGE);
    // With 63 pages per LEB, page 64 is the second page of LEB 1, so this pair of writes has no
    // effect on the reads of LEB 0 below.
    EXPECT_EQ(write_at(fd, 64 * PAGE, Bytes(PAGE, 0xA5)), PAGE);
    EXPECT_EQ(read_at(fd, 64 * PAGE, got), PAGE);
    EXPECT_EQ(got, Bytes(PAGE, 0x00));
    // The same bytes again change nothing.
    EXPECT_EQ(write_at(fd, PAGE, text), PAGE);
    EXPECT_EQ(write_at(fd, PAGE, text), PAGE);
    EXPECT_EQ(read_at(fd, PAGE, got), PAGE);
    EXPECT_EQ(got, text);
    // Text over text: the write succeeds, the page fails its ECC.
    EXPECT_EQ(write_at(fd, PAGE, other), PAGE);
    // A lost page gives a count of 0 and no errno, just like the end of the device, so a reader
    // must compare the count with what it asked for.
    EXPECT_EQ(read_at(fd, PAGE, got), 0);
    EXPECT_EQ(read_at(fd, 0, got), PAGE);  // page 0 alone reads
    Bytes leb(LEB);
    EXPECT_EQ(read_at(fd, 0, leb), 0) << "the part of LEB 0 read holds the page";
    Bytes across(LEB + PAGE);
    // The read starts at page 62, the last of LEB 0, and takes all of LEB 1. The lost page 1 is in
    // LEB 0 but outside the part read, so it does no harm.
    EXPECT_EQ(read_at(fd, LEB - PAGE, across), LEB + PAGE) << "a part of LEB 0 without it reads";

    // A bad page in LEB 1: a read from the end of LEB 0 returns what came
    // before LEB 1's part.
    EXPECT_EQ(write_at(fd, LEB + 2 * PAGE, text), PAGE);
    EXPECT_EQ(write_at(fd, LEB + 2 * PAGE, other), PAGE);
    Bytes four(4 * PAGE);
    // The four pages are 62 to 65, and page 65 is the lost one. Pages 63 and 64 are good but share
    // its part of LEB 1, so just page 62 comes back. The next read starts in LEB 1 and returns 0.
    EXPECT_EQ(read_at(fd, LEB - PAGE, four), PAGE);
    EXPECT_EQ(rc(sys->read(fd, four.data(), four.size())), 0);

    // Erasing the LEB makes its pages good again.
    EXPECT_EQ(erase(fd, 0, LEB), 0);
    EXPECT_EQ(read_at(fd, PAGE, got), PAGE);
    EXPECT_TRUE(all_of(got, 0xFF));
    // LEB 1 was not erased, so the read still ends at its edge: an erase heals its own LEB and no
    // other.
    EXPECT_EQ(read_at(fd, LEB - PAGE, four), PAGE);
}

// ---------------------------------------------------------------------------
// Block devices

TEST_F(SimDevice, BlockDevice) {
    Device& blk = world.add_block("/dev/sdb", 0x100000);
    int fd = open_dev("/dev/sdb");
    uint64_t size = 0;
    EXPECT_EQ(rc(sys->ioctl(fd, BLKGETSIZE64, &size)), 0);
    EXPECT_EQ(size, 0x100000u);
    mtd_info_user info;
    EXPECT_EQ(rc(sys->ioctl(fd, MEMGETINFO, &info)), -ENOTTY);
    EXPECT_EQ(erase(fd, 0, BLOCK), -ENOTTY);
    struct stat st;
    EXPECT_EQ(rc(sys->fstat(fd, &st)), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    blk.fill(0x1000, 4, 0x0F);
    EXPECT_EQ(write_at(fd, 0x1000, Bytes(4, 0xF0)), 4);  // replaced, not ANDed
    EXPECT_EQ(blk.get(0x1000, 4), Bytes(4, 0xF0));
    EXPECT_EQ(rc(sys->fsync(fd)), 0);
}

// ---------------------------------------------------------------------------
// Faults

// A fixed run of calls over two NOR devices; each step shows "ok" or the
// errno name.
Lines fault_script() {
    Lines out;
    // Reads errno as soon as the call has returned, before another call can change it. A failed
    // step does not end the script, so the list has nine entries whichever call fails.
    auto step = [&](int64_t r) { out.push_back(r < 0 ? sim::errno_name(errno) : "ok"); };
    Bytes buf(16);
    int a = open_dev("/dev/mtd0");
    step(a);
    int b = open_dev("/dev/mtd1");
    step(b);
    step(sys->read(a, buf.data(), buf.size()));
    step(sys->read(a, buf.data(), buf.size()));
    erase_info_user rec{0, BLOCK};
    step(sys->ioctl(b, MEMERASE, &rec));
    step(sys->write(a, buf.data(), buf.size()));
    step(sys->write(b, buf.data(), buf.size()));
    step(sys->close(a));
    step(sys->close(b));
    return out;
}

TEST(SimFault, FailsTheNthMatchingCallOnce) {
    struct Case {
        Fault fault;
        int failing_step;  // 0-based
    };
    // Calls are counted among those that match the filter. The second call on /dev/mtd0 is the
    // read at step 2, since the open of the other device at step 1 does not count. The erase at
    // step 4 matches Call::Ioctl. No row fails an open, so the later steps have valid descriptors.
    const Case cases[] = {
        {{.nth = 3}, 2},
        {{.nth = 5, .err = EINTR}, 4},
        {{.nth = 2, .path = "/dev/mtd0"}, 2},
        {{.nth = 2, .call = Call::Read}, 3},
        {{.nth = 1, .call = Call::Write, .path = "/dev/mtd1", .err = ENOSPC}, 6},
        {{.nth = 1, .call = Call::Ioctl, .err = EROFS}, 4},
        {{.nth = 2, .call = Call::Close}, 8},
        {{.nth = 1, .call = Call::MemLock}, -1},  // never asked
    };
    for (const Case& c : cases) {
        SimWorld w;
        w.add_mtd("/dev/mtd0", MTD_NORFLASH, 2 * BLOCK, BLOCK);
        w.add_mtd("/dev/mtd1", MTD_NORFLASH, 2 * BLOCK, BLOCK);
        SimInstall on(w);
        w.fail(c.fault);
        // All nine steps must succeed but the one named, which also proves that the fault does not
        // strike again on later matching calls.
        Lines expected(9, "ok");
        if (c.failing_step >= 0) expected[c.failing_step] = sim::errno_name(c.fault.err);
        EXPECT_EQ(fault_script(), expected) << "case failing step " << c.failing_step;
    }
}

TEST_F(SimNor, ShortReadAndWrite) {
    int fd = open_dev("/dev/mtd0");
    world.fail({.call = Call::Write, .short_count = 0x10});
    EXPECT_EQ(write_at(fd, 0, Bytes(0x100, 0)), 0x10);
    EXPECT_TRUE(all_of(nor.get(0, 0x10), 0x00));
    EXPECT_TRUE(all_of(nor.get(0x10, 0xF0), 0xFF));
    world.fail({.call = Call::Read, .short_count = 3});
    Bytes buf(0x100);
    EXPECT_EQ(read_at(fd, 0, buf), 3);
    EXPECT_EQ(read_at(fd, 0, buf), 0x100);  // once only
    // Index 2 follows the open and the seek. The log shows the length asked for and, as it
    // differs, the count returned.
    EXPECT_EQ(world.render("/dev/mtd0").at(2), "write 0x0+0x100 =0x10");
}

// ---------------------------------------------------------------------------
// Power cut

TEST_F(SimNor, PowerCutTearsAWriteThenEverythingFails) {
    sim::TempDir dir;
    std::string file = dir / "f";
    write_file(file, Bytes(8, 'a'));
    int fd = open_dev("/dev/mtd0");
    int real = open_dev(file);
    nor.fill(0, BLOCK, 0x00);

    // Two operations from here: the erase completes as the first, and the write is torn as the
    // second after 0x10 of its 0x100 bytes.
    world.power_cut(2, 0x10);
    EXPECT_EQ(erase(fd, 0, BLOCK), 0);
    EXPECT_EQ(write_at(fd, 0, Bytes(0x100, 0x3C)), -EIO);
    EXPECT_TRUE(world.powered_off());
    EXPECT_EQ(nor.get(0, 0x10), Bytes(0x10, 0x3C));
    EXPECT_TRUE(all_of(nor.get(0x10, BLOCK - 0x10), 0xFF));

    Bytes buf(4);
    EXPECT_EQ(read_at(fd, 0, buf), -EIO);
    EXPECT_EQ(erase(fd, 0, BLOCK), -EIO);
    // Calls on real files go through the same world, so they fail as well while the power is off.
    EXPECT_EQ(write_at(real, 0, Bytes(4, 'b')), -EIO);
    EXPECT_EQ(rc(open_dev(file)), -EIO);
    EXPECT_EQ(rc(sys->renameat(AT_FDCWD, file.c_str(), AT_FDCWD, (dir / "g").c_str())), -EIO);
    EXPECT_EQ(rc(sys->close(fd)), -EIO);
    // read_bytes still works with the power off, so the test can check that the refused write and
    // rename left the real file alone.
    EXPECT_EQ(read_bytes(file), Bytes(8, 'a'));
    EXPECT_TRUE(all_of(nor.get(0x10, BLOCK - 0x10), 0xFF));

    // Power comes back with the cells as the cut left them. The old descriptors are gone, so a
    // test has to open the device again.
    world.reboot();
    EXPECT_FALSE(world.powered_off());
    EXPECT_EQ(read_at(fd, 0, buf), -EBADF);  // dropped
    fd = open_dev("/dev/mtd0");
    EXPECT_EQ(read_at(fd, 0, buf), 4);
    EXPECT_EQ(buf, Bytes(4, 0x3C));
}

TEST_F(SimNor, PowerCutTearsAnErase) {
    int fd = open_dev("/dev/mtd0");
    nor.fill(0, nor.size(), 0x00);
    world.power_cut(1, 0x1000);
    // An erase tears from its start upward: 0x1000 bytes of block 1 are 0xFF, and the rest of the
    // block keeps its old content.
    EXPECT_EQ(erase(fd, BLOCK, BLOCK), -EIO);
    EXPECT_TRUE(all_of(nor.get(BLOCK, 0x1000), 0xFF));
    EXPECT_TRUE(all_of(nor.get(BLOCK + 0x1000, BLOCK - 0x1000), 0x00));
}

// A redundant-style run over a NOR device and a real file: loop the cut
// over every mutating op of it.
TEST(SimPowerCut, EveryMutatingOpCanBeTheLast) {
    sim::TempDir dir;
    // The results are not checked on purpose: after the cut the remaining calls must still be made
    // so that each can be seen to fail. O_EXCL makes the creation fail if a tmp from an earlier
    // run is still there.
    auto run = [&] {
        int fd = open_dev("/dev/mtd0");
        erase(fd, BLOCK, BLOCK);
        write_at(fd, BLOCK, Bytes(0x100, 0x11));
        write_at(fd, 4, Bytes(1, 0x00));
        sys->close(fd);
        std::string tmp = dir / "tmp";
        int t = sys->openat(AT_FDCWD, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (t >= 0) {
            sys->write(t, "data", 4);
            sys->close(t);
            sys->renameat(AT_FDCWD, tmp.c_str(), AT_FDCWD, (dir / "env").c_str());
        }
    };
    int total;
    {
        SimWorld w;
        w.add_mtd("/dev/mtd0", MTD_NORFLASH, 2 * BLOCK, BLOCK);
        SimInstall on(w);
        run();
        // The loop bound comes from an uncut run, so a change to the sequence moves it along.
        // Opening and closing the device are not in the list of mutations.
        total = w.mutation_count();
        std::string tmp = dir / "tmp";
        EXPECT_EQ(w.mutations(), (Lines{"/dev/mtd0: erase 0x20000+0x20000", "/dev/mtd0: write 0x20000+0x100",
                                        "/dev/mtd0: write 0x4+0x1", "create " + tmp, tmp + ": write 0x0+0x4",
                                        "rename " + tmp + " " + (dir / "env")}));
    }
    EXPECT_EQ(total, 6);
    for (int n = 1; n <= total; ++n) {
        SimWorld w;
        w.add_mtd("/dev/mtd0", MTD_NORFLASH, 2 * BLOCK, BLOCK);
        SimInstall on(w);
        // Without a torn count the nth operation completes and the power goes off after it.
        w.power_cut(n);
        run();
        int done = 0, refused = 0;
        for (const sim::LogEntry& e : w.log()) {
            if (e.mutation) ++done;
            if (e.result < 0) ++refused;
        }
        EXPECT_EQ(done, n) << n;  // the nth completes, nothing after it
        // The rename is both the last mutation and the last call of the run, so a cut at n equal
        // to total leaves nothing to refuse. With a smaller n at least one call follows and fails.
        EXPECT_EQ(refused > 0, n < total) << n;  // every call after the cut fails
        w.reboot();
        // The directory is emptied because a cut after the creation leaves tmp behind, and the
        // next run's O_EXCL open would then fail. The reboot comes first and drops descriptors
        // whose close was refused.
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directory(dir.path());
    }
}

TEST(SimPowerCut, TornWriteOnARealFile) {
    sim::TempDir dir;
    std::string file = dir / "env";
    SimWorld w;
    SimInstall on(w);
    int fd = open_dev(file, O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_LT(fd, sim::SIM_FD_BASE);
    w.power_cut(1, 10);
    EXPECT_EQ(write_at(fd, 0, Bytes(100, 'x')), -EIO);
    EXPECT_EQ(read_bytes(file), Bytes(10, 'x'));
    w.reboot();  // closes the real descriptor
    EXPECT_EQ(rc(sys->close(fd)), -EBADF);
}

TEST_F(SimUbi, PowerCutDuringAnUpdateDamagesTheVolume) {
    EXPECT_EQ(volup(0x20000), 0);
    // Set after the update has started, so the write is the first operation counted. Its first
    // 0x800 bytes reach the volume, but they fall short of the announced 0x20000, so the marker
    // stays set.
    world.power_cut(1, 0x800);
    EXPECT_EQ(write(Bytes(0x20000, 0x11)), -EIO);
    world.reboot();
    fd = open_dev("/dev/ubi0_1");
    Bytes got(16);
    EXPECT_EQ(read_at(fd, 0, got), -EBADF);
    // The torn bytes are in the volume all the same; get() looks at the cells directly, while
    // reads through a descriptor are refused.
    EXPECT_EQ(vol.get(0, 0x800), Bytes(0x800, 0x11));
}

// ---------------------------------------------------------------------------
// The volatile cache

Lines names_in(const std::string& dir) {
    Lines names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Writes and truncations of a real file stay volatile until an fsync of
// it: a crash keeps any subset of them, each whole, in their order.
TEST(SimCache, FileChangesStayVolatileUntilTheirSync) {
    struct Case {
        std::vector<bool> keep;
        std::string content;
    };
    // Flag i decides the fate of the ith volatile operation: write 2 bytes at 0, write 3 at 1, cut
    // to length 4. Keeping the second alone turns aaaaaa into abbbaa; keeping the first and third
    // gives bbaaaa, then bbaa.
    const Case cases[] = {
        {{false, false, false}, "aaaaaa"}, {{true, false, false}, "bbaaaa"}, {{false, true, false}, "abbbaa"},
        {{true, true, false}, "bbbbaa"},   {{false, false, true}, "aaaa"},   {{true, false, true}, "bbaa"},
        {{true, true, true}, "bbbb"},
    };
    for (const Case& c : cases) {
        sim::TempDir dir;
        const std::string file = dir / "f";
        write_file(file, "aaaaaa");
        SimWorld w;
        SimInstall on(w);
        int fd = open_dev(file);
        EXPECT_EQ(write_at(fd, 0, Bytes(2, 'b')), 2);
        EXPECT_EQ(write_at(fd, 1, Bytes(3, 'b')), 3);
        EXPECT_EQ(rc(sys->ftruncate(fd, 4)), 0);
        EXPECT_EQ(w.volatile_ops(), (Lines{"write " + file + " 0x0+0x2", "write " + file + " 0x1+0x3",
                                           "truncate " + file + " 0x4"}));
        EXPECT_EQ(read_file(file), "bbbb") << "the running system sees every change";
        w.crash(c.keep);
        EXPECT_EQ(read_file(file), c.content);
        EXPECT_EQ(w.volatile_ops(), Lines{});
        Bytes one(1);
        EXPECT_EQ(read_at(fd, 0, one), -EBADF) << "the descriptors are dropped";
    }
}

TEST(SimCache, AnFsyncMakesTheFileDurableFromAnyDescriptor) {
    sim::TempDir dir;
    const std::string file = dir / "f";
    write_file(file, "aaaa");
    SimWorld w;
    SimInstall on(w);
    int a = open_dev(file);
    int b = open_dev(file, O_RDONLY);
    EXPECT_EQ(write_at(a, 0, Bytes(1, 'b')), 1);
    w.fail({.call = Call::Fsync, .err = EIO});
    // b is read-only and has written nothing, but an fsync covers the file and not the descriptor,
    // so it concerns the write made through a.
    EXPECT_EQ(rc(sys->fsync(b)), -EIO);
    EXPECT_EQ(w.volatile_ops().size(), 1u) << "a failed sync makes nothing durable";
    EXPECT_EQ(rc(sys->fsync(b)), 0);
    EXPECT_EQ(write_at(a, 1, Bytes(1, 'c')), 1);
    EXPECT_EQ(w.volatile_ops(), Lines{"write " + file + " 0x1+0x1"});
    // The list holds just the second write, so one flag is enough. Dropping it loses the c, while
    // the b, already synced, survives.
    w.crash({false});
    EXPECT_EQ(read_file(file), "baaa");
}

// A rename, a creation and an unlink stay volatile until the directory
// is synced; the file data that a crash state names is its own (synced or
// not) state.  Each state: which changes are kept, and what the
// directory then holds.
TEST(SimCache, DirectoryChangesStayVolatileUntilTheDirectorySync) {
    struct Case {
        std::vector<bool> keep;  // create tmp, rename tmp env, create other, unlink old
        Lines names;
        std::string env;
    };
    // Rename and creation are independent: with the rename kept alone, env is the new file and no
    // tmp appears. When both are kept the names are the same, as the rename takes tmp away.
    const Case cases[] = {
        {{false, false, false, false}, {"env", "old"}, "old env"},
        {{true, false, false, false}, {"env", "old", "tmp"}, "old env"},
        {{false, true, false, false}, {"env", "old"}, "new env"},  // the rename without the creation
        {{true, true, false, false}, {"env", "old"}, "new env"},
        {{false, false, true, false}, {"env", "old", "other"}, "old env"},
        {{false, false, false, true}, {"env"}, "old env"},
        {{true, true, true, true}, {"env", "other"}, "new env"},
    };
    for (const Case& c : cases) {
        sim::TempDir dir;
        write_file(dir / "env", "old env");
        write_file(dir / "old", "something");
        SimWorld w;
        SimInstall on(w);
        int d = sys->openat(AT_FDCWD, dir.path().c_str(), O_PATH | O_DIRECTORY, 0);
        int t = sys->openat(d, "tmp", O_RDWR | O_CREAT | O_EXCL, 0600);
        EXPECT_EQ(write_at(t, 0, Bytes{'n', 'e', 'w', ' ', 'e', 'n', 'v'}), 7);
        // Syncing the file settles its data but not its name, so the list below has four directory
        // changes and no write, and any state that names the new file shows its full text.
        EXPECT_EQ(rc(sys->fsync(t)), 0);
        EXPECT_EQ(rc(sys->renameat(d, "tmp", d, "env")), 0);
        int o = sys->openat(d, "other", O_WRONLY | O_CREAT, 0600);
        EXPECT_GE(o, 0);
        EXPECT_EQ(rc(sys->unlinkat(d, "old", 0)), 0);
        EXPECT_EQ(w.volatile_ops(), (Lines{"create " + dir / "tmp", "rename " + dir / "tmp" + " " + dir / "env",
                                           "create " + dir / "other", "unlink " + dir / "old"}));
        w.crash(c.keep);
        EXPECT_EQ(names_in(dir.path()), c.names);
        EXPECT_EQ(read_file(dir / "env"), c.env);
        if (std::filesystem::exists(dir / "old")) {
            EXPECT_EQ(read_file(dir / "old"), "something");
        }
    }

    // Synced, they all stay.
    sim::TempDir dir;
    write_file(dir / "env", "old env");
    SimWorld w;
    SimInstall on(w);
    // Opened O_RDONLY here and not O_PATH as above, because Linux refuses an fsync on an O_PATH
    // descriptor with EBADF.
    int d = sys->openat(AT_FDCWD, dir.path().c_str(), O_RDONLY | O_DIRECTORY, 0);
    int t = sys->openat(d, "tmp", O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_EQ(write_at(t, 0, Bytes{'n', 'e', 'w'}), 3);
    EXPECT_EQ(rc(sys->renameat(d, "tmp", d, "env")), 0);
    EXPECT_EQ(rc(sys->fsync(d)), 0);
    // The write is still listed under tmp, the name the file had when it was written, although the
    // rename is already durable.
    EXPECT_EQ(w.volatile_ops(), Lines{"write " + dir / "tmp" + " 0x0+0x3"}) << "the data is not the entry";
    w.crash({false});
    EXPECT_EQ(names_in(dir.path()), Lines{"env"});
    EXPECT_EQ(read_file(dir / "env"), "") << "the new file, its data lost";
}

// Simulated block devices cache their writes until an fsync; MTD devices
// and UBI volumes write through.
TEST(SimCache, BlockDevicesCacheFlashWritesThrough) {
    SimWorld w;
    Device& blk = w.add_block("/dev/sdb", 0x10000);
    Device& nor = w.add_mtd("/dev/mtd0", MTD_NORFLASH, 2 * BLOCK, BLOCK);
    // Devices may be added after references to others were taken: blk and nor are still used
    // below.
    w.add_ubi("/dev/ubi0_0", 0x40000);
    SimInstall on(w);
    int b = open_dev("/dev/sdb");
    int m = open_dev("/dev/mtd0");
    int u = open_dev("/dev/ubi0_0");
    EXPECT_EQ(write_at(b, 0x100, Bytes(4, 1)), 4);
    EXPECT_EQ(rc(sys->fsync(b)), 0);
    // Overlaps the synced write in 0x102 and 0x103. When the crash drops it, those bytes go back
    // to 1 and the two behind them to the 0 they held at first.
    EXPECT_EQ(write_at(b, 0x102, Bytes(4, 2)), 4);
    EXPECT_EQ(write_at(b, 0x200, Bytes(2, 3)), 2);
    EXPECT_EQ(erase(m, 0, BLOCK), 0);
    EXPECT_EQ(write_at(m, 0, Bytes(4, 0)), 4);
    int64_t n = 16;
    EXPECT_EQ(rc(sys->ioctl(u, UBI_IOCVOLUP, &n)), 0);
    EXPECT_EQ(rc(sys->write(u, Bytes(16, 0x11).data(), 16)), 16);
    EXPECT_EQ(w.volatile_ops(), (Lines{"/dev/sdb: write 0x102+0x4", "/dev/sdb: write 0x200+0x2"}));
    w.crash({false, true});
    EXPECT_EQ(blk.get(0x100, 6), (Bytes{1, 1, 1, 1, 0, 0}));
    // With parentheses this is two bytes of value 3, unlike the braces in the line above, which
    // list the bytes.
    EXPECT_EQ(blk.get(0x200, 2), Bytes(2, 3));
    EXPECT_EQ(nor.get(0, 4), Bytes(4, 0));
    EXPECT_EQ(w.device("/dev/ubi0_0").get(0, 16), Bytes(16, 0x11));
}

// A write torn by the power cut is one more volatile write, of its torn
// bytes; reboot() keeps every volatile op, as a clean power-up.
TEST(SimCache, TornWritesAndReboot) {
    sim::TempDir dir;
    const std::string file = dir / "f";
    write_file(file, "aaaaaa");
    for (bool kept : {false, true}) {
        write_file(file, "aaaaaa");
        SimWorld w;
        SimInstall on(w);
        int fd = open_dev(file);
        EXPECT_EQ(write_at(fd, 0, Bytes(1, 'b')), 1);
        w.power_cut(1, 2);
        EXPECT_EQ(write_at(fd, 2, Bytes(4, 'c')), -EIO);
        EXPECT_EQ(w.volatile_ops(), (Lines{"write " + file + " 0x0+0x1", "write " + file + " 0x2+0x2"}));
        // Two flags for two operations: the first write is kept, and the torn one depends on the
        // round. It wrote 2 of its 4 bytes at offset 2, so keeping it turns baaaaa into baccaa.
        w.crash({true, kept});
        EXPECT_EQ(read_file(file), kept ? "baccaa" : "baaaaa");
    }
    SimWorld w;
    SimInstall on(w);
    int fd = open_dev(file);
    EXPECT_EQ(write_at(fd, 0, Bytes(6, 'd')), 6);
    w.reboot();
    EXPECT_EQ(w.volatile_ops(), Lines{});
    EXPECT_EQ(read_file(file), "dddddd");
    // The number of flags must equal the number of volatile operations. After the reboot there are
    // none, so a single flag is an error, not ignored.
    EXPECT_THROW(w.crash({true}), std::invalid_argument);
}

TEST(SimCache, CrashStatesAreEverySubsetOrPrefixesAndASample) {
    EXPECT_EQ(sim::crash_states(0), (std::vector<std::vector<bool>>{{}}));
    // The states count up in binary with the first operation as the lowest bit. No operations
    // still give one state, the empty one, so a loop over the states runs at least once.
    EXPECT_EQ(sim::crash_states(2), (std::vector<std::vector<bool>>{
                                        {false, false}, {true, false}, {false, true}, {true, true}}));
    EXPECT_EQ(sim::crash_states(12).size(), 4096u);
    // Twelve operations give 4096 subsets, but twenty would give over a million. Past the limit
    // the result is the 21 prefixes, from none kept to all kept, followed by 100 sampled states.
    const auto many = sim::crash_states(20, 100);
    EXPECT_EQ(many.size(), 21u + 100u);
    for (size_t k = 0; k <= 20; ++k) {
        std::vector<bool> prefix(20);
        for (size_t i = 0; i < k; ++i) prefix[i] = true;
        EXPECT_EQ(many[k], prefix);
    }
    // The sampled states must repeat neither each other nor a prefix, or the count would promise
    // more coverage than there is.
    std::set<std::vector<bool>> distinct(many.begin(), many.end());
    EXPECT_EQ(distinct.size(), many.size());
    EXPECT_EQ(sim::crash_states(20, 100), many) << "a fixed seed";
}

// ---------------------------------------------------------------------------
// Pass-through, sysfs fixture, log

TEST(SimPassThrough, RealFilesAreLoggedAndWork) {
    sim::TempDir dir;
    std::string file = dir / "env";
    // The world lives outside the block so that its log can still be examined after the install
    // has ended and sys is the real table again.
    SimWorld w;
    {
        SimInstall on(w);
        EXPECT_NE(sys, &linux_sys_ops);
        int fd = open_dev(file, O_RDWR | O_CREAT);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write_at(fd, 0, Bytes{'k', '=', 'v'}), 3);
        Bytes got(3);
        EXPECT_EQ(read_at(fd, 0, got), 3);
        struct stat st;
        EXPECT_EQ(rc(sys->fstat(fd, &st)), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(rc(sys->ftruncate(fd, 2)), 0);
        EXPECT_EQ(rc(sys->fsync(fd)), 0);
        EXPECT_EQ(rc(sys->close(fd)), 0);
        // Calls relative to a directory descriptor log the joined path.
        int d = sys->openat(AT_FDCWD, dir.path().c_str(), O_PATH | O_DIRECTORY, 0);
        ASSERT_GE(d, 0);
        EXPECT_EQ(rc(sys->renameat(d, "env", d, "moved")), 0);
        std::string moved = dir / "moved";
        EXPECT_EQ(read_bytes(moved), (Bytes{'k', '='}));
        EXPECT_EQ(rc(sys->unlinkat(d, "moved", 0)), 0);
        EXPECT_EQ(rc(sys->close(d)), 0);
    }
    EXPECT_EQ(sys, &linux_sys_ops);
    EXPECT_EQ(w.render(file), (Lines{"create " + file, "seek 0x0", "write 0x0+0x3", "seek 0x0", "read 0x0+0x3",
                                     "fstat", "ftruncate 0x2", "fsync", "close",
                                     "rename " + file + " " + dir / "moved"}));
    // A rename is filed under both of its names: it ends the list of the old path and begins that
    // of the new one.
    EXPECT_EQ(w.mutations(dir / "moved"),
              (Lines{"rename " + file + " " + dir / "moved", "unlink " + dir / "moved"}));
    EXPECT_EQ(w.render(dir.path()), (Lines{"open path dir", "close"}));
    // Nine calls on the file, then the directory's open, the rename, the unlink and the close make
    // 13. The read_bytes check does not go through sys and is not counted.
    EXPECT_EQ(w.count(Call::Any), 13);
}

TEST(SimPassThrough, SysfsFixture) {
    sim::UbiSysfs tree;
    tree.add_volume(1, 0, "rootfs");
    tree.add_volume(1, 2, "env");
    // An entry without a name file: add_entry creates the directory and, given a null pointer,
    // writes nothing into it.
    tree.add_entry("ubi11_0", nullptr);
    SimWorld w;
    w.set_sysfs_root(tree.root());
    SimInstall on(w);
    EXPECT_STREQ(sys->ubi_sysfs_root, tree.root().c_str());
    DIR* d = sys->opendir(sys->ubi_sysfs_root);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (struct dirent* e = sys->readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    EXPECT_EQ(rc(sys->closedir(d)), 0);
    std::sort(names.begin(), names.end());
    // ubi11_0 sorts before ubi1_0 because the digit 1 comes before the underscore. The device
    // directory ubi1 was made along with its first volume.
    EXPECT_EQ(names, (Lines{"ubi1", "ubi11_0", "ubi1_0", "ubi1_2", "version"}));
    Bytes name = read_bytes(tree.root() + "/ubi1_2/name");
    EXPECT_EQ(std::string(name.begin(), name.end()), "env\n");
    EXPECT_EQ(w.render().front(), "opendir " + tree.root());
}

TEST_F(SimNand, LogRendering) {
    // The fixture has already opened the device, and that entry would otherwise head the list
    // below.
    world.clear_log();
    nand.locks_supported = false;
    EXPECT_EQ(bad_block(fd, BLOCK), 0);
    EXPECT_EQ(record_ioctl(fd, MEMISLOCKED, BLOCK, BLOCK), -EOPNOTSUPP);
    EXPECT_EQ(erase(fd, BLOCK, BLOCK), 0);
    EXPECT_EQ(write_at(fd, BLOCK, Bytes(BLOCK, 0)), BLOCK);
    Bytes buf(BLOCK);
    // The read starts at 0x70000 and asks for 0x20000 bytes, but the device ends at 0x80000, so
    // 0x10000 come back and the log shows that count after the length.
    EXPECT_EQ(read_at(fd, 3 * BLOCK + BLOCK / 2, buf), BLOCK / 2);
    nand.set_bad(0);
    EXPECT_EQ(bad_block(fd, 0), 1);
    EXPECT_EQ(rc(sys->fsync(fd)), -EINVAL);
    EXPECT_EQ(rc(sys->close(fd)), 0);
    EXPECT_EQ(world.render("/dev/mtd1"),
              (Lines{"badblock? 0x20000", "islocked 0x20000+0x20000 !EOPNOTSUPP", "erase 0x20000+0x20000",
                     "seek 0x20000", "write 0x20000+0x20000", "seek 0x70000", "read 0x70000+0x20000 =0x10000",
                     "badblock? 0x0 =1", "fsync !EINVAL", "close"}));
    // This list is wider than the count below: the bad-block and lock queries appear in it along
    // with the erase and the write, while seeks, reads, the fsync and the close are left out.
    EXPECT_EQ(world.mutations(),
              (Lines{"/dev/mtd1: badblock? 0x20000", "/dev/mtd1: islocked 0x20000+0x20000 !EOPNOTSUPP",
                     "/dev/mtd1: erase 0x20000+0x20000", "/dev/mtd1: write 0x20000+0x20000",
                     "/dev/mtd1: badblock? 0x0 =1"}));
    EXPECT_EQ(world.count(Call::Ioctl, "/dev/mtd1"), 4);
    // Just the erase and the write count as points where a power cut can fall.
    EXPECT_EQ(world.mutation_count(), 2);
}

}  // namespace
