// Reading one environment copy: UBI volumes from their first byte, every
// other kind from its configured offset, NAND stepping over bad blocks.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "storage/device.h"
#include "storage/fd.h"
#include "storage/io.h"
#include "storage/mtd.h"
#include "storage/path.h"
#include "storage/storage.h"
#include "storage/sys.h"
#include "report/report.h"

namespace {

// A UBI volume is read from its first byte, without any seek.  A volume
// that ends early, or that reports itself damaged, still counts as read:
// the copy's CRC then judges it.
bool read_ubi_volume(int fd, uint8_t* buf) {
    const size_t done = read_full(fd, buf, ENV_IMAGE_SIZE);
    if (done == ENV_IMAGE_SIZE) return true;
    // What the volume did not give reads as zeros.
    memset(buf + done, 0, ENV_IMAGE_SIZE - done);
    if (errno == 0) {
        warning("Warning: end of data on ubi volume");
        return true;
    }
    if (errno == EBADF) {
        warning("Warning: corrupted volume?");
        return true;
    }
    fail("Cannot read %u bytes from ubi volume, %s", unsigned(ENV_IMAGE_SIZE - done), strerror(errno));
    return false;
}

}  // namespace

bool past_range_end(int64_t from, int64_t length, int64_t end) {
    int64_t last;
    return __builtin_add_overflow(from, length, &last) || last > end;
}

int64_t copy_range_end(int dev) {
    const EnvDevice& d = env_devices[dev];
    // A range that would end beyond the largest file position ends there:
    // nothing past it can be reached anyway.
    const uint64_t length = uint64_t(d.env_sectors) * d.erase_size;
    int64_t end;
    if (__builtin_add_overflow(d.devoff, length, &end)) return INT64_MAX;
    return end;
}

int read_copy(int dev, uint8_t* buf) {
    const EnvDevice& d = env_devices[dev];
    Fd fd(open_configured(d.devname, O_RDONLY));
    if (!fd.ok()) {
        if (fd.get() == PATH_REFUSED) return -1;
        return fail_errno("Can't open %s", d.devname);
    }
    bool ok = d.is_ubi ? read_ubi_volume(fd.get(), buf)
                       : read_copy_blocks(dev, fd.get(), buf, ENV_IMAGE_SIZE, d.devoff) == int64_t(ENV_IMAGE_SIZE);
    if (fd.close()) return fail_errno("I/O error on %s", d.devname);
    return ok ? 0 : -1;
}

int64_t read_copy_blocks(int dev, int fd, void* buf, uint32_t count, int64_t offset) {
    const EnvDevice& d = env_devices[dev];
    if (count == 0) return 0;
    const bool nand = d.mtd_type == MTD_TYPE_NANDFLASH;
    const int64_t erase = d.erase_size ? int64_t(d.erase_size) : 1;
    int64_t block_start = offset / erase * erase;
    int64_t in_block = offset % erase;
    const int64_t step = nand ? erase : 0;
    int64_t read_len = nand ? std::min<int64_t>(erase - in_block, count) : count;
    const int64_t range_end = copy_range_end(dev);
    auto* out = static_cast<uint8_t*>(buf);
    int64_t total = 0;

    while (total < int64_t(count)) {
        if (next_good_block(fd, d, &block_start, in_block, read_len, range_end, "Too few good blocks within range"))
            return -1;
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
