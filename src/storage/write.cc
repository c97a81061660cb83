// SPDX-License-Identifier: MIT
// Writing one environment copy.  A pair always gets its other copy
// rewritten, so the copy that was loaded stays valid until the new one is
// complete; a single copy in a plain file is replaced (replace.cc); flash
// is erased and written in whole erase blocks.
#include "storage/write.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "report/report.h"
#include "storage/block.h"
#include "storage/device.h"
#include "storage/fd.h"
#include "storage/io.h"
#include "storage/mtd.h"
#include "storage/path.h"
#include "storage/range.h"
#include "storage/read.h"
#include "storage/replace.h"
#include "storage/storage.h"
#include "storage/sys.h"
#include "storage/ubi.h"

namespace {

// The MTD erase and lock records carry 32-bit offsets.
bool mtd_range_addressable(const EnvDevice& d) {
    if (!is_mtd(d.kind) || copy_range_end(d) <= (int64_t(1) << 32)) return true;
    fail("Environment range on %s does not lie below 4 GiB", d.devname);
    return false;
}

// Syncs a copy's descriptor.  MTD and UBI character devices answer EINVAL
// or EROFS (their writes are through when they return): that is no
// failure.  On a file or a block device any error means that the data may
// never reach the medium (after a failed fsync the kernel may already have
// dropped the pages).  0, or -1 after the message.
int sync_copy(int fd, const EnvDevice& d) {
    if (sys->fsync(fd) == 0) return 0;
    if (is_char_device(d.kind) && (errno == EINVAL || errno == EROFS)) return 0;
    fail_errno("fsync failed on %s", d.devname);
    return -1;
}

// Reads back `length` bytes at `pos` and compares them with `data`: flash
// that ignored a program or an erase is found here.  0, or -1 after the
// message.
int verify_written(int fd, const EnvDevice& d, int64_t pos, const uint8_t* data, int64_t length,
                   uint8_t* scratch) {
    if (seek_to(fd, d, pos)) return -1;
    if (read_full(fd, scratch, size_t(length)) != size_t(length)) {
        if (errno == 0) errno = EIO;  // the device had no more
        return fail_errno("Read error on %s", d.devname);
    }
    for (int64_t i = 0; i < length; i++)
        if (scratch[i] != data[i]) {
            fail("Verify error on %s at 0x%llx", d.devname, (unsigned long long)(pos + i));
            return -1;
        }
    return 0;
}

constexpr char RANGE_END[] = "End of range reached, aborting";

// The bytes a write of flash device `d` covers, and how many of them one
// step erases and programs.
struct WriteSpan {
    int64_t span, step;
};

WriteSpan write_span(const EnvDevice& d) {
    const int64_t E = d.erase_size;
    const int64_t span = (int64_t(ENV_IMAGE_SIZE) + E - 1) / E * E;
    // One step over the span on NOR and DataFlash: a range with more
    // erase blocks than the span keeps the blocks behind it untouched.
    return {span, d.kind == KIND_NAND ? E : span};
}

}  // namespace

int write_copy_whole(const EnvDevice& d, int fd, const uint8_t* image) {
    if (past_range_end(d.devoff, ENV_IMAGE_SIZE, copy_range_end(d))) return fail("%s", RANGE_END);
    if (seek_to(fd, d, d.devoff)) return -1;
    // Written on behind a short count, to learn the real error (ENOSPC,
    // EFBIG).
    if (write_full(fd, image, ENV_IMAGE_SIZE) != ENV_IMAGE_SIZE) {
        if (errno == 0) errno = EIO;
        return fail_errno("Write error on %s", d.devname);
    }
    return 0;
}

