// SPDX-License-Identifier: MIT
// kvimage's output step (write_image) in process, on the simulated world:
// its file is replaced whole by the storage code, so every call of the
// replacement goes through the platform seam, where it can fail or lose
// its power.
//
// One write of the image runs uninterrupted and its calls are logged.
// Then the same write runs again once per call, that call failing (EIO,
// ENOSPC), and once per mutating call and per crash state that a power
// cut there can leave (the volatile cache of the simulated world, as the
// power-cut sweep of the store's write paths uses it).
// Whatever happens, the output is the old file or the whole new image,
// never anything between, and the new image whenever the write reported
// success; a failure says one line; no temporary file is left beside the
// output, or, after a power cut, none once the next write is done.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/image.h"
#include "image/build.h"
#include "report/report.h"
#include "sim/sim.h"
#include "storage/sys.h"
#include "support/crc32_reference.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

using sim::Bytes;
using sim::Call;
using sim::Lines;

// The image written: a byte pattern of the device's size, so that a torn
// write differs from it and from the old file.
const Bytes& new_image() {
    static const Bytes image = [] {
        Bytes b(ENV_IMAGE_SIZE);
        for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 31 + 7);
        return b;
    }();
    return image;
}
const std::string OLD = "the image that was there";

// The messages said while it lives, one per line.
class Said {
public:
    Said() : scope_(keep, &lines) {}
    Lines lines;

private:
    static void keep(void* ctx, int, const char* line) { static_cast<Lines*>(ctx)->push_back(line); }
    ReportScope scope_;
};

// What was at the output before the write.
enum class Start { Nothing, File, Link };
const char* const START_NAMES[] = {"no file", "a file", "a symbolic link to a file"};

// The output's directory and, for a link, the file it points at, in a
// directory of its own that the write must not touch.
struct Place {
    TempDir root;
    std::string dir = root / "images";
    std::string out = dir + "/env.img";
    std::string target = root / "elsewhere/kept.img";

    explicit Place(Start start) {
        fs::create_directory(dir);
        fs::create_directory(root / "elsewhere");
        write_file(target, OLD, 0604);
        if (start == Start::File) write_file(out, OLD, 0604);
        if (start == Start::Link) fs::create_symlink(target, out);
    }

    // Everything back as the constructor left it.
    void reset(Start start) {
        for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
        write_file(target, OLD, 0604);
        if (start == Start::File) write_file(out, OLD, 0604);
        if (start == Start::Link) fs::create_symlink(target, out);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out_names;
        for (const auto& e : fs::directory_iterator(dir)) out_names.push_back(e.path().filename());
        std::sort(out_names.begin(), out_names.end());
        return out_names;
    }
};

enum Seen { OLD_STATE, NEW_STATE, OTHER };
const char* const SEEN_NAMES[] = {"the old state", "the new image", "neither"};

// What the output holds: the state before the write, the new image (a
// file of its own, mode 0666 less the umask), or neither.  The file a
// link pointed at is never written.
Seen seen(const Place& p, Start start, std::string* why) {
    if (read_file(p.target) != OLD) {
        *why = "the link's target changed";
        return OTHER;
    }
    struct stat st;
    if (lstat(p.out.c_str(), &st) != 0) {
        if (start == Start::Nothing) return OLD_STATE;
        *why = "the output is gone";
        return OTHER;
    }
    if (S_ISLNK(st.st_mode)) {
        if (start == Start::Link && fs::read_symlink(p.out) == p.target) return OLD_STATE;
        *why = "a link is at the output";
        return OTHER;
    }
    const std::string content = read_file(p.out);
    if (start == Start::File && content == OLD) return OLD_STATE;
    if (content == std::string(new_image().begin(), new_image().end())) {
        const mode_t mask = umask(0);
        umask(mask);
        if ((st.st_mode & 07777) == (0666 & ~mask)) return NEW_STATE;
        *why = "the new image has mode " + std::to_string(st.st_mode & 07777);
        return OTHER;
    }
    *why = "the output holds " + std::to_string(content.size()) + " other bytes";
    return OTHER;
}

