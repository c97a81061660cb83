// SPDX-License-Identifier: MIT
// kvshow's listing: exact bytes in large writes, the entries before a fault
// out before its message, and the statuses of a full device and of a
// reader that went away.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "env/image.h"

namespace {

using Entries = std::vector<std::string>;

struct Combined {
    std::string text;  // standard output and standard error, as they came
    int status = -1;   // exit status, or 128 + signal
};

// In a child: becomes kvshow with `args`.
[[noreturn]] void exec_kvshow(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"kvshow"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string tool = tool_path();
    execv(tool.c_str(), argv.data());
    _exit(127);
}

// Runs kvshow with both output streams on one pipe (or on `out_path`).
Combined run_show(const std::vector<std::string>& args, const char* out_path = nullptr,
                  bool reader_gone = false) {
    int fds[2];
    if (pipe(fds)) abort();
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        int out = out_path ? open(out_path, O_WRONLY) : fds[1];
        dup2(out, 1);
        dup2(out_path ? fds[1] : out, 2);
        close(fds[0]);
        exec_kvshow(args);
    }
    close(fds[1]);
    Combined c;
    if (reader_gone) {
        close(fds[0]);
    } else {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0) c.text.append(buf, size_t(n));
        close(fds[0]);
    }
    int status;
    waitpid(pid, &status, 0);
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return c;
}

class Output : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv("KVSTORE_EMULATOR")) GTEST_SKIP() << "starts the tool itself";
    }
    std::vector<std::string> opts() { return {"-c", dir / "cfg", "-l", dir.path()}; }
    TempDir dir;
};

TEST_F(Output, ListingInLargeWritesWithTheFaultAfterIt) {
    // A full environment: far more than one write's worth.
    Entries full;
    std::string want;
    size_t used = 0;
    for (int i = 0; used < 120000; i++) {
        std::string e = "var" + std::to_string(i) + "=" + std::string(size_t(i % 97), char('a' + i % 26));
        used += e.size() + 1;
        want += e + "\n";
        full.push_back(e);
    }
    write_file(dir / "env", make_image(full));
    write_file(dir / "cfg", dir / "env" + " 0 0x20000\n");
    Combined c = run_show(opts());
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.text, want);

    // No end marker: every entry, then the message.
    std::string image = make_image({"a=1", "b=2"});
    image.replace(4 + 8, image.size() - 12, image.size() - 12, 'x');
    put_le32(reinterpret_cast<uint8_t*>(image.data()),
             crc32(0, reinterpret_cast<const uint8_t*>(image.data()) + 4, image.size() - 4));
    write_file(dir / "env", image);
    c = run_show(opts());
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.text, "a=1\nb=2\n## Error: environment not terminated\n");
}

// A reader that does not read (a pager left open, a stalled serial
// console) holds up no writer: what kvshow prints is gathered under the
// lock and written once the lock is released, all of it from one load.
TEST_F(Output, AReaderThatDoesNotReadHoldsNoWriter) {
    const std::string big(100000, 'v');  // more than a pipe holds
    write_file(dir / "cfg", dir / "env" + " 0 0x20000\n");
    const struct {
        std::vector<std::string> words;
        std::string want;
    } cases[] = {
        {{}, "a=1\nbig=" + big + "\n"},
        {{"big", "a"}, "big=" + big + "\na=1\n"},
        {{"-n", "big"}, big + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        write_file(dir / "env", make_image({"a=1", "big=" + big}));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<std::string> args = opts();
            args.insert(args.end(), c.words.begin(), c.words.end());
            exec_kvshow(args);
        }
        close(fds[1]);
        // kvshow has loaded and is writing: the pipe fills and it waits.
        struct pollfd p = {fds[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1);
        Launch how;
        how.timeout_seconds = 20;
        RunResult r = run_tool("kvput", {"-c", dir / "cfg", "-l", dir.path(), "a", "2"}, how);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) got.append(buf, size_t(n));
        close(fds[0]);
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The values of before the change, as loaded.
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(Output, AFullDeviceAndAReaderThatWentAway) {
    write_file(dir / "env", make_image({"a=1", "b=2"}));
    write_file(dir / "cfg", dir / "env" + " 0 0x20000\n");
    // Write errors of the listing do not change the status.
    Combined c = run_show(opts(), "/dev/full");
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.text, "");
    // A closed pipe ends the process by SIGPIPE.
    c = run_show(opts(), nullptr, true);
    EXPECT_EQ(c.status, 128 + SIGPIPE);
}

}  // namespace
