// SPDX-License-Identifier: MIT
// The kernel's flash calls, in one place: the device's geometry, the
// bad-block query and the step to the next good block on NAND, the erase
// of a range, and the guard that unlocks
// sectors protected against writing for one step of a write and locks them
// again on every path.
#pragma once

#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>

#include "storage/device.h"

// A read with the ECC figures of that read alone (Linux 6.1); an older
// <mtd/mtd-abi.h> lacks it.
#ifndef MEMREAD
struct mtd_read_req_ecc_stats {
    __u32 uncorrectable_errors;
    __u32 corrected_bitflips;
    __u32 max_bitflips;
};
struct mtd_read_req {
    __u64 start;
    __u64 len;
    __u64 ooblen;
    __u64 usr_data;
    __u64 usr_oob;
    __u8 mode;
    __u8 padding[7];
    struct mtd_read_req_ecc_stats ecc_stats;
};
#define MEMREAD _IOWR('M', 26, struct mtd_read_req)
#endif

// The geometry and type of the MTD device open as `fd` (MEMGETINFO).  0,
// or -1 after "Cannot get MTD information for DEVICE".
int mtd_get_info(int fd, const EnvDevice& d, struct mtd_info_user* info);

// 1 for a bad block at `offset`, 0 for a good one; negative (the query's
// result) after "Cannot read bad block mark: ...".
int mtd_block_is_bad(int fd, int64_t offset);

// The erase block of NAND device `d` at `*block` or the first good one
// after it for `length` bytes from `in_block` on inside it: each block is
// asked about in turn and a bad one stepped over.  (Other storage has no
// bad blocks: its callers check the range alone.)  The bytes must end by
// `range_end`: a block where they would not is not
// stepped over, and fails with `end_message`.  0 with `*block` moved there,
// or -1 after a message.
int next_good_block(int fd, const EnvDevice& d, int64_t* block, int64_t in_block, int64_t length,
                    int64_t range_end, const char* end_message);

// Erases `length` bytes from `start`.  0, or -1 after "MTD erase error on
// DEVICE: ...".
int mtd_erase(int fd, const EnvDevice& d, int64_t start, int64_t length);

// Sectors locked against writing, unlocked for one step of a write and
// locked again when it ends.  Each erase block is asked on its own: SPI
// NOR answers MEMISLOCKED with 1 only when the whole range asked about is
// protected, and ignores erases and programs of protected sectors without
// any error, so a range that stays locked must be found before anything is
// erased.  Only what was locked is unlocked, in one call, and the whole
// protected area found around it is locked again afterwards: the chip is
// never left less protected than it was found.
class UnlockGuard {
public:
    UnlockGuard(int fd, const EnvDevice& d, int64_t start, int64_t length)
        : fd_(fd), d_(d), start_(start), length_(length) {}
    UnlockGuard(const UnlockGuard&) = delete;
    UnlockGuard& operator=(const UnlockGuard&) = delete;
    ~UnlockGuard() { relock(); }

    // 0 when the range is writable now, or -1 after "Cannot unlock DEVICE
    // at 0xOFFSET: REASON" (then nothing stays unlocked).  Without
    // `report`, -1 prints nothing and leaves the reason in errno (EROFS:
    // still locked).
    int unlock(bool report = true);
    // Locks again what was unlocked.  0, or -1 after "Cannot lock DEVICE at
    // 0xOFFSET again: REASON" when the sectors did not become locked again.
    int relock();

private:
    // Erase blocks looked at beyond each end of the range (16 MiB of 4 KiB
    // sectors).
    static constexpr int MAX_EXTENT = 4096;

    int query(int64_t block);
    // An error of the query (no lock support) counts as unlocked.
    bool locked(int64_t block) { return query(block) > 0; }

    int fd_;
    const EnvDevice& d_;
    int64_t start_, length_;
    struct erase_info_user unlocked_ = {};
    bool has_unlocked_ = false;
};