// The names the directory must hold in that state.
std::vector<std::string> names_of(Seen s, Start start) {
    if (s == OLD_STATE && start == Start::Nothing) return {};
    return {"env.img"};
}

struct Result {
    bool ok;
    Lines said;
};

Result write_output(const Place& p) {
    Said said;
    const bool ok = write_image(p.out.c_str(), new_image().data(), new_image().size(), 0);
    return {ok, said.lines};
}

// Whether the ending signals are held back now.
bool ending_signals_held() {
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGINT) && sigismember(&now, SIGTERM) && sigismember(&now, SIGHUP) &&
           sigismember(&now, SIGQUIT);
}

// The index of the first logged call of `call` whose (first) path is
// `path`, from `from` on; -1 when there is none.
int find_call(const std::vector<sim::LogEntry>& log, Call call, const std::string& path, size_t from = 0) {
    for (size_t i = from; i < log.size(); i++)
        if (log[i].call == call && (log[i].path == path || log[i].path2 == path)) return int(i);
    return -1;
}

constexpr Start STARTS[] = {Start::Nothing, Start::File, Start::Link};

// A write without faults: the new image, nothing said, nothing beside it,
// and on its way the temporary file beside the output, created with
// O_EXCL, synced, renamed over the output, then the directory synced.
TEST(Build, ReplacesTheOutputAndSyncsItsDirectoryAfterTheRename) {
    for (Start start : STARTS) {
        SCOPED_TRACE(START_NAMES[int(start)]);
        Place p(start);
        sim::SimWorld world;
        Result r;
        {
            sim::SimInstall on(world);
            r = write_output(p);
        }
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.said, Lines{});
        std::string why;
        EXPECT_EQ(seen(p, start, &why), NEW_STATE) << why;
        EXPECT_EQ(p.names(), std::vector<std::string>{"env.img"});

        const std::vector<sim::LogEntry>& log = world.log();
        int created = -1;
        for (size_t i = 0; i < log.size() && created < 0; i++)
            if (log[i].call == Call::Create) created = int(i);
        ASSERT_GE(created, 0);
        const std::string tmp = log[size_t(created)].path;
        EXPECT_EQ(tmp.rfind(p.dir + "/.env.img.kvimage-", 0), 0u) << tmp;
        EXPECT_TRUE(log[size_t(created)].flags & O_EXCL);
        const int synced = find_call(log, Call::Fsync, tmp);
        const int renamed = find_call(log, Call::Rename, p.out);
        ASSERT_GE(renamed, 0);
        EXPECT_EQ(log[size_t(renamed)].path, tmp);
        EXPECT_TRUE(synced > created && synced < renamed) << "the temporary file synced before its rename";
        EXPECT_GT(find_call(log, Call::Fsync, p.dir, size_t(renamed)), renamed)
            << "the directory synced after the rename";
    }
}

// Every call of an uninterrupted write fails in turn.
TEST(Build, EveryCallFailsInTurn) {
    int failures = 0;
    for (Start start : STARTS) {
        SCOPED_TRACE(START_NAMES[int(start)]);
        Place p(start);
        std::vector<sim::LogEntry> clean;
        {
            sim::SimWorld world;
            sim::SimInstall on(world);
            ASSERT_TRUE(write_output(p).ok);
            clean = world.log();
        }
        const int renamed = find_call(clean, Call::Rename, p.out);
        ASSERT_GE(renamed, 0);
        for (size_t i = 0; i < clean.size(); i++) {
            for (int err : {EIO, ENOSPC}) {
                SCOPED_TRACE("call " + std::to_string(i + 1) + ", " + clean[i].str(true) + " fails with " +
                             sim::errno_name(err));
                p.reset(start);
                sim::SimWorld world;
                Result r;
                {
                    sim::SimInstall on(world);
                    world.fail(sim::Fault{int(i + 1), Call::Any, "", err});
                    r = write_output(p);
                }
                EXPECT_FALSE(ending_signals_held());
                std::string why;
                const Seen s = seen(p, start, &why);
                EXPECT_NE(s, OTHER) << why;
                EXPECT_EQ(p.names(), names_of(s, start)) << "something is left beside the output";
                if (r.ok) {
                    EXPECT_EQ(s, NEW_STATE);
                    EXPECT_EQ(r.said, Lines{});
                    continue;
                }
                ++failures;
                // Before the rename nothing has changed; after it, the new
                // image is there, but a sync failed.
                EXPECT_EQ(s, int(i) <= renamed ? OLD_STATE : NEW_STATE) << SEEN_NAMES[s];
                const std::string reason = std::string(": ") + strerror(err);
                const Lines either[] = {{"kvimage: cannot write " + p.out + reason},
                                        {"kvimage: cannot create a file in " + p.dir + reason}};
                EXPECT_TRUE(r.said == either[0] || r.said == either[1]) << testing::PrintToString(r.said);
            }
        }
    }
    EXPECT_GT(failures, 10);
}

