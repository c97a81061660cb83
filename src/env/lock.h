// SPDX-License-Identifier: MIT
// The lock that every user of the store takes, the tool and the library
// alike, so that one process at a time reads and writes the environment.
#pragma once

#include <sys/stat.h>

// Asked about the lock file, once it is open and before it is locked:
// false turns the lock down at once.  A library keeps a table of the lock
// files its handles hold, since a second flock on a new open of a file the
// process holds locked would wait on itself.
struct LockClaim {
    bool (*claim)(void* ctx, const struct stat& lock_file);
    void* ctx;
};

// Opens and locks `kvshow.lock` in `lock_dir`, or /var/lock/kvshow.lock
// when `lock_dir` is null; blocks while another process holds it, or with
// `timeout_ms` >= 0 for that long at most (0: not at all).  The lock
// file's descriptor (close-on-exec), or a negative errno value after its
// message: -EBUSY when `claim` turned it down, -ETIMEDOUT when the lock
// stayed held for the whole wait.
int kvstore_lock(const char* lock_dir, const LockClaim* claim = nullptr, int timeout_ms = -1);
// Releases the lock and closes its descriptor.
void kvstore_unlock(int fd);
