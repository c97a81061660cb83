// SPDX-License-Identifier: MIT
// The arithmetic of a copy's range.
#include "storage/range.h"

bool past_range_end(int64_t from, int64_t length, int64_t end) {
    int64_t last;
    return __builtin_add_overflow(from, length, &last) || last > end;
}

int64_t copy_range_end(const EnvDevice& d) {
    // A range that would end beyond the largest file position ends there:
    // nothing past it can be reached anyway.
    const uint64_t length = uint64_t(d.env_sectors) * d.erase_size;
    int64_t end;
    if (__builtin_add_overflow(d.devoff, length, &end)) return INT64_MAX;
    return end;
}
