// SPDX-License-Identifier: MIT
// kvput --script on its input: the line reader through the platform seam,
// with reads that fail, are interrupted or come in pieces of any size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/store.h"
#include "sim/sim.h"
#include "storage/sys.h"
#include "support/support.h"

namespace {

using Entries = std::vector<std::string>;
using namespace std::string_literals;

// A single copy in a plain file, with a configuration naming it; the
// script is applied in this process, its messages captured.
class Script : public ::testing::Test {
protected:
    void SetUp() override {
        ::write_file(dir / "env.bin", make_image(BEFORE));
        ::write_file(dir / "cfg", dir / "env.bin" + " 0 0x20000\n");
    }

    int apply(const std::string& path) {
        EnvStore store(opts);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = kvstore_apply_script(&store, path.c_str());
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    Entries stored() { return image_entries(::read_file(dir / "env.bin")); }

    const Entries BEFORE = {"a=1", "b=2"};
    TempDir dir;
    std::string cfg = dir / "cfg";
    EnvOptions opts{cfg.c_str(), nullptr};
    std::string script = dir / "script";
    std::string out, err;
};

// A read that fails ends the script as a refused line does: the lines
// read before it are committed, the rest are not applied, and the result
// is a failure.  Whether it comes on the first read, at a line boundary or
// in the middle of a line, it is a read error and nothing else.
TEST_F(Script, ReadErrorsFailTheScript) {
    const std::string text = "c 3\nd 4\ne 5\n";
    struct Case {
        const char* what;
        std::vector<sim::Fault> faults;  // on the script's reads
        std::string err;                 // behind "Read error on PATH: ", or the whole text
        int rc;
        Entries after;
    };
    const Entries all = {"a=1", "b=2", "c=3", "d=4", "e=5"};
    const Case cases[] = {
        {"EIO on the first read", {{1, sim::Call::Read, script, EIO}}, "Input/output error\n", -1,
         BEFORE},
        {"EIO at a line boundary",
         {{1, sim::Call::Read, script, EIO, 4}, {2, sim::Call::Read, script, EIO}},
         "Input/output error\n", -1, {"a=1", "b=2", "c=3"}},
        {"EIO in the middle of a line",
         {{1, sim::Call::Read, script, EIO, 6}, {2, sim::Call::Read, script, EIO}},
         "Input/output error\n", -1, {"a=1", "b=2", "c=3"}},
        {"EIO after the last line, before the end of input",
         {{2, sim::Call::Read, script, EIO}}, "Input/output error\n", -1, all},
        {"another error number", {{1, sim::Call::Read, script, EISDIR}}, "Is a directory\n", -1,
         BEFORE},
        // An interrupted read is tried again, also in the middle of a line.
        {"EINTR", {{1, sim::Call::Read, script, EINTR}}, "", 0, all},
        {"EINTR in the middle of a line",
         {{1, sim::Call::Read, script, EIO, 6}, {2, sim::Call::Read, script, EINTR},
          {3, sim::Call::Read, script, EINTR}},
         "", 0, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::write_file(dir / "env.bin", make_image(BEFORE));
        ::write_file(script, text);
        sim::SimWorld w;
        sim::SimInstall on(w);
        for (const auto& f : c.faults) w.fail(f);
        EXPECT_EQ(apply(script), c.rc);
        EXPECT_EQ(err, c.err.empty() ? "" : "Read error on " + script + ": " + c.err);
        EXPECT_EQ(out, "");
        EXPECT_EQ(stored(), c.after);
        EXPECT_EQ(w.count(sim::Call::Close, script), 1) << "the script is closed";
    }
}

// Standard input is read the same way and named "-"; it is not closed.
TEST_F(Script, ReadErrorOnStandardInput) {
    ::write_file(script, "c 3\nd 4\n");
    int saved = dup(0);
    int in = open(script.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    dup2(in, 0);
    close(in);
    int rc;
    {
        sim::SimWorld w;
        sim::SimInstall on(w);
        w.fail({1, sim::Call::Read, "fd 0", EIO, 4});
        w.fail({2, sim::Call::Read, "fd 0", EIO});
        rc = apply("-");
        EXPECT_EQ(w.count(sim::Call::Close, "fd 0"), 0);
    }
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "Read error on -: Input/output error\n");
    EXPECT_EQ(stored(), (Entries{"a=1", "b=2", "c=3"}));
}

// The script's reads of a fixed size at most, through a seam of its own.
size_t piece_size;
std::string pieces_path;
int pieces_fd = -1;
SysOps pieces_ops;
int open_noting_the_script(const char* path, int flags, mode_t mode) {
    int fd = linux_sys_ops.open(path, flags, mode);
    if (fd >= 0 && path == pieces_path) pieces_fd = fd;
    return fd;
}
ssize_t read_in_pieces(int fd, void* buf, size_t count) {
    return linux_sys_ops.read(fd, buf, fd == pieces_fd ? std::min(count, piece_size) : count);
}

// The script format does not depend on how the input arrives: pieces of
// one byte, of a few, or around the reader's first buffer size, and lines
// far longer than that buffer.
TEST_F(Script, FormatWhateverTheReadSizes) {
    const std::string long_value(40000, 'v');
    std::string text = "# comment\r\n\r\n  \t\nc 3\r\n";
    text += "d=x\0ignored\n"s;  // a NUL ends the line's text,
    text += "a\0 gone\n"s;      // so this deletes a
    text += "\0\n"s;            // and this is empty
    text += "long " + long_value + "\n";
    text += "e  inner  blanks \r\r\n";
    text += "f 6";
    const Entries after = {"b=2", "c=3", "d=x", "long=" + long_value, "e=inner  blanks \r"};
    pieces_ops = *sys;
    pieces_ops.open = open_noting_the_script;
    pieces_ops.read = read_in_pieces;
    pieces_path = script;
    for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(4096), size_t(16383),
                         size_t(16384), size_t(16385), size_t(1) << 20}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        ::write_file(dir / "env.bin", make_image(BEFORE));
        ::write_file(script, text);
        piece_size = piece;
        const SysOps* saved = sys;
        sys = &pieces_ops;
        int rc = apply(script);
        sys = saved;
        pieces_fd = -1;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, "Line 10 not correctly terminated\n");
        EXPECT_EQ(stored(), after);
    }
}