int64_t write_copy_blocks(const EnvDevice& d, int fd, const uint8_t* image, bool* relock_failed,
                          int64_t* reached) {
    const auto [span, step] = write_span(d);

    uint8_t* readback = nullptr;
    const uint8_t* data = image;
    if (span > int64_t(ENV_IMAGE_SIZE)) {
        // The erase blocks hold more than the image: keep the rest of them.
        readback = static_cast<uint8_t*>(malloc(size_t(span)));
        if (!readback) {
            fail_errno("Cannot malloc %zu bytes", size_t(span));
            return -1;
        }
        if (read_copy_blocks(d, fd, readback, uint32_t(span), d.devoff) != span) {
            free(readback);
            return -1;
        }
        memcpy(readback, image, ENV_IMAGE_SIZE);
        data = readback;
    }

    const int64_t range_end = copy_range_end(d);
    int64_t block_start = d.devoff;
    int64_t written = 0;
    int64_t rc = 0;
    uint8_t* scratch = nullptr;  // what a step reads back
    const bool nand = d.kind == KIND_NAND;
    while (written < span) {
        if (nand ? next_good_block(fd, d, &block_start, 0, step, range_end, RANGE_END) != 0
                 : past_range_end(block_start, step, range_end)) {
            if (!nand) fail("%s", RANGE_END);
            rc = -1;
            break;
        }
        UnlockGuard guard(fd, d, block_start, step);
        if (guard.unlock()) {
            rc = -1;
            break;
        }
        if (d.kind != KIND_DATAFLASH && mtd_erase(fd, d, block_start, step)) {
            rc = -1;
            break;
        }
        if (seek_to(fd, d, block_start)) {
            rc = -1;
            break;
        }
        // From here on this step's bytes may hold part of the new copy.
        if (reached) *reached = block_start + step;
        // A NAND page must never be programmed twice: a short count is an
        // error of its own.
        if (write_exact(fd, data + written, size_t(step)) != 0) {
            if (errno == 0) errno = EIO;
            fail_errno("Write error on %s", d.devname);
            rc = -1;
            break;
        }
        if (!scratch) scratch = static_cast<uint8_t*>(malloc(size_t(step)));
        if (!scratch) {
            fail_errno("Cannot malloc %zu bytes", size_t(step));
            rc = -1;
            break;
        }
        if (verify_written(fd, d, block_start, data + written, step, scratch)) {
            rc = -1;
            break;
        }
        // The copy is complete: a range that would not lock again fails
        // the command, but only after the old copy is marked.
        if (guard.relock()) *relock_failed = true;
        written += step;
        block_start += step;
    }
    free(scratch);
    free(readback);
    return rc < 0 ? rc : written;
}

int mark_copy_obsolete(const EnvDevice& d, int fd, uint8_t obsolete) {
    UnlockGuard guard(fd, d, d.devoff, d.erase_size);
    if (sys->lseek(fd, d.devoff + int64_t(ENV_FLAGS_OFFSET), SEEK_SET) < 0) {
        fail("Cannot seek to set the flag on %s", d.devname);
        return -1;
    }
    if (guard.unlock()) return -1;
    // Writing 0 over the active value 1 needs no erase on NOR and DataFlash.
    if (write_exact(fd, &obsolete, 1)) return fail_errno("Could not set obsolete flag");
    // A protected sector ignores the program without a word: look.
    uint8_t now = 0xFF;
    ssize_t n = sys->lseek(fd, d.devoff + int64_t(ENV_FLAGS_OFFSET), SEEK_SET) < 0 ? -1 : sys->read(fd, &now, 1);
    if (n != 1 || now != obsolete) {
        if (n >= 0) errno = EIO;
        fail_errno("Could not set obsolete flag");
        return -1;
    }
    return guard.relock();
}

