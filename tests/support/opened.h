// SPDX-License-Identifier: MIT
// A library handle on a rig's configuration, for the tests of the calls
// that look at each copy.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "kvstore.h"
#include "support/harness.h"

namespace harness {

// kvs_open_wait on the rig's configuration, with the rig's folder for the
// lock; closed at the end of the scope.
struct Opened {
    explicit Opened(Rig& rig, unsigned flags = 0) : lock(rig.root()) {
        opts = {rig.opts()->config_file, lock.c_str()};
        rc = kvs_open_wait(&env, &opts, nullptr, nullptr, 0, flags);
    }
    ~Opened() { kvs_close(env); }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    std::string lock;
    kvs_options opts;
    kvs* env = nullptr;
    int rc;
};

// What kvs_copy_status says of `copy`; a failing call fails the test.
inline kvs_copy_info status_of(kvs* env, int copy) {
    kvs_copy_info info;
    EXPECT_EQ(kvs_copy_status(env, copy, &info), 0);
    return info;
}

}  // namespace harness
