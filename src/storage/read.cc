// SPDX-License-Identifier: MIT
// Reading one environment copy: UBI volumes from their first byte, every
// other kind from its configured offset, NAND stepping over bad blocks.
#include "storage/read.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

#include "report/report.h"
#include "storage/device.h"
#include "storage/ecc.h"
#include "storage/fd.h"
#include "storage/io.h"
#include "storage/mtd.h"
#include "storage/path.h"
#include "storage/range.h"
#include "storage/storage.h"
#include "storage/sys.h"
#include "storage/ubi.h"

namespace {

// The most ECC figures an unsigned sum can hold: a sum that would wrap
// stays there.
uint32_t add_figure(uint32_t a, uint32_t b) {
    uint32_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT32_MAX : sum;
}

// ECCGETSTATS before and after a read() of the chip: the difference is
// what the read met, as far as the counters tell.  They are the device's
// own, shared by every reader: another process reading the same chip in
// between moves them too, and they have no per-step maximum, so that
// `per_step` stays false and a flip anywhere counts as the worst.
bool ecc_counters(int fd, struct mtd_ecc_stats* stats) {
    *stats = {};
    return sys->ioctl(fd, ECCGETSTATS, stats) == 0;
}

// One read of `count` bytes at `pos` of NAND device `d`, with its ECC
// figures added to `*ecc` (taken stays false when the kernel gave none).
// MEMREAD where the kernel has it (6.1: its figures are those of this
// read alone), otherwise read() between two ECCGETSTATS.  `*memread` is
// cleared when the kernel turns MEMREAD down, so that the rest of the copy
// is read the other way at once.  The count read; -1 with errno set for
// a failed read, -2 after "Seek error on DEVICE: ..." (read() reads where
// the descriptor stands).
ssize_t nand_read(int fd, const EnvDevice& d, uint8_t* buf, size_t count, int64_t pos, bool* memread,
                  EccFigures* ecc) {
    if (*memread) {
        struct mtd_read_req req = {};
        req.start = uint64_t(pos);
        req.len = count;
        req.usr_data = uint64_t(uintptr_t(buf));
        req.mode = MTD_OPS_PLACE_OOB;
        const int r = sys->ioctl(fd, MEMREAD, &req);
        // EUCLEAN: flips corrected; EBADMSG: a step beyond correction.
        // Either way the data and the figures are filled: the read itself
        // succeeded, as read() would report it.
        if (r == 0 || errno == EUCLEAN || errno == EBADMSG) {
            ecc->taken = true;
            ecc->per_step = true;
            ecc->corrected = add_figure(ecc->corrected, req.ecc_stats.corrected_bitflips);
            ecc->uncorrectable = add_figure(ecc->uncorrectable, req.ecc_stats.uncorrectable_errors);
            if (req.ecc_stats.max_bitflips > ecc->max_bitflips) ecc->max_bitflips = req.ecc_stats.max_bitflips;
            return ssize_t(req.len);
        }
        // A kernel before 6.1 (ENOTTY) or a driver without the call.
        if (errno != ENOTTY && errno != EOPNOTSUPP) return -1;
        *memread = false;
    }
    struct mtd_ecc_stats before, after;
    const bool counted = ecc_counters(fd, &before);
    if (seek_to(fd, d, pos)) return -2;
    const ssize_t n = sys->read(fd, buf, count);
    if (n < 0) return n;
    const int err = errno;
    if (counted && ecc_counters(fd, &after)) {
        ecc->taken = true;
        ecc->corrected = add_figure(ecc->corrected, after.corrected - before.corrected);
        ecc->uncorrectable = add_figure(ecc->uncorrectable, after.failed - before.failed);
    }
    errno = err;
    return n;
}

// The bitflip_threshold of the MTD device open as `fd`, from sysfs: its
// character device numbers are 90:2N (and 90:2N+1 for the read-only node)
// for mtdN.  -1 where there is none.
int read_bitflip_threshold(int fd) {
    struct stat st;
    if (sys->fstat(fd, &st) || !S_ISCHR(st.st_mode)) return -1;
    char path[4096];
    if (snprintf(path, sizeof(path), "%s/mtd%u/bitflip_threshold", sys->mtd_sysfs_root,
                 unsigned(minor(st.st_rdev) / 2)) >= int(sizeof(path)))
        return -1;
    Fd attr(sys->open(path, O_RDONLY | O_CLOEXEC, 0));
    if (!attr.ok()) return -1;
    char text[24];
    const size_t n = read_full(attr.get(), text, sizeof(text) - 1);
    text[n] = '\0';
    long v = 0;
    size_t i = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9' && v <= 1000000; i++) v = v * 10 + (text[i] - '0');
    if (i == 0 || (i < n && text[i] != '\n')) return -1;
    return int(v);
}

}  // namespace

