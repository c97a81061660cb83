// SPDX-License-Identifier: MIT
// What the executable meets outside its options and its storage: standard
// descriptors left closed by the caller, a lock path that holds something
// other than a lock file, and a script that cannot be read to its end.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// A guard against a hang, far above any run on a slow machine.
constexpr int HANG_GUARD_SECONDS = 120;

// A single copy in a plain file, its configuration and lock directory
// beside it.
class Plumbing : public ::testing::Test {
protected:
    void SetUp() override {
        image = make_image({"a=1", "b=2"});
        write_file(dir / "env.bin", image);
        config = dir / "env.bin" + " 0 0x20000\n";
        write_file(dir / "cfg", config);
    }
    std::vector<std::string> with_config(std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", dir / "cfg", "-l", dir.path()});
        return args;
    }
    std::vector<std::string> entries() { return image_entries(read_file(dir / "env.bin")); }
    TempDir dir;
    std::string image, config;
};

std::string closed_text(const std::vector<int>& fds) {
    std::string s = "closed";
    for (int fd : fds) s.append(" ").append(std::to_string(fd));
    return s;
}

// Equal bytes; otherwise where they differ first, briefly.
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
    return testing::AssertionFailure()
           << got.size() << " bytes instead of " << want.size() << ", first difference at " << at
           << ": " << testing::PrintToString(got.substr(at, 48));
}

bool has(const std::vector<int>& fds, int fd) {
    return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

// Whatever the caller left closed, no file of the tool becomes standard
// input, output or error: the output and the messages meant for a closed
// descriptor go nowhere, and the environment, the configuration and the
// lock file get nothing of them.
TEST_F(Plumbing, ClosedStandardDescriptors) {
    const std::vector<std::vector<int>> closed_sets = {{0}, {1}, {2}, {1, 2}, {0, 2}, {0, 1, 2}};
    const std::vector<std::string> before = {"a=1", "b=2"};
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out, err;
        int status;
        std::vector<std::string> after;  // the stored entries afterwards
    };
    const Case cases[] = {
        {"kvshow", {"a"}, "a=1\n", "", 0, before},
        {"kvshow", {"nope"}, "", "## Error: \"nope\" not defined\n", 1, before},
        {"kvput", {"c", "3"}, "", "", 0, {"a=1", "b=2", "c=3"}},
        {"kvput", {"-s", dir / "nope"}, "", "I cannot open " + dir / "nope" + " for reading\n", 1,
         before},
        // The script "d 4" on standard input; closed, it cannot be read
        // (and is not the empty script of /dev/null).
        {"kvput", {"-s", "-"}, "", "", 0, {"a=1", "b=2", "d=4"}},
    };
    for (const auto& closed : closed_sets) {
        for (const auto& c : cases) {
            SCOPED_TRACE(closed_text(closed) + ": " + c.name + " " + testing::PrintToString(c.args));
            write_file(dir / "env.bin", image);
            Launch how;
            how.closed = closed;
            how.input = "d 4\n";
            how.timeout_seconds = HANG_GUARD_SECONDS;
            RunResult r = run_tool(c.name, with_config(c.args), how);
            bool no_input = c.args[0] == "-s" && c.args[1] == "-" && has(closed, 0);
            EXPECT_EQ(r.status, no_input ? 1 : c.status);
            EXPECT_EQ(r.out, has(closed, 1) ? "" : c.out);
            EXPECT_EQ(r.err, has(closed, 2) ? "" : no_input ? "Read error on -: Bad file descriptor\n" : c.err);
            EXPECT_EQ(entries(), no_input ? before : c.after);
            EXPECT_TRUE(image_crc_valid(read_file(dir / "env.bin")));
            EXPECT_EQ(read_file(dir / "cfg"), config);
            EXPECT_EQ(read_file(dir / "kvshow.lock"), "");
        }
    }
}

// A write that fails, with its message due on a closed standard error:
// the single copy in the file stays exactly as it was.  The tool may
// write no file beyond 64 KiB, so the new copy cannot be written.
TEST_F(Plumbing, FailingWriteWithClosedStandardDescriptors) {
    const std::vector<std::vector<int>> closed_sets = {{}, {2}, {1, 2}, {0, 1, 2}};
    for (const auto& closed : closed_sets) {
        SCOPED_TRACE(closed_text(closed));
        Launch how;
        how.closed = closed;
        how.limits = {{RLIMIT_FSIZE, 65536}};
        how.timeout_seconds = HANG_GUARD_SECONDS;
        RunResult r = run_tool("kvput", with_config({"c", "3"}), how);
        EXPECT_EQ(r.status, 1);
        // Not killed by SIGXFSZ, and told the real error, not the short
        // count's: the rest of the write learns it.
        if (!has(closed, 2)) {
            EXPECT_NE(r.err.find("Write error on " + dir / "env.bin" + ": File too large\n"), std::string::npos)
                << r.err;
        }
        EXPECT_TRUE(same_bytes(read_file(dir / "env.bin"), image));
        EXPECT_EQ(read_file(dir / "cfg"), config);
        EXPECT_EQ(read_file(dir / "kvshow.lock"), "");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3)
            << "only env.bin, cfg and the lock file";
    }
}

