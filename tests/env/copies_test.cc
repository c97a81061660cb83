// SPDX-License-Identifier: MIT
// The per-copy library calls on the simulated flash devices: NAND bad
// blocks counted, a NOR pair's flags and its repair the way a commit
// writes it, a copy that cannot be read reported instead of failing.
#include <errno.h>
#include <string.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include <string>

#include <gtest/gtest.h>

#include "kvstore.h"
#include "support/harness.h"
#include "support/opened.h"

namespace {

using harness::layout;
using harness::Layout;
using harness::Opened;
using harness::Rig;
using harness::status_of;

// What the status tells of each copy of every write path: the kind of its
// storage (a volume seen through gluebi is a UBI volume too), its place
// (a UBI volume's copy starts at its first byte, whatever is configured)
// and the pair's scheme.
TEST(Copies, KindPlaceAndSchemeOfEveryWritePath) {
    using M = harness::Medium;
    const auto kind_of = [](M m) {
        switch (m) {
        case M::Nor: return KVS_KIND_NOR;
        case M::Nand: return KVS_KIND_NAND;
        case M::DataFlash: return KVS_KIND_DATAFLASH;
        case M::Ubi:
        case M::Gluebi: return KVS_KIND_UBI;
        case M::Block: return KVS_KIND_BLOCK;
        case M::File: break;
        }
        return KVS_KIND_FILE;
    };
    for (const Layout& l : harness::write_paths()) {
        SCOPED_TRACE(l.name);
        Rig rig(l);
        sim::SimInstall on(rig.world);
        Opened o(rig);
        ASSERT_EQ(o.rc, 0);
        const int scheme = !l.pair() ? KVS_SCHEME_NONE
                           : harness::boolean_scheme(l) ? KVS_SCHEME_BOOLEAN
                                                       : KVS_SCHEME_COUNTER;
        for (size_t n = 0; n < l.copies.size(); n++) {
            const harness::Copy& c = l.copies[n];
            const kvs_copy_info info = status_of(o.env, int(n));
            EXPECT_EQ(info.kind, kind_of(c.medium)) << n;
            EXPECT_EQ(info.offset, c.medium == M::Ubi ? 0 : c.offset) << n;
            EXPECT_EQ(info.scheme, scheme) << n;
        }
    }
    // A UBI volume configured with an offset is still read from its start.
    Rig rig(layout("single UBI"));
    sim::SimInstall on(rig.world);
    write_file(rig.opts()->config_file, "/dev/ubi0_0 0x1f000 0x20000 0x1f000\n");
    Opened o(rig);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(status_of(o.env, 0).offset, 0);
}

TEST(Copies, NandBadBlocksCountedPerCopy) {
    // Copy 1 starts on a bad block, copy 2's first two blocks are bad.
    Rig rig(layout("NAND pair with bad blocks"));
    sim::SimInstall on(rig.world);
    rig.store(0, harness::stored_image(harness::BEFORE, true, 5, 1));
    rig.store(1, harness::stored_image(harness::STALE, true, 4, 2));
    Opened o(rig);
    ASSERT_EQ(o.rc, 0);
    const kvs_copy_info a = status_of(o.env, 0), b = status_of(o.env, 1);
    EXPECT_EQ(a.kind, KVS_KIND_NAND);
    EXPECT_EQ(a.scheme, KVS_SCHEME_COUNTER);
    EXPECT_EQ(a.bad_blocks, 1);
    EXPECT_EQ(b.bad_blocks, 2);
    EXPECT_TRUE(a.crc_valid && b.crc_valid);
    EXPECT_EQ(a.flags, 5);
    EXPECT_EQ(b.flags, 4);
    EXPECT_TRUE(a.current);
    EXPECT_FALSE(b.current);
    EXPECT_EQ(a.force_ro, -1);
}

TEST(Copies, NorPairBothMarkedActive) {
    // A failed obsolete mark leaves both copies active: the first is loaded.
    Rig rig(layout("NOR pair, two devices"));
    sim::SimInstall on(rig.world);
    rig.store(0, harness::stored_image(harness::BEFORE, true, 1, 1));
    rig.store(1, harness::stored_image(harness::STALE, true, 1, 2));
    Opened o(rig);
    ASSERT_EQ(o.rc, 0);
    const kvs_copy_info a = status_of(o.env, 0), b = status_of(o.env, 1);
    EXPECT_EQ(a.kind, KVS_KIND_NOR);
    EXPECT_EQ(a.scheme, KVS_SCHEME_BOOLEAN);
    EXPECT_EQ(a.offset, 0x20000);
    EXPECT_EQ(a.flags, 1);
    EXPECT_EQ(b.flags, 1);
    EXPECT_TRUE(a.current);
    // Both valid: nothing to repair, nothing written.
    rig.world.clear_log();
    EXPECT_EQ(kvs_repair(o.env, 0), 1);
    EXPECT_TRUE(rig.world.mutations("/dev/mtd0").empty());
    EXPECT_TRUE(rig.world.mutations("/dev/mtd1").empty());
}

// The scheme of each kind of pair, and what status makes of two valid
// copies' flags bytes: both active only for 1 and 1 under the boolean
// scheme (0 and 0, 0xFF and 0xFF are no failed obsolete mark), equal
// counters only under the counter scheme.
// A NOR pair with copy 2 damaged (or erased): the repair writes it from
// copy 1 and marks copy 1 obsolete, as a commit does.
TEST(Copies, NorRepairWritesTheInvalidCopyLikeACommit) {
    for (bool erased : {false, true}) {
        SCOPED_TRACE(erased ? "erased" : "damaged");
        Rig rig(layout("NOR pair, two devices"));
        sim::SimInstall on(rig.world);
        rig.store(0, harness::stored_image(harness::BEFORE, true, 1, 1));
        sim::Bytes bad = harness::stored_image(harness::STALE, true, 0, 2);
        if (erased) std::fill(bad.begin(), bad.end(), 0xFF);
        else bad[100] ^= 1;
        rig.store(1, bad);
        Opened o(rig);
        ASSERT_EQ(o.rc, 0);
        const kvs_copy_info b = status_of(o.env, 1);
        EXPECT_TRUE(b.readable);
        EXPECT_FALSE(b.crc_valid);
        EXPECT_EQ(b.erased, erased ? 1 : 0);
        EXPECT_EQ(b.damaged, erased ? 0 : 1);
        EXPECT_EQ(b.terminated, erased ? 0 : 1);
        ASSERT_EQ(kvs_repair(o.env, 0), 0);
        const sim::Bytes c0 = rig.fetch(0), c1 = rig.fetch(1);
        EXPECT_EQ(c0[ENV_FLAGS_OFFSET], FLAG_OBSOLETE);
        EXPECT_EQ(c1[ENV_FLAGS_OFFSET], FLAG_ACTIVE);
        const std::string s1(c1.begin(), c1.end());
        EXPECT_TRUE(image_crc_valid(s1, true));
        EXPECT_EQ(image_entries(s1, true), harness::BEFORE);
        EXPECT_TRUE(status_of(o.env, 1).current);
        EXPECT_EQ(kvs_repair(o.env, 0), 1);
    }
}

// A copy whose read fails is described, not a failure of the handle,
// when the caller asks for that.
TEST(Copies, UnreadableCopyReported) {
    Rig rig(layout("NOR pair, two devices"));
    sim::SimInstall on(rig.world);
    rig.store(0, harness::stored_image(harness::BEFORE, true, 1, 1));
    rig.world.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/mtd1", .err = EIO});
    {
        Opened plain(rig);
        EXPECT_EQ(plain.rc, -EIO);
    }
    rig.world.clear_faults();
    rig.world.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/mtd1", .err = EIO});
    Opened o(rig, KVS_OPEN_ANY_COPY);
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(kvs_is_loaded(o.env), 0);
    EXPECT_EQ(kvs_get(o.env, "bootdelay"), nullptr);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(kvs_set(o.env, "a", "b"), -EIO);
    EXPECT_EQ(kvs_commit(o.env), -EIO);
    rig.world.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/mtd1", .err = EIO});
    const kvs_copy_info b = status_of(o.env, 1);
    EXPECT_FALSE(b.readable);
    EXPECT_NE(strstr(b.error, "Read error on /dev/mtd1"), nullptr) << b.error;
    const kvs_copy_info a = status_of(o.env, 0);
    EXPECT_TRUE(a.readable && a.crc_valid);
    EXPECT_FALSE(a.current);  // nothing loaded
    // The pair's scheme, though the load stopped at the unreadable copy.
    EXPECT_EQ(a.scheme, KVS_SCHEME_BOOLEAN);
    EXPECT_EQ(b.scheme, KVS_SCHEME_BOOLEAN);
}

// A NOR pair whose copy 2 cannot be read: the repair writes it from copy
// 1 as a commit would (active, copy 1 then marked obsolete) and the
// handle holds the environment after; a failed write leaves copy 1 as it
// was and the handle with nothing loaded; a copy that reads valid again
// leaves nothing to repair, and nothing is written.
TEST(Copies, NorRepairWritesAnUnreadableCopy) {
    enum class Then { Written, WriteFails, ReadsAgain };
    for (Then then : {Then::Written, Then::WriteFails, Then::ReadsAgain}) {
        SCOPED_TRACE(int(then));
        Rig rig(layout("NOR pair, two devices"));
        sim::SimInstall on(rig.world);
        rig.store(0, harness::stored_image(harness::BEFORE, true, 1, 1));
        rig.store(1, harness::stored_image(harness::STALE, true, 0, 2));
        rig.world.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/mtd1", .err = EIO});
        Opened o(rig, KVS_OPEN_ANY_COPY);
        ASSERT_EQ(o.rc, 0);
        ASSERT_EQ(kvs_is_loaded(o.env), 0);
        const sim::Bytes before0 = rig.fetch(0);
        // The repair's own read of the copy fails as the load's did.
        if (then != Then::ReadsAgain)
            rig.world.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/mtd1", .err = EIO});
        if (then == Then::WriteFails)
            rig.world.fail({.nth = 1, .call = sim::Call::Write, .path = "/dev/mtd1", .err = EIO});
        rig.world.clear_log();
        const int rc = kvs_repair(o.env, 0);
        if (then == Then::WriteFails) {
            EXPECT_EQ(rc, -EIO);
            EXPECT_EQ(kvs_is_loaded(o.env), 0);
            EXPECT_EQ(kvs_is_default(o.env), 0);
            EXPECT_EQ(rig.fetch(0), before0);
            EXPECT_TRUE(rig.world.mutations("/dev/mtd0").empty());
            continue;
        }
        if (then == Then::ReadsAgain) {
            EXPECT_EQ(rc, 1);
            EXPECT_TRUE(rig.world.mutations().empty());
            EXPECT_EQ(kvs_is_loaded(o.env), 1);
            EXPECT_TRUE(status_of(o.env, 0).current);
            continue;
        }
        ASSERT_EQ(rc, 0);
        const sim::Bytes c0 = rig.fetch(0), c1 = rig.fetch(1);
        EXPECT_EQ(c0[ENV_FLAGS_OFFSET], FLAG_OBSOLETE);
        EXPECT_EQ(c1[ENV_FLAGS_OFFSET], FLAG_ACTIVE);
        const std::string s1(c1.begin(), c1.end());
        EXPECT_TRUE(image_crc_valid(s1, true));
        EXPECT_EQ(image_entries(s1, true), harness::BEFORE);
        EXPECT_EQ(kvs_is_loaded(o.env), 1);
        EXPECT_TRUE(status_of(o.env, 1).current);
        EXPECT_STREQ(kvs_get(o.env, "bootdelay"), "3");
        EXPECT_EQ(kvs_repair(o.env, 0), 1);
    }
}

// A copy that runs out of good blocks is one that cannot be read.
TEST(Copies, TooFewGoodBlocksReported) {
    // Copy 1's range is three blocks, the first bad: two more make it
    // unreadable.
    Rig rig(layout("NAND pair with bad blocks"));
    sim::SimInstall on(rig.world);
    rig.store(1, harness::stored_image(harness::BEFORE, true, 1, 1));
    rig.world.device("/dev/mtd0").set_bad(0x20000);
    rig.world.device("/dev/mtd0").set_bad(0x40000);
    Opened o(rig, KVS_OPEN_ANY_COPY);
    ASSERT_EQ(o.rc, 0);
    EXPECT_TRUE(status_of(o.env, 1).crc_valid);
    const kvs_copy_info b = status_of(o.env, 0);
    EXPECT_FALSE(b.readable);
    EXPECT_NE(strstr(b.error, "Too few good blocks"), nullptr) << b.error;
    EXPECT_EQ(kvs_copy_count(o.env), 2);
    kvs_copy_info none;
    EXPECT_EQ(kvs_copy_status(o.env, 2, &none), -EINVAL);
}

// eMMC boot partitions: force_ro and the card's lock as sysfs shows them
// (by the device number), read and never changed; a partition without
// the attributes has none.
TEST(Copies, BootPartitionSwitchesReported) {
    struct Case {
        const char* force_ro;
        const char* ro_lock;
        int want_force_ro, want_ro_lock;
    };
    const Case cases[] = {{"1\n", "0\n", 1, 0}, {"0\n", "1\n", 0, 1}, {"1\n", "2\n", 1, 2},
                          {"1\n", nullptr, 1, -1}, {nullptr, nullptr, -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.force_ro ? c.force_ro : "none");
        sim::SimWorld world;
        TempDir dir;
        const std::string sysfs = dir / "dev/block", disk = dir / "mmcblk0boot0";
        std::filesystem::create_directories(sysfs);
        std::filesystem::create_directories(disk);
        std::filesystem::create_symlink(disk, sysfs + "/179:8");
        world.set_block_sysfs_root(sysfs);
        sim::Device& d = world.add_block("/dev/mmcblk0boot0", 0x400000);
        d.rdev = makedev(179, 8);
        if (c.force_ro) write_file(disk + "/force_ro", c.force_ro);
        if (c.ro_lock) write_file(disk + "/ro_lock_until_next_power_on", c.ro_lock);
        d.put(0, harness::stored_image(harness::BEFORE, false, 0, 1));
        write_file(dir / "cfg", "/dev/mmcblk0boot0 0x0 0x20000\n");
        sim::SimInstall on(world);
        const std::string cfg = dir / "cfg";
        kvs_options opts = {cfg.c_str(), dir.path().c_str()};
        kvs* env = nullptr;
        ASSERT_EQ(kvs_open_wait(&env, &opts, nullptr, nullptr, 0, 0), 0);
        const kvs_copy_info info = status_of(env, 0);
        kvs_close(env);
        EXPECT_EQ(info.kind, KVS_KIND_BLOCK);
        EXPECT_TRUE(info.crc_valid);
        EXPECT_EQ(info.force_ro, c.want_force_ro);
        EXPECT_EQ(info.ro_lock, c.want_ro_lock);
        if (c.force_ro) {
            EXPECT_EQ(read_file(disk + "/force_ro"), c.force_ro);
        }
    }
}

}  // namespace
