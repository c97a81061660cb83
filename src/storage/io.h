// SPDX-License-Identifier: MIT
// Reads, writes and seeks through the seam, as every copy and every input
// is read and written: single reads (again after EINTR), full reads and
// writes (again after EINTR, on behind a short count), single writes that
// must take every byte, the lines of an input in a buffer that grows, and
// seeks that say which device failed.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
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

// One read of up to `count` bytes into `buf`, again after EINTR: the
// count read, 0 at the end of the input, or -1 with errno set.
inline ssize_t read_some(int fd, void* buf, size_t count) {
    ssize_t n;
    do {
        n = sys->read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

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

// The lines of an input (a configuration file, a script), read in large
// pieces into one buffer that grows to hold the longest line and serves
// every line.  Beyond `limit` bytes of input no line is given: what does
// not end before it is no input of this kind (/dev/zero, say).  The
// buffer is the reader's; the descriptor stays the caller's.
class LineReader {
public:
    static constexpr size_t NO_LIMIT = SIZE_MAX;

    // The buffer starts with room for `first_size` bytes and doubles.
    LineReader(int fd, size_t first_size, size_t limit = NO_LIMIT)
        : fd_(fd), first_size_(first_size), limit_(limit) {}
    ~LineReader() { free(buf_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    enum Next { LINE, END, ERROR };

    // The next line as `*line` and `*len`, NUL-terminated in place of its
    // LF; `*ended` tells whether it had one (only the last line of the
    // input may have none).  END at the end of the input; ERROR with errno
    // set when the input cannot be read, is larger than the limit (EFBIG)
    // or has a line that does not fit into memory (ENOMEM).
    Next next(char** line, size_t* len, bool* ended) {
        size_t searched = start_;  // bytes before this hold no LF
        for (;;) {
            char* lf = end_ > searched ? static_cast<char*>(memchr(buf_ + searched, '\n', end_ - searched)) : nullptr;
            if (lf || (at_eof_ && end_ > start_)) {
                const size_t stop = lf ? size_t(lf - buf_) : end_;  // the NUL's byte is kept behind the input
                *line = buf_ + start_;
                *len = stop - start_;
                *ended = lf != nullptr;
                buf_[stop] = '\0';
                start_ = lf ? stop + 1 : stop;
                return LINE;
            }
            if (at_eof_) return END;
            searched = end_;
            if (total_ > limit_) {
                errno = EFBIG;
                return ERROR;
            }
            // Room for more: the line begun so far moves to the front of
            // the buffer, which doubles when the line fills it.
            if (start_ > 0) {
                memmove(buf_, buf_ + start_, end_ - start_);
                end_ -= start_;
                searched -= start_;
                start_ = 0;
            }
            if (end_ == size_ && !grow()) return ERROR;
            // One byte beyond the limit tells an input that is too large.
            size_t want = size_ - end_;
            if (limit_ - total_ < want) want = limit_ - total_ + 1;
            const ssize_t n = read_some(fd_, buf_ + end_, want);
            if (n < 0) return ERROR;
            if (n == 0) at_eof_ = true;
            end_ += size_t(n);
            total_ += size_t(n);
        }
    }

private:
    // Twice the room (the first room), never more than the limit and the
    // byte beyond it need, and one byte more for the NUL behind a line.
    bool grow() {
        size_t grown = size_ ? size_ * 2 : first_size_;
        if (limit_ != NO_LIMIT && grown > limit_ + 1) grown = limit_ + 1;
        char* bigger = grown > size_ && grown < SIZE_MAX ? static_cast<char*>(realloc(buf_, grown + 1)) : nullptr;
        if (!bigger) {
            errno = ENOMEM;
            return false;
        }
        buf_ = bigger;
        size_ = grown;
        return true;
    }

    int fd_;
    size_t first_size_;
    size_t limit_;
    char* buf_ = nullptr;
    size_t size_ = 0;           // room for input, the NUL's byte not counted
    size_t start_ = 0;          // first byte of the next line
    size_t end_ = 0;            // end of the bytes read so far
    size_t total_ = 0;          // bytes read from the input
    bool at_eof_ = false;
};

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
