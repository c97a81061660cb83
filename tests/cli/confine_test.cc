// SPDX-License-Identifier: MIT
// The kernel holds kvshow, kvput and the kvstore command to the copies
// they were configured for: each built with a seam that writes elsewhere
// (main/escape.cc), on this machine's kernel, which must have Landlock.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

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
        if (*KVSTORE_ESCAPE_COMMAND) fs::create_symlink(KVSTORE_ESCAPE_COMMAND, dir / "bin/kvstore");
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

// truncate(2) opens nothing: only Landlock's truncate right, which the
// kernel knows from ABI 3 on, refuses it.  The rights handled are those of
// the ABI the kernel reports (the seam reports an older one): from 3 on a
// truncation of anything but a copy kvput writes is refused, below 3 it
// stays possible.
TEST_F(Confinement, TruncationIsRefusedFromAbiThree) {
    if (landlock_abi() < 3) GTEST_SKIP() << "this kernel's Landlock has no truncate right";
    const std::string env = dir / "env/env";
    const std::string beside = dir / "env/beside";
    configure(env + " 0 0x20000\n");
    struct Case {
        const char* command;
        std::vector<std::string> args;
        const char* abi;  // reported by the seam; "" the kernel's own
        std::string target;
        bool refused;
    } cases[] = {
        {"kvput", {"b", "2"}, "1", victim, false},
        {"kvput", {"b", "2"}, "2", victim, false},
        {"kvput", {"b", "2"}, "3", victim, true},
        {"kvput", {"b", "2"}, "3", beside, true},
        {"kvput", {"b", "2"}, "4", victim, true},
        {"kvput", {"b", "2"}, "", beside, true},
        {"kvshow", {"a"}, "2", victim, false},
        {"kvshow", {"a"}, "3", env, true},
        {"kvshow", {"a"}, "", victim, true},
        {"kvstore", {"status"}, "3", victim, true},
        {"kvstore", {"status"}, "", env, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + (" ABI " + (*c.abi ? std::string(c.abi) : "of the kernel")) + " " + c.target);
        if (std::string(c.command) == "kvstore" && !*KVSTORE_ESCAPE_COMMAND) continue;
        write_file(env, make_image({"a=1"}));
        write_file(beside, VICTIM);
        write_file(victim, VICTIM);
        const std::string before = read_file(c.target);
        std::map<std::string, std::string> vars = {{"KVSTORE_ESCAPE_TRUNCATE", c.target}};
        if (*c.abi) vars["KVSTORE_ESCAPE_ABI"] = c.abi;
        RunResult r = run(c.command, c.args, vars);
        EXPECT_EQ(r.err, c.refused ? "truncate: Permission denied\n" : "truncate: done\n");
        EXPECT_EQ(r.status, 0);
        if (c.refused) EXPECT_EQ(read_file(c.target), before);
        else EXPECT_EQ(read_file(c.target), before.substr(0, 1));
    }
}

// A pair on two block devices with a force_ro switch each, both set, in a
// simulated sysfs (as eMMC boot partitions have them): the write right
// goes to the switch of the copy that is written, not to the loaded
// copy's.  kvput and kvstore repair clear the written copy's switch for
// the write and set it again; the loaded copy's switch cannot be written
// at all.  kvstore repair --defaults writes both copies, and so both
// switches.
class ConfineBootPartitions : public Confinement {
protected:
    void SetUp() override {
        Confinement::SetUp();
        if (IsSkipped()) return;
        if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        for (int i = 0; i < 2; i++) {
            const std::string disk = dir / ("disk" + std::to_string(i));
            write_file(disk, std::string(1 << 18, '\0'));
            loops[i] = std::make_unique<LoopDevice>(disk);
            if (!loops[i]->ok()) GTEST_SKIP() << "no loop device available";
            struct stat st;
            ASSERT_EQ(stat(loops[i]->path().c_str(), &st), 0);
            const std::string entry =
                dir / ("sysfs/" + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
            fs::create_directories(entry);
            force_ro[i] = entry + "/force_ro";
        }
        configure(loops[0]->path() + " 0 0x20000\n" + loops[1]->path() + " 0 0x20000\n");
    }
    // Sets both switches, with a time of change long past.
    void set_switches() {
        for (const std::string& sw : force_ro) {
            write_file(sw, "1\n");
            const struct timespec past[2] = {{1000, 0}, {1000, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, sw.c_str(), past, 0), 0);
        }
    }
    // Whether switch `i` was written since set_switches().
    bool switch_written(int i) {
        struct stat st;
        return stat(force_ro[i].c_str(), &st) == 0 && st.st_mtim.tv_sec != 1000;
    }
    void store(int i, const std::string& image) {
        const int fd = open(loops[i]->path().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, image.data(), image.size(), 0), ssize_t(image.size()));
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
    }
    std::string stored(int i) {
        std::string image(ENV_IMAGE_SIZE, '\0');
        const int fd = open(loops[i]->path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || pread(fd, image.data(), image.size(), 0) != ssize_t(image.size())) image.clear();
        if (fd >= 0) close(fd);
        return image;
    }
    std::map<std::string, std::string> in_sysfs(std::map<std::string, std::string> vars) {
        vars["KVSTORE_ESCAPE_SYSFS"] = dir / "sysfs";
        return vars;
    }

