// SPDX-License-Identifier: MIT
// The block-device calls: the size, the read-only state, and clearing an
// eMMC boot partition's force_ro for one write and setting it again.
#include "storage/block.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "storage/device.h"
#include "storage/fd.h"
#include "storage/io.h"
#include "storage/path.h"
#include "storage/sys.h"
#include "report/report.h"

namespace {

// "Cannot make PATH writable: REASON" (the error's text without one).
int refuse_write(const char* path, const char* reason = nullptr) {
    fail("Cannot make %s writable: %s", path, reason ? reason : strerror(errno));
    return PATH_REFUSED;
}

// Opens attribute `name` of block device `dev`'s sysfs entry.
int open_attr(dev_t dev, const char* name, int flags) {
    char attr[PATH_MAX];
    int n = snprintf(attr, sizeof(attr), "%s/%u:%u/%s", sys->block_sysfs_root, major(dev), minor(dev), name);
    if (n < 0 || size_t(n) >= sizeof(attr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return sys->open(attr, flags | O_CLOEXEC, 0);
}

// Reads the number that an attribute shows ("1\n").  1 with the value, 0
// when there is no such attribute, or -1 with errno set.
int read_attr(dev_t dev, const char* name, unsigned long* value) {
    Fd fd(open_attr(dev, name, O_RDONLY));
    if (!fd.ok()) return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    char text[16];
    ssize_t n = sys->read(fd.get(), text, sizeof(text) - 1);
    if (n < 0) return -1;
    text[n] = '\0';
    char* end;
    *value = strtoul(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || (*end && *end != '\n')) {
        errno = EINVAL;
        return -1;
    }
    return 1;
}

// Stores "0" or "1" into force_ro, as `echo 0 > force_ro` does: the store
// happens in the write, from its first byte, and the close has nothing
// left to report.  0, or -1 with errno set.
int write_force_ro(dev_t dev, char value) {
    Fd fd(open_attr(dev, "force_ro", O_WRONLY));
    const char text[2] = {value, '\n'};
    return fd.ok() ? write_exact(fd.get(), text, sizeof(text)) : -1;
}

}  // namespace

int block_device_size(int fd, uint64_t* size) {
    *size = 0;
    return sys->ioctl(fd, BLKGETSIZE64, size) < 0 ? -1 : 0;
}

int open_force_ro_attr(int fd) {
    struct stat st;
    if (sys->fstat(fd, &st)) return -1;
    if (!S_ISBLK(st.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    int attr = open_attr(st.st_rdev, "force_ro", O_PATH);
    if (attr < 0 && errno == ENOTDIR) errno = ENOENT;
    return attr;
}

int read_boot_switches(const char* path, int* force_ro, int* ro_lock) {
    *force_ro = *ro_lock = -1;
    struct stat st;
    {
        Fd fd(open_configured(path, O_PATH));
        if (!fd.ok()) return -1;
        if (sys->fstat(fd.get(), &st)) return -1;
    }
    if (!S_ISBLK(st.st_mode)) return 0;
    unsigned long value = 0;
    int got = read_attr(st.st_rdev, "force_ro", &value);
    if (got < 0) return -1;
    if (got > 0) *force_ro = int(value);
    got = read_attr(st.st_rdev, "ro_lock_until_next_power_on", &value);
    if (got < 0) return -1;
    if (got > 0) *ro_lock = int(value);
    return 0;
}

int ForceRo::clear(const char* path) {
    // The device behind the verified path, by its number.
    struct stat st;
    {
        Fd fd(open_configured(path, O_PATH));
        if (!fd.ok()) return fd.get();
        if (sys->fstat(fd.get(), &st)) return -1;
    }
    if (!S_ISBLK(st.st_mode)) return 0;

    unsigned long value = 0;
    int got = read_attr(st.st_rdev, "force_ro", &value);
    if (got < 0) return refuse_write(path);
    if (got == 0 || value == 0) return 0;  // no such switch, or writable already

    // The card's own write protection of its boot area: 1 until the next
    // power-on, 2 for good.  A card that cannot lock it has no attribute.
    got = read_attr(st.st_rdev, "ro_lock_until_next_power_on", &value);
    if (got < 0) return refuse_write(path);
    if (got > 0 && value != 0) return refuse_write(path, value == 2 ? "locked permanently" : "locked until the next power-on");

    held_.hold({SIGINT, SIGTERM, SIGHUP});
    if (write_force_ro(st.st_rdev, '0')) {
        held_.release();
        return refuse_write(path);
    }
    path_ = path;
    dev_ = st.st_rdev;
    cleared_ = true;
    return 0;
}

int ForceRo::open(const EnvDevice& d, int flags, PathPlace* place) {
    // Reading needs no switch cleared.
    if ((flags & O_ACCMODE) != O_RDONLY) {
        int r = clear(d.devname);
        if (r) return r;
    }
    int fd = open_configured(d.devname, flags, place);
    if (fd < 0 || !cleared_) return fd;
    // Someone may have set the switch again since, or the disk may be
    // read-only for another reason: the open does not tell, only the
    // writes would fail.
    int read_only = 0;
    const int r = sys->ioctl(fd, BLKROGET, &read_only);
    if (r == 0 && !read_only) return fd;
    refuse_write(d.devname, r == 0 ? "still read-only" : nullptr);
    sys->close(fd);
    return PATH_REFUSED;
}

int ForceRo::set_again() {
    cleared_ = false;
    const int saved = errno;
    int rc = write_force_ro(dev_, '1');
    if (rc) fail_errno("Cannot make %s read-only again", path_);
    held_.release();
    errno = saved;
    return rc;
}