// A short count on each write: the rest is written behind it.
TEST(Build, ShortWritesAreWrittenOn) {
    Place p(Start::File);
    for (int64_t count : {int64_t(0), int64_t(1), int64_t(ENV_IMAGE_SIZE) / 2}) {
        SCOPED_TRACE(count);
        p.reset(Start::File);
        sim::SimWorld world;
        Result r;
        {
            sim::SimInstall on(world);
            world.fail(sim::Fault{1, Call::Write, "", EIO, count});
            r = write_output(p);
        }
        std::string why;
        if (count == 0) {
            // A write that takes nothing has no error of its own.
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.said, Lines{"kvimage: cannot write " + p.out + ": " + strerror(EIO)});
            EXPECT_EQ(seen(p, Start::File, &why), OLD_STATE) << why;
        } else {
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(seen(p, Start::File, &why), NEW_STATE) << why;
        }
        EXPECT_EQ(p.names(), std::vector<std::string>{"env.img"});
    }
}

// The power fails at every mutating call of the write (a write also torn
// in three places), or after it returned; the world comes back in every
// state the volatile cache can leave.  (A link at the output is left out:
// the cache model knows regular files alone.)
TEST(Build, EveryCrashStateOfEveryPowerCut) {
    int states = 0, seen_old = 0, seen_new = 0;
    for (Start start : {Start::Nothing, Start::File}) {
        SCOPED_TRACE(START_NAMES[int(start)]);
        Place p(start);
        struct Cut {
            int op;
            int64_t torn;
            std::string what;
        };
        std::vector<Cut> cuts;
        {
            sim::SimWorld world;
            sim::SimInstall on(world);
            ASSERT_TRUE(write_output(p).ok);
            int op = 0;
            for (const sim::LogEntry& e : world.log()) {
                if (!e.mutation) continue;
                cuts.push_back({++op, -1, e.str(true)});
                if (e.call == Call::Write && e.span >= 3)
                    for (int64_t torn : {int64_t(1), e.span / 2, e.span - 1})
                        cuts.push_back({op, torn, e.str(true) + " torn after " + std::to_string(torn)});
            }
            ASSERT_GE(op, 3) << "create, write, rename";
        }
        cuts.push_back({0, -1, "the write returned"});

        for (const Cut& cut : cuts) {
            SCOPED_TRACE("power lost at " + cut.what);
            std::vector<std::vector<bool>> crash_states;
            size_t volatile_ops = 0;
            for (size_t s = 0; s == 0 || s < crash_states.size(); s++) {
                p.reset(start);
                sim::SimWorld world;
                sim::SimInstall on(world);
                if (cut.op > 0) world.power_cut(cut.op, cut.torn);
                const Result r = write_output(p);
                const Lines ops = world.volatile_ops();
                if (s == 0) {
                    crash_states = sim::crash_states(ops.size());
                    volatile_ops = ops.size();
                }
                ASSERT_EQ(ops.size(), volatile_ops) << "the same run again leaves other volatile ops";
                world.crash(crash_states[s]);
                ++states;
                EXPECT_EQ(r.ok, cut.op == 0);
                std::string why;
                const Seen after_crash = seen(p, start, &why);
                EXPECT_NE(after_crash, OTHER) << why;
                if (r.ok) {
                    EXPECT_EQ(after_crash, NEW_STATE) << "the write reported success, and a crash lost it";
                }
                seen_old += after_crash == OLD_STATE;
                seen_new += after_crash == NEW_STATE;
                // The next write, with the power back, removes what the
                // cut left beside the output.
                EXPECT_TRUE(write_output(p).ok);
                EXPECT_EQ(seen(p, start, &why), NEW_STATE) << why;
                EXPECT_EQ(p.names(), std::vector<std::string>{"env.img"});
            }
        }
    }
    EXPECT_GT(seen_old, 0);
    EXPECT_GT(seen_new, 0);
    printf("%d crash states: %d the old state, %d the new image\n", states, seen_old, seen_new);
}

