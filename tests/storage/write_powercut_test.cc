// SPDX-License-Identifier: MIT
// Power loss during a commit, on every write path, and every state that a
// crash can leave behind.
//
// For each storage layout and starting state, one kvput runs uninterrupted
// to learn its mutating device operations.  Then the same command runs
// again from the same starting state once per cut point: the power goes
// off right after operation k (every later call fails and changes
// nothing), or in the middle of an erase or a write (only part of its
// bytes take effect), or only after the command has returned.  Calls that
// change nothing stored (reads, seeks, syncs, closes) lie between two of
// these points and add none of their own.
//
// What a cut leaves is more than what the device calls did: writes to
// files and block devices and the changes of a directory that were not
// synced yet are still in the kernel's cache, and a crash may keep any of
// them (the simulation's volatile cache).  Each cut point is tried in
// every crash state (every subset of the volatile ops kept; beyond 4,096
// of them, every prefix and a fixed sample): the world is powered up in
// that state and loaded from scratch.  The environment must be the one
// from before the command or the one after it, byte for byte, and the one
// after it whenever the command had reported success.  A single copy
// rewritten in place cannot promise that; there a cut may also leave no
// valid copy, and the load then falls back to the built-in default
// environment, which the test counts.  Nothing else may ever be loaded,
// no byte outside the copies may change, and the next kvput must work.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/harness.h"
#include "env/image.h"
#include "env/store.h"
#include "sim/sim.h"
#include "support/support.h"

namespace {

using harness::Bytes;
using harness::Layout;
using harness::Rig;
using Entries = std::vector<std::string>;

Entries entries_of(const Bytes& data) {
    std::string area(data.begin(), data.end());
    return image_entries(std::string(4, '\0') + area);  // as a single copy's data area
}

enum Seen { OLD, NEW, DEFAULT, OTHER };
const char* const SEEN_NAMES[] = {"old", "new", "default", "OTHER"};

// One cut point: after operation `op` (1-based), torn after `torn` bytes
// when >= 0; op 0: no cut, the power fails after the command returned.
struct CutPoint {
    int op;
    int64_t torn;
    std::string what;
};

struct Tally {
    int points = 0;
    int states = 0;
    int seen[4] = {};
    std::vector<std::string> fell_back;

