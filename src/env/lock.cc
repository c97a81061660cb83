// The lock file.
#include "env/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "report/report.h"

namespace {

constexpr char DEFAULT_LOCK[] = "/var/lock/kvshow.lock";
constexpr char LOCK_NAME[] = "kvshow";

struct FreeText {
    void operator()(char* p) const { free(p); }
};

}  // namespace

int kvstore_lock(const char* lock_dir) {
    std::unique_ptr<char, FreeText> path;
    const char* lockfile = DEFAULT_LOCK;
    if (lock_dir) {
        size_t size = strlen(lock_dir) + 22;
        path.reset(static_cast<char*>(malloc(size)));
        if (!path) {
            report_text("Unable allocate memory");
            return -ENOMEM;
        }
        snprintf(path.get(), size, "%s/%s.lock", lock_dir, LOCK_NAME);
        lockfile = path.get();
    }

    // A symbolic link planted at the lock path is never followed.  Whatever
    // else is found there must be a regular file: O_NONBLOCK keeps a FIFO
    // without a reader from blocking the open, and the check below refuses
    // a FIFO with one, a device or a socket.
    int fd = open(lockfile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    int err = errno;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st)) {
        err = errno;
        close(fd);
        fd = -1;
    } else if (fd >= 0 && !S_ISREG(st.st_mode)) {
        err = EINVAL;
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        fail("Error opening lock file %s", lockfile);
        return -err;
    }
    if (flock(fd, LOCK_EX)) {
        err = errno;
        fail("Error locking file %s", lockfile);
        close(fd);
        return -err;
    }
    return fd;
}

void kvstore_unlock(int fd) {
    flock(fd, LOCK_UN);
    close(fd);
}
