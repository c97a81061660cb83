// SPDX-License-Identifier: MIT
// Fuzz target: the configuration file.
//
// The input is a configuration file.  It is parsed into the device table,
// the devices it names are probed and their copies read, and when that
// works one variable is changed and committed.  The devices are simulated:
// NOR, NAND with a bad block, DataFlash, an MTD device of an unsupported
// type and one that is no MTD device at all, UBI volumes (also by name,
// through a sysfs tree), a block device; they hold valid single copies and
// pairs at a few offsets.  A path that starts with '@' names a plain file
// in a scratch directory ("@/env", "@/env0", "@/env1", "@/big"); no other
// real file can be reached.
//
// Property: whatever was committed is what the next load finds, unless the
// two copies of a pair share storage (a configuration that no write
// scheme can serve).
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "env/config.h"
#include "env/image.h"
#include "env/store.h"
#include "fuzz_common.h"
#include "support/harness.h"
#include "sim/sim.h"
#include "storage/range.h"

namespace {

using harness::Bytes;

sim::TempDir* g_scratch;
sim::UbiSysfs* g_sysfs;
sim::SimWorld* g_world;
fuzz::Guard* g_guard;
std::vector<std::pair<std::string, sim::Device>> g_pristine;  // every device as it starts

const std::vector<std::string> ENTRIES = {"bootdelay=3", "ipaddr=10.0.0.2", "serial#=A1"};

const Bytes& single_image() {
    static const Bytes b = harness::stored_image(ENTRIES, false, 0, 1);
    return b;
}
const Bytes& pair_image(uint8_t flags) {
    static Bytes images[2];
    Bytes& b = images[flags & 1];
    if (b.empty()) b = harness::stored_image(ENTRIES, true, flags, uint8_t(2 + flags));
    return b;
}

void put_file(const std::string& name, uint64_t size, uint64_t at, const Bytes& image) {
    Bytes f(size, 0x5A);
    std::copy(image.begin(), image.end(), f.begin() + at);
    write_file(*g_scratch / name, f, 0600);
}

// The plain files, as new.
void make_files() {
    for (const auto& e : std::filesystem::directory_iterator(g_scratch->path()))
        std::filesystem::remove_all(e.path());
    put_file("env", ENV_IMAGE_SIZE, 0, single_image());
    put_file("env0", ENV_IMAGE_SIZE, 0, pair_image(1));
    put_file("env1", ENV_IMAGE_SIZE, 0, pair_image(0));
    put_file("big", 0x60000, 0x20000, single_image());
}

void make_devices(sim::SimWorld& w) {
    auto& nor = w.add_mtd("/dev/mtd0", MTD_NORFLASH, 0x80000, 0x10000);
    nor.put(0, single_image());
    nor.put(0x20000, pair_image(1));
    nor.put(0x40000, pair_image(0));
    auto& nand = w.add_mtd("/dev/mtd1", MTD_NANDFLASH, 0x100000, 0x20000, 2048);
    nand.set_bad(0x20000);
    nand.put(0, pair_image(1));
    nand.put(0x40000, pair_image(0));
    nand.put(0x80000, single_image());
    auto& df = w.add_mtd("/dev/mtd2", MTD_DATAFLASH, 0x40000, 0x200, 0x200);  // 512-byte pages
    df.put(0, pair_image(1));
    df.put(0x20000, pair_image(0));
    w.add_mtd("/dev/mtd3", 1, 0x40000, 0x20000);  // an MTD type the store does not handle
    w.add_mtd("/dev/mtd4", MTD_NORFLASH, 0x40000, 0x20000).getinfo_errno = ENOTTY;
    auto& locked = w.add_mtd("/dev/mtd5", MTD_NORFLASH, 0x40000, 0x20000);
    locked.put(0, single_image());
    locked.set_locked(0, 0x40000);
    w.add_ubi("/dev/ubi0_0", 0x3e000).put(0, single_image());
    w.add_ubi("/dev/ubi0_1", 0x3e000).put(0, pair_image(1));
    w.add_ubi("/dev/ubi0_2", 0x3e000).put(0, pair_image(0));
    w.add_ubi("/dev/ubi1_0", 0x1f000);
    w.add_ubi("/dev/ubi0", 0x3e000).ebismap_errno = ENOTTY;
    auto& blk = w.add_block("/dev/mmcblk0", 0x100000);
    blk.put(0, single_image());
    blk.put(0x20000, pair_image(1));
    blk.put(0x40000, pair_image(0));
    blk.put(0xe0000, single_image());
}

// After a run: the devices and files that it changed, back as they were.
void restore() {
    bool files = false;
    std::vector<std::string> devices;
    for (const sim::LogEntry& e : g_world->log()) {
        bool changes = e.mutation || e.call == sim::Call::MemLock || e.call == sim::Call::MemUnlock;
        if (!changes) continue;
        if (e.simulated)
            devices.push_back(e.path);
        else
            files = true;
    }
    g_world->reboot();
    g_world->clear_log();
    for (auto& [path, pristine] : g_pristine)
        if (std::find(devices.begin(), devices.end(), path) != devices.end()) g_world->device(path) = pristine;
    if (files) make_files();
}

// Whether the places of two entries on storage overlap: the same device
// (or file) and ranges that meet, where a range is what a read or write of
// the copy may touch.
bool share_storage(const EnvStore& store) {
    if (!store.state.redundant) return false;
    auto canonical = [](const char* path) {
        char* real = realpath(path, nullptr);
        std::string s = real ? real : path;
        free(real);
        return s;
    };
    const EnvDevice& a = store.devices[0];
    const EnvDevice& b = store.devices[1];
    if (canonical(a.devname) != canonical(b.devname)) return false;
    if (a.kind == KIND_UBI || b.kind == KIND_UBI) return true;  // a volume is rewritten whole
    auto end = [](const EnvDevice& d) {
        int64_t e = d.erase_size ? int64_t(d.erase_size) : 1;
        int64_t span = (int64_t(ENV_IMAGE_SIZE) + e - 1) / e * e;
        return std::max(copy_range_end(d), d.devoff + span);
    };
    return a.devoff < end(b) && b.devoff < end(a);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_reports();
    g_scratch = new sim::TempDir;
    g_sysfs = new sim::UbiSysfs;
    g_sysfs->add_volume(0, 0, "env");
    g_sysfs->add_volume(0, 1, "env2");
    g_sysfs->add_volume(0, 2, "env3");
    g_sysfs->add_volume(1, 0, "env");
    g_sysfs->add_entry("ubi0_7", nullptr);   // no name file
    g_sysfs->add_entry("ubi0_8", "");        // an empty one
    g_sysfs->add_entry("ubi0_-1", "neg\n");  // a negative volume number
    make_files();

    g_world = new sim::SimWorld;
    make_devices(*g_world);
    g_guard = new fuzz::Guard;
    for (const char* dev : {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5",
                            "/dev/ubi0_0", "/dev/ubi0_1", "/dev/ubi0_2", "/dev/ubi1_0", "/dev/ubi0",
                            "/dev/mmcblk0"}) {
        g_guard->allow(dev);
        g_pristine.emplace_back(dev, g_world->device(dev));
    }
    g_guard->allow_below(g_scratch->path());
    g_guard->allow_below(g_sysfs->root());
    g_world->set_sysfs_root(g_sysfs->root());
    g_world->install();
    g_guard->install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        text.replace(at, 1, g_scratch->path());
        at += g_scratch->path().size() - 1;
    }
    const std::string config = fuzz::as_file(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    const EnvOptions opts{config.c_str(), nullptr};

    int committed = -1;
    bool shared = false;
    Bytes snapshot;
    EnvStore store(opts);
    {
        fuzz::Quiet quiet;
        if (kvstore_load(&store) == 0) {
            shared = share_storage(store);
            kvstore_write(&store, "fuzzed", "1");
            const auto* area = reinterpret_cast<const uint8_t*>(store.state.data);
            snapshot.assign(area, area + store.state.ENV_SIZE);
            committed = kvstore_commit(&store);
        }
    }
    if (committed == 0 && store.state.dirty && !shared) {
        Bytes again;
        int rc;
        {
            fuzz::Quiet quiet;
            harness::Found f = harness::load_fresh(&opts);
            rc = f.rc;
            again = f.data;
        }
        if (rc != 0) fuzz::broken("a committed environment does not load (%d)", rc);
        if (again != snapshot) fuzz::broken("the next load finds another environment than was committed");
    }
    kvstore_reset(&store);
    restore();
    return 0;
}