    std::unique_ptr<LoopDevice> loops[2];
    std::string force_ro[2];
};

TEST_F(ConfineBootPartitions, TheWrittenCopysForceRoSwitchAlone) {
    std::string damaged = make_image({"a=0"}, true, 0);
    damaged[10] ^= 1;
    struct Case {
        const char* command;
        std::vector<std::string> args;
        std::string copy0, copy1;  // copy 0 the loaded one, when one is valid
        bool try_loaded_switch;    // else a file elsewhere
        std::string out;           // "%1" and "%2" the two devices
        std::string err;
        Entries after1;            // none: the default environment in both copies
        bool written0, written1;   // the copies and their switches written
    } cases[] = {
        {"kvput", {"a", "2"}, make_image({"a=1"}, true, 1), make_image({"a=0"}, true, 0), true, "",
         "escape: Permission denied\n", {"a=2"}, false, true},
        {"kvstore", {"repair"}, make_image({"a=1"}, true, 1), damaged, true, "Copy 2 (%2) written from copy 1\n",
         "escape: Permission denied\n", {"a=1"}, false, true},
        {"kvstore", {"repair", "--defaults"}, damaged, damaged, false,
         "The default environment written into both copies\n",
         "Warning: Bad CRC, using default environment\nescape: Permission denied\n", {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + (" " + c.args[0]) + (c.args.size() > 1 ? " " + c.args[1] : ""));
        if (std::string(c.command) == "kvstore" && !*KVSTORE_ESCAPE_COMMAND) continue;
        store(0, c.copy0);
        store(1, c.copy1);
        set_switches();
        write_file(victim, VICTIM);
        const std::string tried = c.try_loaded_switch ? force_ro[0] : victim;
        RunResult r = run(c.command, c.args, in_sysfs({{"KVSTORE_ESCAPE_TRY", tried}}));
        std::string out = c.out;
        for (int i = 0; i < 2; i++)
            if (size_t at = out.find("%" + std::to_string(i + 1)); at != std::string::npos)
                out.replace(at, 2, loops[i]->path());
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(victim), VICTIM);
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE("copy " + std::to_string(i));
            EXPECT_EQ(read_file(force_ro[i]), "1\n");
            EXPECT_EQ(switch_written(i), i ? c.written1 : c.written0);
        }
        const std::string after[2] = {stored(0), stored(1)};
        if (c.after1.empty()) {
            // The default environment, in both copies.
            EXPECT_TRUE(image_crc_valid(after[0], true));
            EXPECT_EQ(after[0].substr(5), after[1].substr(5));
        } else {
            if (!c.written0) {
                EXPECT_EQ(after[0], c.copy0);
            }
            EXPECT_EQ(image_entries(after[1], true), c.after1);
            EXPECT_TRUE(image_crc_valid(after[1], true));
        }
    }
}