// SIGINT, SIGTERM, SIGHUP and SIGQUIT are held back at every call while
// the temporary file exists, and as they were again afterwards: when the
// write succeeds, and when the rename fails (over a directory) and the
// temporary file is removed.
bool g_held_always = true;
int g_calls_seen = 0;
bool g_tmp_exists = false;

void note_signals() {
    if (!g_tmp_exists) return;
    ++g_calls_seen;
    g_held_always = g_held_always && ending_signals_held();
}
int held_openat(int dir, const char* name, int flags, mode_t mode) {
    const int fd = linux_sys_ops.openat(dir, name, flags, mode);
    if (fd >= 0 && (flags & O_CREAT)) g_tmp_exists = true;
    note_signals();
    return fd;
}
ssize_t held_write(int fd, const void* buf, size_t n) {
    note_signals();
    return linux_sys_ops.write(fd, buf, n);
}
int held_fsync(int fd) {
    note_signals();
    return linux_sys_ops.fsync(fd);
}
int held_renameat(int a, const char* from, int b, const char* to) {
    note_signals();
    const int r = linux_sys_ops.renameat(a, from, b, to);
    if (r == 0) g_tmp_exists = false;
    return r;
}
int held_unlinkat(int dir, const char* name, int flags) {
    note_signals();
    const int r = linux_sys_ops.unlinkat(dir, name, flags);
    if (r == 0) g_tmp_exists = false;
    return r;
}

TEST(Build, EndingSignalsHeldWhileTheTemporaryFileExists) {
    SysOps table = linux_sys_ops;
    table.openat = held_openat;
    table.write = held_write;
    table.fsync = held_fsync;
    table.renameat = held_renameat;
    table.unlinkat = held_unlinkat;
    for (bool over_directory : {false, true}) {
        SCOPED_TRACE(over_directory ? "rename over a directory" : "success");
        Place p(Start::Nothing);
        if (over_directory) fs::create_directory(p.out);
        g_held_always = true;
        g_calls_seen = 0;
        g_tmp_exists = false;
        ASSERT_FALSE(ending_signals_held());
        sys = &table;
        const Result r = write_output(p);
        sys = &linux_sys_ops;
        EXPECT_EQ(r.ok, !over_directory);
        EXPECT_FALSE(g_tmp_exists) << "the temporary file is left";
        EXPECT_GE(g_calls_seen, over_directory ? 3 : 4);
        EXPECT_TRUE(g_held_always);
        EXPECT_FALSE(ending_signals_held());
    }
}

