// SPDX-License-Identifier: MIT
// A single copy in a plain file, replaced through a temporary file beside
// it: when that file cannot be made, when the copy may not be written, and
// the directory's sync after the rename.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/store.h"
#include "sim/sim.h"
#include "support/storage_fixture.h"
#include "support/support.h"

namespace {

// The tests of this file, on the shared fixture.
using Replace = Storage;

using sim::Bytes;
using sim::Lines;
using Entries = std::vector<std::string>;

TEST_F(Replace, FileWhoseTemporaryFileCannotBeMade) {
    write_file(dir / "env.bin", make_image({"f=1"}));
    ASSERT_EQ(load(dir / "env.bin" + " 0 0x20000\n"), 0);
    ASSERT_EQ(kvstore_write(&store, "f", "2"), 0);
    w.fail({.nth = 1, .call = sim::Call::Create, .err = EACCES});
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0);
    EXPECT_EQ(err, "Can't create " + dir.path() + "/.env.bin.kvstore-XXXXXX: Permission denied\n");
    EXPECT_EQ(image_entries(read_file(dir / "env.bin")), Entries{"f=2"});
    EXPECT_EQ(w.count(sim::Call::Rename), 0);
}

// A copy that the caller may not write, as the open of it to be read and
// written tells (its mode, a read-only mount): no temporary file, no
// rename, and that open the one failure said.
TEST_F(Replace, FileThatMayNotBeWrittenIsNotReplaced) {
    const std::string path = dir / "env.bin";
    write_file(path, make_image({"f=1"}));
    ASSERT_EQ(load(path + " 0 0x20000\n"), 0);
    // Which open of the file asks to write it, from a commit that succeeds.
    ASSERT_EQ(kvstore_write(&store, "f", "2"), 0);
    w.clear_log();
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
    int nth = 0, opens = 0;
    for (const sim::LogEntry& e : w.log())
        if (e.call == sim::Call::Open && e.path == path && ++opens && (e.flags & O_ACCMODE) == O_RDWR) {
            nth = opens;
            break;
        }
    ASSERT_GT(nth, 0) << "the file was never opened to be written";

    ASSERT_EQ(kvstore_write(&store, "f", "3"), 0);
    struct stat was;
    ASSERT_EQ(stat(path.c_str(), &was), 0);
    const std::string bytes = read_file(path);
    w.clear_log();
    w.fail({.nth = nth, .call = sim::Call::Open, .path = path, .err = EACCES});
    EXPECT_EQ(quiet([&] { return kvstore_commit(&store); }), -1);
    EXPECT_EQ(err, "Can't open " + path + ": Permission denied\nError: can't write kvstore to flash\n");
    EXPECT_EQ(w.count(sim::Call::Create), 0);
    EXPECT_EQ(w.count(sim::Call::Rename), 0);
    struct stat now;
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_mode, was.st_mode);
    EXPECT_TRUE(read_file(path) == bytes);
}

// The rename is made durable by syncing the directory after it.
TEST_F(Replace, TheDirectoryIsSyncedAfterTheRename) {
    write_file(dir / "env.bin", make_image({"f=1"}));
    ASSERT_EQ(load(dir / "env.bin" + " 0 0x20000\n"), 0);
    ASSERT_EQ(kvstore_write(&store, "f", "2"), 0);
    w.clear_log();
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
    Lines order;
    for (const sim::LogEntry& e : w.log()) {
        if (e.call == sim::Call::Rename) order.push_back("rename");
        if (e.call == sim::Call::Fsync && e.path == dir.path()) order.push_back("directory fsync");
    }
    EXPECT_EQ(order, (Lines{"rename", "directory fsync"}));
}

}  // namespace
