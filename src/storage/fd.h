// SPDX-License-Identifier: MIT
// A descriptor opened through the platform seam, closed when it goes out
// of scope unless the owner closed it (and looked at the result) first.
#pragma once

#include <errno.h>

#include "storage/sys.h"

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) {
        if (this != &other) {
            drop();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { drop(); }

    bool ok() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Hands the descriptor over: it is no longer closed here.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; the result of the close, as the system call gives it.
    int close() {
        int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? sys->close(fd) : 0;
    }

private:
    void drop() {
        if (fd_ >= 0) {
            int saved = errno;  // keep the error a message is about to show
            sys->close(fd_);
            errno = saved;
        }
        fd_ = -1;
    }

    int fd_;
};
