// SPDX-License-Identifier: MIT
// The front end through the real executable: names, option passes, usage
// and version texts, exit statuses, the lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/cli.h"

namespace {

const std::string PRINT_USAGE =
    "Usage: kvshow [OPTIONS]... [VARIABLE]...\n"
    "Print variables from Corvane environment\n"
    "\n"
    " -h, --help           print this help.\n"
    " -v, --version        display version\n"
    " -c, --config         configuration file, default:/etc/kvstore.config\n"
    " -n, --noheader       do not repeat variable name in output\n"
    " -l, --lock           lock node, default:/var/lock\n"
    "\n";

const std::string SET_USAGE =
    "Usage: kvput [OPTIONS]... [VARIABLE]...\n"
    "Modify variables in Corvane environment\n"
    "\n"
    " -h, --help           print this help.\n"
    " -v, --version        display version\n"
    " -c, --config         configuration file, default:/etc/kvstore.config\n"
    " -l, --lock           lock node, default:/var/lock\n"
    " -s, --script         batch mode to minimize writes\n"
    "\n"
    "Examples:\n"
    "  kvput foo bar   set variable foo equal bar\n"
    "  kvput foo       clear variable foo\n"
    "  kvput --script file run batch script\n"
    "\n"
    "Script Syntax:\n"
    "  key [space] value\n"
    "  lines starting with '#' are treated as comment\n"
    "\n"
    "  A variable without value will be deleted. Any number of spaces are\n"
    "  allowed between key and value. Space inside of the value is treated\n"
    "  as part of the value itself.\n"
    "\n"
    "Script Example:\n"
    "  netdev         eth0\n"
    "  kernel_addr    400000\n"
    "  foo            empty empty empty    empty empty empty\n"
    "  bar\n"
    "\n";

const std::string VERSION = "Compiled with Corvane 2022.07\n";

// A single copy in a plain file with a known environment, its lock
// directory beside it.
class Frontend : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "env.bin", make_image({"a=1", "b=2"}));
        write_file(dir / "cfg", dir / "env.bin" + " 0 0x20000\n");
    }
    std::vector<std::string> with_config(std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", dir / "cfg", "-l", dir.path()});
        return args;
    }
    TempDir dir;
};

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    const std::string* err;   // exact standard error, or null
    std::string err_start;    // the scanner's own words, when err is the usage behind them
    int status;
    std::string out;
};

