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

// As large as a whole environment image, 131072 bytes, and made of 64 pages of PAGE bytes.
constexpr uint32_t BLOCK = 0x20000;
constexpr uint32_t PAGE = 2048;

// Results as the tests compare them: the count, or minus errno.
int64_t rc(int64_t r) { return r < 0 ? -errno : r; }

// Goes through sys, so the installed world sees the call. A failure comes back as plain -1 with
// errno set, which is why tests that expect one wrap it in rc(). The mode 0600 matters when flags
// hold O_CREAT.
int open_dev(const std::string& path, int flags = O_RDWR) { return sys->open(path.c_str(), flags, 0600); }

// Seeks and then writes, which leaves two entries in the log. If the seek fails its error is
// returned and no write is attempted.
int64_t write_at(int fd, int64_t pos, const Bytes& b) {
    if (sys->lseek(fd, pos, SEEK_SET) != pos) return -errno;
    return rc(sys->write(fd, b.data(), b.size()));
}

// The size of b is the length asked for. A short read fills the front of b and leaves its size
// alone, so callers compare the returned count too.
int64_t read_at(int fd, int64_t pos, Bytes& b) {
    if (sys->lseek(fd, pos, SEEK_SET) != pos) return -errno;
    return rc(sys->read(fd, b.data(), b.size()));
}

// Erase, lock, unlock and lock query all take the same start and length record, so one helper
// serves the four requests.
int64_t record_ioctl(int fd, unsigned long request, uint32_t start, uint32_t length) {
    erase_info_user rec{start, length};
    return rc(sys->ioctl(fd, request, &rec));
}

int64_t erase(int fd, uint32_t start, uint32_t length) { return record_ioctl(fd, MEMERASE, start, length); }

// The request takes a pointer to a 64-bit offset; the by-value parameter provides one. The answer
// is 0 for good, 1 for bad or minus errno.
int64_t bad_block(int fd, int64_t offset) { return rc(sys->ioctl(fd, MEMGETBADBLOCK, &offset)); }

bool all_of(const Bytes& b, uint8_t v) {
    return std::all_of(b.begin(), b.end(), [v](uint8_t x) { return x == v; });
}

// A world with one device at /dev/dev0, installed for the test.
class SimDevice : public testing::Test {
protected:
    // Declared before the installation, so it is destroyed after it and sys never points into a
    // dead world. Derived fixtures add their devices and open them in later members, when both
    // exist.
    SimWorld world;
    SimInstall on{world};
};

// ---------------------------------------------------------------------------
// MTD: NOR programming, erase alignment, DataFlash

class SimNor : public SimDevice {
protected:
    // Four blocks, so valid offsets run from 0 to 0x7FFFF and 4 * BLOCK is the first one outside.
    Device& nor = world.add_mtd("/dev/mtd0", MTD_NORFLASH, 4 * BLOCK, BLOCK);
};

// A NOR write stores old AND written: 0xF0 with 0x0F written gives 0x00, and writing 0xFF changes
// nothing. Setting a bit again takes an erase.
TEST_F(SimNor, ProgrammingOnlyClearsBits) {
    struct Case {
        uint8_t old_value, written, expected;
    };
    const Case cases[] = {
        {0xFF, 0x5A, 0x5A}, {0x5A, 0xFF, 0x5A}, {0xF0, 0x0F, 0x00}, {0x01, 0x00, 0x00}, {0x00, 0xFF, 0x00},
    };
    int fd = open_dev("/dev/mtd0");
    for (const Case& c : cases) {
        nor.fill(0x100, 4, c.old_value);
        EXPECT_EQ(write_at(fd, 0x100, Bytes(4, c.written)), 4);
        EXPECT_EQ(nor.get(0x100, 4), Bytes(4, c.expected))
            << std::hex << int(c.old_value) << " & " << int(c.written);
    }
    EXPECT_EQ(sys->close(fd), 0);
}

// Start and length must both be multiples of the block size and the range must end within the
// device. A length of zero meets these rules and succeeds without erasing anything.
TEST_F(SimNor, EraseNeedsWholeBlocksInsideTheDevice) {
    struct Case {
        uint32_t start, length;
        int64_t expected;
    };
    const Case cases[] = {
        {0, BLOCK, 0},
        {BLOCK, 2 * BLOCK, 0},
        {0, 4 * BLOCK, 0},
        {0, 0, 0},
        {0x1000, BLOCK, -EINVAL},       // start inside a block
        {0, BLOCK / 2, -EINVAL},        // part of a block
        {3 * BLOCK, 2 * BLOCK, -EINVAL},  // runs past the end
        {4 * BLOCK, BLOCK, -EINVAL},    // starts at the end
    };
    int fd = open_dev("/dev/mtd0");
    for (const Case& c : cases) {
        // Zeros everywhere make each 0xFF found below the work of this case's erase, not of an
        // earlier one.
        nor.fill(0, nor.size(), 0x00);
        EXPECT_EQ(erase(fd, c.start, c.length), c.expected) << c.start << "+" << c.length;
        // Samples one byte in each 0x1000, 128 in all. For start BLOCK and length 2 * BLOCK, the
        // samples from 0x20000 to 0x5F000 must read 0xFF and the others 0x00. A refused erase must
        // leave them all at 0x00.
        for (uint64_t at = 0; at < nor.size(); at += 0x1000) {
            bool erased = c.expected == 0 && at >= c.start && at < uint64_t(c.start) + c.length;
            EXPECT_EQ(nor.at(at), erased ? 0xFF : 0x00) << c.start << "+" << c.length << " at " << at;
        }
    }
}

