// SPDX-License-Identifier: MIT
// What the flags bytes of a pair's two valid copies say (pair.h), as the
// status of the kvstore command reports it, on the copies of each kind of
// pair as the library describes them.
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "kvstore.h"
#include "pair.h"
#include "support/harness.h"
#include "support/opened.h"

namespace {

using harness::layout;
using harness::Opened;
using harness::Rig;
using harness::status_of;

TEST(Pair, MarksByScheme) {
    struct Case {
        const char* layout;
        uint8_t flags0, flags1;
        int scheme;
        bool both_active, equal_counters;
    };
    const Case cases[] = {
        {"NOR pair, two devices", 1, 1, KVS_SCHEME_BOOLEAN, true, false},
        {"NOR pair, two devices", 0, 0, KVS_SCHEME_BOOLEAN, false, false},
        {"NOR pair, two devices", 0xFF, 0xFF, KVS_SCHEME_BOOLEAN, false, false},
        {"NOR pair, two devices", 1, 0, KVS_SCHEME_BOOLEAN, false, false},
        {"DataFlash pair", 1, 1, KVS_SCHEME_BOOLEAN, true, false},
        {"DataFlash pair", 0, 0, KVS_SCHEME_BOOLEAN, false, false},
        {"DataFlash pair", 0, 1, KVS_SCHEME_BOOLEAN, false, false},
        {"NAND pair", 7, 7, KVS_SCHEME_COUNTER, false, true},
        {"NAND pair", 1, 1, KVS_SCHEME_COUNTER, false, true},
        {"NAND pair", 7, 6, KVS_SCHEME_COUNTER, false, false},
        {"UBI pair", 0xFF, 0xFF, KVS_SCHEME_COUNTER, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " " + std::to_string(c.flags0) + "/" + std::to_string(c.flags1));
        Rig rig(layout(c.layout));
        sim::SimInstall on(rig.world);
        rig.store(0, harness::stored_image(harness::BEFORE, true, c.flags0, 1));
        rig.store(1, harness::stored_image(harness::STALE, true, c.flags1, 2));
        Opened o(rig);
        ASSERT_EQ(o.rc, 0);
        const kvs_copy_info a = status_of(o.env, 0), b = status_of(o.env, 1);
        EXPECT_EQ(a.scheme, c.scheme);
        EXPECT_EQ(b.scheme, c.scheme);
        const PairMarks marks = pair_marks(a, b);
        EXPECT_EQ(marks.both_active, c.both_active);
        EXPECT_EQ(marks.equal_counters, c.equal_counters);
        // A copy that is not valid leaves nothing to say.
        kvs_copy_info damaged = b;
        damaged.crc_valid = 0;
        EXPECT_FALSE(pair_marks(a, damaged).both_active || pair_marks(a, damaged).equal_counters);
    }
}

}  // namespace
