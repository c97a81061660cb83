// SPDX-License-Identifier: MIT
// Probing a configured location on the simulated devices: the geometry
// completed from the kernel's answers, or the refusal.
#include <errno.h>
#include <mtd/mtd-user.h>
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "env/image.h"
#include "env/store.h"
#include "sim/sim.h"
#include "support/storage_fixture.h"
#include "support/support.h"

namespace {

// The tests of this file, on the shared fixture.
using Probe = Storage;

// One row of the table. `line` is a whole configuration of one device; the kind, sizes and offset
// are what store.devices[0] must hold after the load, on a refusal too. A refused row so also pins
// how far probing came: KIND_UNPROBED when the kind was never settled, the real kind when a later
// check failed.
struct ProbeCase {
    const char* what;
    std::string line;
    int result;
    std::string message;  // exact standard error on failure
    DeviceKind kind;
    // A sector count that is not configured is the environment size divided by the erase size,
    // rounded up: 0x20000 bytes in 528-byte pages take 248.2, so 249. It stays 0 when probing
    // stops before that step.
    uint32_t erase_size, sectors;
    // A negative offset counts back from the end of a block device, so -131072 on 0x400000 bytes
    // gives 0x3e0000. On a plain file it is refused and stays as configured.
    int64_t offset;
};

TEST_F(Probe, ProbeCompletesGeometryOrRefuses) {
    w.add_mtd("/dev/nor", MTD_NORFLASH, 0x100000, 0x10000);
    w.add_mtd("/dev/nand", MTD_NANDFLASH, 0x100000, 0x20000, 0x800);
    w.add_mtd("/dev/df", MTD_DATAFLASH, 0x100000, 0x200, 0x200);
    // The page size is no power of two, so alignment needs a real division. The row's offset
    // 0x20190 is 249 * 528, the first page behind a copy that starts at 0.
    w.add_mtd("/dev/df528", MTD_DATAFLASH, 528 * 1024, 528, 528);
    // The LEB is 0x800 bytes smaller than the environment, so a copy needs two.
    w.add_mtd("/dev/gluebi", MTD_UBIVOLUME, 0x1f800 * 8, 0x1f800, 2048);
    w.add_mtd("/dev/ram1", 1, 0x100000, 0x10000);
    w.add_mtd("/dev/notmtd", MTD_NORFLASH, 0x100000, 0x10000).getinfo_errno = ENOTTY;
    w.add_block("/dev/blk", 0x400000);
    w.add_ubi("/dev/ubi0_0", 0x40000);
    // The node opens, but the query about its erase blocks fails, after the kind and the
    // configured erase size are already set.
    w.add_ubi("/dev/ubi0", 0x40000).ebismap_errno = ENOTTY;
    write_file(dir / "file", std::string(ENV_IMAGE_SIZE, '\xff'));
    const std::string file = dir / "file";

    // The fields of a line are device, offset, environment size, erase size and sector count. An
    // erase size of 0 counts as not given, which lets the second row set only the sectors.
    const ProbeCase cases[] = {
        {"NOR takes the kernel's erase size", "/dev/nor 0 0x20000", 0, "", KIND_NOR, 0x10000, 2, 0},
        {"NOR with sectors takes the env size", "/dev/nor 0 0x20000 0 1", 0, "", KIND_NOR, 0x20000, 1, 0},
        {"NAND takes the env size", "/dev/nand 0 0x20000", 0, "", KIND_NAND, 0x20000, 1, 0},
        {"DataFlash takes its page size", "/dev/df 0x20000 0x20000", 0, "", KIND_DATAFLASH, 0x200, 256, 0x20000},
        {"DataFlash of 528-byte pages: 249 of them", "/dev/df528 0x20190 0x20000", 0, "", KIND_DATAFLASH, 528, 249,
         0x20190},
        {"DataFlash with a size that splits a page", "/dev/df528 0 0x20000 0x20000", -22,
         "Erase-block size of /dev/df528 must be a multiple of 0x210\n", KIND_DATAFLASH, 0x20000, 0, 0},
        {"UBI volume as MTD takes its LEB size", "/dev/gluebi 0 0x20000", 0, "", KIND_GLUEBI, 0x1f800, 2, 0},
        {"UBI volume as MTD with a size that splits a LEB", "/dev/gluebi 0 0x20000 0x20000", -22,
         "Erase-block size of /dev/gluebi must be a multiple of 0x1f800\n", KIND_GLUEBI, 0x20000, 0, 0},
        {"configured geometry stays", "/dev/nand 0x40000 0x20000 0x20000 3", 0, "", KIND_NAND, 0x20000, 3,
         0x40000},
        {"file gets 512-byte blocks", file + " 0 0x20000", 0, "", KIND_FILE, 512, 256, 0},
        {"block device, offset from the end", "/dev/blk -131072 0x20000", 0, "", KIND_BLOCK, 512, 256,
         0x400000 - 0x20000},
        {"UBI with its erase size", "/dev/ubi0_0 0 0x20000 0x1f000", 0, "", KIND_UBI, 0x1f000, 2, 0},
        {"file with a negative offset", file + " -512 0x20000", -22,
         "Could not get block device size on " + file + "\n", KIND_FILE, 512, 0, -512},
        {"misaligned", "/dev/nor 4096 0x20000 0x10000", -22,
         "Environment does not start on (erase) block boundary\n", KIND_NOR, 0x10000, 2, 4096},
        {"too few sectors", "/dev/nor 0 0x20000 0x10000 1", -22,
         "Environment does not fit into available sectors\n", KIND_NOR, 0x10000, 1, 0},
        {"unsupported type", "/dev/ram1 0 0x20000", -22, "Unsupported flash type 1 on /dev/ram1\n",
         KIND_UNPROBED, 0, 0, 0},
        {"not an MTD device", "/dev/notmtd 0 0x20000", -22,
         "Cannot get MTD information for /dev/notmtd\n", KIND_UNPROBED, 0, 0, 0},
        {"UBI device node", "/dev/ubi0 0 0x20000 0x20000", -22,
         "Cannot get UBI information for /dev/ubi0\n", KIND_UBI, 0x20000, 0, 0},
        {"UBI without an erase size", "/dev/ubi0_0 0 0x20000", -22,
         "Erase-block size of /dev/ubi0_0 unknown: configure it\n", KIND_UBI, 0, 0, 0},
        {"MTD with env size 0", "/dev/nand 0 0", -22,
         "Erase-block size of /dev/nand unknown: configure it\n", KIND_NAND, 0, 0, 0},
        {"missing device", "/dev/none 0 0x20000", -22,
         "Cannot open /dev/none: No such file or directory\n", KIND_UNPROBED, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int rc = load(c.line + "\n");
        EXPECT_EQ(rc, c.result);
        if (c.result == 0) {
            // None of the devices holds a valid image, so a probe that succeeds is followed by a
            // read that ends in the default environment, still with result 0.
            EXPECT_EQ(err, "Warning: Bad CRC, using default environment\n");
        } else {
            EXPECT_EQ(err, c.message);
        }
        EXPECT_EQ(store.devices[0].kind, c.kind);
        EXPECT_EQ(store.devices[0].erase_size, c.erase_size);
        EXPECT_EQ(store.devices[0].env_sectors, c.sectors);
        EXPECT_EQ(store.devices[0].devoff, c.offset);
        EXPECT_EQ(store.state.image != nullptr, c.result == 0);
    }
    // No descriptor is left open on any path.
    int opened = 0;
    // The log spans all rows, so a descriptor leaked by one of them upsets the total. Failed opens
    // have a negative result and owe no close.
    for (const auto& e : w.log()) opened += e.call == sim::Call::Open && e.result >= 0;
    EXPECT_EQ(opened, w.count(sim::Call::Close));
}

}  // namespace
