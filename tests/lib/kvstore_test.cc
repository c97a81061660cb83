// SPDX-License-Identifier: MIT
// libkvstore through its public header, against the real kvshow and kvput:
// the C agent on a single file and a pair, the commit's copy rules, the
// reporter against the tool's own output, and the shared lock.
#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "env/image.h"
#include "kvstore.h"

namespace {

using Lines = std::vector<std::string>;

// What a reporter received, by the stream the tool would have used.
struct Reported {
    Lines out, err;
};

void collect(void* ctx, int to_stdout, const char* line) {
    auto* r = static_cast<Reported*>(ctx);
    (to_stdout ? r->out : r->err).push_back(line);
}

Lines split_lines(const std::string& text) {
    Lines lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// What `body` wrote, run in a child process (a restriction there, a
// setrlimit or a setuid, lasts as long as that process), and the child's
// wait status (-1 when it could not be started).  The child has 10 s.
struct ChildRun {
    int status = -1;
    std::string text;
    bool ok() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

ChildRun run_in_child(const std::function<std::string()>& body) {
    ChildRun run;
    int fds[2];
    if (pipe(fds)) return run;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return run;
    }
    if (pid == 0) {
        alarm(10);
        close(fds[0]);
        const std::string text = body();
        _exit(write(fds[1], text.data(), text.size()) == ssize_t(text.size()) ? 0 : 3);
    }
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) run.text.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid) run.status = status;
    return run;
}

// What `body` returns, run in a child process; "child status N" when the
// child did not end well.
std::string in_child(const std::function<std::string()>& body) {
    const ChildRun run = run_in_child(body);
    return run.ok() ? run.text : "child status " + std::to_string(run.status);
}