// Anything but a regular file at the lock path is refused at once; a FIFO
// never blocks the open, with or without a reader.
TEST_F(Plumbing, LockPathHoldsNoLockFile) {
    struct Case {
        const char* what;
        bool needs_root;
        std::function<int(const std::string&)> plant;  // makes it; a descriptor to keep open, or -1
    };
    const Case cases[] = {
        {"a FIFO", false, [](const std::string& p) { return mkfifo(p.c_str(), 0666) ? -2 : -1; }},
        {"a FIFO with a reader", false,
         [](const std::string& p) {
             return mkfifo(p.c_str(), 0666) ? -2 : open(p.c_str(), O_RDONLY | O_NONBLOCK);
         }},
        {"a directory", false, [](const std::string& p) { return mkdir(p.c_str(), 0777) ? -2 : -1; }},
        {"a socket", false,
         [](const std::string& p) {
             int s = socket(AF_UNIX, SOCK_STREAM, 0);
             struct sockaddr_un addr = {};
             addr.sun_family = AF_UNIX;
             if (p.size() >= sizeof(addr.sun_path)) return -2;
             strcpy(addr.sun_path, p.c_str());
             if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr))) return -2;
             return s;
         }},
        // The null device's own numbers: opening it does no harm.
        {"a character device", true,
         [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) ? -2 : -1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && geteuid() != 0) {
            std::cout << "skipped without root: " << c.what << "\n";
            continue;
        }
        write_file(dir / "env.bin", image);
        TempDir locks;
        std::string lock = locks / "kvshow.lock";
        int keep = c.plant(lock);
        ASSERT_NE(keep, -2) << strerror(errno);
        for (auto [name, words] : {std::pair<const char*, std::vector<std::string>>{"kvshow", {"a"}},
                                   {"kvput", {"a", "5"}}}) {
            Launch how;
            how.timeout_seconds = HANG_GUARD_SECONDS;
            words.insert(words.begin(), {"-c", dir / "cfg", "-l", locks.path()});
            RunResult r = run_tool(name, words, how);
            EXPECT_EQ(r.err, "Error opening lock file " + lock + "\n") << name;
            EXPECT_EQ(r.status, 1) << name;
            EXPECT_EQ(r.out, "") << name;
        }
        if (keep >= 0) close(keep);
        EXPECT_TRUE(same_bytes(read_file(dir / "env.bin"), image));
    }

    // A hard link to another file: that file could be anybody's (the
    // shadow file, a log), and it is neither emptied nor written.
    {
        TempDir locks;
        write_file(locks / "victim", "root's own data\n");
        const std::string lock = locks / "kvshow.lock";
        ASSERT_EQ(link((locks / "victim").c_str(), lock.c_str()), 0);
        for (const char* name : {"kvshow", "kvput"}) {
            RunResult r = run_tool(name, {"-c", dir / "cfg", "-l", locks.path(), "a", "5"});
            EXPECT_EQ(r.err, "Error opening lock file " + lock + "\n") << name;
            EXPECT_EQ(r.status, 1) << name;
        }
        EXPECT_EQ(read_file(locks / "victim"), "root's own data\n");
        EXPECT_TRUE(same_bytes(read_file(dir / "env.bin"), image));
    }

    // A regular file left there, whoever made it, is the lock file, and
    // nothing is ever written to it.
    write_file(dir / "kvshow.lock", "stale");
    RunResult r = run_tool("kvput", with_config({"a", "5"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"b=2", "a=5"}));
    EXPECT_TRUE(fs::is_regular_file(dir / "kvshow.lock"));
    EXPECT_EQ(read_file(dir / "kvshow.lock"), "stale");
}

// A script that cannot be read is no script that ended: its read error is
// reported, the status is 1, and the lines read before it are committed.
TEST_F(Plumbing, ScriptReadErrors) {
    // A directory opens for reading, and its first read fails.
    RunResult r = run_tool("kvput", with_config({"-s", dir.path()}));
    EXPECT_EQ(r.err, "Read error on " + dir.path() + ": Is a directory\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes(read_file(dir / "env.bin"), image));

    Launch how;
    how.stdin_path = dir.path();
    r = run_tool("kvput", with_config({"-s", "-"}), how);
    EXPECT_EQ(r.err, "Read error on -: Is a directory\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(same_bytes(read_file(dir / "env.bin"), image));
}

// A line longer than the memory the tool may have: the line reader's
// buffer cannot grow to hold it, and that is a read error, not the end of
// the script.  (AddressSanitizer cannot run under a small address space.)
TEST_F(Plumbing, ScriptLineBeyondTheMemoryLimit) {
    if (SANITIZED) GTEST_SKIP() << "AddressSanitizer needs more address space than the limit";
    if (const char* emu = getenv("KVSTORE_EMULATOR"); emu && *emu)
        GTEST_SKIP() << "the emulator needs more address space than the limit";
    // One good line, then 256 MiB of a hole: NUL bytes and no LF.
    std::string script = dir / "script";
    write_file(script, "c 3\n");
    ASSERT_EQ(truncate(script.c_str(), off_t(256) << 20), 0);
    Launch how;
    how.limits = {{RLIMIT_AS, rlim_t(64) << 20}};
    how.timeout_seconds = HANG_GUARD_SECONDS;
    RunResult r = run_tool("kvput", with_config({"-s", script}), how);
    EXPECT_EQ(r.err, "Read error on " + script + ": Cannot allocate memory\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"a=1", "b=2", "c=3"}));
}

}  // namespace
