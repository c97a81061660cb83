// SPDX-License-Identifier: MIT
// open_configured() on real files: a path without links is opened by
// openat2 in one call, and gives what the walk gives; anything else is
// walked, as on a kernel without openat2.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/report.h"
#include "storage/path.h"
#include "storage/sys.h"
#include "support/support.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// The real calls, counted; openat2 answers `openat2_error` when it is set.
struct Counts {
    int openat = 0, openat2 = 0;
    int for_writing = 0;  // opens of either kind that would write
};
bool writes(int flags) { return !(flags & O_PATH) && (flags & O_ACCMODE) != O_RDONLY; }
Counts counts;
int openat2_error;
SysOps counting;

int counted_openat(int dir, const char* name, int flags, mode_t mode) {
    counts.openat++;
    counts.for_writing += writes(flags);
    return linux_sys_ops.openat(dir, name, flags, mode);
}
int counted_openat2(int dir, const char* path, const OpenHow* how, size_t size) {
    counts.openat2++;
    counts.for_writing += writes(int(how->flags));
    if (openat2_error) {
        errno = openat2_error;
        return -1;
    }
    return linux_sys_ops.openat2(dir, path, how, size);
}

// What one open gave: the file, and where it was found.
struct Opened {
    int fd = -1;
    ino_t ino = 0;
    ino_t dir_ino = 0;
    std::string dir_text, name, path_text;
    Counts counts;
};

class Path : public ::testing::Test {
protected:
    void SetUp() override {
        counting = linux_sys_ops;
        counting.openat = counted_openat;
        counting.openat2 = counted_openat2;
        sys = &counting;
        openat2_error = 0;
        old_cwd = fs::current_path();
        fs::current_path(dir.path());
        fs::create_directories("a/b");
        write_file("a/b/env", "x");
        write_file("top", "y");
        report_set_sink([](void* ctx, int, const char* line) { *static_cast<std::string*>(ctx) += line + "\n"s; },
                        &messages);
    }
    void TearDown() override {
        report_set_sink(nullptr, nullptr);
        fs::current_path(old_cwd);
        sys = &linux_sys_ops;
    }
    Opened open(const std::string& path, int flags, bool with_place) {
        Opened o;
        PathPlace place;
        counts = Counts{};
        o.fd = open_configured(path.c_str(), flags, with_place ? &place : nullptr);
        o.counts = counts;
        struct stat st;
        if (o.fd >= 0 && fstat(o.fd, &st) == 0) o.ino = st.st_ino;
        if (o.fd >= 0) close(o.fd);
        if (with_place && o.fd >= 0) {
            if (fstatat(place.dir, ".", &st, 0) == 0) o.dir_ino = st.st_ino;
            o.dir_text = place.dir_text;
            o.name = place.name;
            o.path_text = place.path_text;
        }
        return o;
    }

    TempDir dir;
    fs::path old_cwd;
    std::string messages;
};

// Every shape of path and every kind of open: the same file, found in the
// same directory under the same texts, in one openat2 call for the file
// (and one for its directory) and no walk.
TEST_F(Path, WithoutLinksOneCallGivesWhatTheWalkGives) {
    const std::string abs = dir / "a/b/env";
    const std::vector<std::string> paths = {abs, "a/b/env", "a//b/./env", "./top", "top", "a/../top", dir / "a/b"};
    struct Kind {
        int flags;
        bool place;
    } kinds[] = {{O_RDONLY, false}, {O_RDONLY, true}, {O_PATH, false}, {O_RDWR, false}, {O_RDWR, true}};
    for (const std::string& p : paths) {
        for (const Kind& k : kinds) {
            const bool is_dir = p == dir / "a/b";
            const int flags = is_dir ? O_PATH | O_DIRECTORY : k.flags;
            SCOPED_TRACE(p + " flags " + std::to_string(flags) + (k.place ? " with place" : ""));
            openat2_error = ENOSYS;
            const Opened walked = open(p, flags, k.place);
            openat2_error = 0;
            const Opened fast = open(p, flags, k.place);
            ASSERT_GE(walked.fd, 0);
            ASSERT_GE(fast.fd, 0);
            EXPECT_EQ(fast.ino, walked.ino);
            EXPECT_EQ(fast.dir_ino, walked.dir_ino);
            EXPECT_EQ(fast.dir_text, walked.dir_text);
            EXPECT_EQ(fast.name, walked.name);
            EXPECT_EQ(fast.path_text, walked.path_text);
            EXPECT_EQ(fast.counts.openat, 0);
            EXPECT_LE(fast.counts.openat2, 3);
            EXPECT_GE(walked.counts.openat, 1);
        }
    }
    EXPECT_EQ(messages, "");
}

// A kernel, emulator or filter without the call, a link on the way, a
// file with a second name: the walk decides, with its rules and messages.
TEST_F(Path, AnythingElseIsWalked) {
    for (int err : {ENOSYS, EPERM, EINVAL, E2BIG, EAGAIN}) {
        SCOPED_TRACE(err);
        openat2_error = err;
        const Opened o = open("a/b/env", O_RDONLY, true);
        EXPECT_GE(o.fd, 0);
        EXPECT_EQ(o.path_text, "a/b/env");
        EXPECT_GT(o.counts.openat, 1);
    }
    openat2_error = 0;

    // The caller's own links are followed by the walk.
    fs::create_symlink("a/b", "link");
    Opened o = open("link/env", O_RDONLY, true);
    ASSERT_GE(o.fd, 0);
    EXPECT_EQ(o.path_text, "a/b/env");
    EXPECT_GE(o.counts.openat2, 1);
    EXPECT_GT(o.counts.openat, 1);
    fs::create_symlink("top", "last");
    o = open("last", O_RDWR, false);
    ASSERT_GE(o.fd, 0);
    struct stat top;
    ASSERT_EQ(stat("top", &top), 0);
    EXPECT_EQ(o.ino, top.st_ino);
    EXPECT_GT(o.counts.openat, 0);

    // A second name: refused for writing in place before the file is
    // opened for writing (an open may do something on a device), read as
    // it is.
    fs::create_hard_link("top", "second");
    o = open("second", O_RDWR, false);
    EXPECT_EQ(o.fd, PATH_REFUSED);
    EXPECT_EQ(o.counts.for_writing, 0);
    EXPECT_EQ(messages, "Refusing to write second: it has 2 hard links\n");
    o = open("second", O_RDONLY, false);
    EXPECT_GE(o.fd, 0);
    EXPECT_EQ(o.counts.openat, 0);
}

}  // namespace