// The names in a directory, one a line, in order.
std::string listing(const std::string& path) {
    Lines names;
    if (DIR* d = opendir(path.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (auto& n : names) out += n + "\n";
    return out;
}

// The tool's lines without the ones kvput adds after a failed load or
// write, which a library caller does not get.
Lines without_closing_lines(const std::string& text) {
    Lines lines;
    for (auto& l : split_lines(text))
        if (l != "Error: environment not initialized" && l != "Error: can't write kvstore to flash")
            lines.push_back(l);
    return lines;
}

struct Stat {
    ino_t ino;
    std::string bytes;
    mode_t mode;
};

class Kvstore : public ::testing::Test {
protected:
    void SetUp() override {
        reported = {};
        kvs_set_reporter(collect, &reported);
    }
    void TearDown() override {
        kvs_close(env);
        kvs_set_reporter(nullptr, nullptr);
    }
    void single(const std::string& image) {
        write_file(dir / "env", image);
        write_file(dir / "cfg", dir / "env" + " 0x0 0x20000\n");
    }
    void pair(const std::string& a, const std::string& b) {
        write_file(dir / "a", a);
        write_file(dir / "b", b);
        write_file(dir / "cfg", dir / "a" + " 0x0 0x20000\n" + dir / "b" + " 0x0 0x20000\n");
    }
    int open() {
        cfg = dir / "cfg";
        lock = dir.path();
        kvs_options o = {cfg.c_str(), lock.c_str()};
        return kvs_open(&env, &o);
    }
    RunResult tool(const std::string& name, std::vector<std::string> args, const Launch& how = {}) {
        args.insert(args.begin(), {"-c", dir / "cfg", "-l", dir.path()});
        return run_tool(name, args, how);
    }
    Stat state(const std::string& name) {
        struct stat st = {};
        stat((dir / name).c_str(), &st);
        return {st.st_ino, read_file(dir / name), st.st_mode};
    }

    TempDir dir;
    std::string cfg, lock;
    kvs* env = nullptr;
    Reported reported;
};

// The C agent, built against the shared and against the static library, on
// a blank single file and a blank pair; what it stored is then what kvshow
// prints.
TEST_F(Kvstore, AgentOnASingleFileAndOnAPair) {
    const Lines expected_tail = {".flags=bootcount:d,serial:so,board:sr", "bootcount=2",
                                 "serial=SN0001", "upgrade_available=1"};
    for (const char* agent : {KVSTORE_AGENT_SHARED, KVSTORE_AGENT_STATIC}) {
        for (bool redundant : {false, true}) {
            SCOPED_TRACE(std::string(agent) + (redundant ? " on a pair" : " on a single file"));
            const std::string blank(ENV_IMAGE_SIZE, '\0');
            if (redundant) pair(blank, blank);
            else single(blank);
            std::vector<std::string> args = {dir / "cfg", dir.path()};
            RunResult r = run_tool(agent, args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");

            RunResult shown = tool("kvshow", {});
            EXPECT_EQ(shown.status, 0);
            EXPECT_EQ(shown.err, "");
            Lines listing = split_lines(shown.out);
            ASSERT_EQ(listing.size(), 18u + expected_tail.size()) << shown.out;
            EXPECT_EQ(Lines(listing.end() - 4, listing.end()), expected_tail);
            for (auto& l : listing) {
                EXPECT_NE(l.rfind("bootdelay=", 0), 0u);
                EXPECT_NE(l.rfind("ipaddr=", 0), 0u);
            }
            if (redundant) {
                // One commit: the other copy, the first left as it was.
                EXPECT_EQ(read_file(dir / "a"), blank);
                std::string b = read_file(dir / "b");
                EXPECT_TRUE(image_crc_valid(b, true));
                EXPECT_EQ(b[4], 1);
            } else {
                EXPECT_TRUE(image_crc_valid(read_file(dir / "env")));
            }
        }
    }
}

// After a commit the copy just written is the loaded one: the next change
// goes to the other copy, and a commit with nothing changed writes nothing.
TEST_F(Kvstore, CommitsOfAPairAlternateAndNeverRewriteTheCopyJustWritten) {
    pair(make_image({"x=0"}, true, 5), make_image({"x=0"}, true, 4));
    ASSERT_EQ(open(), 0);
    const Stat a0 = state("a");

    ASSERT_EQ(kvs_set(env, "x", "1"), 0);
    ASSERT_EQ(kvs_commit(env), 0);
    const Stat a1 = state("a"), b1 = state("b");
    EXPECT_EQ(a1.bytes, a0.bytes);
    EXPECT_EQ(b1.bytes, make_image({"x=1"}, true, 6));

    ASSERT_EQ(kvs_commit(env), 0);
    EXPECT_EQ(state("a").ino, a1.ino);
    EXPECT_EQ(state("b").ino, b1.ino);
    EXPECT_EQ(state("b").bytes, b1.bytes);

    ASSERT_EQ(kvs_set(env, "x", "1"), 0);  // the same value: nothing to write
    ASSERT_EQ(kvs_commit(env), 0);
    EXPECT_EQ(state("b").ino, b1.ino);

    ASSERT_EQ(kvs_set(env, "y", "2"), 0);
    ASSERT_EQ(kvs_commit(env), 0);
    EXPECT_EQ(state("a").bytes, make_image({"x=1", "y=2"}, true, 7));
    EXPECT_EQ(state("b").bytes, b1.bytes);
    EXPECT_EQ(state("b").ino, b1.ino);
    EXPECT_TRUE(reported.out.empty() && reported.err.empty());

    // kvshow takes the copy written last.
    kvs_close(env);
    env = nullptr;
    EXPECT_EQ(tool("kvshow", {}).out, "x=1\ny=2\n");
}

// The first commit writes what the load marks for writing, as kvput would.
TEST_F(Kvstore, TheFirstCommitWritesWhatTheLoadMarks) {
    const std::string good = make_image({"x=0"}, true, 3);
    struct Case {
        const char* what;
        std::string a, b;
        bool writes;
        int is_default;
    } cases[] = {
        {"two equal valid copies", good, make_image({"x=0"}, true, 2), false, 0},
        {"copies that differ", good, make_image({"x=9"}, true, 2), true, 0},
        {"one copy failing its CRC", good, std::string(ENV_IMAGE_SIZE, '\x55'), true, 0},
        {"no valid copy: the defaults", std::string(ENV_IMAGE_SIZE, '\x55'),
         std::string(ENV_IMAGE_SIZE, '\x55'), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pair(c.a, c.b);
        ASSERT_EQ(open(), 0);
        EXPECT_EQ(kvs_is_default(env), c.is_default);
        const Stat a = state("a"), b = state("b");
        ASSERT_EQ(kvs_commit(env), 0);
        const bool written = state("a").bytes != a.bytes || state("b").bytes != b.bytes ||
                             state("a").ino != a.ino || state("b").ino != b.ino;
        EXPECT_EQ(written, c.writes);
        kvs_close(env);
        env = nullptr;
    }
}

// For each failure, the reporter receives the lines the tool prints for
// it, on the stream the tool uses, but for kvput's closing line.
TEST_F(Kvstore, TheReporterReceivesTheToolsLines) {
    // Configuration that cannot be read, or names nothing usable.
    for (const char* config : {"", "/nonexistent 0x0 0x20000\n", "# nothing\n"}) {
        SCOPED_TRACE(config);
        if (*config) write_file(dir / "cfg", config);
        else unlink((dir / "cfg").c_str());
        RunResult r = tool("kvput", {"x", "1"});
        reported = {};
        EXPECT_LT(open(), 0);
        EXPECT_EQ(env, nullptr);
        EXPECT_EQ(reported.err, without_closing_lines(r.err));
        EXPECT_EQ(reported.out, split_lines(r.out));
        EXPECT_FALSE(reported.err.empty());
    }

    // Changes refused by a type, an access rule or the room left, on a
    // good copy with types and rules (the results below), and on a copy
    // whose CRC fails (the defaults, no rules).
    const std::string big(ENV_SIZE_SINGLE - 20, 'v');
    // `commits`: kvput goes on to its commit after this answer (it does
    // after every answer of the change itself, not after a refused name or
    // value), so the library caller here does too.
    struct Change {
        const char* name;
        const char* value;
        int rc;
        bool commits;
    } changes[] = {
        {"n", "abc", -EINVAL, false},     {"ro", "x", -EROFS, true},
        {"once", "2", -EROFS, true},      {"once", nullptr, -EROFS, true},
        {"a=b", "1", -EINVAL, false},     {"big", big.c_str(), -ENOSPC, true},
        {"n", "12", 0, true},             {"ro", "x y", -EROFS, true},
        {"n", "1 2", -EINVAL, false},
    };
    const std::pair<const char*, std::string> images[] = {
        {"typed", make_image({".flags=n:d,ro:sr,once:so", "once=1"})},
        {"defaults", std::string(ENV_IMAGE_SIZE, 0)},
    };
    for (const auto& [label, image] : images) {
        for (const Change& c : changes) {
            SCOPED_TRACE(std::string(label) + ": " + c.name + " " + (c.value ? c.value : "(none)"));
            single(image);
            std::vector<std::string> args = {c.name};
            if (c.value) args.push_back(c.value);
            RunResult r = tool("kvput", args);
            const std::string stored = read_file(dir / "env");
            single(image);
            reported = {};
            ASSERT_EQ(open(), 0);
            // kvput refuses a name with '=' before it loads anything.
            if (strchr(c.name, '=')) reported = {};
            // kvput's words "1 2" are one value here: the joined words.
            const int rc = kvs_set(env, c.name, c.value);
            if (label == std::string("typed")) {
                EXPECT_EQ(rc, c.rc);
            }
            EXPECT_EQ(rc == 0, r.status == 0);
            const bool commits = label == std::string("typed") ? c.commits : rc == 0 || c.commits;
            if (commits) {
                EXPECT_EQ(kvs_commit(env), 0);
            }
            EXPECT_EQ(reported.out, split_lines(r.out));
            EXPECT_EQ(reported.err, without_closing_lines(r.err));
            kvs_close(env);
            env = nullptr;
            // What the library stored is what kvput stored.
            EXPECT_TRUE(read_file(dir / "env") == stored);
        }
    }
}

// A data area without its end: kvs_get and kvs_next answer EBADMSG with
// the tool's line; the entries before the fault are handed out.
TEST_F(Kvstore, ADataAreaWithoutItsEnd) {
    std::string image = make_image({"a=1", "b=2"});
    for (size_t i = 4; i < image.size(); i++)
        if (!image[i]) image[i] = 'z';
    image[7] = '\0';  // "a=1" keeps its NUL
    image[ENV_IMAGE_SIZE - 1] = 'z';
    put_le32(reinterpret_cast<uint8_t*>(image.data()),
             crc32(0, reinterpret_cast<const uint8_t*>(image.data()) + 4, ENV_SIZE_SINGLE));
    single(image);
    RunResult all = tool("kvshow", {});
    RunResult one = tool("kvshow", {"b"});

    ASSERT_EQ(open(), 0);
    const char* first = kvs_next(env, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "a=1");
    errno = 0;
    EXPECT_EQ(kvs_next(env, first), nullptr);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(all.out, "a=1\n");
    EXPECT_EQ(reported.err, split_lines(all.err));

    reported = {};
    errno = 0;
    EXPECT_EQ(kvs_get(env, "b"), nullptr);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(reported.err, without_closing_lines(one.err.substr(0, one.err.find('\n') + 1)));
    EXPECT_STREQ(kvs_get(env, "a"), "1");
    EXPECT_EQ(kvs_set(env, "c", "3"), -EINVAL);
}

// kvs_next hands out exactly the entries kvshow prints, and ends where
// kvshow ends: the end marker (errno 0) or a fault (EBADMSG, with kvshow's
// message).
TEST_F(Kvstore, IterationMatchesKvshow) {
    auto sealed = [](std::string data) {
        data.resize(ENV_SIZE_SINGLE, '\xff');
        std::string image(4, '\0');
        image += data;
        put_le32(reinterpret_cast<uint8_t*>(image.data()),
                 crc32(0, reinterpret_cast<const uint8_t*>(image.data()) + 4, ENV_SIZE_SINGLE));
        return image;
    };
    const std::string fill_to_last(ENV_SIZE_SINGLE - 5, 'b');
    const std::pair<const char*, std::string> images[] = {
        {"entries", make_image({"a=1", "no equals sign", "c==3"})},
        {"empty", make_image({})},
        {"an entry without its NUL", sealed(std::string("a=1\0b=2", 7) + std::string(ENV_SIZE_SINGLE, 'z'))},
        {"the last NUL on the last byte", sealed(std::string("a=1\0", 4) + fill_to_last + std::string(1, '\0'))},
        {"the first entry without its NUL", sealed(std::string(ENV_SIZE_SINGLE, 'q'))},
    };
    for (const auto& [what, image] : images) {
        SCOPED_TRACE(what);
        single(image);
        RunResult shown = tool("kvshow", {});
        reported = {};
        ASSERT_EQ(open(), 0);
        std::string listed;
        errno = 12345;
        for (const char* e = kvs_next(env, nullptr); e; e = kvs_next(env, e)) listed += std::string(e) + "\n";
        const int err = errno;
        EXPECT_TRUE(listed == shown.out) << listed.size() << " vs " << shown.out.size();
        EXPECT_EQ(err, shown.status ? EBADMSG : 0);
        EXPECT_EQ(reported.err, split_lines(shown.err));
        kvs_close(env);
        env = nullptr;
    }
}

// A storage write that fails: the same lines but kvput's last, a negative
// result, and the loaded state as before, so that a second try once the
// storage works writes the same copy with the flags byte one above the
// loaded copy's.  (A file size limit cuts the in-place write of the other
// copy short; the value behind the change reaches past the cut, so that
// the torn copy fails its CRC.)
TEST_F(Kvstore, AFailingWrite) {
    const std::string pad = "pad=" + std::string(8000, 'p');
    pair(make_image({"x=0", pad}, true, 5), make_image({"x=0", pad}, true, 4));
    Launch small;
    small.limits = {{RLIMIT_FSIZE, 4096}};
    RunResult r = tool("kvput", {"x", "1"}, small);
    ASSERT_EQ(r.status, 1);
    ASSERT_FALSE(image_crc_valid(read_file(dir / "b"), true));

    // The library in a child under the same limit, raised for the retry.
    const ChildRun child = run_in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim = {};
        getrlimit(RLIMIT_FSIZE, &lim);
        const rlim_t hard = lim.rlim_max;
        lim.rlim_cur = 4096;
        setrlimit(RLIMIT_FSIZE, &lim);
        Reported got;
        kvs_set_reporter(collect, &got);
        std::string text;
        if (open() != 0 || kvs_set(env, "x", "1") != 0) _exit(2);
        text += std::to_string(kvs_commit(env)) + "\n";
        for (auto& l : got.err) text += l + "\n";
        lim.rlim_cur = hard;
        setrlimit(RLIMIT_FSIZE, &lim);
        text += "--\n" + std::to_string(kvs_commit(env)) + "\n";
        return text;
    });
    ASSERT_TRUE(child.ok()) << child.status;
    const std::string& text = child.text;

    Lines got = split_lines(text);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], std::to_string(-EIO));
    EXPECT_EQ(Lines(got.begin() + 1, got.end() - 2), without_closing_lines(r.err));
    EXPECT_EQ(got.end()[-1], "0");
    const std::string b = read_file(dir / "b");
    EXPECT_TRUE(b == make_image({pad, "x=1"}, true, 6)) << "flags byte " << int(b[4]);
    EXPECT_TRUE(read_file(dir / "a") == make_image({"x=0", pad}, true, 5));
}

