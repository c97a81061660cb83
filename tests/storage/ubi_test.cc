// SPDX-License-Identifier: MIT
// UBI volumes on the simulated devices: found by name, read from their
// first byte (also when they end early), and written by a volume update.
#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/crc32.h"
#include "env/image.h"
#include "env/store.h"
#include "sim/sim.h"
#include "support/storage_fixture.h"
#include "support/support.h"

namespace {

// The tests of this file, on the shared fixture.
using Ubi = Storage;

using sim::Bytes;
using sim::Lines;
using Entries = std::vector<std::string>;

TEST_F(Ubi, UbiVolumeByName) {
    sim::UbiSysfs sysfs;
    sysfs.add_volume(1, 0, "rootfs");
    sysfs.add_volume(1, 2, "env");
    sysfs.add_volume(11, 0, "env");  // device 11 is not device 1
    sysfs.add_entry("ubi1_5", "");   // a name file without a word
    sysfs.add_entry("ctrl", nullptr);
    w.set_sysfs_root(sysfs.root());
    w.add_ubi("/dev/ubi1_2", 0x40000);
    w.add_ubi("/dev/ubi1", 0x40000);
    w.add_ubi("/dev/ubi", 0x40000);

    EXPECT_EQ(load("/dev/ubi1:env 0 0x20000 0x20000\n"), 0);
    EXPECT_STREQ(store.devices[0].devname, "/dev/ubi1_2");
    EXPECT_EQ(store.devices[0].kind, KIND_UBI);

    // Not listed: every entry is looked at (a name file without a word is
    // reported and skipped), then the UBI device node itself is probed.
    EXPECT_EQ(load("/dev/ubi1:boot 0 0x20000 0x20000\n"), 0);
    EXPECT_STREQ(store.devices[0].devname, "/dev/ubi1");
    EXPECT_EQ(err, "Failed to read from file " + sysfs.root() + "/ubi1_5/name, ret = -1, name = \n"
                   "Didn't found ubi volume \"boot\"\n"
                   "Warning: Bad CRC, using default environment\n");

    // No device number.
    EXPECT_EQ(load("/dev/ubi:env 0 0x20000 0x20000\n"), 0);
    EXPECT_STREQ(store.devices[0].devname, "/dev/ubi");
    EXPECT_EQ(err.substr(0, 30), "Didn't found ubi volume \"env\"\n");

    // A node path is used as it is, and no sysfs entry is read.
    w.set_sysfs_root(dir / "nothing-here");
    EXPECT_EQ(load("/dev/ubi1_2 0 0x20000 0x20000\n"), 0);
    EXPECT_STREQ(store.devices[0].devname, "/dev/ubi1_2");
    EXPECT_EQ(w.count(sim::Call::Opendir), 2);
}

// /dev/ubiN:NAME takes only volumes of device N, also when a volume of
// that name on another device comes first in the directory.
TEST_F(Ubi, UbiVolumeByNameOnItsOwnDevice) {
    auto listed = [](const std::string& root) {
        std::vector<std::string> names;
        DIR* d = opendir(root.c_str());
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] == 'u') names.push_back(e->d_name);
        closedir(d);
        return names;
    };
    std::vector<std::string> order;
    std::unique_ptr<sim::UbiSysfs> sysfs;
    for (bool other_first : {true, false}) {
        sysfs = std::make_unique<sim::UbiSysfs>();
        if (other_first) {
            sysfs->add_volume(2, 0, "env");
            sysfs->add_volume(0, 3, "env");
        } else {
            sysfs->add_volume(0, 3, "env");
            sysfs->add_volume(2, 0, "env");
        }
        order = listed(sysfs->root());
        auto other = std::find(order.begin(), order.end(), "ubi2_0");
        auto ours = std::find(order.begin(), order.end(), "ubi0_3");
        if (other < ours) break;
    }
    ASSERT_LT(std::find(order.begin(), order.end(), "ubi2_0"), std::find(order.begin(), order.end(), "ubi0_3"));
    w.set_sysfs_root(sysfs->root());
    w.add_ubi("/dev/ubi0_3", 0x40000);
    w.add_ubi("/dev/ubi2_0", 0x40000);
    EXPECT_EQ(load("/dev/ubi0:env 0 0x20000 0x20000\n"), 0);
    EXPECT_STREQ(store.devices[0].devname, "/dev/ubi0_3");
}

