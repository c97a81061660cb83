// SPDX-License-Identifier: MIT
// Lookups in the loaded environment and in the default one.
#include <gtest/gtest.h>

#include "env/store.h"
#include "support/loaded.h"

namespace {

// The tests of this file, on the shared fixture.
using Print = Loaded;

TEST_F(Print, LookupsTakeTheFirstDefinition) {
    load(Entries{"a=1", "noeq", "a=2", "b="});
    EXPECT_STREQ(kvstore_lookup(&store, "a"), "1");
    EXPECT_STREQ(kvstore_lookup(&store, "b"), "");
    EXPECT_EQ(kvstore_lookup(&store, "noeq"), nullptr);
    EXPECT_EQ(kvstore_lookup(&store, "c"), nullptr);
    EXPECT_STREQ(kvstore_lookup_default("bootdelay"), "3");
    EXPECT_STREQ(kvstore_lookup_default("loadaddr"), "0x83200000");
    EXPECT_EQ(kvstore_lookup_default("a"), nullptr);
}

}  // namespace
