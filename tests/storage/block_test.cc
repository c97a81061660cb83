// SPDX-License-Identifier: MIT
// Environments on eMMC boot partitions, which the kernel keeps read-only
// through their force_ro switch: cleared for the write of a copy and set
// again once the copy is synced and closed, on every path.  The simulated
// block devices are read-only while the force_ro file of a fixture sysfs
// tree reads 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/harness.h"
#include "env/store.h"
#include "support/store.h"
#include "sim/sim.h"
#include "storage/block.h"
#include "storage/path.h"

namespace {

using sim::Bytes;
using sim::Call;
using sim::Lines;

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

Lines join(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

sigset_t current_mask() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    return mask;
}

bool same_mask(const sigset_t& a, const sigset_t& b) {
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
    return true;
}

std::string boot_path(int n) { return "/dev/mmcblk0boot" + std::to_string(n); }
// The MMC driver's numbering: eight minors per card, the boot partitions
// after those of the user area (mmcblk0boot0 is 179:8, mmcblk0boot1 179:16).
unsigned boot_minor(int n) { return 8 * unsigned(n + 1); }
std::string boot_entry(int n) { return "179:" + std::to_string(boot_minor(n)); }

// A card's two boot partitions on simulated block devices, sysfs's
// block/MAJ:MIN in a temporary directory (each number a link to the
// disk's own directory, as sysfs has it), and a configuration file.
class Card {
public:
    Card() { world.set_block_sysfs_root(sysfs_root()); }

    // Boot partition n of 4 MiB.  With `force_ro` its sysfs entry has the
    // attribute, with that text, and the disk is read-only while it reads
    // 1; `ro_lock` likewise; without `entry` the number has no entry.
    sim::Device& boot(int n, const char* force_ro, const char* ro_lock = nullptr, bool entry = true) {
        sim::Device& d = world.add_block(boot_path(n), 0x400000);
        d.rdev = makedev(179, boot_minor(n));
        if (!entry) return d;
        const std::string disk = dir_ / "devices/mmc0/block/mmcblk0boot" + std::to_string(n);
        std::filesystem::create_directories(disk);
        std::filesystem::create_directories(sysfs_root());
        std::filesystem::create_symlink(disk, sysfs_root() + "/" + boot_entry(n));
        if (force_ro) {
            write_file(disk + "/force_ro", force_ro);
            d.force_ro = attr(n, "force_ro");
        }
        if (ro_lock) write_file(disk + "/ro_lock_until_next_power_on", ro_lock);
        return d;
    }
    std::string sysfs_root() const { return dir_ / "dev/block"; }
    std::string attr(int n, const char* name) const { return sysfs_root() + "/" + boot_entry(n) + "/" + name; }
    std::string force_ro(int n) const { return read_file(attr(n, "force_ro")); }

    void configure(const std::string& lines) {
        write_file(config_, lines);
    }
    // Loads, sets bootdelay to `value` and commits, the faults armed after
    // the load: the log then holds the commit alone.  The messages land in
    // `err`.
    int kvput(const char* value, const std::vector<sim::Fault>& faults = {}) {
        harness::Capture capture;
        EnvStore store;
        int rc = load_store(&store, opts_);
        if (rc == 0) {
            world.clear_log();
            for (const sim::Fault& f : faults) world.fail(f);
            rc = kvstore_write(&store, "bootdelay", value);
            if (rc == 0) rc = kvstore_commit(&store);
        }
        world.clear_faults();
        err = harness::lines_of(capture.finish());
        return rc;
    }
    // The logged calls on the partitions and in the sysfs tree (with
    // paths relative to its root).
    Lines trace() const {
        Lines out;
        const std::string root = sysfs_root() + "/";
        for (const sim::LogEntry& e : world.log()) {
            if (starts_with(e.path, root)) {
                sim::LogEntry rel = e;
                rel.path = e.path.substr(root.size());
                out.push_back(rel.str(true));
            } else if (starts_with(e.path, "/dev/mmcblk0boot")) {
                out.push_back(e.str(true));
            }
        }
        return out;
    }
    // The value of bootdelay that a fresh load finds.
    std::string bootdelay() {
        harness::Capture quiet;
        harness::Found f = harness::load_fresh(&opts_);
        std::string area(f.data.begin(), f.data.end());
        const std::string key("\0bootdelay=", 11);
        size_t at = area.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        return area.substr(at, area.find('\0', at) - at);
    }
    const EnvOptions* opts() const { return &opts_; }