// NOR answers 0 for offsets inside the device, but the range check still applies: 4 * BLOCK is
// just past the end.
TEST_F(SimNor, BadBlockQueryAnswersGood) {
    int fd = open_dev("/dev/mtd0");
    EXPECT_EQ(bad_block(fd, 0), 0);
    EXPECT_EQ(bad_block(fd, 3 * BLOCK), 0);
    EXPECT_EQ(bad_block(fd, 4 * BLOCK), -EINVAL);
}

// An unaligned write of 8 bytes at 3 changes bytes 3 to 10 from 0x00 to 0xA5. Under the NOR rule
// they would have stayed 0x00, and under the NAND rule the write would have been refused.
TEST_F(SimDevice, DataFlashWriteReplacesWithoutErase) {
    Device& df = world.add_mtd("/dev/mtd2", MTD_DATAFLASH, 2 * BLOCK, BLOCK, 1056);
    df.fill(0, 16, 0x00);
    int fd = open_dev("/dev/mtd2");
    EXPECT_EQ(write_at(fd, 3, Bytes(8, 0xA5)), 8);
    Bytes expected(16, 0x00);
    std::fill_n(expected.begin() + 3, 8, 0xA5);
    EXPECT_EQ(df.get(0, 16), expected);
    EXPECT_EQ(erase(fd, 0, BLOCK), 0);  // still works
    EXPECT_TRUE(all_of(df.get(0, BLOCK), 0xFF));
}

// ---------------------------------------------------------------------------
// MTD: NAND pages and bad blocks

class SimNand : public SimDevice {
protected:
    Device& nand = world.add_mtd("/dev/mtd1", MTD_NANDFLASH, 4 * BLOCK, BLOCK, PAGE);
    // Has to follow nand, because members are initialised in order and the device must exist
    // before it can be opened.
    int fd = open_dev("/dev/mtd1");
};

// The rule goes by whether a page was programmed since its last erase, not by its bits, so even
// writing the same bytes again fails. A refused write changes nothing: page 0 still holds 0x11
// after the attempt with 0x33.
TEST_F(SimNand, PageMustBeErasedBeforeItIsProgrammed) {
    EXPECT_EQ(write_at(fd, 0, Bytes(PAGE, 0x11)), PAGE);
    EXPECT_EQ(write_at(fd, 0, Bytes(PAGE, 0x11)), -EIO);  // programmed since the erase
    EXPECT_EQ(write_at(fd, PAGE, Bytes(PAGE, 0x22)), PAGE);  // the next page is still erased
    EXPECT_EQ(write_at(fd, 0, Bytes(2 * PAGE, 0x33)), -EIO);  // touches a programmed page
    EXPECT_EQ(nand.get(0, PAGE), Bytes(PAGE, 0x11));
    EXPECT_EQ(erase(fd, 0, BLOCK), 0);
    EXPECT_EQ(write_at(fd, 0, Bytes(2 * PAGE, 0x33)), 2 * PAGE);
    EXPECT_EQ(nand.get(0, 2 * PAGE), Bytes(2 * PAGE, 0x33));
}

// Position and length must both be multiples of the page size, 2048. A write may span many pages,
// here up to the 64 of a whole block.
TEST_F(SimNand, WriteCoversWholePages) {
    struct Case {
        int64_t pos;
        size_t length;
        int64_t expected;
    };
    const Case cases[] = {
        {0, PAGE, PAGE},
        {BLOCK, BLOCK, BLOCK},
        {1, PAGE, -EINVAL},
        {0, 100, -EINVAL},
        {PAGE, PAGE + 1, -EINVAL},
    };
    for (const Case& c : cases) {
        // Pages programmed by an earlier case would otherwise answer -EIO and hide the result
        // being checked.
        EXPECT_EQ(erase(fd, 0, nand.size()), 0);
        EXPECT_EQ(write_at(fd, c.pos, Bytes(c.length, 0)), c.expected) << c.pos << "+" << c.length;
    }
}