// A commit as another user, on copies of its own that it may not write:
// the open of the copy is the one failure reported, and no copy is
// written, replaced or given a file beside it, whoever may write its
// directory and whatever the load marked for writing.
TEST_F(Kvstore, ACommitNeverReplacesACopyTheCallerMayNotWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    constexpr uid_t NOBODY = 65534;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    if (!user_can_enter(NOBODY, dir.path())) GTEST_SKIP() << "user " << NOBODY << " cannot reach " << dir.path();
    // The user's own directory, one that refuses it new files, its locks.
    for (const char* d : {"own", "fixed", "locks"}) {
        ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
        ASSERT_EQ(chmod((dir / d).c_str(), 0755), 0);  // whatever the umask
    }
    for (const char* d : {"own", "locks"}) ASSERT_EQ(chown((dir / d).c_str(), NOBODY, NOBODY), 0);
    const std::string image = make_image({"a=1"});
    std::string bad_crc = image;
    bad_crc[0] = char(bad_crc[0] ^ 0x5a);
    struct Case {
        const char* what;
        std::vector<std::string> copies;  // in dir
        std::vector<mode_t> modes;
        std::vector<std::string> images;
        Lines err;
    } cases[] = {
        {"a single copy in a directory of the user's", {"own/env"}, {0444}, {image},
         {"Can't open " + dir / "own/env" + ": Permission denied"}},
        {"the same with a bad CRC", {"own/env"}, {0444}, {bad_crc},
         {"Warning: Bad CRC, using default environment", "Can't open " + dir / "own/env" + ": Permission denied"}},
        {"a single copy in a directory that refuses the temporary file", {"fixed/env"}, {0444}, {image},
         {"Can't open " + dir / "fixed/env" + ": Permission denied"}},
        {"the other copy of a pair", {"own/a", "own/b"}, {0644, 0444},
         {make_image({"a=1"}, true, 2), make_image({"a=0"}, true, 1)},
         {"Can't open " + dir / "own/b" + ": Permission denied"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string lines;
        std::vector<Stat> before;
        for (size_t i = 0; i < c.copies.size(); i++) {
            const std::string path = dir / c.copies[i];
            unlink(path.c_str());
            write_file(path, c.images[i], c.modes[i]);
            ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
            lines += path + " 0 0x20000\n";
            before.push_back(state(c.copies[i]));
        }
        write_file(dir / "cfg", lines);
        ASSERT_EQ(chmod((dir / "cfg").c_str(), 0644), 0);  // whatever the umask
        const Lines own_before = split_lines(listing(dir / "own")), fixed_before = split_lines(listing(dir / "fixed"));

        const ChildRun child = run_in_child([&] {
            if (setgroups(0, nullptr) || setgid(NOBODY) || setuid(NOBODY)) _exit(2);
            Reported got;
            kvs_set_reporter(collect, &got);
            cfg = dir / "cfg";
            lock = dir / "locks";
            kvs_options o = {cfg.c_str(), lock.c_str()};
            if (kvs_open(&env, &o) != 0 || kvs_set(env, "new", "v") != 0) _exit(3);
            std::string text = std::to_string(kvs_commit(env)) + "\n";
            for (auto& l : got.err) text += l + "\n";
            return text;
        });
        ASSERT_TRUE(child.ok()) << child.status;
        const std::string& text = child.text;

        Lines got = split_lines(text);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], std::to_string(-EIO));
        EXPECT_EQ(Lines(got.begin() + 1, got.end()), c.err);
        for (size_t i = 0; i < c.copies.size(); i++) {
            SCOPED_TRACE(c.copies[i]);
            const Stat now = state(c.copies[i]);
            EXPECT_TRUE(now.bytes == before[i].bytes) << "written";
            EXPECT_EQ(now.ino, before[i].ino) << "replaced";
            EXPECT_EQ(now.mode, before[i].mode);
        }
        EXPECT_EQ(split_lines(listing(dir / "own")), own_before);
        EXPECT_EQ(split_lines(listing(dir / "fixed")), fixed_before);
        for (const auto& f : c.copies) unlink((dir / f).c_str());
    }
}

