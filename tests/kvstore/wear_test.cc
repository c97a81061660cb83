// SPDX-License-Identifier: MIT
// Worn copies on raw NAND: the ECC figures that kvs_copy_ecc and kvstore
// status give for each copy, the verdict and exit status they lead to,
// and the scrub that kvstore repair makes of a worn copy.  The command
// runs in this process over the simulated devices.
#include <errno.h>
#include <getopt.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvstore.h"
#include "support/harness.h"
#include "support/opened.h"

int kvstore_command_main(int argc, char* argv[]);

namespace {

using harness::layout;
using harness::Layout;
using harness::Rig;

long no_landlock(const void*, size_t, uint32_t) {
    errno = ENOSYS;
    return -1;
}

struct Ran {
    int status;
    std::string out, err;
};

// The kvstore command with `words` on the rig's configuration.  The
// simulated seam has no Landlock: the test process stays unrestricted.
Ran command(Rig& rig, std::vector<std::string> words) {
    SysOps ops = *sys;
    ops.landlock_create_ruleset = no_landlock;
    const SysOps* before = sys;
    sys = &ops;
    const std::string config = rig.opts()->config_file, lock = rig.root();
    std::vector<std::string> args = {"kvstore", "-c", config, "-l", lock};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    optind = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Ran r;
    r.status = kvstore_command_main(int(args.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    sys = before;
    return r;
}

// A sysfs tree of the MTD devices: mtdN/bitflip_threshold.
struct MtdSysfs {
    TempDir dir;
    void threshold(int mtd, const std::string& text) {
        const std::string d = dir / ("mtd" + std::to_string(mtd));
        mkdir(d.c_str(), 0755);
        write_file(d + "/bitflip_threshold", text);
    }
};

// A NAND pair with copy 1 (mtd0, counter 5) loaded and copy 2 (mtd1,
// counter 4) the older one.
struct Pair {
    explicit Pair(const char* name = "NAND pair") : rig(layout(name)) {
        rig.world.set_mtd_sysfs_root(sysfs.dir.path());
        rig.world.device("/dev/mtd0").minor = 0;
        if (rig.layout().pair()) rig.world.device("/dev/mtd1").minor = 2;
        sysfs.threshold(0, "1\n");
        sysfs.threshold(1, "1\n");
        rig.store(0, harness::stored_image(harness::BEFORE, rig.layout().pair(), 5, 1));
        if (rig.layout().pair()) rig.store(1, harness::stored_image(harness::STALE, true, 4, 2));
    }
    sim::Device& dev(int n) { return rig.world.device(n ? "/dev/mtd1" : "/dev/mtd0"); }
    // Page `page` of copy `n`'s first block.
    uint64_t page_of(int n, int page) { return uint64_t(rig.layout().copies[n].offset) / 2048 + uint64_t(page); }
    MtdSysfs sysfs;
    Rig rig;
};

std::string line_of(const std::string& text, const std::string& start) {
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (text.compare(at, start.size(), start) == 0) return text.substr(at, nl - at);
        at = nl + 1;
    }
    return "";
}

TEST(Wear, StatusVerdictAndExitByFigures) {
    struct Case {
        const char* name;
        const char* threshold;  // of mtd1
        uint32_t flips;         // in one page of copy 2
        bool uncorrectable;     // a page of copy 2 beyond correction
        bool garbled;           // ... whose bytes come back wrong
        bool memread;
        int status;
        const char* verdict;
        const char* copy2;      // copy 2's figures, as the text prints them
    };
    const Case cases[] = {
        {"clean", "1\n", 0, false, false, true, 0, "verdict: ok: both copies valid",
         "corrected 0, most 0, threshold 1, uncorrectable 0, worn no"},
        {"one flip, threshold 1", "1\n", 1, false, false, true, 4,
         "verdict: worn: rewrite it: copy 2 (/dev/mtd1) had 1 bit flips in one ECC step, the threshold is 1: "
         "kvstore repair rewrites the pair, one copy at a time",
         "corrected 1, most 1, threshold 1, uncorrectable 0, worn yes"},
        {"below the threshold", "4\n", 3, false, false, true, 0, "verdict: ok: both copies valid",
         "corrected 3, most 3, threshold 4, uncorrectable 0, worn no"},
        {"at the threshold", "4\n", 4, false, false, true, 4,
         "verdict: worn: rewrite it: copy 2 (/dev/mtd1) had 4 bit flips in one ECC step, the threshold is 4: "
         "kvstore repair rewrites the pair, one copy at a time",
         "corrected 4, most 4, threshold 4, uncorrectable 0, worn yes"},
        {"no threshold known", "", 4, false, false, true, 0, "verdict: ok: both copies valid",
         "corrected 4, most 4, threshold unknown, uncorrectable 0, worn no"},
        {"counters only: the flips stand for the most", "1\n", 2, false, false, false, 4,
         "verdict: worn: rewrite it: copy 2 (/dev/mtd1) had 2 bit flips corrected, the threshold is 1: "
         "kvstore repair rewrites the pair, one copy at a time",
         "corrected 2, most unknown, threshold 1, uncorrectable 0, worn yes"},
        {"uncorrectable, the data intact", "1\n", 0, true, false, true, 4,
         "verdict: worn: rewrite it: copy 2 (/dev/mtd1) had 1 uncorrectable ECC errors: "
         "kvstore repair rewrites the pair, one copy at a time",
         "corrected 0, most 0, threshold 1, uncorrectable 1, worn yes"},
        {"uncorrectable, the data lost", "1\n", 0, true, true, true, 2,
         "verdict: degraded: copy 2 (/dev/mtd1) is damaged (uncorrectable ECC errors), the pair runs on copy 1 "
         "(/dev/mtd0)",
         "corrected 0, most 0, threshold 1, uncorrectable 1, worn yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        sim::SimInstall on(p.rig.world);
        if (*c.threshold) p.sysfs.threshold(1, c.threshold);
        else unlink((p.sysfs.dir / "mtd1/bitflip_threshold").c_str());
        sim::Device& d = p.dev(1);
        d.memread_supported = c.memread;
        d.flips[p.page_of(1, 7)] = c.flips;
        d.uncorrectable[p.page_of(1, 9)] = c.uncorrectable;
        if (c.garbled) d.data[p.page_of(1, 9) * 2048 + 17] ^= 0x10;
        const Ran r = command(p.rig, {"status"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(line_of(r.out, "verdict:"), c.verdict);
        // Copy 2's figures, the lines after its "copy 2:" heading.
        const std::string tail = r.out.substr(r.out.find("copy 2:"));
        auto field = [&](const char* name) {
            const std::string l = line_of(tail, std::string("  ") + name + ": ");
            return l.substr(strlen(name) + 4);
        };
        EXPECT_EQ("corrected " + field("corrected bit flips") + ", most " + field("most bit flips in one step") +
                      ", threshold " + field("bitflip threshold") + ", uncorrectable " +
                      field("uncorrectable errors") + ", worn " + field("worn"),
                  c.copy2);
        // Copy 1 read clean.
        EXPECT_EQ(line_of(r.out, "  worn: "), "  worn: no");

        const Ran j = command(p.rig, {"status", "--json"});
        EXPECT_EQ(j.status, c.status);
        const std::string want_verdict = std::string("\"verdict\":\"") +
                                         (c.status == 0 ? "ok" : c.status == 2 ? "degraded" : "worn") +
                                         "\",\"status\":" + std::to_string(c.status) + "}";
        EXPECT_NE(j.out.find(want_verdict), std::string::npos) << j.out;
    }
}

TEST(Wear, StatusJsonOfAWornPair) {
    Pair p;
    sim::SimInstall on(p.rig.world);
    p.sysfs.threshold(0, "2\n");
    p.dev(0).flips[p.page_of(0, 3)] = 2;
    p.dev(0).flips[p.page_of(0, 40)] = 1;
    p.dev(1).memread_supported = false;
    const Ran j = command(p.rig, {"status", "--json"});
    EXPECT_EQ(j.status, 4);
    EXPECT_NE(j.out.find("\"bad_blocks_skipped\":0,\"corrected_bitflips\":3,\"max_bitflips\":2,"
                         "\"bitflip_threshold\":2,\"uncorrectable_errors\":0,\"worn\":true}"),
              std::string::npos)
        << j.out;
    EXPECT_NE(j.out.find("\"bad_blocks_skipped\":0,\"corrected_bitflips\":0,\"max_bitflips\":null,"
                         "\"bitflip_threshold\":1,\"uncorrectable_errors\":0,\"worn\":false}"),
              std::string::npos)
        << j.out;
    EXPECT_NE(j.out.find("\"verdict\":\"worn\",\"status\":4}\n"), std::string::npos) << j.out;
}

TEST(Wear, LibraryFigures) {
    Pair p;
    sim::SimInstall on(p.rig.world);
    p.dev(0).flips[p.page_of(0, 1)] = 1;
    kvs* env = nullptr;
    const std::string lock = p.rig.root();
    kvs_options opts = {p.rig.opts()->config_file, lock.c_str()};
    ASSERT_EQ(kvs_open_wait(&env, &opts, nullptr, nullptr, 0, 0), 0);
    kvs_ecc_info w;
    kvs_copy_info info;
    EXPECT_EQ(kvs_copy_ecc(nullptr, 0, &info, &w), -EINVAL);
    EXPECT_EQ(kvs_copy_ecc(env, 0, &info, nullptr), -EINVAL);
    EXPECT_EQ(kvs_copy_ecc(env, 2, &info, &w), -EINVAL);
    ASSERT_EQ(kvs_copy_ecc(env, 0, nullptr, &w), 0);
    EXPECT_EQ(w.measured, 1);
    EXPECT_EQ(w.per_step, 1);
    EXPECT_EQ(w.corrected_bitflips, 1u);
    EXPECT_EQ(w.max_bitflips, 1u);
    EXPECT_EQ(w.bitflip_threshold, 1);
    EXPECT_EQ(w.worn, 1);
    ASSERT_EQ(kvs_copy_ecc(env, 1, &info, &w), 0);
    EXPECT_EQ(info.kind, KVS_KIND_NAND);
    EXPECT_TRUE(info.crc_valid);
    EXPECT_EQ(w.worn, 0);
    kvs_close(env);
}

}  // namespace

namespace {

std::vector<std::string> loaded_entries(kvs* env) {
    std::vector<std::string> out;
    for (const char* e = kvs_next(env, nullptr); e; e = kvs_next(env, e)) out.emplace_back(e);
    return out;
}

// The starts of a scrub: which copies of a NAND pair read worn (copy 1,
// mtd0, holds the loaded environment).
struct ScrubStart {
    const char* name;
    bool worn[2];
    std::vector<std::string> writes;  // the devices erased, in order
};
const ScrubStart SCRUBS[] = {
    {"the older copy worn", {false, true}, {"/dev/mtd1"}},
    {"the loaded copy worn", {true, false}, {"/dev/mtd1", "/dev/mtd0"}},
    {"both worn", {true, true}, {"/dev/mtd1", "/dev/mtd0"}},
};

void make_worn(Pair& p, const ScrubStart& s) {
    for (int n = 0; n < 2; n++)
        if (s.worn[n]) p.dev(n).flips[p.page_of(n, 5)] = 1;
}

// An uninterrupted scrub: each worn copy written by a commit, the other
// copy first; the environment the same, both copies valid and clean.
TEST(WearScrub, WritesTheOtherCopyFirst) {
    for (const ScrubStart& s : SCRUBS) {
        SCOPED_TRACE(s.name);
        Pair p;
        sim::SimInstall on(p.rig.world);
        make_worn(p, s);
        p.rig.world.clear_log();
        const Ran r = command(p.rig, {"repair"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, s.writes.size() == 1 ? "Copy 2 (/dev/mtd1) written from copy 1\n"
                                              : "Copy 2 (/dev/mtd1) written from copy 1\n"
                                                "Copy 1 (/dev/mtd0) written from copy 2\n");
        std::vector<std::string> erased;
        for (const sim::LogEntry& e : p.rig.world.log())
            if (e.call == sim::Call::MemErase) erased.push_back(e.path);
        EXPECT_EQ(erased, s.writes);
        const Ran after = command(p.rig, {"status"});
        EXPECT_EQ(after.status, 0) << after.out;
        harness::Opened o(p.rig);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(loaded_entries(o.env), harness::BEFORE);
    }
}

// A power cut at every mutating step of a scrub, whole or torn: the pair
// loads the environment it held before, from a valid copy, every time;
// never the older environment of the other copy.
TEST(WearScrub, PowerCutLeavesTheEnvironment) {
    for (const ScrubStart& s : SCRUBS) {
        int steps;
        {
            Pair p;
            sim::SimInstall on(p.rig.world);
            make_worn(p, s);
            kvs* env = nullptr;
            const std::string lock = p.rig.root();
            kvs_options opts = {p.rig.opts()->config_file, lock.c_str()};
            ASSERT_EQ(kvs_open(&env, &opts), 0);
            p.rig.world.clear_log();
            ASSERT_EQ(kvs_repair(env, 0), 0);
            steps = p.rig.world.mutation_count();
            kvs_close(env);
        }
        ASSERT_GT(steps, 0);
        for (int nth = 1; nth <= steps; nth++)
            for (int64_t torn : {int64_t(-1), int64_t(0), int64_t(0x1800)}) {
                SCOPED_TRACE(std::string(s.name) + ", cut at step " + std::to_string(nth) + " torn " +
                             std::to_string(torn));
                Pair p;
                sim::SimInstall on(p.rig.world);
                make_worn(p, s);
                const std::string lock = p.rig.root();
                kvs_options opts = {p.rig.opts()->config_file, lock.c_str()};
                kvs* env = nullptr;
                ASSERT_EQ(kvs_open(&env, &opts), 0);
                p.rig.world.power_cut(nth, torn);
                testing::internal::CaptureStderr();
                kvs_repair(env, 0);
                kvs_close(env);
                testing::internal::GetCapturedStderr();
                p.rig.world.reboot();
                testing::internal::CaptureStderr();
                const int rc = kvs_open(&env, &opts);
                const std::string err = testing::internal::GetCapturedStderr();
                ASSERT_EQ(rc, 0) << err;
                EXPECT_EQ(kvs_is_default(env), 0) << err;
                EXPECT_EQ(loaded_entries(env), harness::BEFORE);
                int valid = 0;
                for (int n = 0; n < 2; n++) {
                    kvs_copy_info info;
                    ASSERT_EQ(kvs_copy_status(env, n, &info), 0);
                    valid += info.crc_valid;
                }
                EXPECT_GE(valid, 1);
                kvs_close(env);
            }
    }
}

// A worn single copy on raw NAND: left as it is without --in-place (an
// erase followed by a power cut would lose it), and status says why;
// rewritten in place with it.
TEST(WearScrub, SingleCopyOnlyInPlaceWhenAsked) {
    Pair p("single NAND");
    sim::SimInstall on(p.rig.world);
    p.dev(0).flips[p.page_of(0, 2)] = 1;
    const Ran st = command(p.rig, {"status"});
    EXPECT_EQ(st.status, 4);
    EXPECT_EQ(line_of(st.out, "verdict:"),
              "verdict: worn: rewrite it: copy 1 (/dev/mtd0) had 1 bit flips in one ECC step, the threshold is 1: "
              "a single copy on raw NAND is rewritten only by kvstore repair --in-place, and a power cut during "
              "that loses it");
    const sim::Bytes before = p.dev(0).data;
    p.rig.world.clear_log();
    const Ran r = command(p.rig, {"repair"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Not repaired: copy 1 (/dev/mtd0) is worn, and a single copy on raw NAND is rewritten in place only "
              "with --in-place: a power cut during the rewrite loses it\n");
    EXPECT_EQ(p.rig.world.count(sim::Call::MemErase) + p.rig.world.count(sim::Call::Write), 0);
    EXPECT_EQ(p.dev(0).data, before);

    const Ran in_place = command(p.rig, {"repair", "--in-place"});
    EXPECT_EQ(in_place.status, 0);
    EXPECT_EQ(in_place.out, "Copy 1 (/dev/mtd0) rewritten in place\n");
    EXPECT_EQ(p.dev(0).data, before);  // the same bytes, in cells new again
    EXPECT_EQ(command(p.rig, {"status"}).status, 0);
    EXPECT_EQ(command(p.rig, {"repair"}).out, "The copy is valid: nothing to repair\n");
    const Ran refused = command(p.rig, {"status", "--in-place"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "kvstore: --in-place is not an option of status\n");
}

}  // namespace

namespace {

// A scrub in two writes that cannot make its second one: the first stays
// made (the pair runs on the copy it wrote), and the command names the
// copy that could not be written.  One that cannot make its first names
// the other copy.
TEST(WearScrub, FailedWriteNamesItsCopy) {
    for (int failing : {1, 2}) {
        SCOPED_TRACE("erase " + std::to_string(failing) + " fails");
        Pair p;
        sim::SimInstall on(p.rig.world);
        p.dev(0).flips[p.page_of(0, 5)] = 1;  // the loaded copy worn
        p.rig.world.fail({.nth = failing, .call = sim::Call::MemErase, .err = EIO});
        const Ran r = command(p.rig, {"repair"});
        EXPECT_EQ(r.status, 1);
        if (failing == 1) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "MTD erase error on /dev/mtd1: Input/output error\n"
                             "Not repaired: copy 2 (/dev/mtd1) could not be written\n");
        } else {
            EXPECT_EQ(r.out, "Copy 2 (/dev/mtd1) written from copy 1\n");
            EXPECT_EQ(r.err, "MTD erase error on /dev/mtd0: Input/output error\n"
                             "Not repaired: copy 1 (/dev/mtd0) could not be written\n");
        }
        // Either way the environment is there, from a valid copy.
        harness::Opened o(p.rig);
        ASSERT_EQ(o.rc, 0);
        EXPECT_EQ(loaded_entries(o.env), harness::BEFORE);
    }
}

// Figures only where the flash has an ECC: a NOR pair has none.
TEST(Wear, NoFiguresOffRawNand) {
    Rig rig(layout("NOR pair, two devices"));
    sim::SimInstall on(rig.world);
    rig.store(0, harness::stored_image(harness::BEFORE, true, 1, 1));
    rig.store(1, harness::stored_image(harness::STALE, true, 0, 2));
    kvs* env = nullptr;
    const std::string lock = rig.root();
    kvs_options opts = {rig.opts()->config_file, lock.c_str()};
    ASSERT_EQ(kvs_open(&env, &opts), 0);
    kvs_ecc_info w;
    ASSERT_EQ(kvs_copy_ecc(env, 0, nullptr, &w), 0);
    EXPECT_EQ(w.measured, 0);
    EXPECT_EQ(w.bitflip_threshold, -1);
    EXPECT_EQ(w.worn, 0);
    EXPECT_EQ(rig.world.count(sim::Call::MemRead), 0);
    EXPECT_EQ(kvs_repair(env, 0), 1);
    kvs_close(env);
}

}  // namespace