// A volume that ends early gives zeros behind its end, also in memory
// that held other bytes before (a library caller's heap): an image whose
// last bytes are zeros is whole from a volume that stops before them.
TEST_F(Ubi, UbiShortVolumeReadsAsZerosBehindItsEnd) {
    sim::Device& vol = w.add_ubi("/dev/ubi0_0", 0x1f000);
    std::string image = make_image({"u=1"});
    std::fill(image.begin() + 0x1f000, image.end(), '\0');
    put_le32(reinterpret_cast<uint8_t*>(image.data()),
             crc32(0, reinterpret_cast<const uint8_t*>(image.data()) + 4, ENV_SIZE_SINGLE));
    vol.put(0, bytes(image.substr(0, 0x1f000)));
    for (int i = 0; i < 4; i++) {
        void* used = malloc(ENV_IMAGE_SIZE);
        ASSERT_NE(used, nullptr);
        memset(used, 0xa5, ENV_IMAGE_SIZE);
        free(used);
    }
    EXPECT_EQ(load("/dev/ubi0_0 0x4000 0x20000 0x4000\n"), 0);
    EXPECT_EQ(err, "Warning: end of data on ubi volume\n");
    EXPECT_EQ(loaded(), Entries{"u=1"});
}

TEST_F(Ubi, UbiReadFromItsFirstByte) {
    // A short volume: what there is, a warning, and zeros behind it.
    sim::Device& vol = w.add_ubi("/dev/ubi0_0", 0x1f000);
    std::string image = make_image({"u=1"});
    vol.put(0, bytes(image.substr(0, 0x1f000)));
    EXPECT_EQ(load("/dev/ubi0_0 0x4000 0x20000 0x4000\n"), 0);
    EXPECT_EQ(err, "Warning: end of data on ubi volume\nWarning: Bad CRC, using default environment\n");
    EXPECT_EQ(store.devices[0].kind, KIND_UBI);
    // Interrupted first, then short: the end of the data all the same.
    w.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/ubi0_0", .err = EINTR});
    EXPECT_EQ(load("/dev/ubi0_0 0x4000 0x20000 0x4000\n"), 0);
    EXPECT_EQ(err, "Warning: end of data on ubi volume\nWarning: Bad CRC, using default environment\n");

    sim::Device& full = w.add_ubi("/dev/ubi0_1", 0x40000);
    full.put(0, bytes(image));
    w.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/ubi0_1", .err = EINTR});
    EXPECT_EQ(load("/dev/ubi0_1 0x4000 0x20000 0x4000\n"), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(loaded(), Entries{"u=1"});
    EXPECT_EQ(w.count(sim::Call::Lseek, "/dev/ubi0_1"), 0);

    w.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/ubi0_1", .err = EIO});
    EXPECT_EQ(load("/dev/ubi0_1 0 0x20000 0x4000\n"), -5);
    EXPECT_EQ(err, "Cannot read 131072 bytes from ubi volume, Input/output error\n");
}

TEST_F(Ubi, UbiVolumeUpdate) {
    sim::Device& vol = w.add_ubi("/dev/ubi0_0", 0x40000);
    vol.put(0, bytes(make_image({"u=1"})));
    ASSERT_EQ(load("/dev/ubi0_0 0x20000 0x20000 0x20000\n"), 0);
    ASSERT_EQ(kvstore_write(&store, "u", "2"), 0);
    w.clear_log();
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
    EXPECT_EQ(w.mutations("/dev/ubi0_0"), (Lines{"volup 0x20000", "write 0x0+0x20000"}));
    ASSERT_EQ(load("/dev/ubi0_0 0x20000 0x20000 0x20000\n"), 0);
    EXPECT_EQ(loaded(), Entries{"u=2"});

    // An update that cannot be started fails without a message of its own.
    w.fail({.nth = 1, .call = sim::Call::UbiVolUp, .err = EPERM});
    ASSERT_EQ(kvstore_write(&store, "u", "3"), 0);
    EXPECT_EQ(quiet([&] { return kvstore_commit(&store); }), -1);
    EXPECT_EQ(err, "Error: can't write kvstore to flash\n");
}

}  // namespace
