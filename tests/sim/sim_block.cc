// SPDX-License-Identifier: MIT
// Simulated block devices: bytes replaced in place, and the disk's
// read-only flag.
#include <algorithm>

#include "sim/rules.h"

namespace sim {

// Block device write at `pos`: bytes replaced; ENOSPC at the end, cut short
// past it.
int64_t block_write(Device& d, uint64_t pos, const uint8_t* buf, uint64_t n, int64_t limit) {
    if (d.is_read_only()) return -EPERM;
    if (pos >= d.size()) return -ENOSPC;
    n = std::min<uint64_t>(n, d.size() - pos);
    uint64_t k = limit < 0 ? n : std::min<uint64_t>(n, limit);
    std::copy_n(buf, k, d.data.begin() + pos);
    return static_cast<int64_t>(k);
}

bool Device::is_read_only() const {
    if (read_only) return true;
    if (force_ro.empty()) return false;
    return read_file(force_ro).compare(0, 1, "1") == 0;
}

// Block ioctls: the size, and the read-only flag.
int block_ioctl(Device& d, Call call, void* arg) {
    if (call == Call::BlkGetSize64) {
        *static_cast<uint64_t*>(arg) = d.size();
        return 0;
    }
    if (call == Call::BlkRoGet) {
        *static_cast<int*>(arg) = d.is_read_only() ? 1 : 0;
        return 0;
    }
    return static_cast<int>(refuse(ENOTTY));
}

}  // namespace sim