    sim::SimWorld world;
    Lines err;

private:
    TempDir dir_;
    std::string config_ = dir_ / "kvstore.config";
    EnvOptions opts_{config_.c_str(), nullptr};
};

const Bytes& single_image() {
    static const Bytes image = harness::stored_image(harness::BEFORE, false, 0, 1);
    return image;
}
const Bytes& pair_image() {
    static const Bytes image = harness::stored_image(harness::BEFORE, true, 1, 1);
    return image;
}

const std::string DEV = boot_path(1);
const std::string FORCE_RO = boot_entry(1) + "/force_ro";
const std::string RO_LOCK = boot_entry(1) + "/ro_lock_until_next_power_on";
const Lines FORCE_RO_READ = {FORCE_RO + ": open ro", FORCE_RO + ": read 0x0+0xf =0x2", FORCE_RO + ": close"};
const Lines NO_RO_LOCK = {RO_LOCK + ": open ro !ENOENT"};
const Lines RO_LOCK_READ = {RO_LOCK + ": open ro", RO_LOCK + ": read 0x0+0xf =0x2", RO_LOCK + ": close"};
// Storing 0, or 1.
const Lines STORE = {FORCE_RO + ": open wo", FORCE_RO + ": write 0x0+0x2", FORCE_RO + ": close"};

class Block : public testing::Test {
protected:
};

// The whole sequence on a single copy: the device's number, its switch,
// the card's lock, the clear, the open for writing and its check, the
// write, the sync and the close, and only then the switch set again.
TEST_F(Block, ForceRoIsClearedForTheWriteAndSetAgainAfterTheClose) {
    Card card;
    sim::SimInstall on(card.world);
    card.boot(1, "1\n", "0\n").put(0, single_image());
    card.configure(DEV + " 0 0x20000\n");
    const sigset_t mask = current_mask();
    ASSERT_EQ(card.kvput("5"), 0) << testing::PrintToString(card.err);
    EXPECT_EQ(card.err, Lines{});
    EXPECT_EQ(card.trace(), join({{DEV + ": open path", DEV + ": fstat", DEV + ": fstat", DEV + ": close"},
                                  FORCE_RO_READ,
                                  RO_LOCK_READ,
                                  STORE,
                                  {DEV + ": open path", DEV + ": fstat", DEV + ": open rw", DEV + ": fstat",
                                   DEV + ": close", DEV + ": fcntl", DEV + ": fcntl", DEV + ": blkroget",
                                   DEV + ": seek 0x0", DEV + ": write 0x0+0x20000", DEV + ": fsync",
                                   DEV + ": close"},
                                  STORE}));
    EXPECT_EQ(card.force_ro(1), "1\n");
    EXPECT_TRUE(same_mask(current_mask(), mask)) << "signals still held";
    EXPECT_EQ(card.bootdelay(), "5");
}

// A boot partition configured by another name of it (a udev link such as
// /dev/disk/by-path/...-boot1): the switch is found through the link,
// from the partition's own number.
TEST_F(Block, ThroughALinkToThePartition) {
    Card card;
    sim::SimInstall on(card.world);
    card.boot(1, "1\n").put(0, single_image());
    TempDir links;
    std::filesystem::create_symlink(DEV, links / "env-boot1");
    card.configure(links / "env-boot1" + " 0 0x20000\n");
    ASSERT_EQ(card.kvput("5"), 0) << testing::PrintToString(card.err);
    EXPECT_EQ(card.err, Lines{});
    EXPECT_EQ(card.force_ro(1), "1\n");
    EXPECT_EQ(card.world.count(Call::Write, card.attr(1, "force_ro")), 2) << "cleared and set again";
    EXPECT_EQ(card.bootdelay(), "5");
}

struct Case {
    const char* what;
    const char* force_ro;  // its text; nullptr: no such attribute
    const char* ro_lock;   // likewise
    bool entry;            // the number has a sysfs entry
    bool disk_read_only;   // read-only whatever force_ro says
    std::vector<sim::Fault> faults;
    std::string message;   // the one before "Error: can't write kvstore to flash", if any
    bool ok;
    bool opened;           // the partition is opened for writing
    bool written;          // the change is stored
    const char* after;     // force_ro's text afterwards
    Lines sysfs;           // the calls in the sysfs tree
};

// Each way through the switch for a single copy, and each failure on the
// way: a refusal writes nothing and changes nothing; whatever happens once
// force_ro is cleared, it is set again.
TEST_F(Block, SingleCopyOnABootPartition) {
    const std::string attr = "SYSFS/" + FORCE_RO;  // stands for the fixture's path
    const Lines stored_and_set = join({FORCE_RO_READ, NO_RO_LOCK, STORE, STORE});
    const Lines failed_store = {FORCE_RO + ": open wo", FORCE_RO + ": write 0x0+0x2 !EACCES", FORCE_RO + ": close"};
    const std::string cannot = "Cannot make " + DEV + " writable: ";
    const std::vector<Case> cases = {
        // what, force_ro, ro_lock, entry, disk read-only, faults,
        // message, ok, opened, written, force_ro after, sysfs calls
        {"force_ro 1: cleared for the write", "1\n", nullptr, true, false, {},
         "", true, true, true, "1\n", stored_and_set},
        {"force_ro 0: left as it is", "0\n", nullptr, true, false, {},
         "", true, true, true, "0\n", FORCE_RO_READ},
        {"an entry without force_ro: as before", nullptr, nullptr, true, false, {},
         "", true, true, true, nullptr, {FORCE_RO + ": open ro !ENOENT"}},
        {"no entry for the number: as before", nullptr, nullptr, false, false, {},
         "", true, true, true, nullptr, {FORCE_RO + ": open ro !ENOENT"}},
        {"boot area not locked", "1\n", "0\n", true, false, {},
         "", true, true, true, "1\n", join({FORCE_RO_READ, RO_LOCK_READ, STORE, STORE})},
        {"boot area locked until the next power-on", "1\n", "1\n", true, false, {},
         cannot + "locked until the next power-on", false, false, false, "1\n", join({FORCE_RO_READ, RO_LOCK_READ})},
        {"boot area locked for good", "1\n", "2\n", true, false, {},
         cannot + "locked permanently", false, false, false, "1\n", join({FORCE_RO_READ, RO_LOCK_READ})},
        {"force_ro that cannot be opened", "1\n", nullptr, true, false, {{1, Call::Open, attr, EACCES}},
         cannot + "Permission denied", false, false, false, "1\n", {FORCE_RO + ": open ro !EACCES"}},
        {"force_ro that cannot be read", "1\n", nullptr, true, false, {{1, Call::Read, attr, EIO}},
         cannot + "Input/output error", false, false, false, "1\n",
         {FORCE_RO + ": open ro", FORCE_RO + ": read 0x0+0xf !EIO", FORCE_RO + ": close"}},
        {"force_ro that reads no number", "on\n", nullptr, true, false, {},
         cannot + "Invalid argument", false, false, false, "on\n",
         {FORCE_RO + ": open ro", FORCE_RO + ": read 0x0+0xf =0x3", FORCE_RO + ": close"}},
        {"a clear that fails", "1\n", nullptr, true, false, {{1, Call::Write, attr, EACCES}},
         cannot + "Permission denied", false, false, false, "1\n", join({FORCE_RO_READ, NO_RO_LOCK, failed_store})},
        {"a disk that stays read-only", "1\n", nullptr, true, true, {},
         cannot + "still read-only", false, true, false, "1\n", stored_and_set},
        {"a failing BLKROGET", "1\n", nullptr, true, false, {{1, Call::BlkRoGet, DEV, ENOTTY}},
         cannot + "Inappropriate ioctl for device", false, true, false, "1\n", stored_and_set},
        {"a write that fails after the clear", "1\n", nullptr, true, false, {{1, Call::Write, DEV, EIO}},
         "Write error on " + DEV + ": Input/output error", false, true, false, "1\n", stored_and_set},
        {"a sync that fails", "1\n", nullptr, true, false, {{1, Call::Fsync, DEV, EIO}},
         "fsync failed on " + DEV + ": Input/output error", false, true, true, "1\n", stored_and_set},
        {"a close that fails", "1\n", nullptr, true, false, {{3, Call::Close, DEV, EIO}},
         "I/O error on " + DEV + ": Input/output error", false, true, true, "1\n", stored_and_set},
        {"force_ro that cannot be set again", "1\n", nullptr, true, false, {{2, Call::Write, attr, EACCES}},
         "Cannot make " + DEV + " read-only again: Permission denied", false, true, true, "0\n",
         join({FORCE_RO_READ, NO_RO_LOCK, STORE, failed_store})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Card card;
        sim::SimInstall on(card.world);
        sim::Device& d = card.boot(1, c.force_ro, c.ro_lock, c.entry);
        d.put(0, single_image());
        d.read_only = c.disk_read_only;
        card.configure(DEV + " 0 0x20000\n");
        std::vector<sim::Fault> faults = c.faults;
        for (sim::Fault& f : faults)
            if (f.path == attr) f.path = card.attr(1, "force_ro");
        const sigset_t mask = current_mask();

        const int rc = card.kvput("5", faults);
        EXPECT_EQ(rc == 0, c.ok);
        Lines want;
        if (!c.message.empty()) want.push_back(c.message);
        if (!c.ok) want.push_back("Error: can't write kvstore to flash");
        EXPECT_EQ(card.err, want);
        Lines in_sysfs;
        for (const std::string& line : card.trace())
            if (!starts_with(line, "/dev/")) in_sysfs.push_back(line);
        EXPECT_EQ(in_sysfs, c.sysfs);
        if (c.force_ro) {
            EXPECT_EQ(card.force_ro(1), c.after);
        }
        EXPECT_TRUE(same_mask(current_mask(), mask)) << "signals still held";
        // Besides the look at its number, and the look before the open
        // for writing.
        EXPECT_EQ(card.world.count(Call::Open, DEV), c.opened ? 3 : 1);
        EXPECT_EQ(card.bootdelay(), c.written ? "5" : "3");
    }
}

// mmcblk0boot0 and mmcblk0boot1 as a pair: each write clears and sets
// again the switch of the partition it writes, and no other.  The loaded
// copy is opened read-only (it is never written on a block device, nor
// synced), so the other partition's switch is never touched.
TEST_F(Block, PairOnBothBootPartitions) {
    Card card;
    sim::SimInstall on(card.world);
    card.boot(0, "1\n").put(0, pair_image());
    card.boot(1, "1\n");
    card.configure(boot_path(0) + " 0 0x20000\n" + boot_path(1) + " 0 0x20000\n");
    for (const char* value : {"5", "7", "9"}) {
        SCOPED_TRACE(value);
        const int loaded = value[0] == '7' ? 1 : 0;  // the copy the load takes: the other one written before
        const int target = 1 - loaded;
        ASSERT_EQ(card.kvput(value), 0) << testing::PrintToString(card.err);
        const std::string cur = boot_path(loaded), tgt = boot_path(target);
        const std::string sw = boot_entry(target) + "/force_ro";
        const Lines store = {sw + ": open wo", sw + ": write 0x0+0x2", sw + ": close"};
        EXPECT_EQ(card.trace(),
                  join({{cur + ": open ro", cur + ": fcntl", cur + ": fcntl"},
                        {tgt + ": open path", tgt + ": fstat", tgt + ": fstat", tgt + ": close"},
                        {sw + ": open ro", sw + ": read 0x0+0xf =0x2", sw + ": close",
                         boot_entry(target) + "/ro_lock_until_next_power_on: open ro !ENOENT"},
                        store,
                        {tgt + ": open path", tgt + ": fstat", tgt + ": open rw", tgt + ": fstat",
                         tgt + ": close", tgt + ": fcntl", tgt + ": fcntl", tgt + ": blkroget",
                         tgt + ": seek 0x0", tgt + ": write 0x0+0x20000", tgt + ": fsync",
                         tgt + ": close", cur + ": close"},
                        store}));
        EXPECT_EQ(card.force_ro(0), "1\n");
        EXPECT_EQ(card.force_ro(1), "1\n");
        EXPECT_EQ(card.bootdelay(), value);
    }
}

// Every call of a write fails in turn, on a single copy and on a pair:
// whatever the outcome, force_ro reads 1 again afterwards (unless setting
// it again is the call that failed, which says so), it was set again only
// after the partition's last call, and no signal stays held.
TEST_F(Block, ForceRoIsSetAgainWhicheverCallFails) {
    struct Layout {
        const char* what;
        bool pair;
    };
    int runs = 0;
    for (const Layout& layout : {Layout{"single copy", false}, Layout{"pair", true}}) {
        SCOPED_TRACE(layout.what);
        auto prepare = [&](Card& card) {
            if (layout.pair) {
                card.boot(0, "1\n").put(0, pair_image());
                card.boot(1, "1\n", "0\n");
                card.configure(boot_path(0) + " 0 0x20000\n" + boot_path(1) + " 0 0x20000\n");
            } else {
                card.boot(1, "1\n", "0\n").put(0, single_image());
                card.configure(DEV + " 0 0x20000\n");
            }
        };
        std::vector<sim::LogEntry> log;
        {
            Card card;
            sim::SimInstall on(card.world);
            prepare(card);
            ASSERT_EQ(card.kvput("5"), 0);
            log = card.world.log();
        }
        for (size_t i = 0; i < log.size(); ++i) {
            int nth = 0;
            for (size_t j = 0; j <= i; ++j) nth += log[j].call == log[i].call;
            Card card;
            sim::SimInstall on(card.world);
            prepare(card);
            SCOPED_TRACE(log[i].str(true) + " fails with EIO");
            const sigset_t mask = current_mask();
            const int rc = card.kvput("5", {{nth, log[i].call, "", EIO}});
            ++runs;
            EXPECT_TRUE(same_mask(current_mask(), mask)) << "signals still held";
            EXPECT_EQ(card.force_ro(0), layout.pair ? "1\n" : "");
            // Setting the switch again: the last open and write of force_ro.
            const std::vector<sim::LogEntry>& got = card.world.log();
            const std::string sw = card.attr(1, "force_ro");
            int stores = 0, last_store = -1, last_on_device = -1;
            bool set_again_failed = false;
            for (size_t k = 0; k < got.size(); ++k) {
                const sim::LogEntry& e = got[k];
                if (e.path == sw && (e.call == Call::Write || (e.call == Call::Open && (e.flags & O_ACCMODE) == O_WRONLY))) {
                    if (e.call == Call::Write && e.result == 2) {
                        ++stores;
                        last_store = int(k);
                    }
                    if (e.result < 0 && stores == 1) set_again_failed = true;
                }
                if (e.path == DEV) last_on_device = int(k);
            }
            if (set_again_failed) {
                EXPECT_EQ(card.force_ro(1), "0\n");
                EXPECT_NE(std::find(card.err.begin(), card.err.end(),
                                    "Cannot make " + DEV + " read-only again: Input/output error"),
                          card.err.end());
                EXPECT_NE(rc, 0);
            } else {
                EXPECT_EQ(card.force_ro(1), "1\n") << testing::PrintToString(card.err);
                EXPECT_NE(stores, 1) << "cleared and never set again";
            }
            if (stores == 2) {
                EXPECT_GT(last_store, last_on_device) << "set again before the partition's last call";
            }
            if (rc == 0) {
                EXPECT_EQ(card.bootdelay(), "5");
            }
        }
    }
    EXPECT_GT(runs, 40);
}

// Reading never touches the switch, and neither does a kvput that changes
// nothing (it writes nothing).
TEST_F(Block, ReadsLeaveForceRoAlone) {
    Card card;
    sim::SimInstall on(card.world);
    card.boot(1, "1\n").put(0, single_image());
    card.configure(DEV + " 0 0x20000\n");
    card.world.clear_log();
    {
        harness::Capture quiet;
        EnvStore store(*card.opts());
        ASSERT_EQ(kvstore_print_vars(&store, nullptr, 0, false), 0);
        ASSERT_EQ(harness::kvput(card.opts(), "bootdelay", "3"), 0);
    }
    for (const std::string& line : card.trace()) EXPECT_TRUE(starts_with(line, "/dev/")) << line;
    // The listing goes to standard output through the seam as well.
    EXPECT_EQ(card.world.count(Call::Write) - card.world.count(Call::Write, "fd 1"), 0);
    EXPECT_EQ(card.force_ro(1), "1\n");
}

// Signals that would end the command wait while force_ro is cleared, and
// arrive only once it is set again.
std::string g_seen_at_signal;
std::string g_switch;

void note_switch(int) {
    char buf[8] = "";
    int fd = ::open(g_switch.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0) ::close(fd);
    g_seen_at_signal.assign(buf, n > 0 ? size_t(n) : 0);
}

TEST_F(Block, SignalsWaitUntilForceRoIsSetAgain) {
    Card card;
    sim::SimInstall on(card.world);
    card.boot(1, "1\n");
    g_switch = card.attr(1, "force_ro");
    const sigset_t mask = current_mask();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        struct sigaction act = {}, old = {};
        act.sa_handler = note_switch;
        sigaction(sig, &act, &old);
        g_seen_at_signal = "not yet";
        {
            ForceRo ro;
            ASSERT_EQ(ro.clear(DEV.c_str()), 0);
            EXPECT_EQ(card.force_ro(1), "0\n");
            raise(sig);
            EXPECT_EQ(g_seen_at_signal, "not yet");
            EXPECT_EQ(ro.restore(), 0);
            EXPECT_EQ(g_seen_at_signal, "1\n");
        }
        sigaction(sig, &old, nullptr);
        EXPECT_TRUE(same_mask(current_mask(), mask));
    }
}

// A clear whose store into force_ro fails lets the signals in at once,
// not when the switch's guard ends: the switch is still 1.
TEST_F(Block, AFailedClearHoldsNoSignal) {
    Card card;
    sim::SimInstall on(card.world);
    card.boot(1, "1\n");
    card.world.fail({.nth = 1, .call = sim::Call::Write, .path = card.attr(1, "force_ro"), .err = EACCES});
    const sigset_t mask = current_mask();
    harness::Capture quiet;
    ForceRo ro;
    EXPECT_EQ(ro.clear(DEV.c_str()), PATH_REFUSED);
    EXPECT_TRUE(same_mask(current_mask(), mask)) << "signals still held";
    EXPECT_EQ(card.force_ro(1), "1\n");
}

}  // namespace