int read_copy(const EnvDevice& d, uint8_t* buf, int* skipped, EccFigures* ecc) {
    Fd fd(open_configured(d.devname, O_RDONLY));
    if (!fd.ok()) {
        if (fd.get() == PATH_REFUSED) return -1;
        return fail_errno("Can't open %s", d.devname);
    }
    // The threshold only for a caller of the figures: a load needs none.
    const bool figures = ecc != nullptr;
    EccFigures own;
    if (!ecc) ecc = &own;
    *ecc = EccFigures{};
    bool ok = d.kind == KIND_UBI ? ubi_read_volume(fd.get(), buf)
                       : read_copy_blocks(d, fd.get(), buf, ENV_IMAGE_SIZE, d.devoff, skipped, ecc) ==
                             int64_t(ENV_IMAGE_SIZE);
    if (ok && figures && ecc->taken) ecc->threshold = read_bitflip_threshold(fd.get());
    if (fd.close()) return fail_errno("I/O error on %s", d.devname);
    return ok ? 0 : -1;
}

int64_t read_copy_blocks(const EnvDevice& d, int fd, void* buf, uint32_t count, int64_t offset, int* skipped,
                         EccFigures* ecc) {
    if (count == 0) return 0;
    const bool nand = d.kind == KIND_NAND;
    const int64_t erase = d.erase_size ? int64_t(d.erase_size) : 1;
    int64_t block_start = offset / erase * erase;
    int64_t in_block = offset % erase;
    const int64_t step = nand ? erase : 0;
    int64_t read_len = nand ? std::min<int64_t>(erase - in_block, count) : count;
    const int64_t range_end = copy_range_end(d);
    auto* out = static_cast<uint8_t*>(buf);
    int64_t total = 0;
    EccFigures own;
    if (!ecc) ecc = &own;
    bool memread = true;

    while (total < int64_t(count)) {
        constexpr char TOO_FEW[] = "Too few good blocks within range";
        const int64_t asked = block_start;
        if (nand ? next_good_block(fd, d, &block_start, in_block, read_len, range_end, TOO_FEW) != 0
                 : past_range_end(block_start + in_block, read_len, range_end))
            return nand ? -1 : fail("%s", TOO_FEW);
        if (skipped) *skipped += int((block_start - asked) / erase);
        ssize_t n;
        if (nand) {
            n = nand_read(fd, d, out + total, size_t(read_len), block_start + in_block, &memread, ecc);
            if (n == -2) return -1;  // the seek, reported
        } else {
            // Never read from wherever the descriptor happens to stand.
            if (seek_to(fd, d, block_start + in_block)) return -1;
            n = sys->read(fd, out + total, size_t(read_len));
        }
        if (n < 0) {
            fail_errno("Read error on %s", d.devname);
            return -1;
        }
        total += n;
        if (n == read_len) {
            in_block = 0;
            block_start += step;
            read_len = std::min<int64_t>(int64_t(count) - total, step);
            continue;
        }
        warning("Warning on %s: Attempted to read %zd bytes but got %d", d.devname,
                ssize_t(read_len), int(n));
        // The end of the device: asking again would never give more.
        if (n == 0) return -1;
        read_len -= n;
        in_block += n;
    }
    return total;
}
