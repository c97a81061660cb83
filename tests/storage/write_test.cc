// Probing, reading, writing and loading on the simulated flash devices:
// the exact calls made on each kind of storage, and their answers.
#include <fcntl.h>
#include <stdlib.h>
#include <mtd/mtd-user.h>
#include <string.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "env/image.h"
#include "env/store.h"
#include "support/store.h"
#include "sim/sim.h"
#include "storage/storage.h"
#include "support/support.h"

namespace {

using sim::Bytes;
using sim::Lines;
using Entries = std::vector<std::string>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class Storage : public ::testing::Test {
protected:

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

// ---- probing ---------------------------------------------------------------

struct ProbeCase {
    const char* what;
    std::string line;
    int result;
    std::string message;  // exact standard error on failure
    uint8_t type;
    uint32_t erase_size, sectors;
    int64_t offset;
};

TEST_F(Storage, ProbeCompletesGeometryOrRefuses) {
    w.add_mtd("/dev/nor", MTD_NORFLASH, 0x100000, 0x10000);
    w.add_mtd("/dev/nand", MTD_NANDFLASH, 0x100000, 0x20000, 0x800);
    w.add_mtd("/dev/df", MTD_DATAFLASH, 0x100000, 0x200, 0x200);
    w.add_mtd("/dev/df528", MTD_DATAFLASH, 528 * 1024, 528, 528);
    w.add_mtd("/dev/gluebi", MTD_UBIVOLUME, 0x1f800 * 8, 0x1f800, 2048);
    w.add_mtd("/dev/ram1", 1, 0x100000, 0x10000);
    w.add_mtd("/dev/notmtd", MTD_NORFLASH, 0x100000, 0x10000).getinfo_errno = ENOTTY;
    w.add_block("/dev/blk", 0x400000);
    w.add_ubi("/dev/ubi0_0", 0x40000);
    w.add_ubi("/dev/ubi0", 0x40000).ebismap_errno = ENOTTY;
    write_file(dir / "file", std::string(ENV_IMAGE_SIZE, '\xff'));
    const std::string file = dir / "file";

    const ProbeCase cases[] = {
        {"NOR takes the kernel's erase size", "/dev/nor 0 0x20000", 0, "", 3, 0x10000, 2, 0},
        {"NOR with sectors takes the env size", "/dev/nor 0 0x20000 0 1", 0, "", 3, 0x20000, 1, 0},
        {"NAND takes the env size", "/dev/nand 0 0x20000", 0, "", 4, 0x20000, 1, 0},
        {"DataFlash takes its page size", "/dev/df 0x20000 0x20000", 0, "", 6, 0x200, 256, 0x20000},
        {"DataFlash of 528-byte pages: 249 of them", "/dev/df528 0x20190 0x20000", 0, "", 6, 528, 249,
         0x20190},
        {"DataFlash with a size that splits a page", "/dev/df528 0 0x20000 0x20000", -22,
         "Erase-block size of /dev/df528 must be a multiple of 0x210\n", 6, 0x20000, 0, 0},
        {"UBI volume as MTD takes its LEB size", "/dev/gluebi 0 0x20000", 0, "", 7, 0x1f800, 2, 0},
        {"UBI volume as MTD with a size that splits a LEB", "/dev/gluebi 0 0x20000 0x20000", -22,
         "Erase-block size of /dev/gluebi must be a multiple of 0x1f800\n", 7, 0x20000, 0, 0},
        {"configured geometry stays", "/dev/nand 0x40000 0x20000 0x20000 3", 0, "", 4, 0x20000, 3,
         0x40000},
        {"file gets 512-byte blocks", file + " 0 0x20000", 0, "", 0, 512, 256, 0},
        {"block device, offset from the end", "/dev/blk -131072 0x20000", 0, "", 0, 512, 256,
         0x400000 - 0x20000},
        {"UBI with its erase size", "/dev/ubi0_0 0 0x20000 0x1f000", 0, "", 0, 0x1f000, 2, 0},
        {"file with a negative offset", file + " -512 0x20000", -22,
         "Could not get block device size on " + file + "\n", 0, 512, 0, -512},
        {"misaligned", "/dev/nor 4096 0x20000 0x10000", -22,
         "Environment does not start on (erase) block boundary\n", 3, 0x10000, 2, 4096},
        {"too few sectors", "/dev/nor 0 0x20000 0x10000 1", -22,
         "Environment does not fit into available sectors\n", 3, 0x10000, 1, 0},
        {"unsupported type", "/dev/ram1 0 0x20000", -22, "Unsupported flash type 1 on /dev/ram1\n",
         0, 0, 0, 0},
        {"not an MTD device", "/dev/notmtd 0 0x20000", -22,
         "Cannot get MTD information for /dev/notmtd\n", 0, 0, 0, 0},
        {"UBI device node", "/dev/ubi0 0 0x20000 0x20000", -22,
         "Cannot get UBI information for /dev/ubi0\n", 0, 0x20000, 0, 0},
        {"UBI without an erase size", "/dev/ubi0_0 0 0x20000", -22,
         "Erase-block size of /dev/ubi0_0 unknown: configure it\n", 0, 0, 0, 0},
        {"MTD with env size 0", "/dev/nand 0 0", -22,
         "Erase-block size of /dev/nand unknown: configure it\n", 4, 0, 0, 0},
        {"missing device", "/dev/none 0 0x20000", -22,
         "Cannot open /dev/none: No such file or directory\n", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int rc = load(c.line + "\n");
        EXPECT_EQ(rc, c.result);
        if (c.result == 0) {
            EXPECT_EQ(err, "Warning: Bad CRC, using default environment\n");
        } else {
            EXPECT_EQ(err, c.message);
        }
        EXPECT_EQ(store.devices[0].mtd_type, c.type);
        EXPECT_EQ(store.devices[0].erase_size, c.erase_size);
        EXPECT_EQ(store.devices[0].env_sectors, c.sectors);
        EXPECT_EQ(store.devices[0].devoff, c.offset);
        EXPECT_EQ(store.state.image != nullptr, c.result == 0);
    }
    // No descriptor is left open on any path.
    int opened = 0;
    for (const auto& e : w.log()) opened += e.call == sim::Call::Open && e.result >= 0;
    EXPECT_EQ(opened, w.count(sim::Call::Close));
}

TEST_F(Storage, UbiVolumeByName) {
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
    EXPECT_EQ(store.devices[0].is_ubi, 1);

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
TEST_F(Storage, UbiVolumeByNameOnItsOwnDevice) {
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

// ---- reading ---------------------------------------------------------------

TEST_F(Storage, NandReadSkipsBadBlocks) {
    sim::Device& nand = w.add_mtd("/dev/mtd0", MTD_NANDFLASH, 0x100000, 0x20000, 0x800);
    std::string image = make_image({"a=1"});
    nand.put(0x20000, bytes(image));
    nand.set_bad(0);
    EXPECT_EQ(load("/dev/mtd0 0 0x20000 0x20000 2\n"), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(loaded(), Entries{"a=1"});
    EXPECT_EQ(w.mutations("/dev/mtd0"), (Lines{"badblock? 0x0 =1", "badblock? 0x20000"}));

    // Two bad blocks: the block behind the range is asked about too.
    nand.set_bad(0x20000);
    EXPECT_EQ(load("/dev/mtd0 0 0x20000 0x20000 2\n"), -5);
    EXPECT_EQ(err, "Too few good blocks within range\n");

    // A bad block there ends the search: nothing behind it is asked about.
    nand.set_bad(0x40000);
    w.clear_log();
    EXPECT_EQ(load("/dev/mtd0 0 0x20000 0x20000 2\n"), -5);
    EXPECT_EQ(err, "Too few good blocks within range\n");
    EXPECT_EQ(w.mutations("/dev/mtd0"), (Lines{"badblock? 0x0 =1", "badblock? 0x20000 =1", "badblock? 0x40000 =1"}));
}

TEST_F(Storage, NandReadInSmallBlocks) {
    sim::Device& nand = w.add_mtd("/dev/mtd0", MTD_NANDFLASH, 0x100000, 0x4000, 0x800);
    std::string image = make_image({"small=blocks"});
    // The copy's third block is bad: the rest of the copy is shifted by one.
    nand.put(0, bytes(image.substr(0, 0x8000)));
    nand.put(0xC000, bytes(image.substr(0x8000)));
    nand.set_bad(0x8000);
    w.clear_log();
    EXPECT_EQ(load("/dev/mtd0 0 0x20000 0x4000 9\n"), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(loaded(), Entries{"small=blocks"});
    Lines reads;
    for (const auto& l : w.render("/dev/mtd0"))
        if (l.rfind("read", 0) == 0 || l.rfind("badblock", 0) == 0) reads.push_back(l);
    Lines want;
    for (int64_t b = 0; b < 9; b++) {
        want.push_back("badblock? 0x" + (std::stringstream() << std::hex << b * 0x4000).str() +
                       (b == 2 ? " =1" : ""));
        if (b != 2)
            want.push_back("read 0x" + (std::stringstream() << std::hex << b * 0x4000).str() +
                           "+0x4000");
    }
    EXPECT_EQ(reads, want);
}

TEST_F(Storage, ReadEdges) {
    w.add_mtd("/dev/nor", MTD_NORFLASH, 0x100000, 0x10000);
    // A range smaller than the image fails before anything is read.
    EXPECT_EQ(load("/dev/nor 0 0x10000 0x10000 1\n"), -5);
    EXPECT_EQ(err, "Too few good blocks within range\n");
    EXPECT_EQ(w.count(sim::Call::Read, "/dev/nor"), 0);

    // A short read goes on exactly where it stopped.
    sim::Device& nor = w.device("/dev/nor");
    nor.put(0x10000, bytes(make_image({"s=1"})));
    w.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/nor", .short_count = 1000});
    EXPECT_EQ(load("/dev/nor 0x10000 0x20000\n"), 0);
    EXPECT_EQ(err, "Warning on /dev/nor: Attempted to read 131072 bytes but got 1000\n");
    EXPECT_EQ(loaded(), Entries{"s=1"});

    // A read that brings nothing ends as a failure, after its warning.
    EXPECT_EQ(load("/dev/nor 0xF0000 0x20000 0x10000 2\n"), -5);
    EXPECT_EQ(err, "Warning on /dev/nor: Attempted to read 131072 bytes but got 65536\n"
                   "Warning on /dev/nor: Attempted to read 65536 bytes but got 0\n");

    // A close that fails after a good read fails it.
    w.fail({.nth = 2, .call = sim::Call::Close, .path = "/dev/nor", .err = EIO});
    EXPECT_EQ(load("/dev/nor 0x10000 0x20000\n"), -5);
    EXPECT_EQ(err, "I/O error on /dev/nor: Input/output error\n");

    // A seek that fails is reported, and nothing is read from elsewhere.
    w.fail({.nth = 1, .call = sim::Call::Lseek, .path = "/dev/nor", .err = EINVAL});
    EXPECT_EQ(load("/dev/nor 0x10000 0x20000\n"), -5);
    EXPECT_EQ(err, "Seek error on /dev/nor: Invalid argument\n");

    // A block device offset more negative than the device is large.
    w.add_block("/dev/blk", 0x10000);
    EXPECT_EQ(load("/dev/blk -0x20000 0x20000\n"), -5);
    EXPECT_EQ(err, "Seek error on /dev/blk: Invalid argument\n");
}

// A volume that ends early gives zeros behind its end, also in memory
// that held other bytes before (a library caller's heap): an image whose
// last bytes are zeros is whole from a volume that stops before them.
TEST_F(Storage, UbiShortVolumeReadsAsZerosBehindItsEnd) {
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

TEST_F(Storage, UbiReadFromItsFirstByte) {
    // A short volume: what there is, a warning, and zeros behind it.
    sim::Device& vol = w.add_ubi("/dev/ubi0_0", 0x1f000);
    std::string image = make_image({"u=1"});
    vol.put(0, bytes(image.substr(0, 0x1f000)));
    EXPECT_EQ(load("/dev/ubi0_0 0x4000 0x20000 0x4000\n"), 0);
    EXPECT_EQ(err, "Warning: end of data on ubi volume\nWarning: Bad CRC, using default environment\n");
    EXPECT_EQ(store.devices[0].mtd_type, MTD_TYPE_ABSENT);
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

// ---- loading a pair --------------------------------------------------------

struct ChoiceCase {
    uint8_t flags0, flags1;
    int current;
};

TEST_F(Storage, PairChoiceByFlagsByte) {
    w.add_mtd("/dev/nor0", MTD_NORFLASH, 0x20000, 0x10000);
    w.add_mtd("/dev/nor1", MTD_NORFLASH, 0x20000, 0x10000);
    w.add_mtd("/dev/nand0", MTD_NANDFLASH, 0x20000, 0x20000, 0x800);
    w.add_mtd("/dev/nand1", MTD_NANDFLASH, 0x20000, 0x20000, 0x800);
    const ChoiceCase boolean[] = {{1, 0, 0}, {0, 1, 1}, {1, 1, 0}, {0xFF, 0, 0},
                                  {0, 0xFF, 1}, {2, 3, 0}, {0xFF, 0xFF, 0}, {7, 0xFF, 1}};
    const ChoiceCase incremental[] = {{5, 6, 1}, {255, 0, 1}, {0, 255, 0}, {7, 7, 0}, {200, 3, 0}};
    auto check = [&](const std::string& a, const std::string& b, const ChoiceCase& c,
                     FlagScheme scheme) {
        SCOPED_TRACE(a + " " + std::to_string(c.flags0) + "/" + std::to_string(c.flags1));
        w.device(a).put(0, bytes(make_image({"x=0"}, true, c.flags0)));
        w.device(b).put(0, bytes(make_image({"x=1"}, true, c.flags1)));
        ASSERT_EQ(load(a + " 0 0x20000\n" + b + " 0 0x20000\n"), 0);
        EXPECT_EQ(store.state.flag_scheme, scheme);
        EXPECT_EQ(store.state.dev_current, c.current);
        EXPECT_EQ(loaded(), Entries{c.current ? "x=1" : "x=0"});
        EXPECT_EQ(store.state.dirty, 1);  // the data differ
        EXPECT_EQ(*store.state.flags, c.current ? c.flags1 : c.flags0);
    };
    for (const auto& c : boolean) check("/dev/nor0", "/dev/nor1", c, FLAG_BOOLEAN);
    for (const auto& c : incremental) check("/dev/nand0", "/dev/nand1", c, FLAG_INCREMENTAL);

    // Equal data, both valid: nothing to write.
    w.device("/dev/nor0").put(0, bytes(make_image({"x=0"}, true, 1)));
    w.device("/dev/nor1").put(0, bytes(make_image({"x=0"}, true, 0)));
    ASSERT_EQ(load("/dev/nor0 0 0x20000\n/dev/nor1 0 0x20000\n"), 0);
    EXPECT_EQ(store.state.dirty, 0);
    EXPECT_EQ(store.state.dev_current, 0);

    // Only copy 1 valid: it is taken whatever the flags say.
    std::string broken = make_image({"x=0"}, true, 1);
    broken[10] ^= 1;
    w.device("/dev/nor0").put(0, bytes(broken));
    ASSERT_EQ(load("/dev/nor0 0 0x20000\n/dev/nor1 0 0x20000\n"), 0);
    EXPECT_EQ(store.state.dev_current, 1);
    EXPECT_EQ(store.state.dirty, 1);
    EXPECT_EQ(err, "");

    // Neither valid: the default rows over copy 0's data, copy 0 current.
    w.device("/dev/nor1").put(0, bytes(broken));
    ASSERT_EQ(load("/dev/nor0 0 0x20000\n/dev/nor1 0 0x20000\n"), 0);
    EXPECT_EQ(err, "Warning: Bad CRC, using default environment\n");
    EXPECT_EQ(store.state.dev_current, 0);
    EXPECT_EQ(loaded().size(), 20u);
    EXPECT_EQ(*store.state.flags, 1);
}

TEST_F(Storage, PairFailures) {
    w.add_mtd("/dev/nor0", MTD_NORFLASH, 0x20000, 0x10000);
    w.add_mtd("/dev/nand0", MTD_NANDFLASH, 0x20000, 0x20000, 0x800);
    w.add_ubi("/dev/ubi0_0", 0x40000);
    write_file(dir / "file", make_image({}, true));
    struct {
        std::string cfg;
        int rc;
        std::string err;
    } cases[] = {
        {"/dev/nor0 0 0x20000\n/dev/nand0 0 0x20000\n", -22, "Incompatible flash types!\n"},
        {dir / "file" + " 0 0x20000\n/dev/ubi0_0 0 0x20000 0x20000\n", -22,
         "Incompatible flash types!\n"},
        {"/dev/nor0 0 0x20000\n/dev/nand0 0 0x10000\n", -22,
         "Redundant environments have unequal size\n"},
        {"/dev/nor0 0 0x20000\n/dev/none 0 0x20000\n", -22,
         "Cannot open /dev/none: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg);
        EXPECT_EQ(load(c.cfg), c.rc);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(store.state.image, nullptr);
    }
    // One unreadable copy fails the whole load.
    w.add_mtd("/dev/nor1", MTD_NORFLASH, 0x20000, 0x10000);
    w.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/nor1", .err = EIO});
    EXPECT_EQ(load("/dev/nor0 0 0x20000\n/dev/nor1 0 0x20000\n"), -5);
    EXPECT_EQ(err, "Read error on /dev/nor1: Input/output error\n");
}

// ---- writing ---------------------------------------------------------------

// Loads, sets one variable and commits, with standard error in err.
struct WriteCase {
    const char* what;
    std::string config;
    Lines target_ops;  // mutations and queries on the written device
};

TEST_F(Storage, WriteSequencePerGeometry) {
    w.add_mtd("/dev/nor", MTD_NORFLASH, 0x100000, 0x10000);
    w.add_mtd("/dev/nor256", MTD_NORFLASH, 0x100000, 0x40000);
    w.add_mtd("/dev/df", MTD_DATAFLASH, 0x100000, 0x200, 0x200);
    w.add_mtd("/dev/nand", MTD_NANDFLASH, 0x100000, 0x20000, 0x800).set_bad(0x20000);
    w.add_block("/dev/blk", 0x100000);
    const WriteCase cases[] = {
        {"NOR 64 KiB x 2", "/dev/nor 0x20000 0x20000 0x10000 2",
         {"islocked 0x20000+0x10000", "islocked 0x30000+0x10000", "erase 0x20000+0x20000",
          "write 0x20000+0x20000"}},
        {"NOR 64 KiB x 4: only the span is erased", "/dev/nor 0x40000 0x20000 0x10000 4",
         {"islocked 0x40000+0x10000", "islocked 0x50000+0x10000", "erase 0x40000+0x20000",
          "write 0x40000+0x20000"}},
        {"NOR 256 KiB x 1 with read-back", "/dev/nor256 0x40000 0x20000 0x40000 1",
         {"islocked 0x40000+0x40000", "erase 0x40000+0x40000", "write 0x40000+0x40000"}},
        {"DataFlash without erase", "/dev/df 0 0x20000 0x1000 0x20",
         {"islocked 0x0+0x1000 !EOPNOTSUPP", "write 0x0+0x20000"}},
        {"NAND with its first block bad", "/dev/nand 0x20000 0x20000 0x20000 2",
         {"badblock? 0x20000 =1", "badblock? 0x40000", "islocked 0x40000+0x20000",
          "erase 0x40000+0x20000", "write 0x40000+0x20000"}},
        {"block device in place", "/dev/blk 0x10000 0x20000", {"write 0x10000+0x20000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dev = c.config.substr(0, c.config.find(' '));
        sim::Device& d = w.device(dev);
        d.fill(0, d.size(), 0xFF);
        if (d.kind == sim::Kind::Block) d.fill(0, d.size(), 0);
        d.fill(0xE0000, 0x10000, 0x5A);  // data that belongs to someone else
        ASSERT_EQ(load(c.config + "\n"), 0);
        ASSERT_EQ(kvstore_write(&store, "new", "value"), 0);
        w.clear_log();
        ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(w.mutations(dev), c.target_ops);
        // The reads of the write are the read-back only; the copy is back.
        ASSERT_EQ(load(c.config + "\n"), 0);
        EXPECT_EQ(err, "");
        EXPECT_EQ(loaded().back(), "new=value");
        EXPECT_EQ(d.get(0xE0000, 0x10000), Bytes(0x10000, 0x5A));
    }
}

TEST_F(Storage, ReadBackKeepsTheRestOfTheEraseBlock) {
    sim::Device& nor = w.add_mtd("/dev/nor", MTD_NORFLASH, 0x100000, 0x40000);
    nor.fill(0x20000, 0x20000, 0x42);  // the second half of the block holds other data
    ASSERT_EQ(load("/dev/nor 0 0x20000 0x40000 1\n"), 0);
    ASSERT_EQ(kvstore_write(&store, "k", "v"), 0);
    w.clear_log();
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0);
    EXPECT_EQ(nor.get(0x20000, 0x20000), Bytes(0x20000, 0x42));
    Lines reads;
    for (const auto& l : w.render("/dev/nor"))
        if (l.rfind("read", 0) == 0) reads.push_back(l);
    // Once before the erase, once to verify what was written.
    EXPECT_EQ(reads, (Lines{"read 0x0+0x40000", "read 0x0+0x40000"}));
}

// The read-back of what was written is asked again after EINTR, and goes
// on behind a short count from where it stopped: neither fails the write.
TEST_F(Storage, ReadBackAfterAnInterruptAndAShortCount) {
    w.add_mtd("/dev/nor", MTD_NORFLASH, 0x100000, 0x10000);
    ASSERT_EQ(load("/dev/nor 0 0x20000 0x10000 2\n"), 0);
    ASSERT_EQ(kvstore_write(&store, "k", "v"), 0);
    w.clear_log();
    w.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/nor", .err = EINTR});
    w.fail({.nth = 2, .call = sim::Call::Read, .path = "/dev/nor", .short_count = 0x1000});
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
    EXPECT_EQ(err, "");
    Lines reads;
    for (const auto& l : w.render("/dev/nor"))
        if (l.rfind("read", 0) == 0 || l.rfind("seek", 0) == 0) reads.push_back(l);
    EXPECT_EQ(reads, (Lines{"seek 0x0", "seek 0x0", "read 0x0+0x20000 !EINTR", "read 0x0+0x20000 =0x1000",
                            "read 0x1000+0x1f000"}));
    ASSERT_EQ(load("/dev/nor 0 0x20000 0x10000 2\n"), 0);
    EXPECT_EQ(loaded().back(), "k=v");

    // A read-back that brings nothing fails the write as an I/O error,
    // whatever an interrupted read before it left behind.
    ASSERT_EQ(kvstore_write(&store, "k", "w"), 0);
    w.fail({.nth = 1, .call = sim::Call::Read, .path = "/dev/nor", .err = EINTR});
    w.fail({.nth = 2, .call = sim::Call::Read, .path = "/dev/nor", .short_count = 0});
    EXPECT_EQ(quiet([&] { return kvstore_commit(&store); }), -1);
    EXPECT_EQ(err, "Read error on /dev/nor: Input/output error\nError: can't write kvstore to flash\n");
}

// A copy on DataFlash of 528-byte pages ends inside its 249th page: the
// page is written whole, with what the rest of it held.
TEST_F(Storage, DataFlashPagesAreWrittenWhole) {
    sim::Device& df = w.add_mtd("/dev/df", MTD_DATAFLASH, 528 * 1024, 528, 528);
    df.fill(0, df.size(), 0x42);
    ASSERT_EQ(load("/dev/df 0 0x20000\n"), 0);
    ASSERT_EQ(kvstore_write(&store, "k", "v"), 0);
    w.clear_log();
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
    EXPECT_EQ(w.mutations("/dev/df"), (Lines{"islocked 0x0+0x210 !EOPNOTSUPP", "write 0x0+0x20190"}));
    EXPECT_EQ(df.get(0x20000, 0x190), Bytes(0x190, 0x42));
    ASSERT_EQ(load("/dev/df 0 0x20000\n"), 0);
    EXPECT_EQ(loaded().back(), "k=v");
}

TEST_F(Storage, LockedSectorsAreUnlockedAndRelocked) {
    // The copy and the block behind it are locked: the copy's blocks are
    // unlocked, and the whole locked area is locked again.
    sim::Device& nor = w.add_mtd("/dev/nor", MTD_NORFLASH, 0x100000, 0x10000);
    nor.set_locked(0, 0x30000);
    ASSERT_EQ(load("/dev/nor 0 0x20000 0x10000 2\n"), 0);
    ASSERT_EQ(kvstore_write(&store, "k", "v"), 0);
    w.clear_log();
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
    EXPECT_EQ(w.mutations("/dev/nor"),
              (Lines{"islocked 0x0+0x10000 =1", "islocked 0x10000+0x10000 =1", "islocked 0x20000+0x10000 =1",
                     "islocked 0x30000+0x10000", "unlock 0x0+0x20000", "islocked 0x0+0x10000",
                     "islocked 0x10000+0x10000", "erase 0x0+0x20000", "write 0x0+0x20000", "lock 0x0+0x30000",
                     "islocked 0x0+0x10000 =1", "islocked 0x10000+0x10000 =1", "islocked 0x20000+0x10000 =1"}));
    EXPECT_TRUE(nor.any_locked(0, 0x20000));
    EXPECT_FALSE(nor.any_locked(0x30000, 0xd0000));

    // NAND answers the lock calls with errors: the write goes on.
    sim::Device& nand = w.add_mtd("/dev/nand", MTD_NANDFLASH, 0x100000, 0x20000, 0x800);
    nand.locks_supported = false;
    ASSERT_EQ(load("/dev/nand 0 0x20000\n"), 0);
    ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
    EXPECT_EQ(err, "");
}

// SPI NOR block protection (top or bottom, 64 KiB << (BP - 1)): the chip
// ignores erases and programs of protected sectors without an error, and
// the spi-nor core refuses unlocks that would leave a hole.  A write that
// cannot clear the protection fails before anything is erased, and the
// protection is left as it was found.
TEST_F(Storage, SpiNorBlockProtection) {
    struct Case {
        const char* what;
        std::string config;
        uint8_t bp;
        bool wp_pin;
        int64_t copies[2];  // offsets; the first one is loaded; -1: a single copy
        std::string err;    // empty: the write succeeds
        bool lock_calls = true;  // false: a driver without them, which cannot lift the protection
    } cases[] = {
        {"pair under a 256 KiB top protection: only the whole area can be unlocked",
         "/dev/spi 0x1c0000 0x20000 0x1000 0x20\n/dev/spi 0x1e0000 0x20000 0x1000 0x20\n", 3, false,
         {0x1c0000, 0x1e0000}, "Cannot unlock /dev/spi at 0x1e0000: Invalid argument\n"},
        {"a copy filling the protected top 128 KiB exactly", "/dev/spi 0x1e0000 0x20000 0x1000 0x20\n", 2,
         false, {0x1e0000, -1}, ""},
        {"write-protect pin asserted", "/dev/spi 0x1e0000 0x20000 0x1000 0x20\n", 2, true, {0x1e0000, -1},
         "Cannot unlock /dev/spi at 0x1e0000: Input/output error\n"},
        {"old copy's flags byte in the protected top 128 KiB",
         "/dev/spi 0x1e0000 0x20000 0x1000 0x20\n/dev/spi 0x1c0000 0x20000 0x1000 0x20\n", 2, false,
         {0x1e0000, 0x1c0000}, ""},
        // The bootloader protected it, and the driver cannot say so: the
        // program of the mark is ignored without a word, and only reading
        // it back tells.
        {"old copy's flags byte protected, behind a driver without lock calls",
         "/dev/spi 0x1e0000 0x20000 0x1000 0x20\n/dev/spi 0x1c0000 0x20000 0x1000 0x20\n", 2, false,
         {0x1e0000, 0x1c0000}, "Could not set obsolete flag: Input/output error\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimWorld world;
        sim::Device& spi = world.add_mtd("/dev/spi", MTD_NORFLASH, 0x200000, 0x1000);
        spi.block_protect = true;
        const bool pair = c.copies[1] >= 0;
        spi.put(uint64_t(c.copies[0]), bytes(make_image({"a=1"}, pair, 1)));
        if (pair) spi.put(uint64_t(c.copies[1]), bytes(make_image({"a=0"}, true, 0)));
        spi.bp = c.bp;
        spi.srp0 = c.bp != 0;  // as spi-nor's lock left it
        spi.wp_pin = c.wp_pin;
        spi.locks_supported = c.lock_calls;
        const Bytes before = spi.data;
        sim::SimInstall on(world);
        ASSERT_EQ(load(c.config), 0);
        ASSERT_EQ(kvstore_write(&store, "a", "5"), 0);
        const int rc = quiet([&] { return kvstore_commit(&store); });
        EXPECT_EQ(spi.bp, c.bp);
        EXPECT_FALSE(spi.tb);
        if (!c.err.empty() && !c.lock_calls) {
            // The new copy is written; both now say active, and the next
            // load takes copy 0, the old one: the failure must be told.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, c.err + "Error: can't write kvstore to flash\n");
            EXPECT_EQ(spi.at(uint64_t(c.copies[0]) + 4), 1);
            EXPECT_EQ(spi.at(uint64_t(c.copies[1]) + 4), 1);
            ASSERT_EQ(load(c.config), 0);
            EXPECT_EQ(loaded(), Entries{"a=1"});
            continue;
        }
        if (!c.err.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err, c.err + "Error: can't write kvstore to flash\n");
            EXPECT_EQ(spi.data, before);
            EXPECT_EQ(world.count(sim::Call::MemErase), 0);
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(err, "");
        ASSERT_EQ(load(c.config), 0);
        EXPECT_EQ(loaded(), Entries{"a=5"});
        if (pair) {
            EXPECT_EQ(spi.at(uint64_t(c.copies[0]) + 4), 0);  // marked obsolete under the protection
        }
    }
}

TEST_F(Storage, NandWithoutAGoodBlockIsRefusedBeforeAnyErase) {
    sim::Device& nand = w.add_mtd("/dev/nand", MTD_NANDFLASH, 0x100000, 0x20000, 0x800);
    nand.put(0, bytes(make_image({"a=1"})));
    ASSERT_EQ(load("/dev/nand 0 0x20000 0x20000 2\n"), 0);
    nand.set_bad(0);
    nand.set_bad(0x20000);
    ASSERT_EQ(kvstore_write(&store, "a", "2"), 0);
    w.clear_log();
    EXPECT_EQ(quiet([&] { return kvstore_commit(&store); }), -1);
    EXPECT_EQ(err, "End of range reached, aborting\nError: can't write kvstore to flash\n");
    EXPECT_EQ(w.mutations("/dev/nand"),
              (Lines{"badblock? 0x0 =1", "badblock? 0x20000 =1", "badblock? 0x40000"}));

    // A bad block behind the range ends the search there.
    nand.set_bad(0x40000);
    w.clear_log();
    EXPECT_EQ(quiet([&] { return kvstore_commit(&store); }), -1);
    EXPECT_EQ(err, "End of range reached, aborting\nError: can't write kvstore to flash\n");
    EXPECT_EQ(w.mutations("/dev/nand"),
              (Lines{"badblock? 0x0 =1", "badblock? 0x20000 =1", "badblock? 0x40000 =1"}));
}

// NOR and DataFlash pairs: the new copy is written active, then the old
// copy's flags byte is programmed to 0 (obsolete) without an erase.
TEST_F(Storage, BooleanPairMarksTheLoadedCopyObsolete) {
    struct Case {
        const char* what;
        uint8_t type;
        Lines target_ops, loaded_ops;
    } cases[] = {
        {"NOR", MTD_NORFLASH,
         {"islocked 0x0+0x10000", "islocked 0x10000+0x10000", "erase 0x0+0x20000", "write 0x0+0x20000"},
         {"islocked 0x0+0x10000", "write 0x4+0x1"}},
        {"DataFlash", MTD_DATAFLASH, {"islocked 0x0+0x10000 !EOPNOTSUPP", "write 0x0+0x20000"},
         {"islocked 0x0+0x10000 !EOPNOTSUPP", "write 0x4+0x1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimWorld world;
        const uint32_t unit = c.type == MTD_DATAFLASH ? 0x200 : 0x10000;  // a DataFlash page
        sim::Device& a = world.add_mtd("/dev/mtd1", c.type, 0x20000, unit, c.type == MTD_DATAFLASH ? unit : 1);
        sim::Device& b = world.add_mtd("/dev/mtd2", c.type, 0x20000, unit, c.type == MTD_DATAFLASH ? unit : 1);
        a.put(0, bytes(make_image({"x=1"}, true, 1)));
        b.put(0, bytes(make_image({"x=0"}, true, 0)));
        sim::SimInstall on(world);
        const std::string cfg = "/dev/mtd1 0 0x20000 0x10000 2\n/dev/mtd2 0 0x20000 0x10000 2\n";
        ASSERT_EQ(load(cfg), 0);
        ASSERT_EQ(store.state.dev_current, 0);
        ASSERT_EQ(kvstore_write(&store, "x", "2"), 0);
        Bytes before = a.get(0, ENV_IMAGE_SIZE);
        world.clear_log();
        ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(world.mutations("/dev/mtd2"), c.target_ops);
        // Nothing else of the loaded copy changes.
        EXPECT_EQ(world.mutations("/dev/mtd1"), c.loaded_ops);
        before[4] = 0;
        EXPECT_EQ(a.get(0, ENV_IMAGE_SIZE), before);
        EXPECT_EQ(b.at(4), 1);
        ASSERT_EQ(load(cfg), 0);
        EXPECT_EQ(store.state.dev_current, 1);
        EXPECT_EQ(loaded(), Entries{"x=2"});
        EXPECT_EQ(store.state.dirty, 1);  // the two copies differ now
    }
}

TEST_F(Storage, UbiVolumeUpdate) {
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

// A failed sync of what was just written fails the write: the data may
// never reach the medium.  The loaded copy is synced only where its flags
// byte was programmed (NOR), never where nothing was written to it (a pair
// of files), and MTD character devices, which answer a sync with EINVAL
// or EROFS, are synced as far as they can be.
TEST_F(Storage, SyncFailuresOfTheNewCopyFailTheWrite) {
    write_file(dir / "a", make_image({"p=1"}, true, 3));
    write_file(dir / "b", make_image({"p=1"}, true, 2));
    w.add_mtd("/dev/nor0", MTD_NORFLASH, 0x20000, 0x20000);
    w.add_mtd("/dev/nor1", MTD_NORFLASH, 0x20000, 0x20000);
    const std::string files = dir / "a" + " 0 0x20000\n" + dir / "b" + " 0 0x20000\n";
    const std::string nor = "/dev/nor0 0 0x20000\n/dev/nor1 0 0x20000\n";
    struct Case {
        const std::string* config;
        int nth;       // which sync fails
        bool loaded;   // it is the loaded copy's
        int err;
        bool fails;
        bool reported;
    } cases[] = {
        {&files, 1, false, EIO, true, true},   {&files, 1, false, EROFS, true, true},
        {&files, 1, false, EINVAL, true, true}, {&nor, 2, false, EROFS, false, false},
        {&nor, 2, false, EINVAL, false, false}, {&nor, 2, false, EIO, true, true},
        {&nor, 1, true, EIO, true, true},      {&nor, 1, true, EINVAL, false, false},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.config + std::to_string(c.nth) + " " + strerror(c.err));
        ASSERT_EQ(load(*c.config), 0);
        const int current = store.state.dev_current;
        const std::string loaded = store.devices[current].devname;
        const std::string synced = c.loaded ? loaded : store.devices[1 - current].devname;
        ASSERT_EQ(kvstore_write(&store, "p", std::to_string(100 + ++round).c_str()), 0);
        w.clear_log();
        w.fail({.nth = c.nth, .call = sim::Call::Fsync, .err = c.err});
        EXPECT_EQ(quiet([&] { return kvstore_commit(&store); }), c.fails ? -1 : 0);
        std::string want = c.reported ? "fsync failed on " + synced + ": " + strerror(c.err) + "\n" : "";
        if (c.fails) want += "Error: can't write kvstore to flash\n";
        EXPECT_EQ(err, want);
        if (c.config == &files) {
            EXPECT_EQ(w.count(sim::Call::Fsync, loaded), 0) << "the loaded file was synced";
        }
        w.clear_faults();
    }
}

// ---- wear ------------------------------------------------------------------

TEST_F(Storage, OneCommitWritesOneCopyAndOnlyWhenNeeded) {
    w.add_mtd("/dev/nand0", MTD_NANDFLASH, 0x80000, 0x20000, 0x800);
    w.add_mtd("/dev/nand1", MTD_NANDFLASH, 0x80000, 0x20000, 0x800);
    const std::string cfg = "/dev/nand0 0 0x20000 0x20000 2\n/dev/nand1 0 0x20000 0x20000 2\n";
    // The default environment into both copies: while they differ, every
    // load marks the environment for writing.
    for (int copy = 0; copy < 2; copy++) {
        ASSERT_EQ(load(cfg), 0);
        ASSERT_EQ(quiet([&] { return kvstore_commit(&store); }), 0);
    }

    auto erased_and_written = [&] {
        int64_t erased = 0, written = 0, writes = 0;
        for (const auto& e : w.log()) {
            if (e.call == sim::Call::MemErase) erased += e.length;
            if (e.call == sim::Call::Write) {
                written += e.length;
                writes++;
            }
        }
        return std::vector<int64_t>{erased, written, writes};
    };

    // Each command below runs as in a fresh process.
    // A command that changes nothing writes nothing.
    const char* const same[] = {"3"};
    store.opts = opts;
    w.clear_log();
    EXPECT_EQ(quiet([&] { return kvstore_put(&store, "bootdelay", same, 1); }), 0);
    EXPECT_EQ(erased_and_written(), (std::vector<int64_t>{0, 0, 0}));

    // One change: one copy written, exactly its span erased.
    const char* const change[] = {"4"};
    w.clear_log();
    EXPECT_EQ(quiet([&] { return kvstore_put(&store, "bootdelay", change, 1); }), 0);
    EXPECT_EQ(erased_and_written(), (std::vector<int64_t>{0x20000, 0x20000, 1}));

    // A script writes once, whatever its length.
    std::string script;
    for (int i = 0; i < 2000; i++) script += "var" + std::to_string(i % 300) + " " + std::to_string(i) + "\n";
    for (int i = 0; i < 100; i++) script += "var" + std::to_string(i) + "\n";
    write_file(dir / "script", script);
    w.clear_log();
    EXPECT_EQ(quiet([&] { return kvstore_apply_script(&store, (dir / "script").c_str()); }), 0);
    EXPECT_EQ(erased_and_written(), (std::vector<int64_t>{0x20000, 0x20000, 1}));
    ASSERT_EQ(load(cfg), 0);
    EXPECT_STREQ(kvstore_lookup(&store, "var299"), "1799");
    EXPECT_EQ(kvstore_lookup(&store, "var0"), nullptr);
}

}  // namespace

namespace {

// The erase and lock records of the MTD interface carry 32-bit offsets: a
// range above 4 GiB would erase another block than the one written.
// The MTD erase and lock records carry 32-bit offsets: a range beyond
// 4 GiB is refused before anything is opened; one that ends exactly there
// is not (here the small device then refuses the erase itself).
TEST_F(Storage, MtdRangesUpTo4GiB) {
    w.add_mtd("/dev/big", MTD_NORFLASH, 0x100000, 0x10000);
    struct Case {
        int64_t offset;
        std::string err;
        bool opened;
    } cases[] = {
        {(int64_t(1) << 32) - 0x20000, "MTD erase error on /dev/big: Invalid argument\n", true},
        {(int64_t(1) << 32) - 0x10000, "Environment range on /dev/big does not lie below 4 GiB\n", false},
        {int64_t(1) << 32, "Environment range on /dev/big does not lie below 4 GiB\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EnvStore store;
        w.clear_log();
        store.devices[0] = EnvDevice{strdup("/dev/big"), c.offset, 0x20000, 0x10000, 2, MTD_TYPE_NORFLASH, 0, false, nullptr};
        std::vector<uint8_t> image(ENV_IMAGE_SIZE, 0);
        EXPECT_EQ(quiet([&] { return write_copy(store.devices[0], store.devices[0], image.data(), -1); }), -1);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(w.count(sim::Call::Open, "/dev/big") > 0, c.opened);
    }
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
