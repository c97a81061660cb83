// SPDX-License-Identifier: MIT
// The temporary file of a single copy in a plain file: named after its
// file, and removed by the next write when a kill or a power cut left it.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "env/image.h"

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::string>;

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
    return out;
}

// Starts kvput with the configuration `cfg` and the lock directory
// `locks`, setting a to `value`, its output on /dev/null.
pid_t start_kvput(const std::string& cfg, const std::string& locks, const std::string& value) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        const std::string tool = tool_path();
        execl(tool.c_str(), "kvput", "-c", cfg.c_str(), "-l", locks.c_str(), "a", value.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

class Litter : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        fs::create_directory(data);
        write_file(data + "/env", make_image({"a=1"}));
        write_file(dir / "cfg", data + "/env 0 0x20000\n");
    }
    RunResult put(std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", dir / "cfg", "-l", dir.path()});
        return run_tool("kvput", args);
    }
    TempDir dir;
    std::string data;
};

// What a write removes: only its own file's temporary files, regular, of
// this user, not held by a writer in flight.
TEST_F(Litter, TheNextWriteRemovesOnlyItsOwnStaleFiles) {
    const bool root = geteuid() == 0;
    const std::string stale = data + "/.env.kvstore-AbC123";
    write_file(stale, "left by a power cut");
    // Still being written by a kvput under another lock directory.
    const std::string held = data + "/.env.kvstore-Held01";
    write_file(held, "in flight");
    int held_fd = open(held.c_str(), O_RDONLY);
    ASSERT_EQ(flock(held_fd, LOCK_EX), 0);
    write_file(data + "/.other.kvstore-Other1", "another environment's");
    write_file(data + "/.env.kvstore-Seven12", "not one of ours: seven characters");
    write_file(data + "/env.kvstore-NoDot1", "not one of ours: no dot");
    fs::create_directory(data + "/.env.kvstore-Dir001");
    // Named like one, but no regular file: a FIFO, and (as root) a device.
    ASSERT_EQ(mkfifo((data + "/.env.kvstore-Fifo01").c_str(), 0600), 0);
    if (root) {
        ASSERT_EQ(mknod((data + "/.env.kvstore-Node01").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }
    write_file(dir / "victim", "kept");
    fs::create_symlink(dir / "victim", data + "/.env.kvstore-Link01");
    if (root) {
        write_file(data + "/.env.kvstore-Nobod1", "another user's");
        ASSERT_EQ(chown((data + "/.env.kvstore-Nobod1").c_str(), 65534, 65534), 0);
    }
    std::set<std::string> before = names_in(data);

    RunResult r = put({"a", "2"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::set<std::string> want = before;
    want.erase(".env.kvstore-AbC123");
    EXPECT_EQ(names_in(data), want);
    EXPECT_EQ(read_file(dir / "victim"), "kept");
    EXPECT_EQ(read_file(held), "in flight");
    EXPECT_EQ(image_entries(read_file(data + "/env")), Entries{"a=2"});
    close(held_fd);

    // Once its writer is gone, the held one goes too.
    ASSERT_EQ(put({"a", "3"}).status, 0);
    want.erase(".env.kvstore-Held01");
    EXPECT_EQ(names_in(data), want);
}

// A kvput killed at any moment leaves at most one file beside the
// environment, named after it, and the next write removes it.
TEST_F(Litter, AKilledWriteLeavesANamedFileThatTheNextWriteRemoves) {
    if (getenv("KVSTORE_EMULATOR")) GTEST_SKIP() << "kills the tool itself, not an emulator";
    const std::regex ours(R"(\.env\.kvstore-[A-Za-z0-9]{6})");
    std::mt19937 rng(1234);
    int left = 0;
    for (int round = 0; round < 150; round++) {
        pid_t pid = start_kvput(dir / "cfg", dir.path(), std::to_string(round));
        ASSERT_GE(pid, 0);
        struct timespec pause = {0, long(rng() % 3000) * 1000};
        nanosleep(&pause, nullptr);
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        for (const std::string& name : names_in(data)) {
            if (name == "env") continue;
            EXPECT_TRUE(std::regex_match(name, ours)) << name;
            ++left;
        }
        EXPECT_LE(names_in(data).size(), 2u);
        if (names_in(data).count("env")) {
            std::string image = read_file(data + "/env");
            EXPECT_TRUE(image_crc_valid(image)) << "round " << round;
        }
    }
    printf("%d killed writes left a temporary file\n", left);
    RunResult r = put({"a", "done"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(names_in(data), std::set<std::string>{"env"});
}

// Writers of one file under different lock directories (a mistake, but
// one that must not turn into a failure): none of them ever removes a
// temporary file that another one still has in flight, whatever the
// timing.
TEST_F(Litter, WritersUnderOtherLockDirectoriesKeepTheirTemporaryFiles) {
    constexpr int WRITERS = 3;
    std::vector<pid_t> pids;
    for (int w = 0; w < WRITERS; w++) {
        fs::create_directory(dir / ("locks" + std::to_string(w)));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string locks = dir / ("locks" + std::to_string(w));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
            int failures = 0;
            for (int n = 0; std::chrono::steady_clock::now() < until; n++) {
                RunResult r = run_tool("kvput", {"-c", dir / "cfg", "-l", locks, "a", std::to_string(n)});
                if (r.status != 0) {
                    fprintf(stderr, "writer %d: %s", w, r.err.c_str());
                    failures++;
                }
            }
            _exit(failures ? 1 : 0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
    }
    EXPECT_EQ(names_in(data), std::set<std::string>{"env"});
    EXPECT_TRUE(image_crc_valid(read_file(data + "/env")));
}

// A name too long for ".NAME.kvstore-XXXXXX" gets a temporary name of its
// own (a prefix of the name and a hash of all of it): it is still
// replaced in one rename, and the sweep of one long name never takes the
// leftovers of another that begins alike.
TEST_F(Litter, LongNamesAreReplacedToo) {
    if (getenv("KVSTORE_EMULATOR")) GTEST_SKIP() << "kills the tool itself, not an emulator";
    const std::string stem(245, 'L');  // too long for the plain temporary name
    const std::string a = data + "/" + stem + "-a", b = data + "/" + stem + "-b";
    for (const std::string& f : {a, b}) write_file(f, make_image({"a=1"}));
    write_file(dir / "cfg-a", a + " 0 0x20000\n");
    write_file(dir / "cfg-b", b + " 0 0x20000\n");
    fs::remove(data + "/env");
    auto put_to = [&](const std::string& cfg, const std::string& value) {
        return run_tool("kvput", {"-c", cfg, "-l", dir.path(), "a", value});
    };
    const std::set<std::string> files = {stem + "-a", stem + "-b"};

    struct stat before, after;
    ASSERT_EQ(stat(a.c_str(), &before), 0);
    RunResult r = put_to(dir / "cfg-a", "2");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(stat(a.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "written in place";
    EXPECT_EQ(image_entries(read_file(a)), Entries{"a=2"});
    EXPECT_EQ(names_in(data), files);

    // A killed write of b leaves its temporary file.  b holds 16 MiB behind
    // its copy, which each write carries over into the temporary file:
    // long enough to see the file and kill the write while it is there.
    std::string b_bytes = make_image({"a=1"});
    b_bytes.append(size_t(16) << 20, 'd');
    write_file(b, b_bytes);
    std::string left;
    for (int round = 0; round < 20 && left.empty(); round++) {
        pid_t pid = start_kvput(dir / "cfg-b", dir.path(), "9");
        ASSERT_GE(pid, 0);
        int status;
        bool ended = false;
        while (left.empty() && !ended) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            for (const std::string& name : names_in(data))
                if (!files.count(name)) left = name;
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        // Seen just before the rename that took it: none left.
        if (!left.empty() && !fs::exists(data + "/" + left)) left.clear();
    }
    ASSERT_FALSE(left.empty()) << "no write was killed in flight";
    EXPECT_LE(left.size(), size_t(NAME_MAX));
    EXPECT_TRUE(left[0] == '.' && left.compare(1, 200, stem, 0, 200) == 0) << left;

    // a's write leaves it; b's removes it.
    ASSERT_EQ(put_to(dir / "cfg-a", "3").status, 0);
    EXPECT_TRUE(names_in(data).count(left));
    ASSERT_EQ(put_to(dir / "cfg-b", "4").status, 0);
    EXPECT_EQ(names_in(data), files);
    EXPECT_EQ(image_entries(read_file(b)), Entries{"a=4"});
}

}  // namespace
