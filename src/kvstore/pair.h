// SPDX-License-Identifier: MIT
// What the flags bytes of a pair's two valid copies say beyond which one
// is newer, as `kvstore status` reports it: under the boolean scheme (NOR,
// DataFlash) both copies marked active, which a failed obsolete mark of
// the last write leaves; under the counter scheme (the other kinds) the
// same counter in both.  Inline over the public library's record alone.
#pragma once

#include "kvstore.h"

struct PairMarks {
    bool both_active;     // boolean: both flags bytes 1 (active)
    bool equal_counters;  // counter: the two counters equal
};

// The marks of copies `a` and `b` of a pair; none unless both are valid.
// Equal flags bytes under the boolean scheme are no failed mark unless
// they are 1: 0 and 0 are two obsolete copies, 0xFF and 0xFF two never
// marked.
inline PairMarks pair_marks(const struct kvs_copy_info& a, const struct kvs_copy_info& b) {
    PairMarks marks = {false, false};
    if (!a.readable || !a.crc_valid || !b.readable || !b.crc_valid) return marks;
    if (a.scheme == KVS_SCHEME_BOOLEAN) marks.both_active = a.flags == 1 && b.flags == 1;
    else if (a.scheme == KVS_SCHEME_COUNTER) marks.equal_counters = a.flags == b.flags;
    return marks;
}