// Badness belongs to a whole block. With block 1 marked, offsets 0x20000 to 0x3FFFF answer 1, and
// 0x40000 is good again.
TEST_F(SimNand, BadBlocks) {
    nand.set_bad(BLOCK);
    struct Case {
        int64_t offset, expected;
    };
    const Case queries[] = {
        {0, 0}, {BLOCK, 1}, {2 * BLOCK - 1, 1}, {2 * BLOCK, 0}, {4 * BLOCK, -EINVAL}, {-1, -EINVAL},
    };
    for (const Case& q : queries) EXPECT_EQ(bad_block(fd, q.offset), q.expected) << q.offset;

    nand.fill(0, nand.size(), 0x00);
    EXPECT_EQ(erase(fd, BLOCK, BLOCK), -EIO);
    // The range is checked before anything is erased, so byte 0 keeps the 0x00 filled in above.
    EXPECT_EQ(erase(fd, 0, 2 * BLOCK), -EIO);  // nothing erased, not even block 0
    EXPECT_EQ(nand.at(0), 0x00);
    EXPECT_EQ(erase(fd, 2 * BLOCK, BLOCK), 0);
    // Starts in the last page of bad block 1 and runs on into block 2, which was just erased, so
    // the refusal can come only from the bad block.
    EXPECT_EQ(write_at(fd, 2 * BLOCK - PAGE, Bytes(2 * PAGE, 0)), -EIO);  // into the bad block
}

// ---------------------------------------------------------------------------
// MTD: locks, information, descriptor rules

TEST_F(SimNor, LocksGuardTheirBlocks) {
    int fd = open_dev("/dev/mtd0");
    // Locks block 1 alone; blocks 0, 2 and 3 stay writable.
    EXPECT_EQ(record_ioctl(fd, MEMLOCK, BLOCK, BLOCK), 0);
    struct Case {
        uint32_t start, length;
        int64_t expected;
    };
    // The answer is 1 when the range touches a locked block at all. Start BLOCK / 2 with length
    // BLOCK covers 0x10000 to 0x2FFFF and so reaches into block 1. Unlike an erase, a query need
    // not be aligned, but it must end within the device.
    const Case queries[] = {
        {0, BLOCK, 0}, {BLOCK, BLOCK, 1}, {0, 4 * BLOCK, 1}, {BLOCK / 2, BLOCK, 1},
        {2 * BLOCK, 2 * BLOCK, 0}, {3 * BLOCK, 2 * BLOCK, -EINVAL},
    };
    for (const Case& q : queries)
        EXPECT_EQ(record_ioctl(fd, MEMISLOCKED, q.start, q.length), q.expected) << q.start << "+" << q.length;

    nor.fill(0, nor.size(), 0x00);
    EXPECT_EQ(erase(fd, BLOCK, BLOCK), -EROFS);
    EXPECT_EQ(erase(fd, 0, 2 * BLOCK), -EROFS);
    // Two of the four bytes lie in locked block 1 and two in block 2; touching the lock refuses
    // the whole write.
    EXPECT_EQ(write_at(fd, 2 * BLOCK - 2, Bytes(4, 0)), -EROFS);
    EXPECT_EQ(nor.at(0), 0x00);
    EXPECT_EQ(erase(fd, 0, BLOCK), 0);

    EXPECT_EQ(record_ioctl(fd, MEMUNLOCK, BLOCK, BLOCK), 0);
    // Asking about the whole device shows that no block is left locked.
    EXPECT_EQ(record_ioctl(fd, MEMISLOCKED, 0, 4 * BLOCK), 0);
    EXPECT_EQ(erase(fd, BLOCK, BLOCK), 0);
}

// The query and the two changes fail with different numbers: EOPNOTSUPP for the query, the
// kernel's own ENOTSUPP for lock and unlock. Callers have to recognise both. Erasing does not
// depend on lock support.
TEST_F(SimNor, LockIoctlsUnsupported) {
    nor.locks_supported = false;
    int fd = open_dev("/dev/mtd0");
    EXPECT_EQ(record_ioctl(fd, MEMISLOCKED, 0, BLOCK), -EOPNOTSUPP);
    EXPECT_EQ(record_ioctl(fd, MEMLOCK, 0, BLOCK), -sim::ENOTSUPP_KERNEL);
    EXPECT_EQ(record_ioctl(fd, MEMUNLOCK, 0, BLOCK), -sim::ENOTSUPP_KERNEL);
    EXPECT_EQ(erase(fd, 0, BLOCK), 0);
}

