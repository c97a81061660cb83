// SPDX-License-Identifier: MIT
// kvshow/kvput (or the kvstore command) with a platform seam that
// misbehaves the way a flaw in the path walk would: with one write-open of a copy it also opens another
// path for writing and writes there, or it makes such a write of its own
// once the command has restricted itself.  Linked with the tool's own
// sources and started like it, it shows what the kernel lets through.  It
// also answers the Landlock calls as a kernel without them, or a failing
// one, would.
//
//   KVSTORE_ESCAPE_FROM=NAME KVSTORE_ESCAPE_TO=PATH
//       each open for writing of an entry named NAME first opens PATH for
//       writing and writes "escaped\n" at its start; when that open
//       fails, the open of NAME fails with its error
//   KVSTORE_ESCAPE_TRY=PATH
//       right after the restriction, "escaped\n" is written at the start
//       of PATH; "escape: " and the outcome go to standard error
//   KVSTORE_ESCAPE_TRUNCATE=PATH
//       right after the restriction, PATH is truncated to its first byte
//       (truncate(2), no open); "truncate: " and the outcome go to
//       standard error
//   KVSTORE_ESCAPE_REFUSE=CALL:ERRNO
//       CALL (create, add_rule, restrict, no_new_privs) fails with ERRNO
//   KVSTORE_ESCAPE_ABI=N
//       the kernel's Landlock ABI is reported as N, when the kernel's own
//       is not below it: the rights of a newer ABI stay unhandled, as on
//       an older kernel
//   KVSTORE_ESCAPE_SYSFS=DIR
//       the block devices' sysfs entries (MAJ:MIN/force_ro ...) are looked
//       for in DIR
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "storage/sys.h"

namespace {

SysOps escape_ops;
const char* escape_from;
const char* escape_to;
const char* escape_try;
const char* escape_truncate;
long reported_abi = -1;
const char* refused_call = "";
int refused_errno;

bool redirected(const char* name, int flags) {
    if (!escape_from || !escape_to || (flags & O_PATH) || (flags & O_ACCMODE) == O_RDONLY) return false;
    const char* slash = strrchr(name, '/');
    return strcmp(slash ? slash + 1 : name, escape_from) == 0;
}

// The write elsewhere; false with errno set when it could not be opened.
bool escaped() {
    int fd = ::open(escape_to, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "escaped\n", 8) == 8;
    ::close(fd);
    return ok;
}

int escape_open(const char* path, int flags, mode_t mode) {
    if (redirected(path, flags) && !escaped()) return -1;
    return linux_sys_ops.open(path, flags, mode);
}

int escape_openat(int dir, const char* name, int flags, mode_t mode) {
    if (redirected(name, flags) && !escaped()) return -1;
    return linux_sys_ops.openat(dir, name, flags, mode);
}

int escape_openat2(int dir, const char* path, const OpenHow* how, size_t size) {
    if (redirected(path, int(how->flags)) && !escaped()) return -1;
    return linux_sys_ops.openat2(dir, path, how, size);
}

bool refuses(const char* call) {
    if (strcmp(refused_call, call) != 0) return false;
    errno = refused_errno;
    return true;
}

long escape_create_ruleset(const void* attr, size_t size, uint32_t flags) {
    if (refuses("create")) return -1;
    const long r = linux_sys_ops.landlock_create_ruleset(attr, size, flags);
    // The version query (no attribute, LANDLOCK_CREATE_RULESET_VERSION).
    if (!attr && flags == 1u && r > reported_abi && reported_abi >= 0) return reported_abi;
    return r;
}

long escape_add_rule(int ruleset, int type, const void* attr, uint32_t flags) {
    return refuses("add_rule") ? -1 : linux_sys_ops.landlock_add_rule(ruleset, type, attr, flags);
}

long escape_restrict_self(int ruleset, uint32_t flags) {
    if (refuses("restrict")) return -1;
    long r = linux_sys_ops.landlock_restrict_self(ruleset, flags);
    if (r == 0 && escape_try) {
        escape_to = escape_try;
        dprintf(2, "escape: %s\n", escaped() ? "written" : strerror(errno));
    }
    if (r == 0 && escape_truncate)
        dprintf(2, "truncate: %s\n", ::truncate(escape_truncate, 1) == 0 ? "done" : strerror(errno));
    return r;
}

int escape_no_new_privs() { return refuses("no_new_privs") ? -1 : linux_sys_ops.set_no_new_privs(); }

// Runs before main(): the seam's table is set up by then.
struct Install {
    Install() {
        escape_ops = linux_sys_ops;
        escape_ops.open = escape_open;
        escape_ops.openat = escape_openat;
        escape_ops.openat2 = escape_openat2;
        escape_ops.landlock_create_ruleset = escape_create_ruleset;
        escape_ops.landlock_add_rule = escape_add_rule;
        escape_ops.landlock_restrict_self = escape_restrict_self;
        escape_ops.set_no_new_privs = escape_no_new_privs;
        escape_from = getenv("KVSTORE_ESCAPE_FROM");
        escape_to = getenv("KVSTORE_ESCAPE_TO");
        escape_try = getenv("KVSTORE_ESCAPE_TRY");
        escape_truncate = getenv("KVSTORE_ESCAPE_TRUNCATE");
        if (const char* abi = getenv("KVSTORE_ESCAPE_ABI")) reported_abi = atol(abi);
        if (const char* root = getenv("KVSTORE_ESCAPE_SYSFS")) escape_ops.block_sysfs_root = root;
        static char call[32];
        if (const char* r = getenv("KVSTORE_ESCAPE_REFUSE")) {
            const char* colon = strchr(r, ':');
            if (colon && size_t(colon - r) < sizeof(call)) {
                memcpy(call, r, size_t(colon - r));
                refused_call = call;
                refused_errno = atoi(colon + 1);
            }
        }
        sys = &escape_ops;
    }
} install;

}  // namespace