// Many lines are read in large pieces, not line by line or byte by byte.
TEST_F(Script, ReadsInLargePieces) {
    std::string text;
    for (int i = 0; i < 5000; i++) text += "var" + std::to_string(i % 500) + " " + std::to_string(i) + "\n";
    ::write_file(script, text);
    sim::SimWorld w;
    sim::SimInstall on(w);
    EXPECT_EQ(apply(script), 0) << err;
    EXPECT_LE(w.count(sim::Call::Read, script), int(text.size() / 4096) + 2);
    EXPECT_EQ(stored().back(), "var499=4999");
}

// The buffer holds the longest line, not the script: the lines read move
// out of it, so that a long script of short lines (a pipe need not end)
// is read into the same few pieces of memory, each read asking for no more
// than the first buffer holds.
TEST_F(Script, ALongScriptOfShortLinesKeepsItsBuffer) {
    std::string text;
    for (int i = 0; i < 40000; i++) text += "var" + std::to_string(i % 500) + " " + std::to_string(i) + "\n";
    ASSERT_GT(text.size(), size_t(16) * 16384);
    ::write_file(script, text);
    sim::SimWorld w;
    sim::SimInstall on(w);
    EXPECT_EQ(apply(script), 0) << err;
    int64_t largest = 0;
    for (const sim::LogEntry& e : w.log())
        if (e.call == sim::Call::Read && e.path == script) largest = std::max(largest, e.length);
    EXPECT_GT(largest, 0);
    EXPECT_LE(largest, 16384);
    EXPECT_EQ(stored().back(), "var499=39999");
}

}  // namespace