TEST_F(SimDevice, MemGetInfoReportsTheGeometry) {
    struct Case {
        uint8_t type;
        uint32_t erase_size, write_size;
    };
    // The DataFlash block of 0x1080 bytes is 8 pages of 528, so neither size is a power of two and
    // code must not assume one.
    const Case cases[] = {{MTD_NORFLASH, 0x10000, 1}, {MTD_NANDFLASH, BLOCK, PAGE}, {MTD_DATAFLASH, 0x1080, 528},
                          {MTD_UBIVOLUME, 0x1f000, 1}, {1, 0x1000, 1}};
    for (const Case& c : cases) {
        // The type number in the path gives each case a device of its own in the shared world.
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

    // The node opens like an MTD device but refuses the information request, which is how a
    // character device of another kind looks to its caller.
    world.add_mtd("/dev/tty9", MTD_NORFLASH, BLOCK, BLOCK).getinfo_errno = ENOTTY;
    int fd = open_dev("/dev/tty9", O_RDONLY);
    mtd_info_user info{};
    EXPECT_EQ(rc(sys->ioctl(fd, MEMGETINFO, &info)), -ENOTTY);
}

TEST_F(SimNor, DescriptorRules) {
    nor.open_errno = EACCES;
    EXPECT_EQ(rc(open_dev("/dev/mtd0")), -EACCES);
    nor.open_errno = 0;
    EXPECT_EQ(rc(open_dev("/dev/mtd0", O_RDONLY | O_DIRECTORY)), -ENOTDIR);

    int ro = open_dev("/dev/mtd0", O_RDONLY);
    int wo = open_dev("/dev/mtd0", O_WRONLY);
    int rw = open_dev("/dev/mtd0", O_RDWR);
    // Simulated descriptors are numbered from SIM_FD_BASE upwards, which keeps them apart from
    // those of real files.
    EXPECT_GE(ro, sim::SIM_FD_BASE);
    EXPECT_NE(ro, wo);
    Bytes buf(16);
    EXPECT_EQ(write_at(ro, 0, Bytes(4, 0)), -EBADF);
    // The wrong open mode gives EPERM for an erase but EBADF for a read or a write.
    EXPECT_EQ(erase(ro, 0, BLOCK), -EPERM);
    EXPECT_EQ(read_at(wo, 0, buf), -EBADF);

    // Each descriptor keeps its own position.
    nor.put(0, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    Bytes two(2);
    // Moves ro alone: rw then reads bytes 1 and 2 from the start, while ro reads 5 and 6 from
    // offset 4.
    EXPECT_EQ(rc(sys->lseek(ro, 4, SEEK_SET)), 4);
    EXPECT_EQ(rc(sys->read(rw, two.data(), 2)), 2);
    EXPECT_EQ(two, (Bytes{1, 2}));
    EXPECT_EQ(rc(sys->read(ro, two.data(), 2)), 2);
    EXPECT_EQ(two, (Bytes{5, 6}));
    EXPECT_EQ(rc(sys->lseek(rw, 0, SEEK_CUR)), 2);

    // Positions stay within the device; the end reads nothing, takes no write.
    int64_t end = nor.size();
    // Seeking to the size itself is allowed, as the reads and writes at the end below need it; one
    // byte further is refused.
    EXPECT_EQ(rc(sys->lseek(rw, end + 1, SEEK_SET)), -EINVAL);
    EXPECT_EQ(rc(sys->lseek(rw, -1, SEEK_SET)), -EINVAL);
    EXPECT_EQ(rc(sys->lseek(rw, -16, SEEK_END)), end - 16);
    // The buffer holds 16 bytes and 4 are left before the end, so the count is 4 and not an error.
    EXPECT_EQ(read_at(rw, end - 4, buf), 4);  // cut at the end
    EXPECT_EQ(read_at(rw, end, buf), 0);
    // With no room left at all the write fails, whereas a write that still has some room is
    // shortened.
    EXPECT_EQ(write_at(rw, end, buf), -ENOSPC);
    EXPECT_EQ(write_at(rw, end - 4, buf), 4);  // cut at the end

    for (int fd : {ro, wo, rw}) EXPECT_EQ(rc(sys->close(fd)), 0);
    EXPECT_EQ(rc(sys->close(rw)), -EBADF);  // no longer the world's: the real close answers
}

// ---------------------------------------------------------------------------
// UBI volumes

class SimUbi : public SimDevice {
protected:
    // Smaller than an image: 0x20000 bytes fill one block of 0x1f000 and put the last 0x1000 into
    // a second.
    static constexpr uint32_t LEB = 0x1f000;
    Device& vol = world.add_ubi("/dev/ubi0_1", 4 * LEB, LEB);
    int fd = open_dev("/dev/ubi0_1");

    int64_t volup(int64_t n) { return rc(sys->ioctl(fd, UBI_IOCVOLUP, &n)); }
    int64_t ebismap(int32_t lnum) { return rc(sys->ioctl(fd, UBI_IOCEBISMAP, &lnum)); }
    // Writes without a seek, because an update takes its bytes in sequence from where the last
    // write ended.
    int64_t write(const Bytes& b) { return rc(sys->write(fd, b.data(), b.size())); }
};

// A volume takes data only after UBI_IOCVOLUP has announced the exact length. Once that many bytes
// have arrived the update is over, and a further write is refused just as it was before the start.
TEST_F(SimUbi, WritesBelongToAVolumeUpdate) {
    EXPECT_EQ(write(Bytes(16, 0)), -EPERM);  // no update started
    EXPECT_EQ(volup(4 * LEB + 1), -ENOSPC);
    EXPECT_EQ(volup(-1), -ENOSPC);

    vol.fill(0, vol.size(), 0x00);
    EXPECT_EQ(volup(0x20000), 0);
    // Starting an update clears the whole volume, not just the 0x20000 bytes announced.
    EXPECT_TRUE(all_of(vol.get(0, vol.size()), 0xFF));  // wiped
    EXPECT_EQ(write(Bytes(0x18000, 0x11)), 0x18000);
    // After 0x18000 bytes 0x8000 remain. A write of 0x8001 is refused whole and takes none of
    // them, so the next write of 0x8000 still fits.
    EXPECT_EQ(write(Bytes(0x8001, 0x22)), -EINVAL);  // one byte too many
    EXPECT_EQ(write(Bytes(0x8000, 0x22)), 0x8000);
    EXPECT_EQ(write(Bytes(1, 0x33)), -EPERM);  // the update is complete

    // Reads 0x10 bytes beyond the update to show that the space after it stays 0xFF.
    Bytes got(0x20010);
    EXPECT_EQ(read_at(fd, 0, got), 0x20010);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 0x18000), Bytes(0x18000, 0x11));
    EXPECT_EQ(Bytes(got.begin() + 0x18000, got.begin() + 0x20000), Bytes(0x8000, 0x22));
    EXPECT_TRUE(all_of(Bytes(got.begin() + 0x20000, got.end()), 0xFF));

    struct Case {
        int32_t lnum;
        int64_t expected;
    };
    // The 0x20000 bytes written reach into blocks 0 and 1, so those are mapped, while 2 and 3 are
    // not. The volume has four blocks, so 4 and -1 are out of range.
    const Case maps[] = {{0, 1}, {1, 1}, {2, 0}, {3, 0}, {4, -EINVAL}, {-1, -EINVAL}};
    for (const Case& m : maps) EXPECT_EQ(ebismap(m.lnum), m.expected) << m.lnum;
}

