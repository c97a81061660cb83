// SPDX-License-Identifier: MIT
// Several handles in one process: each its own configuration, lock, image,
// commits and reporter, and handles used from several threads at once.
// This file is also built with ThreadSanitizer (scripts/check).
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvstore.h"
#include "support/support.h"

namespace {

using Lines = std::vector<std::string>;

void collect(void* ctx, int, const char* line) { static_cast<Lines*>(ctx)->push_back(line); }

// One environment: a single copy in a plain file, its configuration and
// its lock directory, all in a directory of its own.
struct Place {
    TempDir dir;
    std::string cfg = dir / "cfg";
    explicit Place(const std::vector<std::string>& entries) {
        write_file(dir / "env", make_image(entries));
        write_file(cfg, dir / "env" + " 0x0 0x20000\n");
    }
    kvs_options options() const { return {cfg.c_str(), dir.path().c_str()}; }
    std::vector<std::string> stored() const { return image_entries(read_file(dir / "env")); }
    bool valid() const { return image_crc_valid(read_file(dir / "env")); }
};

class KvstoreHandles : public ::testing::Test {
protected:
    void SetUp() override { kvs_set_reporter(collect, &process_lines); }
    void TearDown() override { kvs_set_reporter(nullptr, nullptr); }
    Lines process_lines;
};

// Threads, each with a handle on an environment of its own, open, change,
// commit and close over and over at the same time (first in the file: the
// CRC is chosen in those threads); every commit lands and
// each thread's reporter hears of its own environment alone.
struct Worker {
    Place* place;
    const char* name;
    int rounds;
    Lines lines;
    int failures = 0;
};

void* work(void* arg) {
    auto* w = static_cast<Worker*>(arg);
    const kvs_options o = w->place->options();
    for (int i = 1; i <= w->rounds; i++) {
        kvs* env = nullptr;
        if (kvs_open_reported(&env, &o, collect, &w->lines) != 0) {
            w->failures++;
            continue;
        }
        const std::string value = std::to_string(i);
        const char* before = kvs_get(env, "n");
        if (!before || std::to_string(i - 1) != before) w->failures++;
        if (kvs_set(env, "n", value.c_str()) != 0 || kvs_commit(env) != 0) w->failures++;
        // A refused change says whose it was.
        if (kvs_set(env, w->name, nullptr) != -EROFS) w->failures++;
        kvs_close(env);
    }
    return nullptr;
}

TEST_F(KvstoreHandles, ThreadsWithAHandleEachCommitAtTheSameTime) {
    constexpr int ROUNDS = 25;
    Place a({"n=0", "ta=1", ".flags=ta:sr"}), b({"n=0", "tb=1", ".flags=tb:sr"});
    Worker wa{&a, "ta", ROUNDS, {}}, wb{&b, "tb", ROUNDS, {}};
    pthread_t ta, tb;
    ASSERT_EQ(pthread_create(&ta, nullptr, work, &wa), 0);
    ASSERT_EQ(pthread_create(&tb, nullptr, work, &wb), 0);
    pthread_join(ta, nullptr);
    pthread_join(tb, nullptr);
    EXPECT_EQ(wa.failures, 0);
    EXPECT_EQ(wb.failures, 0);
    EXPECT_EQ(wa.lines, Lines(ROUNDS, "Can't delete \"ta\""));
    EXPECT_EQ(wb.lines, Lines(ROUNDS, "Can't delete \"tb\""));
    EXPECT_TRUE(process_lines.empty());
    EXPECT_TRUE(a.valid());
    EXPECT_TRUE(b.valid());
    EXPECT_EQ(a.stored(), (std::vector<std::string>{"ta=1", ".flags=ta:sr", "n=" + std::to_string(ROUNDS)}));
    EXPECT_EQ(b.stored(), (std::vector<std::string>{"tb=1", ".flags=tb:sr", "n=" + std::to_string(ROUNDS)}));
}

// Two configurations open at once in one process: each handle reads and
// commits its own environment, and neither sees the other's change.
TEST_F(KvstoreHandles, TwoConfigurationsCommitSideBySide) {
    Place a({"who=a", "n=0"}), b({"who=b", "n=0"});
    const kvs_options oa = a.options(), ob = b.options();
    kvs *ea = nullptr, *eb = nullptr;
    ASSERT_EQ(kvs_open(&ea, &oa), 0);
    ASSERT_EQ(kvs_open(&eb, &ob), 0);
    EXPECT_STREQ(kvs_get(ea, "who"), "a");
    EXPECT_STREQ(kvs_get(eb, "who"), "b");
    ASSERT_EQ(kvs_set(ea, "n", "1"), 0);
    ASSERT_EQ(kvs_set(eb, "n", "2"), 0);
    EXPECT_STREQ(kvs_get(ea, "n"), "1");
    EXPECT_STREQ(kvs_get(eb, "n"), "2");
    ASSERT_EQ(kvs_commit(eb), 0);
    ASSERT_EQ(kvs_commit(ea), 0);
    kvs_close(ea);
    kvs_close(eb);
    EXPECT_EQ(a.stored(), (std::vector<std::string>{"who=a", "n=1"}));
    EXPECT_EQ(b.stored(), (std::vector<std::string>{"who=b", "n=2"}));
    EXPECT_TRUE(process_lines.empty());
}

// A lock file that a handle of this process holds turns a second open down
// at once, even for another configuration; once closed, it is free again.
TEST_F(KvstoreHandles, ALockHeldHereIsBusyAtOnce) {
    Place a({"x=1"}), b({"y=2"});
    const kvs_options oa = a.options();
    // b's configuration under a's lock directory.
    const kvs_options same_lock = {b.cfg.c_str(), a.dir.path().c_str()};
    kvs *first = nullptr, *second = reinterpret_cast<kvs*>(1);
    ASSERT_EQ(kvs_open(&first, &oa), 0);
    // A second flock in this process would wait on itself: tried first in
    // a child, which holds the same lock.
    const std::optional<int> in_child = returns_within(5, [&] { return kvs_open(&second, &same_lock); });
    ASSERT_TRUE(in_child) << "a second handle on a held lock file blocked on its own flock";
    EXPECT_EQ(*in_child, -EBUSY);
    EXPECT_EQ(kvs_open(&second, &same_lock), -EBUSY);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(process_lines, (Lines{"Error locking file " + a.dir.path() + "/kvshow.lock"}));
    kvs_close(first);
    ASSERT_EQ(kvs_open(&second, &same_lock), 0);
    EXPECT_STREQ(kvs_get(second, "y"), "2");
    kvs_close(second);
}

// A handle's own reporter gets the lines of its load and of its calls; a
// handle without one leaves them to the process's reporter.
TEST_F(KvstoreHandles, EachHandleReportsToItsOwnReporter) {
    Place a({"x=1"}), b({"y=2"});
    write_file(a.dir / "env", std::string(0x20000, '\xff'));  // a bad CRC: the defaults
    const kvs_options oa = a.options(), ob = b.options();
    Lines own;
    kvs *ea = nullptr, *eb = nullptr;
    ASSERT_EQ(kvs_open_reported(&ea, &oa, collect, &own), 0);
    ASSERT_EQ(kvs_open_reported(&eb, &ob, nullptr, nullptr), 0);
    EXPECT_EQ(own, (Lines{"Warning: Bad CRC, using default environment"}));
    EXPECT_EQ(kvs_set(ea, "a=b", "1"), -EINVAL);
    EXPECT_EQ(kvs_set(eb, "c=d", "1"), -EINVAL);
    EXPECT_EQ(own, (Lines{"Warning: Bad CRC, using default environment",
                          "## Error: illegal character '=' in variable name \"a=b\""}));
    EXPECT_EQ(process_lines, (Lines{"## Error: illegal character '=' in variable name \"c=d\""}));
    kvs_close(ea);
    kvs_close(eb);
}

}  // namespace