// "-": the image on standard output through the seam, written on behind
// short counts; a failing write, and a standard output that was closed
// at the start, say so.
TEST(Build, StandardOutput) {
    struct Case {
        const char* what;
        std::optional<sim::Fault> fault;
        unsigned closed;
        const char* said;  // null: the image is written
    };
    const Case cases[] = {
        {"short counts", sim::Fault{1, Call::Write, "", EIO, 1000}, 0, nullptr},
        {"a failing write", sim::Fault{1, Call::Write, "", EIO}, 0,
         "kvimage: cannot write standard output: Input/output error"},
        {"a write of nothing", sim::Fault{1, Call::Write, "", EIO, 0}, 0,
         "kvimage: cannot write standard output: Input/output error"},
        {"closed at the start", std::nullopt, 1u << STDOUT_FILENO,
         "kvimage: cannot write standard output: Bad file descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int memfd = memfd_create("kvimage-output", MFD_CLOEXEC);
        ASSERT_GE(memfd, 0);
        fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        dup2(memfd, STDOUT_FILENO);
        Result r;
        {
            sim::SimWorld world;
            sim::SimInstall on(world);
            if (c.fault) world.fail(*c.fault);
            Said said;
            r.ok = write_image("-", new_image().data(), new_image().size(), c.closed);
            r.said = said.lines;
        }
        dup2(saved, STDOUT_FILENO);
        close(saved);
        std::string written(new_image().size() + 1, '\0');
        written.resize(size_t(std::max<ssize_t>(0, pread(memfd, written.data(), written.size(), 0))));
        close(memfd);
        EXPECT_EQ(r.ok, c.said == nullptr);
        if (c.said) {
            EXPECT_EQ(r.said, Lines{c.said});
        } else {
            EXPECT_EQ(r.said, Lines{});
            EXPECT_TRUE(written == std::string(new_image().begin(), new_image().end()));
        }
    }
}

// The CRC word, little-endian, covers the data area of the image as
// large as it is: a smaller one than the device's ends its area, and its
// sum, at its own last byte; the flags byte of a pair lies outside it.
TEST(Build, TheCrcWordCoversTheDataAreaOfEveryImageSize) {
    struct Input {
        std::string text;
        size_t at = 0;
        static ssize_t read(void* ctx, void* buf, size_t n) {
            auto* in = static_cast<Input*>(ctx);
            n = std::min(n, in->text.size() - in->at);
            memcpy(buf, in->text.data() + in->at, n);
            in->at += n;
            return ssize_t(n);
        }
    };
    for (bool redundant : {false, true}) {
        for (size_t size : {size_t(32), ENV_IMAGE_SIZE}) {
            SCOPED_TRACE(std::string(redundant ? "pair, " : "single, ") + std::to_string(size));
            // Bytes behind the image are not its own.
            std::vector<uint8_t> image(ENV_IMAGE_SIZE, 0xA5);
            Input in{"bootdelay=3\n"};
            const ImageLayout layout{redundant, 0x5A, 0xFF};
            ASSERT_TRUE(build_image(image.data(), size, layout, Input::read, &in, "the text"));
            const size_t data = redundant ? 5 : 4;
            const uint32_t want = crc32_reference(0, image.data() + data, size - data);
            EXPECT_EQ(image[0], uint8_t(want));
            EXPECT_EQ(image[1], uint8_t(want >> 8));
            EXPECT_EQ(image[2], uint8_t(want >> 16));
            EXPECT_EQ(image[3], uint8_t(want >> 24));
            if (redundant) {
                EXPECT_EQ(image[4], 0x5A);
            }
            EXPECT_EQ(image[size - 1], 0xFF);
        }
    }
}

// The input is read through the seam: an interrupted read is read again,
// also after part of the text; any other failure is a read error that
// names the input, and no image is made.
TEST(Build, InputReadsThroughTheSeam) {
    struct Case {
        const char* what;
        std::vector<sim::Fault> faults;  // on the input's reads
        const char* said;                // null: the image is made
    };
    const Case cases[] = {
        {"EINTR", {{1, Call::Read, "", EINTR}}, nullptr},
        {"EINTR after a piece", {{1, Call::Read, "", EIO, 5}, {2, Call::Read, "", EINTR}}, nullptr},
        {"EIO", {{1, Call::Read, "", EIO}}, "kvimage: read error on the text: Input/output error"},
    };
    TempDir dir;
    const std::string text = dir / "env.txt";
    write_file(text, std::string("bootdelay=3\nboard=x\n"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image(ENV_IMAGE_SIZE, 0xA5);
        Result r;
        {
            int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            sim::SimWorld world;
            sim::SimInstall on(world);
            for (const sim::Fault& f : c.faults) world.fail(f);
            Said said;
            r.ok = build_image(image.data(), image.size(), ImageLayout{}, read_descriptor, &fd, "the text");
            r.said = said.lines;
            ::close(fd);
        }
        EXPECT_EQ(r.ok, c.said == nullptr);
        EXPECT_EQ(r.said, c.said ? Lines{c.said} : Lines{});
        if (!c.said) {
            const std::string data(reinterpret_cast<const char*>(image.data()) + env_data_offset(false), 22);
            EXPECT_EQ(data, std::string("bootdelay=3\0board=x\0\0", 22));
        }
    }
}

}  // namespace
