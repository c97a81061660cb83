// SPDX-License-Identifier: MIT
// kvimage through the real executable: the bytes of its images against an
// image built here by the layout's definition (the CRC one bit at a time),
// and the images read back by the real kvshow.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "env/image.h"
#include "support/crc32_reference.h"

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::string>;
using Args = std::vector<std::string>;

const std::string KVIMAGE = std::string(KVSTORE_BUILD_DIR) + "/kvimage";

const std::string USAGE =
    "Usage: kvimage [-r] [-f FLAGS] [-p BYTE] -o OUTPUT [INPUT|-]\n"
    "Make a Corvane environment image from name=value lines\n"
    "\n"
    " -o OUTPUT   image file to write, - for standard output\n"
    " -r          one copy of a redundant pair, with a flags byte\n"
    " -f FLAGS    flags byte of the copy (with -r), 0 to 255, default 1\n"
    " -p BYTE     fill of the unused data area, 0 to 255, default 0\n"
    " -h          print this help\n"
    "\n"
    "INPUT (default: standard input) holds one name=value a line; lines\n"
    "starting with '#' and empty lines are skipped.\n";

// The image that kvimage must make of `entries`: CRC word, for a pair the
// flags byte, the entries each with its NUL, the end marker, the fill.
std::string expected_image(const Entries& entries, bool redundant = false, uint8_t flags = 1,
                           uint8_t fill = 0) {
    const size_t data = redundant ? 5 : 4;
    std::string image(ENV_IMAGE_SIZE, char(fill));
    std::string area;
    for (const std::string& e : entries) area.append(e).push_back('\0');
    area.push_back('\0');
    image.replace(data, area.size(), area);
    if (redundant) image[4] = char(flags);
    const uint32_t crc = crc32_reference(0, reinterpret_cast<const uint8_t*>(image.data()) + data,
                                         ENV_IMAGE_SIZE - data);
    for (int i = 0; i < 4; i++) image[size_t(i)] = char(crc >> (8 * i));
    return image;
}

// Where two images differ, for a failure that shows the place instead of
// two images in full; empty when they are the same.
std::string difference(const std::string& got, const std::string& want) {
    if (got == want) return "";
    if (got.size() != want.size())
        return "size " + std::to_string(got.size()) + ", not " + std::to_string(want.size());
    size_t at = 0;
    while (got[at] == want[at]) at++;
    return "byte " + std::to_string(at) + " is " + std::to_string(uint8_t(got[at])) + ", not " +
           std::to_string(uint8_t(want[at]));
}

// What kvshow prints for `entries`.
std::string listing(const Entries& entries) {
    std::string out;
    for (const std::string& e : entries) out.append(e).push_back('\n');
    return out;
}

// Names in a directory, sorted.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

class Kvimage : public ::testing::Test {
protected:
    RunResult kvimage(const Args& args, const std::string& input = "") {
        return run_tool(KVIMAGE, args, input);
    }
    // kvimage on `input` (standard input) into `path`, which must succeed
    // without a word.
    void make(const Args& args, const std::string& input, const std::string& path) {
        Args all = args;
        all.insert(all.end(), {"-o", path});
        RunResult r = kvimage(all, input);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.err, "");
        ASSERT_EQ(r.out, "");
    }
    // kvshow on the copies at `paths`: one a single copy, two a pair.
    RunResult show(const std::vector<std::string>& paths) {
        std::string cfg;
        for (const std::string& p : paths) cfg += p + " 0x0 0x20000\n";
        write_file(dir / "cfg", cfg);
        return run_tool("kvshow", {"-c", dir / "cfg", "-l", dir.path()});
    }
    TempDir dir;
};

// ---------------------------------------------------------------------------
// Images that kvshow takes