namespace {

// The new copy's bytes onto `fd`, the one place where the write goes its
// kind's way: a UBI volume update, the erase blocks of flash, or the
// image at its offset of a file or a block device.  0, or negative after
// a message; `relock_failed` tells that sectors unlocked for the write
// stayed unlocked; with `reached`, on flash, where the bytes of the new
// copy may end.
int put_copy(const EnvDevice& d, int fd, const uint8_t* image, bool* relock_failed, int64_t* reached) {
    if (d.kind == KIND_UBI) return ubi_write_volume(fd, image);
    if (!is_mtd(d.kind)) return write_copy_whole(d, fd, image);
    int64_t written = write_copy_blocks(d, fd, image, relock_failed, reached);
    return written < 0 ? int(written) : 0;
}

// A copy's descriptor for the write: a block device through its force_ro
// switch, every other kind as it is.
int open_copy(const EnvDevice& d, int flags, ForceRo& ro) {
    return d.kind == KIND_BLOCK ? ro.open(d, flags) : open_configured(d.devname, flags);
}

// The new copy of a pair whose write failed, from its offset up to
// `reached`, erased again.  A failed write can leave a copy that passes its
// CRC all the same: NAND programs a page before the chip reports that the
// program failed (the last page of a copy, or the first one of a copy
// whose data ends there and whose erased rest is its padding), and a
// copy that read back wrong once may read right the next time.  Such a copy
// is newer than the loaded one, and the next load would take the change
// that the command reported failed; erased, it is no copy at all.  0, or
// -1 after "Cannot erase the failed copy on DEVICE: REASON", the one
// message of this step (the copy may then still be taken).
int erase_failed_copy(const EnvDevice& d, int fd, int64_t reached) {
    const int64_t step = write_span(d).step;
    for (int64_t block = d.devoff; block < reached; block += step) {
        if (d.kind == KIND_NAND) {
            loff_t where = block;
            int bad = sys->ioctl(fd, MEMGETBADBLOCK, &where);
            if (bad < 0) return fail_errno("Cannot erase the failed copy on %s", d.devname);
            if (bad) continue;  // the write stepped over it
        }
        UnlockGuard guard(fd, d, block, step);
        struct erase_info_user erase = {uint32_t(block), uint32_t(step)};
        if (guard.unlock(false) || sys->ioctl(fd, MEMERASE, &erase) < 0)
            return fail_errno("Cannot erase the failed copy on %s", d.devname);
    }
    return 0;
}

// The other copy of a pair.  The loaded copy is not written before the new
// one is complete, and then only to be marked obsolete; without marking it
// is opened read-only (the other boot partition of a pair of them stays
// read-only).
int write_other_copy(const EnvDevice& cur, const EnvDevice& tgt, const uint8_t* image, int obsolete, ForceRo& ro) {
    const bool marking = obsolete >= 0;
    Fd cur_fd(open_copy(cur, marking ? O_RDWR : O_RDONLY, ro));
    if (!cur_fd.ok()) return cur_fd.get() == PATH_REFUSED ? -1 : fail_errno("Can't open %s", cur.devname);
    Fd tgt_fd(open_copy(tgt, O_RDWR, ro));
    if (!tgt_fd.ok()) {
        if (tgt_fd.get() != PATH_REFUSED) fail_errno("Can't open %s", tgt.devname);
        return close_checked(cur_fd, cur, -1);
    }
    bool relock_failed = false;
    int64_t reached = -1;
    int rc = put_copy(tgt, tgt_fd.get(), image, &relock_failed, &reached);
    // Whatever the failed write left of the new copy goes, so that the
    // next load takes the loaded copy, as the failure says.
    if (rc != 0 && is_mtd(tgt.kind) && reached > tgt.devoff) erase_failed_copy(tgt, tgt_fd.get(), reached);
    // A failed marking leaves both copies active, and the next load takes
    // copy 0: the change is kept only when that is the new one.
    const bool marked = rc == 0 && marking && tgt.kind != KIND_UBI;
    if (marked && mark_copy_obsolete(cur, cur_fd.get(), uint8_t(obsolete))) rc = -1;
    // The change is made, but the sectors stay open: that fails too.
    if (relock_failed) rc = -1;
    // The loaded copy is synced only when its flags byte was written: a
    // descriptor that nothing was written to has nothing to sync.
    if (marked && sync_copy(cur_fd.get(), cur) && rc == 0) rc = -1;
    if (sync_copy(tgt_fd.get(), tgt) && rc == 0) rc = -1;
    if (tgt_fd.close()) rc = fail_errno("I/O error on %s", tgt.devname);
    return close_checked(cur_fd, cur, rc);
}

// One copy rewritten in place: flash, a UBI volume, a block device, or a
// plain file whose temporary file could not be made.
int write_in_place(const EnvDevice& cur, Fd& cur_fd, const uint8_t* image) {
    bool relock_failed = false;
    int rc = put_copy(cur, cur_fd.get(), image, &relock_failed, nullptr);
    if (relock_failed) rc = -1;
    if (sync_copy(cur_fd.get(), cur)) rc = -1;
    return rc;
}

int write_single_copy(EnvDevice& cur, const uint8_t* image, ForceRo& ro) {
    if (cur.kind == KIND_FILE) {
        int rc = replace_plain_file(cur, image);
        if (rc != WRITE_IN_PLACE) return rc;
    }
    // Flash, a UBI volume, a block device, or a file that could not be
    // replaced: written in place, so it must have no other name.
    Fd cur_fd(open_copy(cur, O_RDWR, ro));
    if (!cur_fd.ok()) return cur_fd.get() == PATH_REFUSED ? -1 : fail_errno("Can't open %s", cur.devname);
    return close_checked(cur_fd, cur, write_in_place(cur, cur_fd, image));
}

}  // namespace

int write_copy(EnvDevice& current, EnvDevice& target, const uint8_t* image, int obsolete) {
    if (!mtd_range_addressable(target)) return -1;
    if (&target != &current && obsolete >= 0 && !mtd_range_addressable(current)) return -1;
    // A block device kept read-only by its force_ro switch (an eMMC boot
    // partition) is made writable before it is opened for the write, and
    // read-only again once every descriptor is closed, on every path.
    ForceRo ro;
    int rc = &target != &current ? write_other_copy(current, target, image, obsolete, ro)
                                 : write_single_copy(current, image, ro);
    if (ro.restore()) rc = -1;
    return rc;
}