// The kvstore command as kvput: once the environment is loaded, repair
// may write its copies and nothing else, every other subcommand nothing at
// all, not even a copy; each still does its job.
TEST_F(Confinement, TheKvstoreCommandWritesItsCopiesAlone) {
    if (!*KVSTORE_ESCAPE_COMMAND) GTEST_SKIP() << "no kvstore command in this build";
    const std::string env0 = dir / "env/env0", env1 = dir / "env/env1", beside = dir / "env/beside";
    configure(env0 + " 0 0x20000\n" + env1 + " 0 0x20000\n");
    const std::string valid0 = make_image({"a=1"}, true, 2), valid1 = make_image({"a=0"}, true, 1);
    std::string damaged = valid1;
    damaged[10] ^= 1;
    struct Case {
        std::vector<std::string> args;
        bool degraded;  // copy 2 damaged
        std::string target;
        int status;
        std::string out;  // how its output begins
        std::string err;  // after the seam's line
    } cases[] = {
        {{"status"}, true, victim, 2, "copy 1: " + env0 + "\n", ""},
        {{"status", "--json"}, false, env0, 0, "{\"copies\":[{\"copy\":1,\"device\":\"" + env0 + "\"", ""},
        {{"show", "--copy", "2"}, true, env1, 0, "a=0\n", "Copy 2 (" + env1 + "): CRC invalid (damaged)\n"},
        {{"export", "--format", "shell"}, false, env1, 0, "a='1'\n", ""},
        {{"diff"}, false, beside, 0, "-a=0\n", ""},
        {{"repair"}, true, victim, 0, "Copy 2 (" + env1 + ") written from copy 1\n", ""},
        {{"repair"}, true, beside, 0, "Copy 2 (" + env1 + ") written from copy 1\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.target);
        write_file(env0, valid0);
        write_file(env1, c.degraded ? damaged : valid1);
        write_file(beside, VICTIM);
        write_file(victim, VICTIM);
        const bool repair = c.args[0] == "repair";
        const std::string before1 = read_file(env1);
        RunResult r = run("kvstore", c.args, {{"KVSTORE_ESCAPE_TRY", c.target}});
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        EXPECT_EQ(r.err, "escape: Permission denied\n" + c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(read_file(victim), VICTIM);
        EXPECT_EQ(read_file(beside), VICTIM);
        EXPECT_EQ(read_file(env0), valid0);
        if (repair) EXPECT_EQ(image_entries(read_file(env1), true), (Entries{"a=1"}));
        else EXPECT_EQ(read_file(env1), before1);
        EXPECT_EQ(env_dir(), (Entries{"beside", "env0", "env1"}));
    }
}

// The kernel's refusal, its fallbacks and a failed restriction, for the
// kvstore command as for kvput: repair's write of the damaged copy that
// also opens another file is refused; without Landlock the same seam
// writes it; a failure once the ruleset exists stops every subcommand
// before anything is written or printed.
TEST_F(Confinement, TheKvstoreCommandFallsBackAndFailsAsKvput) {
    if (!*KVSTORE_ESCAPE_COMMAND) GTEST_SKIP() << "no kvstore command in this build";
    const std::string env0 = dir / "env/env0", env1 = dir / "env/env1";
    configure(env0 + " 0 0x20000\n" + env1 + " 0 0x20000\n");
    const std::string valid0 = make_image({"a=1"}, true, 2);
    std::string damaged = make_image({"a=0"}, true, 1);
    damaged[10] ^= 1;
    const auto reset = [&] {
        write_file(env0, valid0);
        write_file(env1, damaged);
        write_file(victim, VICTIM);
    };
    const std::map<std::string, std::string> escape = {{"KVSTORE_ESCAPE_FROM", "env1"},
                                                       {"KVSTORE_ESCAPE_TO", victim}};
    reset();
    RunResult r = run("kvstore", {"repair"}, escape);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Can't open " + env1 + ": Permission denied\nNot repaired: copy 2 (" + env1 +
                         ") could not be written\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(victim), VICTIM);
    EXPECT_EQ(read_file(env0), valid0);
    EXPECT_EQ(read_file(env1), damaged);

    for (int err : {ENOSYS, EOPNOTSUPP, EPERM}) {
        SCOPED_TRACE(err);
        reset();
        auto unconfined = escape;
        unconfined["KVSTORE_ESCAPE_REFUSE"] = "create:" + std::to_string(err);
        r = run("kvstore", {"repair"}, unconfined);
        EXPECT_EQ(r.out, "Copy 2 (" + env1 + ") written from copy 1\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(victim), "escaped\n" + VICTIM.substr(8));
        EXPECT_EQ(image_entries(read_file(env1), true), (Entries{"a=1"}));
    }

    struct Case {
        std::vector<std::string> args;
        std::string refuse;
        std::string err;
    } cases[] = {
        {{"repair"}, "add_rule:12", "Cannot restrict file-system access: Cannot allocate memory\n"},
        {{"repair"}, "restrict:1", "Cannot restrict file-system access: Operation not permitted\n"},
        {{"repair", "--defaults"}, "no_new_privs:22", "Cannot restrict file-system access: Invalid argument\n"},
        {{"status"}, "restrict:1", "Cannot restrict file-system access: Operation not permitted\n"},
        {{"show", "--copy", "1"}, "create:12", "Cannot restrict file-system access: Cannot allocate memory\n"},
        {{"export", "--format", "json"}, "restrict:1", "Cannot restrict file-system access: Operation not permitted\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.refuse);
        reset();
        r = run("kvstore", c.args, {{"KVSTORE_ESCAPE_REFUSE", c.refuse}});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(env0), valid0);
        EXPECT_EQ(read_file(env1), damaged);
        EXPECT_EQ(env_dir(), (Entries{"env0", "env1"}));
    }
}

}  // namespace