TEST_F(SimUbi, ReadingEndsAtTheVolumeSize) {
    world.add_ubi("/dev/ubi0_2", 0x10000, LEB);  // shorter than an image
    int small = open_dev("/dev/ubi0_2", O_RDONLY);
    Bytes got(0x20000);
    // A short count is the sign that the volume is smaller than asked for; the next read returns
    // 0, as at the end of a file.
    EXPECT_EQ(rc(sys->read(small, got.data(), got.size())), 0x10000);
    EXPECT_EQ(rc(sys->read(small, got.data(), got.size())), 0);
}

// While 0x1000 of 0x20000 bytes are in, reads give EBUSY. Closing at that point makes the damage
// last: after a reopen reads give EBADF, until a new update is carried through to its end.
TEST_F(SimUbi, UnfinishedUpdateLeavesTheVolumeDamaged) {
    EXPECT_EQ(volup(0x20000), 0);
    EXPECT_EQ(write(Bytes(0x1000, 0x11)), 0x1000);
    Bytes got(16);
    EXPECT_EQ(read_at(fd, 0, got), -EBUSY);  // still updating
    EXPECT_EQ(rc(sys->close(fd)), 0);
    // Reuses the fixture's fd, because volup and write work on that member.
    fd = open_dev("/dev/ubi0_1");
    EXPECT_EQ(read_at(fd, 0, got), -EBADF);
    EXPECT_EQ(volup(16), 0);
    EXPECT_EQ(write(Bytes(16, 0x44)), 16);
    EXPECT_EQ(read_at(fd, 0, got), 16);
    EXPECT_EQ(got, Bytes(16, 0x44));
}

