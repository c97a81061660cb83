// SPDX-License-Identifier: MIT
// A loaded environment in memory, with no device behind it: the fixture
// of the tests of lookups and changes.  Outside any anonymous namespace:
// the suite's tests lie in several files of one binary, and all tests of
// a suite share one fixture class.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "env/image.h"
#include "env/store.h"
#include "env/walk.h"

// A loaded single-copy environment with the given data area.
class Loaded : public ::testing::Test {
protected:
    using Entries = std::vector<std::string>;

    // Walks `area` as the store does and lists what it saw.
    static WalkResult walk(const std::string& area, Entries* seen, size_t* end = nullptr) {
        return env_walk(area.data(), area.size(),
                        [&](std::string_view e) {
                            seen->emplace_back(e);
                            return false;
                        },
                        end);
    }

    void load(const std::string& area, size_t env_size = ENV_SIZE_SINGLE) {
        kvstore_reset(&store);
        auto* image = static_cast<uint8_t*>(malloc(ENV_IMAGE_SIZE));
        memset(image, 0xA5, ENV_IMAGE_SIZE);
        memcpy(image + 4, area.data(), area.size());
        store.state.image = store.state.crc = image;
        store.state.data = reinterpret_cast<char*>(image + 4);
        store.state.ENV_SIZE = env_size;
    }
    void load(const Entries& entries) {
        std::string area;
        for (const auto& e : entries) area += e + '\0';
        area += '\0';
        load(area);
    }
    Entries entries() {
        Entries seen;
        walk(std::string(store.state.data, store.state.ENV_SIZE), &seen);
        return seen;
    }
    std::string area() { return std::string(store.state.data, store.state.ENV_SIZE); }

    EnvStore store;
};
