// The lock that every user of the store takes, the tool and the library
// alike, so that one process at a time reads and writes the environment.
#pragma once

// Opens and locks `kvshow.lock` in `lock_dir`, or /var/lock/kvshow.lock
// when `lock_dir` is null; blocks while another process holds it.  The
// lock file's descriptor (close-on-exec), or a negative errno value after
// its message.
int kvstore_lock(const char* lock_dir);
// Releases the lock and closes its descriptor.
void kvstore_unlock(int fd);
