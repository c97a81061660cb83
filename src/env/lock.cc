// SPDX-License-Identifier: MIT
// The lock file.
#include "env/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "report/report.h"
#include "storage/fd.h"
#include "storage/path.h"
#include "storage/sys.h"

namespace {

constexpr char DEFAULT_LOCK_DIR[] = "/var/lock";
constexpr char LOCK_FILE[] = "kvshow.lock";

struct FreeText {
    void operator()(char* p) const { free(p); }
};

// Whether `st` may serve as the lock: a regular file with no other name.
// A hard link planted in a world-writable lock directory would make the
// lock whatever file it names.
bool usable(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    if (st.st_nlink != 1) {
        errno = EMLINK;
        return false;
    }
    return true;
}

// Opens the lock file in the directory `dir` for flock alone: read-only,
// nothing is ever written to it, and nothing else is opened in its place.
// What is found there is looked at without being opened (a device node's
// open may have effects of its own, a watchdog's say), and only the file
// looked at is then opened, through its O_PATH descriptor where /proc
// offers that.  The descriptor, or -1 with errno set.
int open_lock_file(int dir) {
    for (int tries = 0; tries < 10; tries++) {
        Fd look(sys->openat(dir, LOCK_FILE, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
        if (!look.ok()) {
            if (errno != ENOENT) return -1;
            // A new file is ours and has one name.
            int fd = sys->openat(dir, LOCK_FILE, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0 || errno != EEXIST) return fd;
            continue;
        }
        struct stat seen;
        if (sys->fstat(look.get(), &seen)) return -1;
        if (!usable(seen)) return -1;
        char reopen[32];
        snprintf(reopen, sizeof(reopen), "/proc/self/fd/%d", look.get());
        Fd fd(sys->open(reopen, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
        if (!fd.ok() && (errno == ENOENT || errno == ENOTDIR))  // no /proc: by its name again
            fd = Fd(sys->openat(dir, LOCK_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        if (!fd.ok()) {
            if (errno == ELOOP) continue;  // a link now
            return -1;
        }
        struct stat st;
        if (sys->fstat(fd.get(), &st)) return -1;
        if (!same_file(st, seen)) continue;  // another file took the name meanwhile
        if (!usable(st)) return -1;
        return fd.release();
    }
    errno = EAGAIN;
    return -1;
}

// flock(LOCK_EX) bounded by `timeout_ms` (< 0: unbounded): tried without
// blocking and again every few milliseconds until the deadline, since
// flock has no timeout of its own and a signal to cut the wait short
// would be the process's, not the caller's.  0, or -1 with errno set
// (ETIMEDOUT once the wait is over).
int lock_within(int fd, int timeout_ms) {
    if (timeout_ms < 0) return flock(fd, LOCK_EX);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waited = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= timeout_ms) {
            errno = ETIMEDOUT;
            return -1;
        }
        const struct timespec step = {0, 10 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
}

}  // namespace

int kvstore_lock(const char* lock_dir, const LockClaim* claim, int timeout_ms) {
    const char* dir = lock_dir ? lock_dir : DEFAULT_LOCK_DIR;
    const size_t size = strlen(dir) + sizeof(LOCK_FILE) + 2;
    std::unique_ptr<char, FreeText> path(static_cast<char*>(malloc(size)));
    if (!path) {
        report_text("Unable allocate memory");
        return -ENOMEM;
    }
    snprintf(path.get(), size, "%s/%s", dir, LOCK_FILE);
    const char* lockfile = path.get();

    // The directory is walked as a configured path is: nobody else's
    // symbolic link on the way decides where the lock is.
    Fd dirfd(open_configured(dir, O_PATH | O_DIRECTORY));
    if (!dirfd.ok()) {
        const int err = errno;
        if (dirfd.get() != PATH_REFUSED) fail("Error opening lock file %s", lockfile);
        return dirfd.get() == PATH_REFUSED ? -EPERM : -err;
    }
    int fd = open_lock_file(dirfd.get());
    if (fd < 0) {
        const int err = errno;
        fail("Error opening lock file %s", lockfile);
        return -err;
    }
    if (claim) {
        struct stat st;
        if (sys->fstat(fd, &st)) {
            const int err = errno;
            fail("Error opening lock file %s", lockfile);
            sys->close(fd);
            return -err;
        }
        if (!claim->claim(claim->ctx, st)) {
            fail("Error locking file %s", lockfile);
            sys->close(fd);
            return -EBUSY;
        }
    }
    if (lock_within(fd, timeout_ms)) {
        const int err = errno;
        if (err == ETIMEDOUT) fail("Error locking file %s: held by another process", lockfile);
        else fail("Error locking file %s", lockfile);
        sys->close(fd);
        return -err;
    }
    return fd;
}

void kvstore_unlock(int fd) {
    flock(fd, LOCK_UN);
    sys->close(fd);
}