// A volume differs from an MTD device in two answers callers use: MEMGETINFO gives ENOTTY although
// the node is also a character device, and fsync succeeds.
TEST_F(SimUbi, DeviceNodeAndReadOnlyAnswers) {
    int ro = open_dev("/dev/ubi0_1", O_RDONLY);
    int64_t n = 16;
    EXPECT_EQ(rc(sys->ioctl(ro, UBI_IOCVOLUP, &n)), -EROFS);
    EXPECT_EQ(rc(sys->ioctl(ro, MEMGETINFO, &n)), -ENOTTY);
    EXPECT_EQ(rc(sys->fsync(ro)), 0);
    struct stat st;
    EXPECT_EQ(rc(sys->fstat(ro, &st)), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    vol.ebismap_errno = ENOTTY;
    EXPECT_EQ(ebismap(0), -ENOTTY);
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
    // ANDing 0x0F with 0xF0 would leave 0x00, so reading back 0xF0 proves a plain overwrite.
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
    // Reads errno straight after the call whose result it gets, so nothing may run in between.
    // Each use adds one entry, which makes the order of the calls the step numbers 0 to 8.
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
    // A fault counts only the calls that match its filters. With nth 2 on /dev/mtd0 the open is
    // the first match and the first read the second, which is step 2. With nth 2 on Close, the
    // close of b is hit at step 8. No case fails an open, as the later steps would then fail too.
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
        // A new world for each case starts the call counts from nothing and leaves no fault
        // pending.
        SimWorld w;
        w.add_mtd("/dev/mtd0", MTD_NORFLASH, 2 * BLOCK, BLOCK);
        w.add_mtd("/dev/mtd1", MTD_NORFLASH, 2 * BLOCK, BLOCK);
        SimInstall on(w);
        w.fail(c.fault);
        Lines expected(9, "ok");
        // Takes the expected name from the fault itself, so cases that give no err follow the
        // default of Fault.
        if (c.failing_step >= 0) expected[c.failing_step] = sim::errno_name(c.fault.err);
        EXPECT_EQ(fault_script(), expected) << "case failing step " << c.failing_step;
    }
}

TEST_F(SimNor, ShortReadAndWrite) {
    int fd = open_dev("/dev/mtd0");
    // The device keeps just the first 0x10 bytes and the caller sees that count, as with a genuine
    // short write.
    world.fail({.call = Call::Write, .short_count = 0x10});
    EXPECT_EQ(write_at(fd, 0, Bytes(0x100, 0)), 0x10);
    EXPECT_TRUE(all_of(nor.get(0, 0x10), 0x00));
    EXPECT_TRUE(all_of(nor.get(0x10, 0xF0), 0xFF));
    world.fail({.call = Call::Read, .short_count = 3});
    Bytes buf(0x100);
    EXPECT_EQ(read_at(fd, 0, buf), 3);
    EXPECT_EQ(read_at(fd, 0, buf), 0x100);  // once only
    // Entry 0 is the open, 1 the seek and 2 the write. The log shows the length asked for and then
    // the shorter result.
    EXPECT_EQ(world.render("/dev/mtd0").at(2), "write 0x0+0x100 =0x10");
}

// ---------------------------------------------------------------------------
// Power cut

TEST_F(SimNor, PowerCutTearsAWriteThenEverythingFails) {
    sim::TempDir dir;
    std::string file = dir / "f";
    sim::write_file(file, Bytes(8, 'a'));
    int fd = open_dev("/dev/mtd0");
    // A real file next to the device shows that the cut also stops calls which are passed through.
    int real = open_dev(file);
    // Starting from zeros makes the 0xFF found after the cut proof that the erase took effect.
    nor.fill(0, BLOCK, 0x00);

    // The erase is operation 1 and completes. The write is operation 2 and is torn after 0x10
    // bytes: those hold 0x3C, the rest of the block stays erased, and the caller gets -EIO instead
    // of a short count.
    world.power_cut(2, 0x10);
    EXPECT_EQ(erase(fd, 0, BLOCK), 0);
    EXPECT_EQ(write_at(fd, 0, Bytes(0x100, 0x3C)), -EIO);
    EXPECT_TRUE(world.powered_off());
    EXPECT_EQ(nor.get(0, 0x10), Bytes(0x10, 0x3C));
    EXPECT_TRUE(all_of(nor.get(0x10, BLOCK - 0x10), 0xFF));

    Bytes buf(4);
    EXPECT_EQ(read_at(fd, 0, buf), -EIO);
    EXPECT_EQ(erase(fd, 0, BLOCK), -EIO);
    EXPECT_EQ(write_at(real, 0, Bytes(4, 'b')), -EIO);
    EXPECT_EQ(rc(open_dev(file)), -EIO);
    EXPECT_EQ(rc(sys->renameat(AT_FDCWD, file.c_str(), AT_FDCWD, (dir / "g").c_str())), -EIO);
    EXPECT_EQ(rc(sys->close(fd)), -EIO);
    // Still works with the power off, so the file's content can be checked while calls through sys
    // fail.
    EXPECT_EQ(sim::read_file(file), Bytes(8, 'a'));
    EXPECT_TRUE(all_of(nor.get(0x10, BLOCK - 0x10), 0xFF));

    world.reboot();
    EXPECT_FALSE(world.powered_off());
    // Restoring the power does not bring back old descriptors; the device has to be opened again,
    // and its torn content is still there.
    EXPECT_EQ(read_at(fd, 0, buf), -EBADF);  // dropped
    fd = open_dev("/dev/mtd0");
    EXPECT_EQ(read_at(fd, 0, buf), 4);
    EXPECT_EQ(buf, Bytes(4, 0x3C));
}

