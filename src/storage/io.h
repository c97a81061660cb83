// SPDX-License-Identifier: MIT
// Reads, writes and seeks through the seam, as every copy is read and
// written: full reads and writes (again after EINTR, on behind a short
// count), single writes that must take every byte, and seeks that say
// which device failed.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include "report/report.h"
#include "storage/device.h"
#include "storage/fd.h"
#include "storage/sys.h"

namespace io_detail {

// Moves `count` bytes, `op(done)` making one call for the bytes from `done`
// on: again after EINTR, on behind a short count.
template <class Op>
size_t transfer(size_t count, Op op) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = op(done);
        if (n > 0) {
            done += size_t(n);
        } else if (n == 0) {
            errno = 0;  // the device has no more
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    return done;
}

}  // namespace io_detail

// Reads `count` bytes into `buf` until every byte is there.  The bytes
// read; fewer than `count` when the device had no more (a read of 0: errno
// is then 0) or a read failed (errno is its error).
inline size_t read_full(int fd, void* buf, size_t count) {
    auto* bytes = static_cast<uint8_t*>(buf);
    return io_detail::transfer(count, [&](size_t done) { return sys->read(fd, bytes + done, count - done); });
}

// Writes `count` bytes from `buf` the same way.  The bytes written; fewer
// after a write of 0 (errno 0) or a failed one (its errno).
inline size_t write_full(int fd, const void* buf, size_t count) {
    const auto* bytes = static_cast<const uint8_t*>(buf);
    return io_detail::transfer(count, [&](size_t done) { return sys->write(fd, bytes + done, count - done); });
}

// One write that must take all `count` bytes: 0, or -1 with errno set (EIO
// for a short count, which leaves no error of its own).
inline int write_exact(int fd, const void* buf, size_t count) {
    ssize_t n = sys->write(fd, buf, count);
    if (n == ssize_t(count)) return 0;
    if (n >= 0) errno = EIO;
    return -1;
}

// Puts the descriptor at `pos` of `d`'s device.  0, or -1 after "Seek
// error on DEVICE: ...".
inline int seek_to(int fd, const EnvDevice& d, int64_t pos) {
    if (sys->lseek(fd, pos, SEEK_SET) < 0) return fail_errno("Seek error on %s", d.devname);
    return 0;
}

// Closes a copy's descriptor after the work `rc` on it: a failing close
// fails the work, after "I/O error on DEVICE: ...".
inline int close_checked(Fd& fd, const EnvDevice& d, int rc) {
    if (fd.close()) return fail_errno("I/O error on %s", d.devname);
    return rc;
}
