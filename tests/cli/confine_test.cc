// SPDX-License-Identifier: MIT
// The kernel holds kvshow and kvput to the copies they were configured
// for: the tool built with a seam that writes elsewhere (main/escape.cc),
// on this machine's kernel, which must have Landlock.
#include <errno.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "env/image.h"

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::string>;

const std::string BAD_CRC = "Warning: Bad CRC, using default environment\n";
const std::string VICTIM = "someone else's data\n";

long landlock_abi() {
#ifdef SYS_landlock_create_ruleset
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u);
#else
    return -1;
#endif
}

// Environment variables for one run of the tool, removed afterwards.
class Env {
public:
    explicit Env(const std::map<std::string, std::string>& vars) : vars_(vars) {
        for (auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
    }
    ~Env() {
        for (auto& [k, v] : vars_) unsetenv(k.c_str());
    }

private:
    std::map<std::string, std::string> vars_;
};

class Confinement : public ::testing::Test {
protected:
    void SetUp() override {
        // The seam's build is this build: it says nothing of another one
        // under test (a cross build under emulation).
        if (getenv("KVSTORE_TOOL") || getenv("KVSTORE_EMULATOR"))
            GTEST_SKIP() << "the tool under test is another build than the one with the seam";
        if (landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
        fs::create_directory(dir / "bin");
        for (const char* name : {"kvshow", "kvput"}) fs::create_symlink(KVSTORE_ESCAPE_TOOL, dir / "bin/" + name);
        fs::create_directory(dir / "env");
        fs::create_directory(dir / "elsewhere");
        victim = dir / "elsewhere/victim";
        write_file(victim, VICTIM);
    }
    void configure(const std::string& lines) { write_file(dir / "cfg", lines); }
    RunResult run(const std::string& name, std::vector<std::string> args,
                  const std::map<std::string, std::string>& vars = {}) {
        args.insert(args.begin(), {"-c", dir / "cfg", "-l", dir.path()});
        Env env(vars);
        return run_tool(dir / "bin/" + name, args);
    }
    // The entries of the directory of the environment.
    std::vector<std::string> env_dir() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir / "env")) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    std::string victim;
};

// A write-open of a copy that also writes another file fails with EACCES
// inside the kernel: the command fails with its usual message, the other
// file and both copies stay as they were.  Without Landlock (the kernel's
// answers to the ruleset call) the same seam does write the other file:
// the refusal is the kernel's.
TEST_F(Confinement, AWriteElsewhereIsRefusedByTheKernel) {
    configure(dir / "env/env0 0 0x20000\n" + dir / "env/env1 0 0x20000\n");
    const std::string copy0 = make_image({"a=1"}, true, 1);
    const std::string copy1 = make_image({"a=0"}, true, 0);
    write_file(dir / "env/env0", copy0);
    write_file(dir / "env/env1", copy1);
    const std::map<std::string, std::string> escape = {{"KVSTORE_ESCAPE_FROM", "env1"},
                                                       {"KVSTORE_ESCAPE_TO", victim}};

    RunResult r = run("kvput", {"a", "2"}, escape);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Can't open " + dir / "env/env1" + ": Permission denied\nError: can't write kvstore to flash\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(victim), VICTIM);
    EXPECT_EQ(read_file(dir / "env/env0"), copy0);
    EXPECT_EQ(read_file(dir / "env/env1"), copy1);

    for (int err : {ENOSYS, EOPNOTSUPP, EPERM}) {
        SCOPED_TRACE(err);
        write_file(victim, VICTIM);
        write_file(dir / "env/env0", copy0);
        write_file(dir / "env/env1", copy1);
        auto unconfined = escape;
        unconfined["KVSTORE_ESCAPE_REFUSE"] = "create:" + std::to_string(err);
        r = run("kvput", {"a", "2"}, unconfined);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(victim), "escaped\n" + VICTIM.substr(8));
        EXPECT_EQ(image_entries(read_file(dir / "env/env1"), true), (Entries{"a=2"}));
    }
}

// The same for a block device written in place.
TEST_F(Confinement, AWriteElsewhereBesideABlockDeviceIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    write_file(dir / "disk", std::string(1 << 20, '\0'));
    LoopDevice loop(dir / "disk");
    if (!loop.ok()) GTEST_SKIP() << "no loop device available";
    configure(loop.path() + " 0 0x20000\n");
    RunResult r = run("kvput", {"a", "1"},
                      {{"KVSTORE_ESCAPE_FROM", fs::path(loop.path()).filename()}, {"KVSTORE_ESCAPE_TO", victim}});
    EXPECT_EQ(r.err, BAD_CRC + "Can't open " + loop.path() + ": Permission denied\nError: can't write kvstore to flash\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(victim), VICTIM);
    ASSERT_EQ(system(("blockdev --flushbufs " + loop.path()).c_str()), 0);
    EXPECT_EQ(read_file(dir / "disk"), std::string(1 << 20, '\0'));
}

// Once restricted, kvshow may write nothing at all, and kvput with one
// copy in a plain file nothing but that file's replacement: a file beside
// it is not opened for writing, nor truncated.  Both commands still do
// their job.
TEST_F(Confinement, WhatIsLeftToWrite) {
    const std::string env = dir / "env/env";
    configure(env + " 0 0x20000\n");
    write_file(env, make_image({"a=1"}));
    const std::string beside = dir / "env/beside";
    write_file(beside, VICTIM);
    struct Case {
        const char* command;
        std::vector<std::string> args;
        std::string target;
        std::string out;
        Entries after;
    } cases[] = {
        {"kvshow", {"a"}, victim, "a=1\n", {"a=1"}},
        {"kvshow", {"a"}, env, "a=1\n", {"a=1"}},
        {"kvput", {"b", "2"}, victim, "", {"a=1", "b=2"}},
        {"kvput", {"c", "3"}, beside, "", {"a=1", "b=2", "c=3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + (" " + c.target));
        const std::string before = read_file(c.target);
        RunResult r = run(c.command, c.args, {{"KVSTORE_ESCAPE_TRY", c.target}});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "escape: Permission denied\n");
        EXPECT_EQ(r.status, 0);
        if (c.target != env) {
            EXPECT_EQ(read_file(c.target), before);
        }
        EXPECT_EQ(image_entries(read_file(env)), c.after);
        EXPECT_EQ(env_dir(), (Entries{"beside", "env"}));
    }
}

// A failure once the ruleset exists stops the command before anything is
// written, and the replacement made ahead of the write is gone.
TEST_F(Confinement, AFailedRestrictionStopsTheCommand) {
    configure(dir / "env/env 0 0x20000\n");
    const std::string image = make_image({"a=1"});
    write_file(dir / "env/env", image);
    struct Case {
        const char* command;
        std::string refuse;
        std::string err;
    } cases[] = {
        {"kvput", "add_rule:12", "Cannot restrict file-system access: Cannot allocate memory\n"},
        {"kvput", "no_new_privs:22", "Cannot restrict file-system access: Invalid argument\n"},
        {"kvput", "restrict:1", "Cannot restrict file-system access: Operation not permitted\n"},
        {"kvput", "create:12", "Cannot restrict file-system access: Cannot allocate memory\n"},
        {"kvshow", "restrict:1", "Cannot restrict file-system access: Operation not permitted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + (" " + c.refuse));
        RunResult r = run(c.command, {"a", "2"}, {{"KVSTORE_ESCAPE_REFUSE", c.refuse}});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(dir / "env/env"), image);
        EXPECT_EQ(env_dir(), (Entries{"env"}));
    }
}

}  // namespace