// Open file descriptors of this process.
int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) >= 0) n++;
    return n;
}

// With a reporter nothing reaches the caller's standard descriptors, and
// kvs_close leaves no descriptor of its own open.
TEST_F(Kvstore, WithAReporterNothingIsPrinted) {
    single(std::string(ENV_IMAGE_SIZE, 0));
    const int before = open_descriptors();
    int saved_out = dup(1), saved_err = dup(2);
    int sink = ::open((dir / "printed").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(sink, 0);
    fflush(stdout);
    dup2(sink, 1);
    dup2(sink, 2);
    int rc = open();
    int set_rc = kvs_set(env, "bootdelay", "x y");
    kvs_set(env, ".flags", "bootdelay:d");
    int typed = kvs_set(env, "bootdelay", "x");
    int committed = kvs_commit(env);
    kvs_close(env);
    env = nullptr;
    fflush(stdout);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(sink);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(set_rc, 0);
    EXPECT_EQ(typed, -EINVAL);
    EXPECT_EQ(committed, 0);
    EXPECT_EQ(read_file(dir / "printed"), "");
    EXPECT_EQ(reported.err, Lines{"Warning: Bad CRC, using default environment"});
    EXPECT_EQ(reported.out.size(), 1u);
    EXPECT_EQ(open_descriptors(), before);
}

// One open environment per process; bad arguments never crash.
TEST_F(Kvstore, ArgumentsAndTheOneOpenEnvironment) {
    single(make_image({"a=1"}));
    EXPECT_EQ(kvs_open(nullptr, nullptr), -EINVAL);
    ASSERT_EQ(open(), 0);
    kvs* second = reinterpret_cast<kvs*>(1);
    kvs_options o = {cfg.c_str(), lock.c_str()};
    // A second open that waited for the lock would wait on itself: tried
    // first in a child, which holds the same lock.
    const std::optional<int> in_child = returns_within(5, [&] { return kvs_open(&second, &o); });
    ASSERT_TRUE(in_child) << "a second handle on a held lock file blocked on its own flock";
    EXPECT_EQ(*in_child, -EBUSY);
    EXPECT_EQ(kvs_open(&second, &o), -EBUSY);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(kvs_is_default(nullptr), -EINVAL);
    EXPECT_EQ(kvs_set(nullptr, "a", "2"), -EINVAL);
    EXPECT_EQ(kvs_set(env, nullptr, "2"), -EINVAL);
    EXPECT_EQ(kvs_commit(nullptr), -EINVAL);
    errno = 0;
    EXPECT_EQ(kvs_get(env, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(kvs_next(nullptr, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    const char* outside = "a=1";
    errno = 0;
    EXPECT_EQ(kvs_next(env, outside), nullptr);
    EXPECT_EQ(errno, EINVAL);
    kvs_close(nullptr);
    EXPECT_STREQ(kvs_get(env, "a"), "1");

    // Closed, the store is as at the start: the configuration is read again.
    kvs_close(env);
    env = nullptr;
    EXPECT_EQ(kvs_get(nullptr, "a"), nullptr);
    write_file(dir / "other", make_image({"b=2"}));
    write_file(dir / "cfg", dir / "other" + " 0x0 0x20000\n");
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(kvs_get(env, "a"), nullptr);
    EXPECT_STREQ(kvs_get(env, "b"), "2");
    EXPECT_EQ(kvs_is_default(env), 0);
}

// The library and the tool take the same lock: kvput waits while a library
// user holds the environment open, and kvs_open waits while another
// process holds the lock.
TEST_F(Kvstore, TheLockExcludesTheToolAndOtherUsers) {
    single(make_image({"a=1"}));
    ASSERT_EQ(open(), 0);
    std::atomic<bool> done{false};
    RunResult r;
    std::thread put([&] {
        Launch how;
        how.timeout_seconds = 60;
        r = tool("kvput", {"a", "2"}, how);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done) << "kvput ran while the library held the lock";
    EXPECT_EQ(image_entries(read_file(dir / "env")), Lines{"a=1"});
    kvs_close(env);
    env = nullptr;
    put.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(image_entries(read_file(dir / "env")), Lines{"a=2"});

    int held = ::open((dir / "kvshow.lock").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::atomic<int> rc{1};
    std::thread opener([&] { rc = open(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rc, 1) << "kvs_open returned while the lock was held";
    flock(held, LOCK_UN);
    close(held);
    opener.join();
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(kvs_get(env, "a"), "2");
}

// kvs_set's name and value may be strings of the loaded environment, which
// the change itself moves: a value copied onto a variable stored before it,
// after it or onto itself, and a name that a stored value gives.  What is
// stored is what kvshow prints.
TEST_F(Kvstore, NamesAndValuesFromTheEnvironmentItself) {
    const std::string zs(40, 'z');
    const std::string tail = "z=" + zs;
    const Lines stored = {"a=alpha", "b=bravo", "c=charlie", "ref=c", tail};
    // An argument: a literal, or the value stored for a variable from its
    // `skip`th byte on.
    struct Arg {
        const char* text;
        bool from_env;
        size_t skip;
    };
    auto literal = [](const char* text) { return Arg{text, false, 0}; };
    auto value_of = [](const char* name, size_t skip = 0) { return Arg{name, true, skip}; };
    struct Case {
        const char* what;
        Arg name, value;
        Lines shown;
    } cases[] = {
        {"a value onto a variable stored before it", literal("a"), value_of("c"),
         {"b=bravo", "c=charlie", "ref=c", tail, "a=charlie"}},
        {"a value onto a variable stored after it", literal("c"), value_of("a"),
         {"a=alpha", "b=bravo", "ref=c", tail, "c=alpha"}},
        {"a value onto itself", literal("b"), value_of("b"), stored},
        {"the tail of a value onto its own variable", literal("c"), value_of("c", 2),
         {"a=alpha", "b=bravo", "ref=c", tail, "c=arlie"}},
        {"the last value onto a new variable", literal("new"), value_of("z"),
         {"a=alpha", "b=bravo", "c=charlie", "ref=c", tail, "new=" + zs}},
        {"a name stored behind its variable", value_of("ref"), literal("delta"),
         {"a=alpha", "b=bravo", "ref=c", tail, "c=delta"}},
        {"a name and a value both stored behind the variable", value_of("ref"), value_of("z"),
         {"a=alpha", "b=bravo", "ref=c", tail, "c=" + zs}},
        {"a deletion by a stored name", value_of("ref"), literal(nullptr),
         {"a=alpha", "b=bravo", "ref=c", tail}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        single(make_image(stored));
        reported = {};
        ASSERT_EQ(open(), 0);
        auto resolve = [&](const Arg& a) -> const char* {
            if (!a.from_env) return a.text;
            const char* v = kvs_get(env, a.text);
            return v ? v + a.skip : nullptr;
        };
        const char* name = resolve(c.name);
        const char* value = resolve(c.value);
        ASSERT_TRUE(name);
        EXPECT_EQ(kvs_set(env, name, value), 0);
        EXPECT_EQ(kvs_commit(env), 0);
        kvs_close(env);
        env = nullptr;
        EXPECT_TRUE(reported.out.empty() && reported.err.empty());
        Launch bounded;
        bounded.timeout_seconds = 10;
        RunResult shown = tool("kvshow", {}, bounded);
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(split_lines(shown.out), c.shown);
    }
}

// What kvs_next takes for an entry: a pointer at a byte other than NUL in
// the loaded data area, which gives the entry behind the one holding that
// byte; anything else is EINVAL.
TEST_F(Kvstore, WhatKvsNextTakesForAnEntry) {
    single(make_image({"a=1", "bc=22"}));
    ASSERT_EQ(open(), 0);
    const char* first = kvs_next(env, nullptr);
    ASSERT_STREQ(first, "a=1");
    const char* second = first + 4;
    ASSERT_STREQ(kvs_next(env, first), second);
    struct Case {
        const char* what;
        const char* entry;
        const char* next;
        int err;  // errno when next is null
    } cases[] = {
        {"an entry", first, second, 0},
        {"a value inside an entry", kvs_get(env, "a"), second, 0},
        {"a byte inside the last entry", second + 4, nullptr, 0},
        {"a string outside the image", "a=1", nullptr, EINVAL},
        {"the byte before the data area", first - 1, nullptr, EINVAL},
        {"the NUL of an entry", first + 3, nullptr, EINVAL},
        {"the end marker", second + 5, nullptr, EINVAL},
        {"the byte behind the data area", first + ENV_SIZE_SINGLE, nullptr, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 12345;
        const char* next = kvs_next(env, c.entry);
        EXPECT_EQ(next, c.next);
        if (!c.next) {
            EXPECT_EQ(errno, c.err);
        }
    }
}

// A child made by fork shares the lock of the environment its parent
// opened: it may read, kvs_set and kvs_commit refuse with -EBUSY, and its
// kvs_close leaves the lock held, so that no kvput gets in before the
// parent's commit.
TEST_F(Kvstore, AForkedChildNeitherWritesNorReleasesTheLock) {
    // Copies that differ: the load marks the other copy for writing, which
    // a commit would write even without a change.
    pair(make_image({"a=1"}, true, 2), make_image({"a=0"}, true, 1));
    const Stat a = state("a"), b = state("b");
    auto unchanged = [&] {
        return state("a").bytes == a.bytes && state("a").ino == a.ino && state("b").bytes == b.bytes &&
               state("b").ino == b.ino;
    };
    ASSERT_EQ(open(), 0);
    const ChildRun child = run_in_child([&] {
        const char* value = kvs_get(env, "a");
        std::string text = std::string(value ? value : "(none)") + "\n";
        text += std::to_string(kvs_set(env, "a", "child")) + "\n";
        text += std::to_string(kvs_commit(env)) + "\n";
        kvs_close(env);
        return text;
    });
    ASSERT_TRUE(child.ok()) << child.status;
    const std::string& text = child.text;
    EXPECT_EQ(split_lines(text), (Lines{"1", std::to_string(-EBUSY), std::to_string(-EBUSY)}));
    EXPECT_TRUE(unchanged());

    // Still held: another open of the lock file cannot take it, and kvput
    // waits until it is killed.
    auto lock_is_free = [&] {
        int other = ::open((dir / "kvshow.lock").c_str(), O_RDONLY | O_CLOEXEC);
        if (other < 0) return false;
        const bool taken = flock(other, LOCK_EX | LOCK_NB) == 0;
        close(other);
        return taken;
    };
    EXPECT_FALSE(lock_is_free());
    Launch waiting;
    waiting.timeout_seconds = 1;
    RunResult put = tool("kvput", {"a", "kvput"}, waiting);
    EXPECT_EQ(put.status, 128 + SIGKILL) << put.err;
    EXPECT_TRUE(unchanged());

    EXPECT_EQ(kvs_set(env, "a", "parent"), 0);
    EXPECT_EQ(kvs_commit(env), 0);
    kvs_close(env);
    env = nullptr;
    // The parent's close releases it.
    EXPECT_TRUE(lock_is_free());
    waiting.timeout_seconds = 10;
    EXPECT_EQ(tool("kvshow", {}, waiting).out, "a=parent\n");
}

// The words joined by single spaces.
std::string words(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& w : list) text.append(text.empty() ? "" : " ").append(w);
    return text;
}

// The outcome of opening `path` for writing: "ok" or the error's text.
std::string write_open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return strerror(errno);
    close(fd);
    return "ok";
}

// The library restricts its caller only when asked (kvs_confine): then as
// kvput restricts itself, with the copies the one thing left to write, or
// nothing at all; a process that did not open the handle may give up every
// write but not keep the handle's; the arguments are checked first.
TEST_F(Kvstore, TheCallerIsConfinedOnlyOnRequest) {
    pair(make_image({"a=1"}, true, 2), make_image({"a=0"}, true, 1));
    const std::string other = dir / "other", copy = dir / "a";
    write_file(other, "other\n");
    const bool landlock = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u) >= 1;
    const std::string confined = landlock ? "0" : "1";
    const std::string refused = landlock ? strerror(EACCES) : "ok";

    EXPECT_EQ(kvs_confine(nullptr, KVS_CONFINE_NO_WRITE), -EINVAL);
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(kvs_confine(env, -1), -EINVAL);
    EXPECT_EQ(kvs_confine(env, KVS_CONFINE_EVERY_COPY + 1), -EINVAL);
    EXPECT_EQ(kvs_set(env, "a", "2"), 0);
    EXPECT_EQ(kvs_commit(env), 0);
    // Neither the open nor the commit restricted this process.
    EXPECT_EQ(write_open(other), "ok");

    // Not the opener: a reader's confinement only.
    EXPECT_EQ(in_child([&] {
                  const int writer = kvs_confine(env, KVS_CONFINE_COMMIT);
                  const std::string before = write_open(other);
                  const int reader = kvs_confine(env, KVS_CONFINE_NO_WRITE);
                  return words({std::to_string(writer), before, std::to_string(reader), write_open(other),
                                write_open(copy)});
              }),
              words({std::to_string(-EBUSY), "ok", confined, refused, refused}));
    kvs_close(env);
    env = nullptr;

    // The opener keeps its copies, and commits.
    EXPECT_EQ(in_child([&] {
                  kvs* own = nullptr;
                  const kvs_options o = {cfg.c_str(), lock.c_str()};
                  if (kvs_open(&own, &o)) return std::string("open");
                  const int rc = kvs_confine(own, KVS_CONFINE_COMMIT);
                  const std::string elsewhere = write_open(other);
                  const int set = kvs_set(own, "a", "3");
                  const int commit = kvs_commit(own);
                  kvs_close(own);
                  return words({std::to_string(rc), elsewhere, std::to_string(set), std::to_string(commit)});
              }),
              words({confined, refused, "0", "0"}));
    EXPECT_EQ(read_file(other), "other\n");
    EXPECT_EQ(tool("kvshow", {}).out, "a=3\n");
    EXPECT_EQ(reported.err, Lines{});
}

}  // namespace

namespace {

// A caller that closed its standard descriptors: no descriptor of the
// library's (the lock, the configuration, a copy) becomes 0, 1 or 2, so
// that none of its messages, printed there by default, can land in one.
TEST_F(Kvstore, ItsDescriptorsAreNeverTheStandardOnes) {
    pair(make_image({"a=1"}, true, 1), make_image({"a=1"}, true, 0));
    cfg = dir / "cfg";
    lock = dir.path();
    for (std::vector<int> closed : {std::vector<int>{2}, {1, 2}, {0, 1, 2}}) {
        SCOPED_TRACE(testing::PrintToString(closed));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);
            kvs_set_reporter(nullptr, nullptr);  // the default: the standard streams
            for (int fd : closed) close(fd);
            auto standard_ones_open = [&] {
                int open = 0;
                for (int fd : closed)
                    if (fcntl(fd, F_GETFD) >= 0) open |= 1 << fd;
                return open;
            };
            kvs* e = nullptr;
            kvs_options o = {cfg.c_str(), lock.c_str()};
            if (kvs_open(&e, &o)) _exit(10);
            int bad = standard_ones_open();
            // A message for standard error while the environment is open.
            if (kvs_set(e, "a=b", "1") != -EINVAL) _exit(11);
            if (kvs_set(e, "a", "2") || kvs_commit(e)) _exit(12);
            bad |= standard_ones_open();
            kvs_close(e);
            _exit(bad ? 20 + bad : 0);
        }
        int status;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "20 + the mask of standard descriptors opened";
        EXPECT_EQ(read_file(dir / "kvshow.lock"), "");
        EXPECT_TRUE(image_crc_valid(read_file(dir / "a"), true));
        EXPECT_TRUE(image_crc_valid(read_file(dir / "b"), true));
        RunResult r = tool("kvshow", {"a"});
        EXPECT_EQ(r.out, "a=2\n");
        ASSERT_EQ(tool("kvput", {"a", "1"}).status, 0);
    }
}

}  // namespace

namespace {

// An area placed so that its last byte is the last one before a page that
// cannot be read: a walk that passes its bound ends the test process.
class GuardedArea {
public:
    explicit GuardedArea(const std::string& bytes) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        pages_ = (bytes.size() + page - 1) / page * page + page;
        base_ = static_cast<char*>(mmap(nullptr, pages_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) abort();
        mprotect(base_ + pages_ - page, page, PROT_NONE);
        area_ = base_ + pages_ - page - bytes.size();
        memcpy(area_, bytes.data(), bytes.size());
    }
    GuardedArea(const GuardedArea&) = delete;
    GuardedArea& operator=(const GuardedArea&) = delete;
    ~GuardedArea() { munmap(base_, pages_); }
    const char* data() const { return area_; }

private:
    char* base_ = nullptr;
    char* area_ = nullptr;
    size_t pages_ = 0;
};

struct Walked {
    Lines entries;
    size_t stop_after = 0;  // 0: never stop
    bool terminated = true; // every entry handed over ended in a NUL at its length
};

int take_entry(void* ctx, const char* entry, size_t len) {
    auto* w = static_cast<Walked*>(ctx);
    w->entries.emplace_back(entry, len);
    if (entry[len] != '\0') w->terminated = false;
    return w->stop_after && w->entries.size() == w->stop_after ? 7 : 0;
}

// kvs_walk hands over the entries in storage order, ends at the end
// marker, stops where its function asks, and tells an area without its
// end from one with it, never reading a byte past the size it is given.
TEST(KvstoreWalk, EntriesUpToTheEndMarkerOrTheBound) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string area;
        size_t stop_after;
        int result;
        Lines entries;
    } cases[] = {
        {"empty", "\0"s, 0, 0, {}},
        {"empty, bytes behind the marker", "\0a=1\0\0"s, 0, 0, {}},
        {"two entries", "a=1\0b=x=y\0\0"s, 0, 0, {"a=1", "b=x=y"}},
        {"an entry without '='", "a=1\0junk\0\0"s, 0, 0, {"a=1", "junk"}},
        {"bytes behind the end marker", "a=1\0\0zzzz"s, 0, 0, {"a=1"}},
        {"no room for the end marker", "a=1\0b=2\0"s, 0, -EBADMSG, {"a=1", "b=2"}},
        {"an entry without NUL", "a=1\0b=2"s, 0, -EBADMSG, {"a=1"}},
        {"the only entry without NUL", "a=1"s, 0, -EBADMSG, {}},
        {"no byte at all", ""s, 0, -EBADMSG, {}},
        {"a whole image without a NUL", std::string(131072, 'x'), 0, -EBADMSG, {}},
        {"stopped at the second entry", "a=1\0b=2\0c=3\0\0"s, 2, 1, {"a=1", "b=2"}},
        {"stopped at the last entry", "a=1\0b=2\0"s, 2, 1, {"a=1", "b=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuardedArea area(c.area);
        Walked walked;
        walked.stop_after = c.stop_after;
        EXPECT_EQ(kvs_walk(area.data(), c.area.size(), take_entry, &walked), c.result);
        EXPECT_EQ(walked.entries, c.entries);
        EXPECT_TRUE(walked.terminated);
    }
    size_t size = 0;
    const char* defaults = kvs_defaults(&size);
    Walked walked;
    EXPECT_EQ(kvs_walk(defaults, size, take_entry, &walked), 0);
    EXPECT_FALSE(walked.entries.empty());
    EXPECT_EQ(kvs_walk(nullptr, 1, take_entry, &walked), -EINVAL);
    EXPECT_EQ(kvs_walk(defaults, size, nullptr, nullptr), -EINVAL);
}

}  // namespace
