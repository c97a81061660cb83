// The seam's Linux side: straight calls into the C library and the kernel.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "storage/sys.h"

namespace {

int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t sys_read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t sys_write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
int64_t sys_lseek(int fd, int64_t offset, int whence) { return ::lseek(fd, offset, whence); }
int sys_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int sys_ftruncate(int fd, int64_t length) { return ::ftruncate(fd, length); }
int sys_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
char* sys_realpath(const char* path) { return ::realpath(path, nullptr); }

}  // namespace

static_assert(sizeof(off_t) == 8, "the storage code needs 64-bit file offsets");

const SysOps linux_sys_ops = {
    sys_open,     ::close,   sys_read,  sys_write,  sys_lseek,  sys_fstat,
    ::fsync,      sys_ftruncate, sys_ioctl, ::rename,  ::unlink,   ::mkstemp,  sys_realpath,
    ::opendir,    ::readdir, ::closedir, "/sys/class/ubi",
};

const SysOps* sys = &linux_sys_ops;
