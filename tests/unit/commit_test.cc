// Commits one after another in one process, as a library caller makes
// them: each writes the copy the one before did not, and a commit with
// nothing changed writes nothing.
#include <mtd/mtd-user.h>

#include <string>

#include <gtest/gtest.h>

#include "env/image.h"
#include "env/store.h"
#include "sim/sim.h"
#include "support/support.h"

namespace {

using sim::Bytes;
using sim::Lines;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A NOR pair (the boolean scheme): the copy written becomes the loaded one,
// so the next commit writes the other device and marks this one obsolete.
TEST(Commits, ABooleanPairAlternatesBetweenItsCopies) {
    kvstore_reset();
    sim::SimWorld world;
    sim::Device& a = world.add_mtd("/dev/mtd1", MTD_NORFLASH, 0x20000, 0x10000, 1);
    sim::Device& b = world.add_mtd("/dev/mtd2", MTD_NORFLASH, 0x20000, 0x10000, 1);
    a.put(0, bytes(make_image({"x=1"}, true, 1)));
    b.put(0, bytes(make_image({"x=0"}, true, 0)));
    sim::SimInstall on(world);
    TempDir dir;
    write_file(dir / "cfg", "/dev/mtd1 0 0x20000 0x10000 2\n/dev/mtd2 0 0x20000 0x10000 2\n");
    const std::string cfg = dir / "cfg";
    EnvOptions opts{cfg.c_str(), nullptr};
    ASSERT_EQ(kvstore_load(&opts), 0);

    ASSERT_EQ(kvstore_write("x", "2"), 0);
    ASSERT_EQ(kvstore_store(), 0);
    EXPECT_EQ(env_state.dev_current, 1);
    EXPECT_EQ(env_state.dirty, 0);
    EXPECT_EQ(b.get(0, ENV_IMAGE_SIZE), bytes(make_image({"x=2"}, true, 1)));
    EXPECT_EQ(a.at(4), 0);

    world.clear_log();
    ASSERT_EQ(kvstore_store(), 0);
    EXPECT_EQ(world.mutations(), Lines{});

    ASSERT_EQ(kvstore_write("x", "3"), 0);
    world.clear_log();
    ASSERT_EQ(kvstore_store(), 0);
    EXPECT_EQ(env_state.dev_current, 0);
    EXPECT_EQ(world.mutations("/dev/mtd1"),
              (Lines{"islocked 0x0+0x10000", "islocked 0x10000+0x10000", "erase 0x0+0x20000",
                     "write 0x0+0x20000"}));
    EXPECT_EQ(world.mutations("/dev/mtd2"), (Lines{"islocked 0x0+0x10000", "write 0x4+0x1"}));
    EXPECT_EQ(a.get(0, ENV_IMAGE_SIZE), bytes(make_image({"x=3"}, true, 1)));
    EXPECT_EQ(b.at(4), 0);
    kvstore_reset();

    // What a fresh load then takes.
    ASSERT_EQ(kvstore_load(&opts), 0);
    EXPECT_EQ(env_state.dev_current, 0);
    EXPECT_STREQ(kvstore_lookup("x"), "3");
    kvstore_reset();
}

}  // namespace
