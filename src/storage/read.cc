// SPDX-License-Identifier: MIT
// Reading one environment copy: UBI volumes from their first byte, every
// other kind from its configured offset, NAND stepping over bad blocks.
#include "storage/read.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "report/report.h"
#include "storage/device.h"
#include "storage/fd.h"
#include "storage/io.h"
#include "storage/mtd.h"
#include "storage/path.h"
#include "storage/range.h"
#include "storage/storage.h"
#include "storage/sys.h"
#include "storage/ubi.h"

int read_copy(const EnvDevice& d, uint8_t* buf, int* skipped) {
    Fd fd(open_configured(d.devname, O_RDONLY));
    if (!fd.ok()) {
        if (fd.get() == PATH_REFUSED) return -1;
        return fail_errno("Can't open %s", d.devname);
    }
    bool ok = d.is_ubi ? ubi_read_volume(fd.get(), buf)
                       : read_copy_blocks(d, fd.get(), buf, ENV_IMAGE_SIZE, d.devoff, skipped) == int64_t(ENV_IMAGE_SIZE);
    if (fd.close()) return fail_errno("I/O error on %s", d.devname);
    return ok ? 0 : -1;
}

int64_t read_copy_blocks(const EnvDevice& d, int fd, void* buf, uint32_t count, int64_t offset, int* skipped) {
    if (count == 0) return 0;
    const bool nand = d.mtd_type == MTD_TYPE_NANDFLASH;
    const int64_t erase = d.erase_size ? int64_t(d.erase_size) : 1;
    int64_t block_start = offset / erase * erase;
    int64_t in_block = offset % erase;
    const int64_t step = nand ? erase : 0;
    int64_t read_len = nand ? std::min<int64_t>(erase - in_block, count) : count;
    const int64_t range_end = copy_range_end(d);
    auto* out = static_cast<uint8_t*>(buf);
    int64_t total = 0;

    while (total < int64_t(count)) {
        constexpr char TOO_FEW[] = "Too few good blocks within range";
        const int64_t asked = block_start;
        if (nand ? next_good_block(fd, d, &block_start, in_block, read_len, range_end, TOO_FEW) != 0
                 : past_range_end(block_start + in_block, read_len, range_end))
            return nand ? -1 : fail("%s", TOO_FEW);
        if (skipped) *skipped += int((block_start - asked) / erase);
        // Never read from wherever the descriptor happens to stand.
        if (seek_to(fd, d, block_start + in_block)) return -1;
        ssize_t n = sys->read(fd, out + total, size_t(read_len));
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
