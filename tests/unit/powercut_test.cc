// Power loss during a commit, on every write path.
//
// For each storage layout and starting state, one kvput runs uninterrupted
// to learn its mutating device operations.  Then the same command runs
// again from the same starting state once per cut point: the power goes
// off right after operation k (every later call fails and changes
// nothing), or in the middle of an erase or a write (only part of its
// bytes take effect).  Calls that change nothing stored (reads, seeks,
// syncs, closes) lie between two of these points and add none of their
// own.  After each cut the device is powered up again and loaded from
// scratch: the environment must be the one from before the command or
// the one after it, byte for byte.  A single copy rewritten in place
// cannot promise that; there a cut may also leave no valid copy, and the
// load then falls back to the built-in default environment, which the
// test counts.  Nothing else may ever be loaded.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../fuzz/harness.h"
#include "env/image.h"
#include "env/kvstore.h"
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
// when >= 0.
struct CutPoint {
    int op;
    int64_t torn;
    std::string what;
};

struct Tally {
    int points = 0;
    int seen[4] = {};
    std::vector<std::string> fell_back;
};

std::vector<Tally> g_tallies;
std::vector<std::string> g_tally_names;

class PowerCut : public testing::Test {
protected:
    static void TearDownTestSuite() {
        printf("\n%-76s %5s %5s %5s %7s\n", "write path / starting state", "cuts", "old", "new",
               "default");
        for (size_t i = 0; i < g_tallies.size(); ++i) {
            const Tally& t = g_tallies[i];
            printf("%-76s %5d %5d %5d %7d\n", g_tally_names[i].c_str(), t.points, t.seen[OLD],
                   t.seen[NEW], t.seen[DEFAULT]);
            for (const std::string& f : t.fell_back) printf("    default after %s\n", f.c_str());
        }
    }
    void TearDown() override { kvstore_reset(); }
};

// The mutating operations of an uninterrupted run, and the cut points in
// and after them.  An erase or a write is torn after the first byte of
// what it changes, in its middle and before its last byte; on DataFlash,
// where a write rewrites whole pages, of those pages, and also right
// after the chip's erase of the first page.
std::vector<CutPoint> cut_points(sim::SimWorld& w) {
    std::vector<CutPoint> points;
    int op = 0;
    for (const sim::LogEntry& e : w.log()) {
        if (!e.mutation) continue;
        ++op;
        std::string what = e.str(true);
        points.push_back({op, -1, what});
        bool has_bytes = e.call == sim::Call::Write || e.call == sim::Call::MemErase;
        std::vector<int64_t> tears;
        if (has_bytes && e.span >= 3) tears = {1, e.span / 2, e.span - 1};
        if (e.call == sim::Call::Write && e.simulated && w.device(e.path).mtd_type == MTD_DATAFLASH &&
            w.device(e.path).kind == sim::Kind::Mtd)
            tears.insert(tears.begin(), 0);
        for (int64_t torn : tears)
            points.push_back({op, torn, what + " torn after " + std::to_string(torn)});
    }
    return points;
}

TEST_F(PowerCut, EveryCutPointOfEveryWritePath) {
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
                harness::Found b;
                int rc;
                {
                    harness::Capture quiet;
                    b = harness::load_fresh(rig.opts());
                    rig.world.clear_log();
                    rc = harness::kvput(rig.opts(), "bootdelay", "5");
                }
                ASSERT_EQ(b.rc, 0);
                ASSERT_EQ(rc, 0);
                points = cut_points(rig.world);
                harness::Found a;
                {
                    harness::Capture quiet;
                    a = harness::load_fresh(rig.opts());
                }
                ASSERT_EQ(a.rc, 0);
                if (!layout.pair()) {
                    EXPECT_EQ(a.dirty, 0) << "a clean write leaves nothing to repair";
                }
                before = b.data;
                after = a.data;
                EXPECT_EQ(entries_of(after), harness::AFTER);
                ASSERT_FALSE(points.empty());
            }

            Tally tally;
            Seen last_full = OLD;
            for (const CutPoint& p : points) {
                SCOPED_TRACE(p.what);
                Rig rig(layout);
                rig.prepare(start);
                sim::SimInstall on(rig.world);
                int rc;
                harness::Found f;
                int retry;
                harness::Found healed;
                {
                    harness::Capture quiet;
                    rig.world.power_cut(p.op, p.torn);
                    rc = harness::kvput(rig.opts(), "bootdelay", "5");
                    rig.world.reboot();
                    f = harness::load_fresh(rig.opts());
                    // The next kvput after power returns must work as usual.
                    retry = harness::kvput(rig.opts(), "bootdelay", "5");
                    healed = harness::load_fresh(rig.opts());
                }
                EXPECT_NE(rc, 0) << "the power failed before the command was done";
                ASSERT_EQ(f.rc, 0);
                Seen seen = f.data == before ? OLD
                            : f.data == after ? NEW
                            : harness::is_default(f.data) && f.dirty ? DEFAULT
                                                                      : OTHER;
                ++tally.points;
                ++tally.seen[seen];
                if (seen == DEFAULT) tally.fell_back.push_back(p.what);
                EXPECT_NE(seen, OTHER) << "neither the old, the new nor the default environment";
                if (layout.atomic) {
                    EXPECT_TRUE(seen == OLD || seen == NEW) << SEEN_NAMES[seen];
                }
                if (p.torn < 0) {
                    // Once the new environment is there, no later cut brings
                    // back the old one.
                    EXPECT_FALSE(last_full == NEW && seen == OLD);
                    if (seen == OLD || seen == NEW) last_full = seen;
                    if (p.op == points.back().op) {
                        EXPECT_EQ(seen, NEW) << "cut after the last operation";
                    }
                }
                std::string where;
                EXPECT_TRUE(rig.outside_intact(&where)) << where;
                EXPECT_EQ(retry, 0);
                ASSERT_EQ(healed.rc, 0);
                if (seen != DEFAULT) {
                    EXPECT_EQ(healed.data, after);
                }
            }
            g_tallies.push_back(tally);
            g_tally_names.push_back(label);
        }
    }
}

}  // namespace
