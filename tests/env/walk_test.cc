// SPDX-License-Identifier: MIT
// The walk over a data area and the match rule of a name.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "env/walk.h"

namespace {

using Entries = std::vector<std::string>;

TEST(Walk, NeverPassesTheBound) {
    using namespace std::string_literals;
    struct Case {
        std::string area;
        WalkResult result;
        Entries seen;
        size_t end;
    } cases[] = {
        {"\0garbage"s, WALK_END, {}, 0},
        {"a=1\0\0"s, WALK_END, {"a=1"}, 4},
        {"a=1\0b\0\0xx"s, WALK_END, {"a=1", "b"}, 6},
        // The last entry's NUL in the last byte: no room for the end marker.
        {"a=1\0b=2\0"s, WALK_NOT_TERMINATED, {"a=1", "b=2"}, 0},
        // No NUL before the bound.
        {"a=1\0bbbb"s, WALK_NOT_TERMINATED, {"a=1"}, 0},
        {"x"s, WALK_NOT_TERMINATED, {}, 0},
        {"xy"s, WALK_NOT_TERMINATED, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.area));
        // Each area sits in a buffer of exactly its size, so a read past the
        // bound is caught by the address sanitizer.
        char* exact = static_cast<char*>(malloc(c.area.size()));
        memcpy(exact, c.area.data(), c.area.size());
        Entries seen;
        size_t end = 0;
        WalkResult r = env_walk(exact, c.area.size(),
                                [&](std::string_view e) {
                                    seen.emplace_back(e);
                                    return false;
                                },
                                &end);
        free(exact);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(seen, c.seen);
        if (r == WALK_END) {
            EXPECT_EQ(end, c.end);
        }
    }
}

TEST(Walk, KeyFollowedByEquals) {
    struct Case {
        const char* entry;
        const char* name;
        const char* value;  // null: no match
    } cases[] = {
        {"foo=1", "foo", "1"},       {"foo=", "foo", ""},       {"foobar=1", "foo", nullptr},
        {"fo=1", "foo", nullptr},    {"foo", "foo", nullptr},   {"foo=1", "foo=zz", "1"},
        {"=x", "", "x"},             {"a=1", "", nullptr},      {"Foo=1", "foo", nullptr},
        {"foo=a=b", "foo", "a=b"},   {"f", "foo", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " ~ " + c.name);
        std::string_view entry(c.entry);
        size_t at = env_match(entry, env_key(c.name));
        if (c.value) {
            EXPECT_EQ(entry.substr(at), c.value);
        } else {
            EXPECT_EQ(at, 0u);
        }
    }
}

}  // namespace