TEST_F(Frontend, OptionPassesAndTheirTexts) {
    const OptionCase cases[] = {
        {"kvshow", {"--help"}, &PRINT_USAGE, "", 0, ""},
        {"kvshow", {"-h", "x"}, &PRINT_USAGE, "", 0, ""},
        {"kvput", {"-h", "x"}, &SET_USAGE, "", 0, ""},
        {"kvput", {"--help"}, &SET_USAGE, "", 0, ""},
        {"kvshow", {"-v"}, &VERSION, "", 0, ""},
        {"kvput", {"--version"}, &VERSION, "", 0, ""},
        // The first pass sees help and version wherever they stand.
        {"kvshow", {"-x", "-v"}, &VERSION, "", 0, ""},
        {"kvshow", {"-s", "f", "--help"}, &PRINT_USAGE, "", 0, ""},
        {"kvput", {"-n", "a", "-h", "y"}, &SET_USAGE, "", 0, ""},
        // The second pass rejects what the personality does not take.
        {"kvshow", {"-s", "file"}, nullptr, "", 1, ""},
        {"kvshow", {"--script", "file"}, nullptr, "", 1, ""},
        {"kvput", {"-n", "name"}, nullptr, "", 1, ""},
        {"kvput", {"--noheader", "name"}, nullptr, "", 1, ""},
        {"kvshow", {"-x"}, nullptr, "invalid option -- 'x'", 1, ""},
        {"kvshow", {"--bogus"}, nullptr, "unrecognized option '--bogus'", 1, ""},
        {"kvshow", {"-h"}, nullptr, "option requires an argument -- 'h'", 1, ""},
        {"kvput", {"-c"}, nullptr, "option requires an argument -- 'c'", 1, ""},
        // The first pass knows that -s takes an argument: -v here is the
        // script's name, not the version.
        {"kvshow", {"-s", "-v"}, nullptr, "", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + testing::PrintToString(c.args));
        RunResult r = run_tool(c.name, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        const std::string& usage = std::string(c.name) == "kvshow" ? PRINT_USAGE : SET_USAGE;
        if (c.err) {
            EXPECT_EQ(r.err, *c.err);
        } else if (c.err_start.empty()) {
            EXPECT_EQ(r.err, usage);
        } else {
            // The scanner's complaint, then the usage.
            ASSERT_GE(r.err.size(), usage.size());
            EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
            EXPECT_NE(r.err.find(c.err_start), std::string::npos) << r.err;
        }
    }
    // Help, version and option errors end before the lock file is touched.
    EXPECT_FALSE(std::filesystem::exists(dir / "kvshow.lock"));
}

TEST_F(Frontend, IdentityFromTheLastPathComponentOnly) {
    const std::string crisis =
        "Identity crisis - may be called as `kvshow' or as `kvput' but not as `%s'\n";
    for (std::string name : {"kvshow2", "KVSHOW", "kvputx", "show"}) {
        RunResult r = run_tool(name, with_config({"a"}));
        std::string want = crisis;
        want.replace(want.find("%s"), 2, name);
        EXPECT_EQ(r.err, want);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
    }
    // Started through a path: the name behind the last '/' decides.
    std::filesystem::create_directories(dir / "usr/sbin");
    std::filesystem::create_symlink(std::filesystem::absolute(tool_path()), dir / "usr/sbin/kvshow");
    RunResult r = run_tool(dir / "usr/sbin/kvshow", with_config({"a"}));
    EXPECT_EQ(r.out, "a=1\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Frontend, DispatchOfTheWordsLeft) {
    // -a takes an argument and does nothing.
    RunResult r = run_tool("kvshow", with_config({"-a", "anything", "b"}));
    EXPECT_EQ(r.out, "b=2\n");
    EXPECT_EQ(r.status, 0);

    // Any non-zero result of the operation is exit status 1.
    r = run_tool("kvshow", with_config({"nope"}));
    EXPECT_EQ(r.err, "## Error: \"nope\" not defined\n");
    EXPECT_EQ(r.status, 1);

    // kvput with no words reports the missing name; with a script, words
    // left over are ignored.
    r = run_tool("kvput", with_config({}));
    EXPECT_EQ(r.err, "## Error: variable name missing\n");
    EXPECT_EQ(r.status, 1);
    write_file(dir / "script", "c 3\n");
    r = run_tool("kvput", with_config({"-s", dir / "script", "extra", "words"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run_tool("kvshow", with_config({})).out, "a=1\nb=2\nc=3\n");

    // A script named anywhere keeps its argument, next to other options
    // and glued to -s.
    write_file(dir / "other.cfg", dir / "env.bin" + " 0 0x20000\n");
    write_file(dir / "d.txt", "d 4\n");
    r = run_tool("kvput", {"-s", dir / "d.txt", "-c", dir / "other.cfg", "-l", dir.path()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    write_file(dir / "e.txt", "e 5\n");
    r = run_tool("kvput", {"-s" + dir / "e.txt", "-c", dir / "cfg", "-l", dir.path()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run_tool("kvshow", with_config({})).out, "a=1\nb=2\nc=3\nd=4\ne=5\n");

    // Of several scripts the last one given is run, and only it.
    write_file(dir / "f.txt", "f 6\n");
    r = run_tool("kvput", with_config({"-s", dir / "missing.txt", "--script", dir / "f.txt"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    r = run_tool("kvput", with_config({"-s", dir / "f.txt", "-s", dir / "missing.txt"}));
    EXPECT_EQ(r.err, "I cannot open " + dir / "missing.txt" + " for reading\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(run_tool("kvshow", with_config({})).out, "a=1\nb=2\nc=3\nd=4\ne=5\nf=6\n");

    // A later -c overrides an earlier one.
    r = run_tool("kvshow", {"-c", dir / "missing", "-c", dir / "cfg", "-l", dir.path(), "a"});
    EXPECT_EQ(r.out, "a=1\n");
}

TEST_F(Frontend, LockFile) {
    // Both names lock kvshow.lock in the lock directory.
    ASSERT_EQ(run_tool("kvput", with_config({"x", "1"})).status, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "kvshow.lock"));

    RunResult r = run_tool("kvshow", {"-c", dir / "cfg", "-l", dir / "nowhere", "a"});
    EXPECT_EQ(r.err, "Error opening lock file " + dir / "nowhere" + "/kvshow.lock\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");

    // A symbolic link planted at the lock path is not followed.
    TempDir locks;
    write_file(locks / "victim", "keep me");
    std::filesystem::create_symlink(locks / "victim", locks / "kvshow.lock");
    r = run_tool("kvput", {"-c", dir / "cfg", "-l", locks.path(), "a", "9"});
    EXPECT_EQ(r.err, "Error opening lock file " + locks / "kvshow.lock" + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(locks / "victim"), "keep me");
    EXPECT_EQ(run_tool("kvshow", with_config({"a"})).out, "a=1\n");
}

TEST_F(Frontend, LockExcludesOtherInvocations) {
    int fd = open((dir / "kvshow.lock").c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // A kvput started now must wait for the lock before it touches the
    // storage; the change appears only once the lock is released.
    pid_t child = fork();
    if (child == 0) {
        RunResult r = run_tool("kvput", with_config({"a", "5"}));
        _exit(r.status);
    }
    usleep(300 * 1000);
    EXPECT_EQ(image_entries(read_file(dir / "env.bin")), (std::vector<std::string>{"a=1", "b=2"}));
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "kvput did not wait for the lock";
    flock(fd, LOCK_UN);
    close(fd);
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(run_tool("kvshow", with_config({"a"})).out, "a=5\n");
}

}  // namespace
