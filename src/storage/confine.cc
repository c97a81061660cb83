// SPDX-License-Identifier: MIT
// Landlock rules from the descriptors of the configured copies.
#include "storage/confine.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <stdint.h>
#include <string.h>

#include "storage/device.h"
#include "storage/fd.h"
#include "storage/block.h"
#include "storage/path.h"
#include "storage/replace.h"
#include "storage/sys.h"
#include "report/report.h"

namespace {

// Rights of later ABIs than the build host's kernel headers may know;
// their values are the kernel's.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)  // ABI 2
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)  // ABI 3
#endif

// Every right that changes the file system, as far as ABI `abi` knows
// them.  Reading, executing and device ioctls stay unhandled: allowed.
constexpr uint64_t write_rights(long abi) {
    uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                      LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    return rights;
}

int cannot_restrict() { return fail_errno("Cannot restrict file-system access"); }

// The kernel offers no restriction: no Landlock built in or enabled, or a
// filter (a container's seccomp profile) that refuses the call.
bool not_offered(int err) { return err == ENOSYS || err == EOPNOTSUPP || err == EPERM; }

class Rules {
public:
    Rules(int ruleset, uint64_t handled) : ruleset_(ruleset), handled_(handled) {}

    // Allows `rights` on what `fd` is (beneath it, for a directory).
    int allow(int fd, uint64_t rights) {
        const landlock_path_beneath_attr rule{rights & handled_, fd};
        return sys->landlock_add_rule(ruleset_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) ? cannot_restrict() : 0;
    }

private:
    int ruleset_;
    uint64_t handled_;
};

// The rules of copy `dev`: the copy itself; the directory of a single
// plain file, with its replacement made now; the force_ro switch of a
// block device that is to be written.
int allow_copy(Rules& rules, EnvDevice& d, bool single, bool target) {
    // One walk: the replacement's, for a single plain file, finds the file
    // and its directory.
    const bool replaced = single && d.kind == KIND_FILE;
    int file_fd = -1, dir_fd = -1;
    const int r = replaced ? prepare_replacement(d, &file_fd, &dir_fd) : 0;
    Fd copy(replaced ? file_fd : open_configured(d.devname, O_PATH)), dir(dir_fd);
    if (r || !copy.ok()) return (r ? r : copy.get()) == PATH_REFUSED ? -1 : cannot_restrict();
    if (rules.allow(copy.get(), LANDLOCK_ACCESS_FS_WRITE_FILE)) return -1;
    if (replaced && rules.allow(dir.get(), LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE)) return -1;
    if (target && d.kind == KIND_BLOCK) {
        Fd attr(open_force_ro_attr(copy.get()));
        if (attr.ok()) {
            if (rules.allow(attr.get(), LANDLOCK_ACCESS_FS_WRITE_FILE)) return -1;
        } else if (errno != ENOENT) {
            return cannot_restrict();
        }
    }
    return 0;
}

}  // namespace

int confine_writes(std::span<EnvDevice> copies, int current, bool writing) {
    const long abi = sys->landlock_create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0) return not_offered(errno) ? 1 : cannot_restrict();
    // File-system rights alone: the fields that later headers add behind
    // them (network ports, scopes) are left out of the call, which is then
    // the same whatever header it was built with.
    landlock_ruleset_attr attr{};
    attr.handled_access_fs = write_rights(abi);
    Fd ruleset(int(sys->landlock_create_ruleset(&attr, sizeof(attr.handled_access_fs), 0)));
    if (!ruleset.ok()) return not_offered(errno) ? 1 : cannot_restrict();

    if (writing) {
        Rules rules(ruleset.get(), attr.handled_access_fs);
        const bool single = copies.size() == 1;
        for (size_t dev = 0; dev < copies.size(); dev++)
            if (allow_copy(rules, copies[dev], single, single || current < 0 || int(dev) != current)) return -1;
    }
    if (sys->set_no_new_privs() || sys->landlock_restrict_self(ruleset.get(), 0)) return cannot_restrict();
    return 0;
}