TEST_F(Kvimage, SingleCopyIsReadByKvshow) {
    const Entries entries = {"bootdelay=3", "bootcmd=run a; run b", "args=console=ttyS0 root=/dev/mmcblk0p2",
                             "empty="};
    struct Case {
        const char* what;
        Args args;
        Entries entries;
        uint8_t fill;
    };
    const std::vector<Case> cases = {
        {"default fill", {}, entries, 0x00},
        {"erased flash", {"-p", "0xff"}, entries, 0xff},
        {"fill in decimal", {"-p", "255"}, entries, 0xff},
        {"fill in octal", {"-p", "010"}, entries, 010},
        {"zero fill given", {"-p", "0"}, entries, 0x00},
        {"other fill", {"-p", "0x5A"}, entries, 0x5a},
        {"empty environment", {}, {}, 0x00},
        {"empty environment, erased flash", {"-p", "0xff"}, {}, 0xff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir / "env.img";
        make(c.args, listing(c.entries), out);
        EXPECT_EQ(difference(read_file(out), expected_image(c.entries, false, 1, c.fill)), "");
        RunResult r = show({out});
        EXPECT_EQ(r.out, listing(c.entries));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(Kvimage, RedundantCopyBytes) {
    const Entries entries = {"a=1", "b=2"};
    struct Case {
        Args args;
        uint8_t flags;
        uint8_t fill;
    };
    const std::vector<Case> cases = {
        {{"-r"}, 1, 0x00},
        {{"-r", "-f", "0"}, 0, 0x00},
        {{"-r", "-f", "2"}, 2, 0x00},
        {{"-f", "255", "-r"}, 255, 0x00},
        {{"-r", "-f", "0x80", "-p", "0xff"}, 0x80, 0xff},
        {{"-r", "-f", "1", "-f", "7"}, 7, 0x00},  // the last one counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const std::string out = dir / "copy.img";
        make(c.args, listing(entries), out);
        const std::string image = read_file(out);
        ASSERT_EQ(image.size(), ENV_IMAGE_SIZE);
        EXPECT_EQ(uint8_t(image[4]), c.flags);
        EXPECT_EQ(difference(image, expected_image(entries, true, c.flags, c.fill)), "");
    }
}

// Two copies made with -r are a valid pair of files (a counter in the
// flags byte), and the higher counter is the newer copy.
TEST_F(Kvimage, RedundantPairIsReadByKvshow) {
    struct Case {
        const char* flags0;
        const char* flags1;
        const char* shown;  // the value of the copy kvshow must take
    };
    const std::vector<Case> cases = {
        {"1", "2", "one"},   // copy 1 newer
        {"2", "1", "zero"},  // copy 0 newer
        {"255", "0", "one"}, // the counter wrapped
        {"1", "1", "zero"},  // equal: the first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.flags0) + " " + c.flags1);
        make({"-r", "-f", c.flags0}, "v=zero\n", dir / "a");
        make({"-r", "-f", c.flags1, "-p", "0xff"}, "v=one\n", dir / "b");
        RunResult r = show({dir / "a", dir / "b"});
        EXPECT_EQ(r.out, std::string("v=") + c.shown + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
    // The same input twice: one environment, no complaint.
    make({"-r"}, "x=1\ny=2\n", dir / "a");
    make({"-r"}, "x=1\ny=2\n", dir / "b");
    RunResult r = show({dir / "a", dir / "b"});
    EXPECT_EQ(r.out, "x=1\ny=2\n");
    EXPECT_EQ(r.err, "");
}

// kvshow's listing of an environment, fed back to kvimage, makes an image
// of the same entries in the same order.
TEST_F(Kvimage, RoundTripThroughKvshow) {
    const Entries entries = {
        "num=123",
        "eq=a=b=c",
        "x==",
        "spaces=  two leading, trailing  ",
        "a b=name with a space",
        "tab=\tx\t",
        "cr=in\rside",
        "hash=#not a comment",
        " #x=a name that starts with a blank",
        "utf8=gr\xc3\xbc\xc3\x9f",
        "empty=",
        "addr=192.168.0.1",
        "mac=0a:0b:0c:0d:0e:0f",
        "on=y",
        "mask=0xff00",
        // the types of the values above, behind them
        ".flags=num:d,addr:i,mac:m,on:b,mask:x,ro:sr,wo:so",
        "ethaddr=00:11:22:33:44:55",  // built-in type and access: mo
        "serial#=A-1234",            // built-in: so
        "ro=read-only",
        "wo=write-once",
    };
    for (bool redundant : {false, true}) {
        SCOPED_TRACE(redundant ? "pair" : "single");
        const std::string a = dir / "orig0", b = dir / "orig1";
        write_file(a, make_image(entries, redundant, 1));
        write_file(b, make_image(entries, redundant, 0));
        const std::vector<std::string> orig = redundant ? std::vector<std::string>{a, b}
                                                        : std::vector<std::string>{a};
        RunResult first = show(orig);
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(first.err, "");
        ASSERT_EQ(first.out, listing(entries));

        const Args args = redundant ? Args{"-r"} : Args{};
        make(args, first.out, dir / "new0");
        make(args, first.out, dir / "new1");
        const std::string image = read_file(dir / "new0");
        EXPECT_EQ(image_entries(image, redundant), entries);
        EXPECT_EQ(difference(image, expected_image(entries, redundant, 1, 0)), "");
        RunResult second = show(redundant ? std::vector<std::string>{dir / "new0", dir / "new1"}
                                          : std::vector<std::string>{dir / "new0"});
        EXPECT_EQ(second.out, first.out);
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(second.status, 0);
    }
}

// Lines of the input that are no entries, and line ends.
TEST_F(Kvimage, CommentsEmptyLinesAndLineEnds) {
    struct Case {
        const char* what;
        std::string input;
        Entries entries;
    };
    const std::vector<Case> cases = {
        {"CR LF", "a=1\r\nb=2\r\n", {"a=1", "b=2"}},
        {"comments and empty lines", "# head\n\na=1\n#b=2\n\n\nc=3\n#", {"a=1", "c=3"}},
        {"CR LF comments and empty lines", "# head\r\n\r\na=1\r\n#b=2\r\n\r\n", {"a=1"}},
        {"only one CR dropped", "a=1\r\r\n", {"a=1\r"}},
        {"CR inside a value", "a=x\ry\r\n", {"a=x\ry"}},
        {"empty value, CR LF", "e=\r\n", {"e="}},
        {"last line without newline", "a=1\nb=2", {"a=1", "b=2"}},
        {"last line without newline keeps its CR", "a=1\nb=2\r", {"a=1", "b=2\r"}},
        {"a blank before '#' makes an entry", " #c=4\n", {" #c=4"}},
        {"a comment holds anything", std::string("# no = here, a NUL \0 too\na=1\n", 29), {"a=1"}},
        {"a comment longer than the data area", std::string(1, '#').append(200000, 'x').append("\na=1\n"),
         {"a=1"}},
        {"nothing but comments", "# one\n# two\n", {}},
        {"nothing at all", "", {}},
        {"a line as long as a read", "v=" + std::string(65534, 'y') + "\nw=1\n",
         {"v=" + std::string(65534, 'y'), "w=1"}},
        // The entry, its NUL and the end marker fill the data area.
        {"comments, empty lines and a lone CR behind an exact fill",
         "v=" + std::string(ENV_SIZE_SINGLE - 4, 'z') + "\n# c\n\n\r\n#" + std::string(200000, 'c'),
         {"v=" + std::string(ENV_SIZE_SINGLE - 4, 'z')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make({"-p", "0xff"}, c.input, dir / "env.img");
        EXPECT_EQ(difference(read_file(dir / "env.img"), expected_image(c.entries, false, 1, 0xff)), "");
    }
}

// The input from a file, from "-" or from nothing (standard input); the
// image to a file or to standard output.
TEST_F(Kvimage, InputAndOutputStreams) {
    const std::string text = "a=1\nb=2\n";
    const std::string want = expected_image({"a=1", "b=2"});
    write_file(dir / "in.txt", text);
    struct Case {
        const char* what;
        Args args;
        std::string input;  // on standard input
    };
    const std::vector<Case> cases = {
        {"file", {"-o", dir / "out", dir / "in.txt"}, "junk\n"},
        {"file before the options", {dir / "in.txt", "-o", dir / "out"}, "junk\n"},
        {"-", {"-o", dir / "out", "-"}, text},
        {"nothing", {"-o", dir / "out"}, text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dir / "out");
        RunResult r = kvimage(c.args, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(difference(read_file(dir / "out"), want), "");
    }
    // "-o -" in the test's directory: a file named "-" would show there.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    RunResult r = kvimage({"-o", "-", dir / "in.txt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(difference(r.out, want), "");
    r = kvimage({"-r", "-f", "3", "-o", "-"}, text);
    EXPECT_EQ(difference(r.out, expected_image({"a=1", "b=2"}, true, 3)), "");
    EXPECT_FALSE(fs::exists(dir / "-"));
    fs::current_path(cwd);
}

// The output is a new file of mode 0666 less the umask, also in place of
// an older one with another mode.
TEST_F(Kvimage, OutputModeFollowsTheUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    for (const Case c : {Case{022, 0644}, Case{027, 0640}, Case{0, 0666}, Case{077, 0600}}) {
        SCOPED_TRACE(c.umask);
        for (bool existing : {false, true}) {
            fs::remove(dir / "out");
            if (existing) {
                write_file(dir / "out", "old");
                chmod((dir / "out").c_str(), 0604);
            }
            const mode_t before = umask(c.umask);
            RunResult r = kvimage({"-o", dir / "out"}, "a=1\n");
            umask(before);
            EXPECT_EQ(r.status, 0) << r.err;
            struct stat st {};
            ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(difference(read_file(dir / "out"), expected_image({"a=1"})), "");
        }
    }
}

// Checks the data area to its last byte: the entries, their NULs and the
// end marker fill it exactly; one byte more is refused.
TEST_F(Kvimage, ExactFitAndOneByteOver) {
    for (bool redundant : {false, true}) {
        const size_t area = redundant ? ENV_SIZE_REDUNDANT : ENV_SIZE_SINGLE;
        for (const char* end : {"\n", "\r\n", ""}) {
            for (size_t over : {0, 1}) {
                SCOPED_TRACE(std::string(redundant ? "pair" : "single") + ", line end " +
                             ::testing::PrintToString(end) + (over ? ", one over" : ", exact"));
                // "a=1" NUL, "v=..." NUL, end marker.
                const std::string big = "v=" + std::string(area - 4 - 3 - 1 + over, 'x');
                const Entries entries = {"a=1", big};
                const std::string input =
                    "# a comment takes no room\na=1" + std::string(*end ? end : "\n") + big + end;
                const std::string out = dir / "env.img";
                fs::remove(out);
                Args args = {"-o", out};
                if (redundant) args.push_back("-r");
                RunResult r = kvimage(args, input);
                if (over) {
                    EXPECT_EQ(r.err, "kvimage: line 3: the environment does not fit in the " +
                                         std::to_string(area) + "-byte data area\n");
                    EXPECT_EQ(r.status, 1);
                    EXPECT_FALSE(fs::exists(out));
                    continue;
                }
                ASSERT_EQ(r.status, 0) << r.err;
                const std::string image = read_file(out);
                // No fill byte is left: -p is not given and the default
                // would show as 0xff.
                EXPECT_EQ(difference(image, expected_image(entries, redundant, 1, 0xff)), "");
                EXPECT_EQ(image.substr(ENV_IMAGE_SIZE - 2), std::string(2, '\0'));
                std::vector<std::string> copies = {out};
                if (redundant) {
                    make({"-r", "-f", "2"}, input, dir / "env2.img");
                    copies.push_back(dir / "env2.img");
                }
                RunResult s = show(copies);
                EXPECT_EQ(s.out, listing(entries));
                EXPECT_EQ(s.err, "");
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Refusals

// Inputs that are taken although kvput would refuse a change: no access
// rule holds for the image that creates the variables.  A type letter
// that the flags code does not know is a string, with the flags code's
// warning on standard error.
TEST_F(Kvimage, TypesAndAccessRules) {
    struct Case {
        std::string input;
        Entries entries;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"serial#=X1\nethaddr=00:11:22:33:44:55\n", {"serial#=X1", "ethaddr=00:11:22:33:44:55"}, ""},
        {".flags=ro:sr,wo:so,cd:sc\nro=1\nwo=2\ncd=3\n", {".flags=ro:sr,wo:so,cd:sc", "ro=1", "wo=2", "cd=3"},
         ""},
        {"ipaddr=abc\n.flags=ipaddr:s\n", {"ipaddr=abc", ".flags=ipaddr:s"}, ""},
        {".flags=n:z\nn=abc\n", {".flags=n:z", "n=abc"},
         "kvimage: line 2: ## Warning: Unknown environment variable type 'z'\n"},
        // Only `.flags` itself is the attribute list: were a longer name
        // taken for it, by its value or by the bytes behind its first
        // seven, "n" would be decimal.
        {".flags_old=n:d\nn=abc\n", {".flags_old=n:d", "n=abc"}, ""},
        {".flags,n:d=n:d\nn=abc\n", {".flags,n:d=n:d", "n=abc"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        RunResult r = kvimage({"-o", dir / "env.img"}, c.input);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(difference(read_file(dir / "env.img"), expected_image(c.entries)), "");
    }
}

// Every refusal: one line on standard error, nothing on standard output,
// status 1, and neither an output file nor a temporary file; an output
// that was there stays as it was.
TEST_F(Kvimage, RefusalsLeaveNoOutput) {
    const std::string D = dir.path();
    const std::string out_dir = dir / "out";
    fs::create_directory(out_dir);
    fs::create_directory(out_dir + "/sub");
    fs::create_directory(dir / "indir");
    const std::string OUT = out_dir + "/env.img";

    struct Case {
        const char* what;
        Args args;            // without -o: then "-o OUT" is added
        std::string input;
        std::string err;
        rlim_t file_size = 0;  // > 0: the file size limit of the run
        std::vector<int> closed = {};  // standard descriptors closed at the start
        const char* stdin_path = "";   // non-empty: standard input is this file
    };
    const std::string big = "v=" + std::string(ENV_SIZE_SINGLE, 'x') + "\n";
    // An entry that, with its NUL and the end marker, fills the data area.
    const std::string fill_single = "v=" + std::string(ENV_SIZE_SINGLE - 4, 'x') + "\n";
    const std::string fill_pair = "v=" + std::string(ENV_SIZE_REDUNDANT - 4, 'x') + "\n";
    const std::vector<Case> cases = {
        {"no '='", {}, "a=1\r\n# x\r\n\r\nno equals\r\n", "kvimage: line 4: not a name=value line"},
        {"no '=' in the last line", {}, "a=1\nb", "kvimage: line 2: not a name=value line"},
        {"empty name", {}, "a=1\n=v\n", "kvimage: line 2: empty variable name"},
        {"name twice", {}, "a=1\nb=2\na=3\n", "kvimage: line 3: \"a\" already defined on line 1"},
        {"the same name, other value lengths", {}, "ab=1\nabc=2\nab=\n",
         "kvimage: line 3: \"ab\" already defined on line 1"},
        {".flags twice", {}, ".flags=a:d\nx=1\n.flags=a:s\n",
         "kvimage: line 3: \".flags\" already defined on line 1"},
        {"NUL byte", {}, std::string("a=1\nb=x\0y\n", 10), "kvimage: line 2: NUL byte in the line"},
        {"NUL byte in the name", {}, std::string("a\0b=1\n", 6), "kvimage: line 1: NUL byte in the line"},
        {"too big", {}, big,
         "kvimage: line 1: the environment does not fit in the 131068-byte data area"},
        {"a line behind an exact fill", {}, fill_single + "# c\n\nb=\n",
         "kvimage: line 4: the environment does not fit in the 131068-byte data area"},
        {"a line behind an exact fill, pair", {"-r", "-o", OUT}, fill_pair + "b=\n",
         "kvimage: line 2: the environment does not fit in the 131067-byte data area"},
        {"lines behind an exact fill", {}, fill_single + "a=1\nb=2\nc=3\n",
         "kvimage: line 2: the environment does not fit in the 131068-byte data area"},
        {"a byte behind an exact fill", {}, fill_single + "b\n",  // its size before its '='
         "kvimage: line 2: the environment does not fit in the 131068-byte data area"},
        // No line end ever comes: the line ends the reading where it
        // outgrows the data area.
        {"a device of zeros", {"-o", OUT, "/dev/zero"}, "",
         "kvimage: line 1: the environment does not fit in the 131068-byte data area"},
        {"a device of zeros, pair", {"-r", "-o", OUT, "/dev/zero"}, "",
         "kvimage: line 1: the environment does not fit in the 131067-byte data area"},
        {"a device of zeros on standard input", {}, "",
         "kvimage: line 1: the environment does not fit in the 131068-byte data area", 0, {},
         "/dev/zero"},
        {"type from .flags behind the variable", {}, "n=x\n.flags=n:d\n",
         "kvimage: line 1: value \"x\" of \"n\" refused by its type (decimal)"},
        {"hexadecimal", {}, ".flags=h:x\nh=0xg\n",
         "kvimage: line 2: value \"0xg\" of \"h\" refused by its type (hex)"},
        {"boolean", {}, ".flags=b:b\nb=yes\n",
         "kvimage: line 2: value \"yes\" of \"b\" refused by its type (bool)"},
        {"built-in ipaddr", {}, "a=1\nipaddr=1.2.3\n",
         "kvimage: line 2: value \"1.2.3\" of \"ipaddr\" refused by its type (ipaddr)"},
        {"built-in ethaddr", {}, "ethaddr=00:11:22:33:44\n",
         "kvimage: line 1: value \"00:11:22:33:44\" of \"ethaddr\" refused by its type (macaddr)"},
        {".flags over the built-in list", {}, ".flags=ipaddr:d\nipaddr=10.0.0.1\n",
         "kvimage: line 2: value \"10.0.0.1\" of \"ipaddr\" refused by its type (decimal)"},
        {"input missing", {"-o", OUT, D + "/missing"}, "",
         "kvimage: cannot open " + D + "/missing: No such file or directory"},
        {"input a directory", {"-o", OUT, D + "/indir"}, "",
         "kvimage: read error on " + D + "/indir: Is a directory"},
        {"output directory missing", {"-o", D + "/none/env.img"}, "a=1\n",
         "kvimage: cannot create a file in " + D + "/none: No such file or directory"},
        {"output a directory", {"-o", out_dir + "/sub"}, "a=1\n",
         "kvimage: cannot write " + out_dir + "/sub: Is a directory"},
        {"output a directory by its slash", {"-o", out_dir + "/"}, "a=1\n",
         "kvimage: cannot write " + out_dir + "/: Is a directory"},
        {"output cannot be written", {}, "a=1\n", "kvimage: cannot write " + OUT + ": File too large",
         4096},
        {"output cannot be written, pair", {"-r", "-o", OUT}, "a=1\n",
         "kvimage: cannot write " + OUT + ": File too large", 1},
        // A closed descriptor got /dev/null at the start; kvimage must not
        // take it for the stream it was told to use.
        {"standard output closed", {"-o", "-"}, "a=1\n",
         "kvimage: cannot write standard output: Bad file descriptor", 0, {1}},
        {"standard input closed", {}, "a=1\n",
         "kvimage: read error on standard input: Bad file descriptor", 0, {0}},
        {"standard input closed, read as -", {"-o", OUT, "-"}, "a=1\n",
         "kvimage: read error on standard input: Bad file descriptor", 0, {0}},
    };
    // A limited run leaves SIGXFSZ at its default, as a shell starts
    // kvimage (see Launch): the limit kills a kvimage that does not ignore
    // it itself.
    const std::vector<std::string> listing_before = names_in(out_dir);
    for (const Case& c : cases) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (existing ? ", output there" : ""));
            fs::remove(OUT);
            if (existing) write_file(OUT, "the old image");
            Args args = c.args;
            if (args.empty()) args = {"-o", OUT};
            Launch how;
            how.input = c.input;
            how.stdin_path = c.stdin_path;
            how.closed = c.closed;
            how.timeout_seconds = 30;  // a kvimage that does not end is killed: status 137
            if (c.file_size) how.limits.push_back({RLIMIT_FSIZE, c.file_size});
            RunResult r = run_tool(KVIMAGE, args, how);
            EXPECT_EQ(r.err, c.err + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 1);
            std::vector<std::string> want = listing_before;
            if (existing) {
                want.push_back("env.img");
                std::sort(want.begin(), want.end());
                EXPECT_EQ(read_file(OUT), "the old image");
            }
            EXPECT_EQ(names_in(out_dir), want);
            EXPECT_FALSE(fs::exists(D + "/none"));
        }
    }
}

// Bad options: the usage text on standard error, status 1, no output.
// -h: the usage text on standard output, status 0, no output either.
TEST_F(Kvimage, Options) {
    const std::string OUT = dir / "env.img";
    const std::vector<Args> bad = {
        {"-x", "-o", OUT},
        {},
        {"-r"},
        {"-o"},
        {"-o", OUT, "-p"},
        {"-o", OUT, "-", dir / "in"},
        {"-o", OUT, dir / "in", dir / "in"},
        {"-f", "1", "-o", OUT},
        {"-r", "-f", "256", "-o", OUT},
        {"-r", "-f", "abc", "-o", OUT},
        {"-r", "-f", "", "-o", OUT},
        {"-r", "-f", "-1", "-o", OUT},
        {"-r", "-f", " 1", "-o", OUT},
        {"-r", "-f", "1x", "-o", OUT},
        {"-r", "-f", "0x", "-o", OUT},
        {"-r", "-f", "99999999999999999999", "-o", OUT},
        {"-p", "0x100", "-o", OUT},
        {"-p", "abc", "-o", OUT},
        {"-p", "", "-o", OUT},
        {"-p", "256", "-o", OUT},
        {"-p", "-0", "-o", OUT},
        {"--output", OUT},
    };
    write_file(dir / "in", "a=1\n");
    for (const Args& args : bad) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RunResult r = kvimage(args, "a=1\n");
        EXPECT_EQ(r.err, USAGE);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(OUT));
    }
    for (const Args& args : std::vector<Args>{{"-h"}, {"-o", OUT, "-h", dir / "in"}, {"-x", "-h"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RunResult r = kvimage(args, "a=1\n");
        EXPECT_EQ(r.out, USAGE);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(fs::exists(OUT));
    }
}

}  // namespace
