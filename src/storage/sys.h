// SPDX-License-Identifier: MIT
// The platform seam of the storage code.
//
// Every call that the storage code makes on a device or on the files that
// stand for one (the MTD, UBI and block ioctls, plain reads and writes,
// the temporary file and its rename, the UBI and block sysfs trees) goes
// through the table that `sys` points at.  On the target it is
// `linux_sys_ops`, which calls the C library and the kernel directly;
// tests swap in a simulated flash device that records every call and can
// fail any of them.
//
// The contract of each entry is that of the system call of the same name:
// -1 (or null) with errno set on failure.
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// openat2(2)'s request, as the kernel defines it (struct open_how), and
// its resolve flag that refuses every symbolic link on the way.
struct OpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr uint64_t RESOLVE_NO_SYMLINKS = 0x04;

struct SysOps {
    // Opens outside the configured storage: the UBI sysfs name files, the
    // force_ro attributes of block devices and the script of kvput --script.
    int (*open)(const char* path, int flags, mode_t mode);
    // Everything on a configured path is opened relative to a directory
    // descriptor (AT_FDCWD or one of the walk's O_PATH descriptors), so
    // that each symbolic link on the way is seen and judged.
    int (*openat)(int dirfd, const char* name, int flags, mode_t mode);
    // The same in one call for a whole path that holds no link (Linux 5.6):
    // a path with a link, a kernel or an emulator without the call, or a
    // filter that forbids it answers with an error, and the path is walked.
    int (*openat2)(int dirfd, const char* path, const OpenHow* how, size_t size);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buf, size_t count);
    ssize_t (*write)(int fd, const void* buf, size_t count);
    int64_t (*lseek)(int fd, int64_t offset, int whence);
    int (*fstat)(int fd, struct stat* st);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, int64_t length);
    // F_GETFL, F_SETFL and F_DUPFD_CLOEXEC only.
    int (*fcntl)(int fd, int cmd, int arg);
    // MEMGETINFO, MEMGETBADBLOCK, MEMERASE, MEMREAD, ECCGETSTATS, MEMISLOCKED, MEMLOCK, MEMUNLOCK,
    // UBI_IOCEBISMAP, UBI_IOCVOLUP, BLKGETSIZE64, BLKROGET: `arg` points at
    // the request's own argument record.
    int (*ioctl)(int fd, unsigned long request, void* arg);
    // The target of a link; with an empty name, of the link that `dirfd`
    // itself was opened on (O_PATH|O_NOFOLLOW).
    ssize_t (*readlinkat)(int dirfd, const char* name, char* buf, size_t size);
    int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
    int (*unlinkat)(int dirfd, const char* name, int flags);
    int (*fstatat)(int dirfd, const char* name, struct stat* st, int flags);
    // Exclusive, non-blocking locks of temporary files (LOCK_EX|LOCK_NB).
    int (*flock)(int fd, int operation);
    DIR* (*opendir)(const char* path);
    // A directory stream on a descriptor, which it then owns.
    DIR* (*fdopendir)(int fd);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    // Landlock, by which a command gives up the writes it has no use for:
    // the three system calls as the kernel defines them, and
    // prctl(PR_SET_NO_NEW_PRIVS, 1), without which an unprivileged process
    // may not restrict itself.
    long (*landlock_create_ruleset)(const void* attr, size_t size, uint32_t flags);
    long (*landlock_add_rule)(int ruleset, int rule_type, const void* attr, uint32_t flags);
    long (*landlock_restrict_self)(int ruleset, uint32_t flags);
    int (*set_no_new_privs)();
    // Root of the UBI sysfs tree: "/sys/class/ubi" on a running system.
    const char* ubi_sysfs_root;
    // Where sysfs shows each block device by its number, MAJ:MIN:
    // "/sys/dev/block" on a running system.
    const char* block_sysfs_root;
    // Where sysfs shows each MTD device, mtdN with its bitflip_threshold:
    // "/sys/class/mtd" on a running system.
    const char* mtd_sysfs_root;
};

extern const SysOps linux_sys_ops;

// The table in use; tests point it elsewhere and back.
extern const SysOps* sys;
