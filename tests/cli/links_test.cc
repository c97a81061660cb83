// SPDX-License-Identifier: MIT
// Symbolic links on a configured path, planted by a user who may write the
// directory of an environment file: followed only when root or the caller
// owns them, never a way to write anywhere else.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "env/image.h"

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::string>;

constexpr uid_t NOBODY = 65534;

// A file that only root may touch, which a planted link points at.
struct Victim {
    std::string path, bytes;
    struct stat st {};

    explicit Victim(const std::string& p) : path(p), bytes("root's own data\n") {
        write_file(path, bytes);
        chmod(path.c_str(), 0600);
        stat(path.c_str(), &st);
    }
    // Byte for byte and inode for inode as it was.
    void expect_intact() const {
        struct stat now {};
        ASSERT_EQ(lstat(path.c_str(), &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_ino, st.st_ino);
        EXPECT_EQ(now.st_mode, st.st_mode);
        EXPECT_EQ(now.st_size, st.st_size);
        EXPECT_EQ(read_file(path), bytes);
    }
};

// A link owned by `uid`.
void plant_link(const std::string& target, const std::string& at, uid_t uid) {
    fs::remove(at);
    fs::create_symlink(target, at);
    ASSERT_EQ(lchown(at.c_str(), uid, uid), 0);
}

class Links : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
        // The environment lives in a directory that another user may write.
        shared = dir / "shared";
        fs::create_directory(shared);
        ASSERT_EQ(chown(shared.c_str(), NOBODY, NOBODY), 0);
        fs::create_directory(dir / "root-only");
        victim = std::make_unique<Victim>(dir / "root-only/secret");
    }
    void configure(const std::string& lines) { write_file(dir / "cfg", lines); }
    RunResult run(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", dir / "cfg", "-l", dir.path()});
        return run_tool(name, args);
    }
    std::string refusal(const std::string& link) {
        return "Refusing to follow " + link + ": link owned by uid " + std::to_string(NOBODY) + "\n";
    }

    TempDir dir;
    std::string shared;
    std::unique_ptr<Victim> victim;
};

