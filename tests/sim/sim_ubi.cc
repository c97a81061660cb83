// SPDX-License-Identifier: MIT
// Simulated UBI volumes: written only by volume updates, which leave a
// volume damaged when they do not finish; and a fixture of the UBI sysfs
// tree.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "sim/rules.h"

namespace sim {

// UBI volume write: only inside an update started with UBI_IOCVOLUP
// (EPERM otherwise, as without direct-write support).  The data goes after
// what the update has received so far, whatever the file position; the
// writes must add up to exactly the announced count, a write beyond it
// fails with EINVAL.  The last byte ends the update and clears its marker.
int64_t ubi_write(Device& d, const uint8_t* buf, uint64_t n, int64_t limit) {
    if (!d.updating) return -EPERM;
    if (static_cast<int64_t>(n) > d.update_bytes - d.update_received) return -EINVAL;
    uint64_t k = limit < 0 ? n : std::min<uint64_t>(n, limit);
    uint64_t at = d.update_received;
    std::copy_n(buf, k, d.data.begin() + at);
    if (k)
        for (uint64_t l = at / d.leb_size; l <= (at + k - 1) / d.leb_size; ++l) d.mapped[l] = true;
    d.update_received += k;
    if (d.update_received == d.update_bytes) {
        d.updating = false;
        d.update_fd = -1;
        d.update_marker = false;
    }
    return static_cast<int64_t>(k);
}

// UBI ioctls.
int ubi_ioctl(Device& d, int fd, int accmode, Call call, void* arg, bool torn) {
    switch (call) {
    // LEB mapping query: 1 if the LEB holds data written since the last
    // update, else 0; EINVAL for a LEB number outside the volume.
    case Call::UbiEbIsMap: {
        if (d.ebismap_errno) return static_cast<int>(refuse(d.ebismap_errno));
        int32_t lnum = *static_cast<const int32_t*>(arg);
        if (lnum < 0 || static_cast<size_t>(lnum) >= d.mapped.size())
            return static_cast<int>(refuse(EINVAL));
        return d.mapped[lnum] ? 1 : 0;
    }
    // Volume update of n bytes: more than the volume holds fails with
    // ENOSPC (a read-only descriptor with EROFS).  The volume is wiped
    // (all 0xFF, no LEB mapped) and, for n > 0, then takes exactly n
    // bytes of writes; until the last one arrives its marker stays set.
    // An op torn by the power cut does not happen at all.
    case Call::UbiVolUp: {
        if (torn) return static_cast<int>(refuse(EIO));
        int64_t n = *static_cast<const int64_t*>(arg);
        if (accmode == O_RDONLY) return static_cast<int>(refuse(EROFS));
        if (n < 0 || static_cast<uint64_t>(n) > d.size()) return static_cast<int>(refuse(ENOSPC));
        std::fill(d.data.begin(), d.data.end(), 0xFF);
        std::fill(d.mapped.begin(), d.mapped.end(), false);
        d.update_bytes = n;
        d.update_received = 0;
        d.updating = n > 0;
        d.update_marker = n > 0;
        d.update_fd = n > 0 ? fd : -1;
        return 0;
    }
    default: return static_cast<int>(refuse(ENOTTY));
    }
}

// The fixture UBI sysfs tree.

UbiSysfs::UbiSysfs() {
    write_file(dir_ / "version", "1\n");
}

void UbiSysfs::add_volume(int dev, int vol, const std::string& name) {
    std::string device = "ubi" + std::to_string(dev);
    std::filesystem::create_directories(dir_ / device);
    add_entry(device + "_" + std::to_string(vol), (name + "\n").c_str());
}

void UbiSysfs::add_entry(const std::string& entry, const char* name_contents) {
    std::filesystem::create_directories(dir_ / entry);
    if (name_contents) write_file(dir_ / entry + "/name", name_contents);
}


}  // namespace sim