TEST_F(SimNor, PowerCutTearsAnErase) {
    int fd = open_dev("/dev/mtd0");
    nor.fill(0, nor.size(), 0x00);
    // The first 0x1000 bytes of the block turn to 0xFF and the remainder keeps its old 0x00.
    world.power_cut(1, 0x1000);
    EXPECT_EQ(erase(fd, BLOCK, BLOCK), -EIO);
    EXPECT_TRUE(all_of(nor.get(BLOCK, 0x1000), 0xFF));
    EXPECT_TRUE(all_of(nor.get(BLOCK + 0x1000, BLOCK - 0x1000), 0x00));
}

// A redundant-style run over a NOR device and a real file: loop the cut
// over every mutating op of it.
TEST(SimPowerCut, EveryMutatingOpCanBeTheLast) {
    sim::TempDir dir;
    // Ignores the results on purpose, since after a cut the rest of the calls are meant to fail.
    // If the temporary file cannot be created, the steps that need its descriptor are skipped.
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
        // The uninterrupted run sets the bound for the loop below: one erase, three writes, one
        // create and one rename. Seeks and closes are not counted.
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
        // With no byte count the nth operation completes in full and the power goes off right
        // after it.
        w.power_cut(n);
        run();
        int done = 0, refused = 0;
        for (const sim::LogEntry& e : w.log()) {
            if (e.mutation) ++done;
            if (e.result < 0) ++refused;
        }
        // Refused calls are logged too, with a negative result, but must not count as mutations.
        // For n = 4 the create is done and the write and rename after it are refused.
        EXPECT_EQ(done, n) << n;  // the nth completes, nothing after it
        // The rename is the last call of the run, so a cut after operation 6 leaves nothing to
        // refuse.
        EXPECT_EQ(refused > 0, n < total) << n;  // every call after the cut fails
        w.reboot();
        // A cut after operation 4 or 5 leaves "tmp" behind, and O_EXCL would then fail the create
        // of the next round and upset its count. The directory is made again under the same path.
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
    // Counting starts when the cut is set, so creating the file above does not use up operation 1.
    // Of the 100 bytes written next, 10 reach the file.
    w.power_cut(1, 10);
    EXPECT_EQ(write_at(fd, 0, Bytes(100, 'x')), -EIO);
    EXPECT_EQ(sim::read_file(file), Bytes(10, 'x'));
    w.reboot();  // closes the real descriptor
    EXPECT_EQ(rc(sys->close(fd)), -EBADF);
}

TEST_F(SimUbi, PowerCutDuringAnUpdateDamagesTheVolume) {
    EXPECT_EQ(volup(0x20000), 0);
    // Set after the update has begun, so operation 1 is the data write.
    world.power_cut(1, 0x800);
    EXPECT_EQ(write(Bytes(0x20000, 0x11)), -EIO);
    world.reboot();
    fd = open_dev("/dev/ubi0_1");
    Bytes got(16);
    EXPECT_EQ(read_at(fd, 0, got), -EBADF);
    // Looks at the stored bytes directly, because a read through the descriptor is refused on a
    // damaged volume. The 0x800 bytes before the cut did arrive.
    EXPECT_EQ(vol.get(0, 0x800), Bytes(0x800, 0x11));
}

// ---------------------------------------------------------------------------
// Pass-through, sysfs fixture, log