    void add(const Tally& t) {
        points += t.points;
        states += t.states;
        for (int i = 0; i < 4; ++i) seen[i] += t.seen[i];
    }
};

std::vector<Tally> g_tallies;
std::vector<std::string> g_tally_names;
std::vector<std::string> g_path_names;  // the write path of each tally

void print_row(const std::string& name, const Tally& t) {
    printf("%-76s %5d %6d %6d %6d %7d %5d\n", name.c_str(), t.points, t.states, t.seen[OLD], t.seen[NEW],
           t.seen[DEFAULT], t.seen[OTHER]);
}

class WritePowerCut : public testing::Test {
protected:
    static void TearDownTestSuite() {
        const char* head = "%-76s %5s %6s %6s %6s %7s %5s\n";
        printf("\n");
        printf(head, "write path / starting state", "cuts", "states", "old", "new", "default", "other");
        for (size_t i = 0; i < g_tallies.size(); ++i) {
            print_row(g_tally_names[i], g_tallies[i]);
            for (const std::string& f : g_tallies[i].fell_back) printf("    default after %s\n", f.c_str());
        }
        printf("\n");
        printf(head, "write path (all starting states)", "cuts", "states", "old", "new", "default", "other");
        Tally total;
        for (size_t i = 0; i < g_tallies.size();) {
            Tally sum;
            size_t j = i;
            for (; j < g_tallies.size() && g_path_names[j] == g_path_names[i]; ++j) sum.add(g_tallies[j]);
            print_row(g_path_names[i], sum);
            total.add(sum);
            i = j;
        }
        print_row("total", total);
    }
};

// The mutating operations of an uninterrupted run, and the cut points in
// and after them.  An erase or a write is torn after the first byte of
// what it changes, in its middle and before its last byte; on DataFlash,
// where a write rewrites whole pages, of those pages, and also right
// after the chip's erase of the first page.  The last point lets the
// command finish.
std::vector<CutPoint> cut_points(const std::vector<sim::LogEntry>& log, sim::SimWorld& w) {
    std::vector<CutPoint> points;
    int op = 0;
    for (const sim::LogEntry& e : log) {
        if (!e.mutation) continue;
        ++op;
        std::string what = e.str(true);
        points.push_back({op, -1, what});
        bool has_bytes = e.call == sim::Call::Write || e.call == sim::Call::MemErase;
        std::vector<int64_t> tears;
        if (has_bytes && e.span >= 3) tears = {1, e.span / 2, e.span - 1};
        if (e.call == sim::Call::Write && e.simulated && w.device(e.path).kind == sim::Kind::Mtd &&
            w.device(e.path).mtd_type == MTD_DATAFLASH)
            tears.insert(tears.begin(), 0);
        for (int64_t torn : tears)
            points.push_back({op, torn, what + " torn after " + std::to_string(torn)});
    }
    points.push_back({0, -1, "kvput returned"});
    return points;
}

// A crash state in words: the volatile ops lost.
std::string described(const sim::Lines& ops, const std::vector<bool>& keep) {
    std::string s;
    for (size_t i = 0; i < ops.size(); ++i)
        if (!keep[i]) s += (s.empty() ? "lost: " : "; ") + ops[i];
    return s.empty() ? "every volatile op kept" : s;
}

TEST_F(WritePowerCut, EveryCrashStateOfEveryCutPointOfEveryWritePath) {
    for (const Layout& layout : harness::write_paths()) {
        for (const harness::Start& start : harness::starts_for(layout, true)) {
            std::string label = std::string(layout.name) + ", " + start.name;
            SCOPED_TRACE(label);

            // The environments of before and after, and the operations.
            Bytes before, after;
            std::vector<CutPoint> points;
            {
                Rig rig(layout);
                rig.prepare(start);
                sim::SimInstall on(rig.world);
                const harness::CleanRun run = harness::clean_run(rig);
                ASSERT_EQ(run.before.rc, 0);
                ASSERT_EQ(run.rc, 0);
                points = cut_points(run.log, rig.world);
                ASSERT_EQ(run.after.rc, 0);
                if (!layout.pair()) {
                    EXPECT_EQ(run.after.dirty, 0) << "a clean write leaves nothing to repair";
                }
                before = run.before.data;
                after = run.after.data;
                EXPECT_EQ(entries_of(after), harness::AFTER);
                ASSERT_GT(points.size(), 1u);
            }

            Tally tally;
            Seen last_full = OLD;
            for (const CutPoint& p : points) {
                SCOPED_TRACE(p.op ? "cut after " + p.what : std::string("power lost after kvput returned"));
                ++tally.points;
                // The command runs again for each crash state: the same
                // calls, the same volatile ops.
                std::vector<std::vector<bool>> states;
                size_t volatile_ops = 0;
                for (size_t s = 0; s == 0 || s < states.size(); ++s) {
                    Rig rig(layout);
                    rig.prepare(start);
                    sim::SimInstall on(rig.world);
                    int rc;
                    sim::Lines ops;
                    harness::Found f;
                    int retry;
                    harness::Found healed;
                    {
                        harness::Capture quiet;
                        if (p.op > 0) rig.world.power_cut(p.op, p.torn);
                        rc = harness::kvput(rig.opts(), "bootdelay", "5");
                        ops = rig.world.volatile_ops();
                        if (s == 0) {
                            states = sim::crash_states(ops.size());
                            volatile_ops = ops.size();
                        }
                        if (ops.size() == volatile_ops) rig.world.crash(states[s]);
                        f = harness::load_fresh(rig.opts());
                        // The next kvput after power returns must work as usual.
                        retry = harness::kvput(rig.opts(), "bootdelay", "5");
                        healed = harness::load_fresh(rig.opts());
                    }
                    if (ops.size() != volatile_ops) {
                        ADD_FAILURE() << "the same run again leaves other volatile ops";
                        break;
                    }
                    const bool all_kept = std::all_of(states[s].begin(), states[s].end(), [](bool k) { return k; });
                    SCOPED_TRACE(described(ops, states[s]));
                    if (p.op > 0) {
                        EXPECT_NE(rc, 0) << "the power failed before the command was done";
                    } else {
                        EXPECT_EQ(rc, 0);
                    }
                    EXPECT_EQ(f.rc, 0) << "the load fails";
                    Seen seen = f.rc != 0 ? OTHER
                                : f.data == before ? OLD
                                : f.data == after ? NEW
                                : harness::is_default(f.data) && f.dirty ? DEFAULT
                                                                          : OTHER;
                    ++tally.states;
                    ++tally.seen[seen];
                    if (seen == DEFAULT) tally.fell_back.push_back(p.what + (all_kept ? "" : ", " + described(ops, states[s])));
                    EXPECT_NE(seen, OTHER) << "neither the old, the new nor the default environment";
                    if (layout.atomic) {
                        EXPECT_TRUE(seen == OLD || seen == NEW) << SEEN_NAMES[seen];
                    }
                    if (rc == 0) {
                        EXPECT_EQ(seen, NEW) << "kvput reported success, and a crash lost its change";
                    }
                    if (p.torn < 0 && all_kept) {
                        // Once the new environment is there, no later cut brings
                        // back the old one.
                        EXPECT_FALSE(last_full == NEW && seen == OLD);
                        if (seen == OLD || seen == NEW) last_full = seen;
                        if (p.op == points[points.size() - 2].op) {
                            EXPECT_EQ(seen, NEW) << "cut after the last operation";
                        }
                    }
                    std::string where;
                    EXPECT_TRUE(rig.outside_intact(&where)) << where;
                    EXPECT_EQ(retry, 0);
                    EXPECT_EQ(healed.rc, 0);
                    if (seen != DEFAULT && healed.rc == 0) {
                        EXPECT_EQ(healed.data, after);
                    }
                }
            }
            g_tallies.push_back(tally);
            g_tally_names.push_back(label);
            g_path_names.push_back(layout.name);
        }
    }
}

// A pair's new copy whose write fails although all of it reached the
// flash (on NAND its last page programmed and then reported failed, on
// NOR a cell that reads back wrong) is erased again; a power cut anywhere
// in that leaves the old or the new environment, and once the erase is
// done, the old one.  Without a cut the command fails and the old
// environment is loaded.
TEST_F(WritePowerCut, AFailedCopyErasedAgain) {
    struct Case {
        const char* layout;
        int64_t weak_page;  // the target device's page that fails its program, or -1
        int64_t misread;    // the target device's cell that reads back wrong, or -1
    } cases[] = {
        {"NAND pair", (0x40000 + 0x1f800) / 2048, -1},
        {"NOR pair, two devices", -1, 0x100},
    };
    for (const Case& c : cases) {
        const Layout* layout = nullptr;
        for (const Layout& l : harness::write_paths())
            if (std::string(l.name) == c.layout) layout = &l;
        ASSERT_NE(layout, nullptr) << c.layout;
        const harness::Start start = harness::starts_for(*layout, false).front();
        SCOPED_TRACE(std::string(c.layout) + ", " + start.name);
        const int target = 1 - start.current;
        auto prepare = [&](Rig& rig) {
            rig.prepare(start);
            sim::Device& d = rig.world.device(layout->copies[target].path);
            if (c.weak_page >= 0) d.weak_pages[uint64_t(c.weak_page)] = 0;
            if (c.misread >= 0) d.misread[uint64_t(c.misread)] = 0x04;
        };

        Bytes before, after;
        std::vector<CutPoint> points;
        int erase_again = 0;  // the operation that erases the failed copy
        {
            Rig rig(*layout);
            prepare(rig);
            sim::SimInstall on(rig.world);
            const harness::CleanRun run = harness::clean_run(rig);
            ASSERT_EQ(run.before.rc, 0);
            EXPECT_NE(run.rc, 0);
            EXPECT_EQ(run.after.data, run.before.data) << "the failed change was loaded";
            before = run.before.data;
            points = cut_points(run.log, rig.world);
            int op = 0;
            for (const sim::LogEntry& e : run.log) {
                if (!e.mutation) continue;
                ++op;
                if (e.call == sim::Call::MemErase) erase_again = op;
            }
            EXPECT_EQ(rig.world.count(sim::Call::MemErase, layout->copies[target].path), 2)
                << "erased for the write and once more";
        }
        {
            // The environment the command would have made.
            Rig rig(*layout);
            rig.prepare(start);
            sim::SimInstall on(rig.world);
            after = harness::clean_run(rig).after.data;
        }

        for (const CutPoint& p : points) {
            SCOPED_TRACE(p.op ? "cut after " + p.what : std::string("power lost after kvput returned"));
            Rig rig(*layout);
            prepare(rig);
            sim::SimInstall on(rig.world);
            int rc;
            harness::Found f;
            {
                harness::Capture quiet;
                if (p.op > 0) rig.world.power_cut(p.op, p.torn);
                rc = harness::kvput(rig.opts(), "bootdelay", "5");
                rig.world.reboot();
                f = harness::load_fresh(rig.opts());
            }
            EXPECT_NE(rc, 0);
            ASSERT_EQ(f.rc, 0);
            const bool old_env = f.data == before, new_env = f.data == after;
            EXPECT_TRUE(old_env || new_env);
            // Torn or done, the erase again leaves no copy to take.
            if (p.op == 0 || p.op == erase_again) {
                EXPECT_TRUE(old_env) << "the failed copy was loaded";
            }
            std::string where;
            EXPECT_TRUE(rig.outside_intact(&where)) << where;
        }
    }
}

}  // namespace
