// SPDX-License-Identifier: MIT
// A single copy in a plain file, replaced through a temporary file beside
// it: when that file cannot be made, and the directory's sync after the
// rename.
#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/store.h"
#include "sim/sim.h"
#include "support/storage_fixture.h"
#include "support/support.h"

namespace {

using sim::Bytes;
using sim::Lines;
using Entries = std::vector<std::string>;

TEST_F(Storage, FileWhoseTemporaryFileCannotBeMade) {
    write_file(dir / "env.bin", make_image({"f=1"}));
    ASSERT_EQ(load(dir / "env.bin" + " 0 0x20000\n"), 0);
    ASSERT_EQ(kvstore_write(&store, "f", "2"), 0);
    w.fail({.nth = 1, .call = sim::Call::Create, .err = EACCES});
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0);
    EXPECT_EQ(err, "Can't create " + dir.path() + "/.env.bin.kvstore-XXXXXX: Permission denied\n");
    EXPECT_EQ(image_entries(read_file(dir / "env.bin")), Entries{"f=2"});
    EXPECT_EQ(w.count(sim::Call::Rename), 0);
}

// The rename is made durable by syncing the directory after it.
TEST_F(Storage, TheDirectoryIsSyncedAfterTheRename) {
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
