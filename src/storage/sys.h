// The platform seam of the storage code.
//
// Every call that the storage code makes on a device or on the files that
// stand for one (the MTD, UBI and block ioctls, plain reads and writes,
// the temporary file and its rename, the UBI sysfs tree) goes through the
// table that `sys` points at.  On the target it is `linux_sys_ops`, which
// calls the C library and the kernel directly; tests swap in a simulated
// flash device that records every call and can fail any of them.
//
// The contract of each entry is that of the system call of the same name:
// -1 (or null) with errno set on failure.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

struct SysOps {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buf, size_t count);
    ssize_t (*write)(int fd, const void* buf, size_t count);
    int64_t (*lseek)(int fd, int64_t offset, int whence);
    int (*fstat)(int fd, struct stat* st);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, int64_t length);
    // MEMGETINFO, MEMGETBADBLOCK, MEMERASE, MEMISLOCKED, MEMLOCK, MEMUNLOCK,
    // UBI_IOCEBISMAP, UBI_IOCVOLUP, BLKGETSIZE64: `arg` points at the
    // request's own argument record.
    int (*ioctl)(int fd, unsigned long request, void* arg);
    int (*rename)(const char* from, const char* to);
    int (*unlink)(const char* path);
    // Creates and opens a unique file from a "...XXXXXX" template, mode 0600.
    int (*mkstemp)(char* name_template);
    // The path with every symbolic link resolved, in a malloc'ed buffer.
    char* (*realpath)(const char* path);
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    // Root of the UBI sysfs tree: "/sys/class/ubi" on a running system.
    const char* ubi_sysfs_root;
};

extern const SysOps linux_sys_ops;

// The table in use; tests point it elsewhere and back.
extern const SysOps* sys;
