// The temporary file of a single copy in a plain file: named after its
// file, and removed by the next write when a kill or a power cut left it.
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            std::string a = "a", v = std::to_string(round), c = dir / "cfg", l = dir.path();
            std::string tool = tool_path();
            execl(tool.c_str(), "kvput", "-c", c.c_str(), "-l", l.c_str(), a.c_str(), v.c_str(), nullptr);
            _exit(127);
        }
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

}  // namespace
