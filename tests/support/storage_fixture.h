// SPDX-License-Identifier: MIT
// A store loaded from a configuration of the test's lines, on the
// simulated devices: the fixture of the tests that probe, read and write
// each kind of storage, and load and commit pairs, through the store.
// Outside any anonymous namespace: the suite's tests lie in several files
// of one binary, and all tests of a suite share one fixture class.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/store.h"
#include "sim/sim.h"
#include "support/store.h"
#include "support/support.h"

// The bytes of a string, as the simulated devices take them.
inline sim::Bytes bytes(const std::string& s) { return sim::Bytes(s.begin(), s.end()); }

class Storage : public ::testing::Test {
protected:
    using Entries = std::vector<std::string>;

    // Loads with a configuration of these lines; the messages land in err.
    int load(const std::string& lines) {
        write_file(dir / "cfg", lines);
        kvstore_reset(&store);
        opts = EnvOptions{config.c_str(), nullptr};
        testing::internal::CaptureStderr();
        int rc = load_store(&store, opts);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    // Runs a store call with standard error captured into err.
    template <class F>
    int quiet(F&& f) {
        testing::internal::CaptureStderr();
        int rc = f();
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    // The loaded variables; none after a failed load.
    Entries loaded() {
        Entries out;
        for (const char* p = store.state.data; p && *p; p += strlen(p) + 1) out.emplace_back(p);
        return out;
    }

    sim::SimWorld w;
    sim::SimInstall on{w};
    ::TempDir dir;
    std::string config = dir / "cfg";
    EnvOptions opts{};
    std::string err;
    EnvStore store;  // first to go, while the simulated devices are there
};
