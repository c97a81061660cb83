// SPDX-License-Identifier: MIT
// The kernel's flash calls: geometry, bad blocks, erases, locks.
#include "storage/mtd.h"

#include <errno.h>
#include <string.h>

#include "report/report.h"
#include "storage/range.h"
#include "storage/sys.h"

// Wraps the MTD ioctls, issued through `sys`, and turns their failures into messages. UnlockGuard
// keeps state between its calls: unlock() records the area it must restore, and relock(), called
// directly, from a failed unlock() or by the destructor, consumes that record. Both judge success
// by querying the blocks afterwards, not by the ioctl's result alone.
int mtd_get_info(int fd, const EnvDevice& d, struct mtd_info_user* info) {
    memset(info, 0, sizeof(*info));
    if (sys->ioctl(fd, MEMGETINFO, info) < 0) return fail("Cannot get MTD information for %s", d.devname);
    return 0;
}

int mtd_block_is_bad(int fd, int64_t offset) {
    loff_t where = offset;
    int bad = sys->ioctl(fd, MEMGETBADBLOCK, &where);
    if (bad < 0) fail_errno("Cannot read bad block mark");
    return bad;
}

int next_good_block(int fd, const EnvDevice& d, int64_t* block, int64_t in_block, int64_t length,
                    int64_t range_end, const char* end_message) {
    for (;;) {
        int bad = mtd_block_is_bad(fd, *block);
        if (bad < 0) return -1;
        // Checked on each pass, for good and bad blocks alike, so a run of bad blocks ends at the
        // range's limit.
        if (past_range_end(*block + in_block, length, range_end)) return fail("%s", end_message);
        if (!bad) return 0;
        *block += d.erase_size;
    }
}

int mtd_erase(int fd, const EnvDevice& d, int64_t start, int64_t length) {
    struct erase_info_user erase = {uint32_t(start), uint32_t(length)};
    if (sys->ioctl(fd, MEMERASE, &erase) < 0) return fail_errno("MTD erase error on %s", d.devname);
    return 0;
}

int UnlockGuard::unlock(bool report) {
    int64_t lo = -1, hi = -1;
    // Finds the span from the first locked block to the end of the last. With 0x1000 blocks from
    // 0x4000 to 0x8000, of which 0x5000 and 0x7000 are locked, lo is 0x5000 and hi 0x8000; the
    // unlocked 0x6000 falls inside.
    for (int64_t b = start_; b < start_ + length_; b += d_.erase_size) {
        int r = query(b);
        if (r < 0 && errno == EOPNOTSUPP) break;  // no locks on this flash
        if (r > 0) {
            if (lo < 0) lo = b;
            hi = b + d_.erase_size;
        }
    }
    if (lo < 0) return 0;
    // The protected area around the range is what is locked again
    // afterwards: SPI NOR may unprotect more than asked (a whole 64 KiB
    // step) and cannot lock a small range inside a larger area again.
    int64_t ext_lo = lo, ext_hi = hi;
    // The comparison with erase_size keeps the query from going below offset 0.
    for (int n = 0; n < MAX_EXTENT && ext_lo >= int64_t(d_.erase_size) && locked(ext_lo - d_.erase_size); n++)
        ext_lo -= d_.erase_size;
    for (int n = 0; n < MAX_EXTENT && locked(ext_hi); n++) ext_hi += d_.erase_size;
    struct erase_info_user range = {uint32_t(lo), uint32_t(hi - lo)};
    int rc = sys->ioctl(fd_, MEMUNLOCK, &range);
    // Kept now because the queries below may overwrite errno.
    int err = errno;
    if (rc == 0) {
        unlocked_ = {uint32_t(ext_lo), uint32_t(ext_hi - ext_lo)};
        has_unlocked_ = true;
    }
    for (int64_t b = lo; b < hi; b += d_.erase_size)
        if (locked(b)) {
            if (report)
                fail("Cannot unlock %s at 0x%llx: %s", d_.devname, (unsigned long long)b,
                     rc ? strerror(err) : "still locked");
            relock();
            // Set last, since the message and the relocking may change errno.
            errno = rc ? err : EROFS;
            return -1;
        }
    return 0;
}

int UnlockGuard::relock() {
    if (!has_unlocked_) return 0;
    // Cleared before the attempt, so the destructor does not lock a second time after an explicit
    // call.
    has_unlocked_ = false;
    int saved = errno;
    int rc = sys->ioctl(fd_, MEMLOCK, &unlocked_);
    int err = errno;
    int result = 0;
    for (int64_t b = unlocked_.start; b < int64_t(unlocked_.start) + unlocked_.length; b += d_.erase_size)
        if (query(b) == 0) {  // a failed query tells nothing
            fail("Cannot lock %s at 0x%llx again: %s", d_.devname, (unsigned long long)b,
                    rc ? strerror(err) : "still unlocked");
            result = -1;
            break;
        }
    errno = saved;
    return result;
}

int UnlockGuard::query(int64_t block) {
    struct erase_info_user one = {uint32_t(block), d_.erase_size};
    return sys->ioctl(fd_, MEMISLOCKED, &one);
}
