// SPDX-License-Identifier: MIT
// The reporting sink: the exact lines, the stream each was meant for, and
// the results that failing branches return.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "report/report.h"

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// The context pointer is the Lines vector given to report_set_sink, so that vector must outlive
// the registration. Storing the line as a std::string copies the text, and the record does not
// depend on the caller's buffer.
void collect(void* ctx, int to_stdout, const char* line) {
    static_cast<Lines*>(ctx)->push_back({to_stdout, line});
}

TEST(Report, LinesGoToTheSinkOrToTheirStream) {
    Lines got;
    report_set_sink(collect, &got);
    // A known errno fixes the text that fail_errno appends. The check after the call shows that
    // reporting leaves errno as it was.
    errno = ENOENT;
    EXPECT_EQ(fail_errno("Can't open %s", "/dev/mtd9"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(fail("Too few good blocks within range"), -1);
    warning("Warning: Bad CRC, using default environment");
    EXPECT_EQ(refuse("Can't %s \"%s\"", "overwrite", "ethaddr"), -1);
    // A name of 3000 characters makes a line that a small fixed buffer would cut short. Both
    // halves of the test expect it whole.
    const std::string long_name(3000, 'n');
    fail("## Error: \"%s\" not defined", long_name.c_str());
    // The text is split at its newlines: "one\ntwo\n\nthree" ends in four sink lines, the blank
    // one kept as an empty string.
    report_text("Usage: one\ntwo\n\nthree");
    // Taking the sink away here lets the second half reach the real streams.
    report_set_sink(nullptr, nullptr);
    const Lines want = {
        {0, "Can't open /dev/mtd9: " + std::string(strerror(ENOENT))},
        {0, "Too few good blocks within range"},
        {0, "Warning: Bad CRC, using default environment"},
        {1, "Can't overwrite \"ethaddr\""},
        {0, "## Error: \"" + long_name + "\" not defined"},
        {0, "Usage: one"}, {0, "two"}, {0, ""}, {0, "three"},
    };
    EXPECT_EQ(got, want);

    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    fail("## Error: \"%s\" not defined", long_name.c_str());
    refuse("Can't delete \"%s\"", "serial#");
    // This text has no final newline and none is added: the expected capture stops at "memory",
    // while the line from fail ends in one.
    report_text("Unable allocate memory");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can't delete \"serial#\"\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "## Error: \"" + long_name + "\" not defined\nUnable allocate memory");
}

// Each diagnostic line leaves in one write on standard error, so that the
// lines of writers sharing a log never interleave: on a socket of
// packets, one write is one packet.
TEST(Report, OneWritePerLineOnStandardError) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    // Anything still buffered has to leave on the old descriptor, or it would arrive as an extra
    // packet.
    fflush(stderr);
    const int saved = dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(sv[0], 2), 2);
    const std::string long_name(3000, 'n');
    errno = EIO;
    fail_errno("Write error on %s", "/dev/mtd9");
    fail("## Error: \"%s\" not defined", long_name.c_str());
    warning("Warning: Bad CRC, using default environment");
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(sv[0]);
    std::vector<std::string> packets;
    // A packet longer than the buffer would lose its tail. The longest here is 11 + 3000 + 14 =
    // 3025 bytes.
    char buf[8192];
    for (ssize_t n; (n = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0;) packets.emplace_back(buf, size_t(n));
    close(sv[1]);
    const std::vector<std::string> want = {
        "Write error on /dev/mtd9: " + std::string(strerror(EIO)) + "\n",
        "## Error: \"" + long_name + "\" not defined\n",
        "Warning: Bad CRC, using default environment\n",
    };
    EXPECT_EQ(packets, want);
}

// Descriptors 0, 1 and 2 left closed come back on /dev/null, readable and
// writable (a command told to write to one of them must not write into
// whatever it opens next), and the caller learns which ones were closed.
TEST(Report, ClosedStandardDescriptorsOnDevNull) {
    // Bit n stands for descriptor n, so 6 closes 1 and 2, and 7 closes all three.
    for (unsigned closed : {1u, 2u, 4u, 6u, 7u}) {
        SCOPED_TRACE(closed);
        int result[2];
        ASSERT_EQ(pipe(result), 0);
        // The descriptors are closed in a child to keep the test runner's own streams intact. The
        // child leaves through _exit, which skips exit handlers and the flushing of inherited
        // stdio buffers.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A pipe end within 0 to 2 could be closed by the loop below, and the results would
            // have no way out.
            if (result[1] <= 2) _exit(100);
            for (int fd = 0; fd <= 2; fd++)
                if (closed & (1u << fd)) close(fd);
            // No mask of three bits reaches 99, so a value that was not filled in shows up.
            unsigned told = 99;
            int ok = standard_streams_open(&told) ? 1 : 0;
            struct stat null_st;
            stat("/dev/null", &null_st);
            unsigned rdwr_null = 0;
            for (int fd = 0; fd <= 2; fd++) {
                struct stat st;
                int fl = fcntl(fd, F_GETFL);
                if (fl >= 0 && (fl & O_ACCMODE) == O_RDWR && fstat(fd, &st) == 0 && st.st_rdev == null_st.st_rdev &&
                    S_ISCHR(st.st_mode))
                    rdwr_null |= 1u << fd;
            }
            unsigned out[3] = {unsigned(ok), told, rdwr_null};
            if (write(result[1], out, sizeof(out)) != ssize_t(sizeof(out))) _exit(101);
            _exit(0);
        }
        // With the parent's write end closed, a child that dies early gives end of file instead of
        // a read that blocks.
        close(result[1]);
        unsigned got[3] = {};
        EXPECT_EQ(read(result[0], got, sizeof(got)), ssize_t(sizeof(got)));
        close(result[0]);
        int status;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(got[0], 1u);
        EXPECT_EQ(got[1], closed);
        // Just the bits of the closed descriptors are compared, since the runner may itself have
        // started with others on /dev/null.
        EXPECT_EQ(got[2] & closed, closed) << "reopened, but not read-write on /dev/null";
    }
}

}  // namespace
