// SPDX-License-Identifier: MIT
// The seam's Linux side: straight calls into the C library and the kernel.
// Every entry is a function of this file, so that the table holds only
// local addresses: the dynamic loader then binds a C library function only
// when it is first called, not each one at start-up.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "storage/sys.h"

namespace {

// A descriptor of the store's is never 0, 1 or 2, even in a library
// caller that closed them: a message for standard error would otherwise
// be written into a copy of the environment.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

int sys_open(const char* path, int flags, mode_t mode) { return above_standard(::open(path, flags, mode)); }
int sys_openat(int dirfd, const char* name, int flags, mode_t mode) {
    return above_standard(::openat(dirfd, name, flags, mode));
}
#ifndef SYS_openat2
#define SYS_openat2 437
#endif
int sys_openat2(int dirfd, const char* path, const OpenHow* how, size_t size) {
    return above_standard(int(::syscall(SYS_openat2, dirfd, path, how, size)));
}
ssize_t sys_read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t sys_write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
int64_t sys_lseek(int fd, int64_t offset, int whence) { return ::lseek(fd, offset, whence); }
int sys_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int sys_ftruncate(int fd, int64_t length) { return ::ftruncate(fd, length); }
int sys_fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
int sys_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int sys_fstatat(int dirfd, const char* name, struct stat* st, int flags) {
    return ::fstatat(dirfd, name, st, flags);
}
ssize_t sys_readlinkat(int dirfd, const char* name, char* buf, size_t size) {
    return ::readlinkat(dirfd, name, buf, size);
}
int sys_close(int fd) { return ::close(fd); }
int sys_fsync(int fd) { return ::fsync(fd); }
int sys_renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return ::renameat(from_dir, from, to_dir, to);
}
int sys_unlinkat(int dirfd, const char* name, int flags) { return ::unlinkat(dirfd, name, flags); }
int sys_flock(int fd, int operation) { return ::flock(fd, operation); }
DIR* sys_opendir(const char* path) { return ::opendir(path); }
DIR* sys_fdopendir(int fd) { return ::fdopendir(fd); }
struct dirent* sys_readdir(DIR* dir) { return ::readdir(dir); }
int sys_closedir(DIR* dir) { return ::closedir(dir); }

// The C library has no wrappers of the Landlock calls; their numbers are
// the same on every architecture.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif
long sys_landlock_create_ruleset(const void* attr, size_t size, uint32_t flags) {
    long r = ::syscall(SYS_landlock_create_ruleset, attr, size, flags);
    // A descriptor, unless the call asked for the kernel's version.
    return flags == 0 ? above_standard(int(r)) : r;
}
long sys_landlock_add_rule(int ruleset, int rule_type, const void* attr, uint32_t flags) {
    return ::syscall(SYS_landlock_add_rule, ruleset, rule_type, attr, flags);
}
long sys_landlock_restrict_self(int ruleset, uint32_t flags) {
    return ::syscall(SYS_landlock_restrict_self, ruleset, flags);
}
int sys_set_no_new_privs() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0); }

}  // namespace

static_assert(sizeof(off_t) == 8, "the storage code needs 64-bit file offsets");

const SysOps linux_sys_ops = {
    .open = sys_open,
    .openat = sys_openat,
    .openat2 = sys_openat2,
    .close = sys_close,
    .read = sys_read,
    .write = sys_write,
    .lseek = sys_lseek,
    .fstat = sys_fstat,
    .fsync = sys_fsync,
    .ftruncate = sys_ftruncate,
    .fcntl = sys_fcntl,
    .ioctl = sys_ioctl,
    .readlinkat = sys_readlinkat,
    .renameat = sys_renameat,
    .unlinkat = sys_unlinkat,
    .fstatat = sys_fstatat,
    .flock = sys_flock,
    .opendir = sys_opendir,
    .fdopendir = sys_fdopendir,
    .readdir = sys_readdir,
    .closedir = sys_closedir,
    .landlock_create_ruleset = sys_landlock_create_ruleset,
    .landlock_add_rule = sys_landlock_add_rule,
    .landlock_restrict_self = sys_landlock_restrict_self,
    .set_no_new_privs = sys_set_no_new_privs,
    .ubi_sysfs_root = "/sys/class/ubi",
    .block_sysfs_root = "/sys/dev/block",
    .mtd_sysfs_root = "/sys/class/mtd",
};

const SysOps* sys = &linux_sys_ops;