TEST(SimPassThrough, RealFilesAreLoggedAndWork) {
    sim::TempDir dir;
    std::string file = dir / "env";
    SimWorld w;
    {
        SimInstall on(w);
        // Installing a world replaces the global sys table; leaving this scope must put the real
        // one back, which is checked below.
        EXPECT_NE(sys, &linux_sys_ops);
        int fd = open_dev(file, O_RDWR | O_CREAT);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write_at(fd, 0, Bytes{'k', '=', 'v'}), 3);
        Bytes got(3);
        EXPECT_EQ(read_at(fd, 0, got), 3);
        struct stat st;
        EXPECT_EQ(rc(sys->fstat(fd, &st)), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Cuts "k=v" to "k=", the content expected after the rename.
        EXPECT_EQ(rc(sys->ftruncate(fd, 2)), 0);
        EXPECT_EQ(rc(sys->fsync(fd)), 0);
        EXPECT_EQ(rc(sys->close(fd)), 0);
        // Calls relative to a directory descriptor log the joined path.
        int d = sys->openat(AT_FDCWD, dir.path().c_str(), O_PATH | O_DIRECTORY, 0);
        ASSERT_GE(d, 0);
        EXPECT_EQ(rc(sys->renameat(d, "env", d, "moved")), 0);
        std::string moved = dir / "moved";
        EXPECT_EQ(sim::read_file(moved), (Bytes{'k', '='}));
        EXPECT_EQ(rc(sys->unlinkat(d, "moved", 0)), 0);
        EXPECT_EQ(rc(sys->close(d)), 0);
    }
    EXPECT_EQ(sys, &linux_sys_ops);
    EXPECT_EQ(w.render(file), (Lines{"create " + file, "seek 0x0", "write 0x0+0x3", "seek 0x0", "read 0x0+0x3",
                                     "fstat", "ftruncate 0x2", "fsync", "close",
                                     "rename " + file + " " + dir / "moved"}));
    // A rename is listed under both its old and its new path, so a filter on either name finds it.
    EXPECT_EQ(w.mutations(dir / "moved"),
              (Lines{"rename " + file + " " + dir / "moved", "unlink " + dir / "moved"}));
    EXPECT_EQ(w.render(dir.path()), (Lines{"open path dir", "close"}));
    // Nine calls on the file up to its close, one rename, one unlink, and the open and close of
    // the directory. The rename counts once although two paths list it.
    EXPECT_EQ(w.count(Call::Any), 13);
}

TEST(SimPassThrough, SysfsFixture) {
    sim::UbiSysfs tree;
    tree.add_volume(1, 0, "rootfs");
    tree.add_volume(1, 2, "env");
    // Shares the prefix "ubi1" with the volumes of device 1 but names device 11, so matching by
    // prefix alone would confuse them.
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
    // readdir promises no order. After sorting, "ubi11_0" comes before "ubi1_0" because '1' is
    // less than '_' in ASCII.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Lines{"ubi1", "ubi11_0", "ubi1_0", "ubi1_2", "version"}));
    Bytes name = sim::read_file(tree.root() + "/ubi1_2/name");
    // The name ends in a newline, as sysfs attributes do, so a reader has to strip it before
    // comparing.
    EXPECT_EQ(std::string(name.begin(), name.end()), "env\n");
    EXPECT_EQ(w.render().front(), "opendir " + tree.root());
}

TEST_F(SimNand, LogRendering) {
    // Drops the open made by the fixture, so the expected log begins with the first call below.
    world.clear_log();
    nand.locks_supported = false;
    EXPECT_EQ(bad_block(fd, BLOCK), 0);
    EXPECT_EQ(record_ioctl(fd, MEMISLOCKED, BLOCK, BLOCK), -EOPNOTSUPP);
    EXPECT_EQ(erase(fd, BLOCK, BLOCK), 0);
    EXPECT_EQ(write_at(fd, BLOCK, Bytes(BLOCK, 0)), BLOCK);
    Bytes buf(BLOCK);
    // Starts at 0x70000 with 0x10000 bytes left before the end, half of what the buffer asks for.
    EXPECT_EQ(read_at(fd, 3 * BLOCK + BLOCK / 2, buf), BLOCK / 2);
    nand.set_bad(0);
    EXPECT_EQ(bad_block(fd, 0), 1);
    EXPECT_EQ(rc(sys->fsync(fd)), -EINVAL);
    EXPECT_EQ(rc(sys->close(fd)), 0);
    // A failure is shown as "!" with the errno name, and a short count or a nonzero answer as "="
    // with the value. Complete reads and writes carry no mark.
    EXPECT_EQ(world.render("/dev/mtd1"),
              (Lines{"badblock? 0x20000", "islocked 0x20000+0x20000 !EOPNOTSUPP", "erase 0x20000+0x20000",
                     "seek 0x20000", "write 0x20000+0x20000", "seek 0x70000", "read 0x70000+0x20000 =0x10000",
                     "badblock? 0x0 =1", "fsync !EINVAL", "close"}));
    // This list leaves out seeks, reads, fsync and close but keeps the bad-block and lock queries,
    // though they change nothing. Without a path filter each line starts with its device.
    EXPECT_EQ(world.mutations(),
              (Lines{"/dev/mtd1: badblock? 0x20000", "/dev/mtd1: islocked 0x20000+0x20000 !EOPNOTSUPP",
                     "/dev/mtd1: erase 0x20000+0x20000", "/dev/mtd1: write 0x20000+0x20000",
                     "/dev/mtd1: badblock? 0x0 =1"}));
    EXPECT_EQ(world.count(Call::Ioctl, "/dev/mtd1"), 4);
    // Unlike the list above, the count leaves the queries out: one erase and one write. Cut points
    // are numbered by operations of this kind.
    EXPECT_EQ(world.mutation_count(), 2);
}

}  // namespace