// Each layout with a link of another user somewhere on a configured path:
// every command is refused before anything is written, the link's path
// named.
TEST_F(Links, ALinkOfAnotherUserIsRefused) {
    struct Case {
        const char* name;
        bool pair;
        std::string config;  // of the shared directory's files
        std::string link;    // where the link is planted
        std::string target;
    };
    const std::string s = shared;
    const Case cases[] = {
        {"single file replaced by a link", false, s + "/env 0 0x20000\n", s + "/env", victim->path},
        {"pair copy replaced by a link", true, s + "/a 0 0x20000\n" + s + "/b 0 0x20000\n", s + "/b",
         victim->path},
        {"pair copy loaded replaced by a link", true, s + "/a 0 0x20000\n" + s + "/b 0 0x20000\n",
         s + "/a", victim->path},
        {"directory on the path replaced by a link", false, s + "/sub/secret 0 0x20000\n", s + "/sub",
         dir / "root-only"},
        {"relative link", false, s + "/env 0 0x20000\n", s + "/env", "../root-only/secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shared);
        fs::create_directory(shared);
        ASSERT_EQ(chown(shared.c_str(), NOBODY, NOBODY), 0);
        write_file(s + "/env", make_image({"a=1"}));
        write_file(s + "/a", make_image({"a=1"}, true, 1));
        write_file(s + "/b", make_image({"a=1"}, true, 0));
        plant_link(c.target, c.link, NOBODY);
        configure(c.config);

        RunResult r = run("kvput", {"a", "5"});
        EXPECT_EQ(r.err, refusal(c.link) + "Error: environment not initialized\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
        r = run("kvshow", {});
        EXPECT_EQ(r.err, refusal(c.link));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
        victim->expect_intact();
        EXPECT_TRUE(fs::is_symlink(c.link));
    }
}

// Links of root and of the caller are followed: the file the link leads
// to is rewritten, and the link stays.
TEST_F(Links, TrustedLinksAreFollowed) {
    fs::create_directories(dir / "boot");
    write_file(dir / "boot/env.img", make_image({"a=1"}));
    // In the shared directory too: what counts is who owns the link.
    plant_link(dir / "boot/env.img", shared + "/env.img", 0);
    configure(shared + "/env.img 0 0x20000\n");
    RunResult r = run("kvput", {"a", "2"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::is_symlink(shared + "/env.img"));
    EXPECT_EQ(image_entries(read_file(dir / "boot/env.img")), Entries{"a=2"});

    // A directory link on the way, a relative link, and "..".
    fs::create_directory_symlink(dir / "boot", dir / "bootdir");
    fs::create_symlink("../bootdir/env.img", dir / "root-only/rel.img");
    configure(dir / "root-only/../root-only/rel.img 0 0x20000\n");
    r = run("kvput", {"a", "3"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run("kvshow", {"a"}).out, "a=3\n");
    EXPECT_TRUE(fs::is_symlink(dir / "bootdir"));
    EXPECT_TRUE(fs::is_symlink(dir / "root-only/rel.img"));
    EXPECT_EQ(image_entries(read_file(dir / "boot/env.img")), Entries{"a=3"});
    // Nothing was left beside the file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "boot"), fs::directory_iterator()), 1);
}

// The same rule for a caller that is not root: its own links and root's
// are followed (a pair of files of its own, behind links of both), a link
// of a third user is not.
TEST_F(Links, AnUnprivilegedCallerFollowsRootsLinksAndItsOwn) {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string own = dir / "own";
    fs::create_directory(own);
    write_file(own + "/a", make_image({"a=1"}, true, 1));
    write_file(own + "/b", make_image({"a=1"}, true, 0));
    for (const std::string& p : {own, own + "/a", own + "/b"}) ASSERT_EQ(chown(p.c_str(), NOBODY, NOBODY), 0);
    plant_link(own + "/a", own + "/root-link", 0);
    plant_link(own + "/b", own + "/own-link", NOBODY);
    configure(own + "/root-link 0 0x20000\n" + own + "/own-link 0 0x20000\n");
    ASSERT_EQ(chmod((dir / "cfg").c_str(), 0644), 0);
    // A copy of the tool that the user can reach, wherever the build is.
    const std::string bin = dir / "bin";
    fs::create_directory(bin);
    fs::copy_file(tool_path(), bin + "/kvshow");
    ASSERT_EQ(chmod((bin + "/kvshow").c_str(), 0755), 0);
    fs::create_symlink("kvshow", bin + "/kvput");
    // A root directory that only root may enter (a chroot made in a
    // private directory) keeps every other user out of everything.
    if (!user_can_access(NOBODY, {{bin + "/kvshow", X_OK}, {dir / "cfg", R_OK}}))
        GTEST_SKIP() << "user " << NOBODY << " cannot reach " << bin << " here";
    Launch how;
    how.uid = NOBODY;
    how.timeout_seconds = 30;
    const std::vector<std::string> opts = {"-c", dir / "cfg", "-l", own};
    auto as_nobody = [&](const std::string& name, std::vector<std::string> words) {
        words.insert(words.begin(), opts.begin(), opts.end());
        return run_tool(bin + "/" + name, words, how);
    };
    for (const char* value : {"5", "6"}) {  // each copy written once
        RunResult r = as_nobody("kvput", {"a", value});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(as_nobody("kvshow", {"a"}).out, std::string("a=") + value + "\n");
    }
    EXPECT_TRUE(fs::is_symlink(own + "/root-link"));
    EXPECT_TRUE(fs::is_symlink(own + "/own-link"));

    constexpr uid_t THIRD = 4242;
    plant_link(own + "/b", own + "/own-link", THIRD);
    RunResult r = as_nobody("kvshow", {"a"});
    EXPECT_EQ(r.err, "Refusing to follow " + own + "/own-link: link owned by uid " + std::to_string(THIRD) + "\n");
    EXPECT_EQ(r.status, 1);
}

// Another user swaps the environment file and a link to a root-only file
// back and forth as fast as it can while kvput runs again and again: the
// root-only file is never written.  Each run either writes the real file,
// or refuses the link.
TEST_F(Links, ASwappingLoopNeverWinsTheRace) {
    const std::string env = shared + "/env", decoy = shared + "/decoy";
    write_file(env, make_image({"n=0"}));
    plant_link(victim->path, decoy, NOBODY);
    configure(env + " 0 0x20000\n");

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const std::string fresh = shared + "/fresh";
        while (!stop) {
            if (renameat2(AT_FDCWD, env.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
            // A kvput that renamed its new file over the link has removed
            // it: plant another one.
            struct stat a, b;
            if (lstat(env.c_str(), &a) == 0 && lstat(decoy.c_str(), &b) == 0 && !S_ISLNK(a.st_mode) &&
                !S_ISLNK(b.st_mode) && symlink(victim->path.c_str(), fresh.c_str()) == 0) {
                if (lchown(fresh.c_str(), NOBODY, NOBODY) == 0) rename(fresh.c_str(), decoy.c_str());
                unlink(fresh.c_str());
            }
        }
    });
    int written = 0, refused = 0, runs = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < until) {
        RunResult r = run("kvput", {"n", std::to_string(++runs)});
        if (r.status == 0)
            ++written;
        else if (r.err.find("Refusing to follow " + shared + "/") != std::string::npos)
            ++refused;
        // A walk that found the entry swapped at each of its looks gives up
        // after a bounded number of them, having opened nothing.
        else if (r.err == "Can't open " + env + ": " + strerror(ELOOP) + "\nError: can't write kvstore to flash\n")
            ++refused;
        else
            ADD_FAILURE() << r.err;
    }
    stop = true;
    swapper.join();
    printf("%d runs (%d written, %d refused) against %ld swaps\n", runs, written, refused, swaps.load());
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(refused, 0);
    victim->expect_intact();
}

// Hard links, as another user may make them where the kernel does not
// protect them (fs.protected_hardlinks=0): a second name keeps the owner
// and the contents of what it names, so no owner check can tell it from
// the real thing.  A symbolic link with two names is never followed, and
// a file with two names is never written in place; a single copy in a
// file is replaced by rename, which only takes the name.
TEST_F(Links, HardLinksAreRefused) {
    const std::string s = shared;
    // A root file as large as a copy, and root's own link to it.
    const std::string big = dir / "root-only/big", alias = dir / "root-only/alias";
    const std::string big_bytes(ENV_IMAGE_SIZE + 100, 'R');
    write_file(big, big_bytes);
    fs::create_symlink(big, alias);
    struct Case {
        const char* name;
        std::string config;
        std::string planted;  // the hard link, made in the shared directory
        std::string of;       // what it names
        std::string put_err, show_err;
        int status;
    };
    const std::string pair = s + "/a 0 0x20000\n" + s + "/b 0 0x20000\n";
    const std::string two_links = ": symbolic link with 2 hard links\n";
    const Case cases[] = {
        {"a single copy that is root's symbolic link", s + "/env 0 0x20000\n", s + "/env", alias,
         "Refusing to follow " + s + "/env" + two_links + "Error: environment not initialized\n",
         "Refusing to follow " + s + "/env" + two_links, 1},
        {"a pair copy that is root's file", pair, s + "/b", big,
         "Refusing to write " + s + "/b: it has 2 hard links\nError: can't write kvstore to flash\n", "", 1},
        {"a single copy that is root's file: replaced, not written", s + "/env 0 0x20000\n", s + "/env", big,
         "Warning: Bad CRC, using default environment\n", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shared);
        fs::create_directory(shared);
        ASSERT_EQ(chown(shared.c_str(), NOBODY, NOBODY), 0);
        write_file(s + "/a", make_image({"a=1"}, true, 1));
        write_file(s + "/b", make_image({"a=1"}, true, 0));
        fs::remove(c.planted);
        ASSERT_EQ(linkat(AT_FDCWD, c.of.c_str(), AT_FDCWD, c.planted.c_str(), 0), 0) << strerror(errno);
        configure(c.config);

        RunResult r = run("kvput", {"a", "5"});
        EXPECT_EQ(r.err, c.put_err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(read_file(big) == big_bytes) << "root's file was written";
        EXPECT_TRUE(fs::is_symlink(alias));
        if (c.status == 0) {
            EXPECT_EQ(fs::hard_link_count(c.planted), 1u);
            EXPECT_EQ(run("kvshow", {"a"}).out, "a=5\n");
        } else {
            r = run("kvshow", {"a"});
            EXPECT_EQ(r.err, c.show_err);
        }
    }
}

// The lock directory is walked as a configured path is: another user's
// link on the way is refused before any lock file is opened or made.
TEST_F(Links, TheLockDirectoryIsWalkedLikeAConfiguredPath) {
    write_file(dir / "env", make_image({"a=1"}));
    configure(dir / "env" + " 0 0x20000\n");
    fs::create_directory(dir / "root-only/locks");
    for (uid_t owner : {NOBODY, uid_t(0)}) {
        SCOPED_TRACE(owner);
        plant_link(dir / "root-only/locks", shared + "/locks", owner);
        for (auto [name, value] : {std::pair<const char*, const char*>{"kvshow", nullptr}, {"kvput", "2"}}) {
            std::vector<std::string> words = {"-c", dir / "cfg", "-l", shared + "/locks", "a"};
            if (value) words.push_back(value);
            RunResult r = run_tool(name, words);
            if (!value && owner == 0) {
                EXPECT_EQ(r.out, "a=1\n");
            }
            if (owner == NOBODY) {
                EXPECT_EQ(r.err, refusal(shared + "/locks")) << name;
                EXPECT_EQ(r.status, 1) << name;
            } else {
                EXPECT_EQ(r.err, "") << name;
                EXPECT_EQ(r.status, 0) << name;
            }
        }
        EXPECT_EQ(fs::exists(dir / "root-only/locks/kvshow.lock"), owner == 0);
    }
    EXPECT_EQ(image_entries(read_file(dir / "env")), Entries{"a=2"});
}

// A FIFO planted at a single-copy path cannot hold the tool: the open does
// not wait for a writer, and the read of the copy fails.  The tool is given
// ten seconds (it needs milliseconds), so that a wait says so by name.
TEST_F(Links, AFifoAtTheConfiguredPathDoesNotHang) {
    const std::string fifo = shared + "/env";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    configure(fifo + " 0 0x20000\n");
    for (const char* name : {"kvshow", "kvput"}) {
        Launch how;
        how.timeout_seconds = 10;
        RunResult r = run_tool(name, {"-c", dir / "cfg", "-l", dir.path(), "a", "1"}, how);
        ASSERT_NE(r.status, 128 + SIGKILL) << name << " waits on the FIFO at the configured path";
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "Seek error on " + fifo + ": Illegal seek\n");
        EXPECT_EQ(r.status, 1);
    }
}

}  // namespace
