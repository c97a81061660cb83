// SPDX-License-Identifier: MIT
// kvshow and kvput through the real executable on plain files, pairs of
// files and loop block devices: exact output, exact bytes on storage.
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "env/image.h"

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::string>;

const std::string BAD_CRC = "Warning: Bad CRC, using default environment\n";

// The built-in default environment, one printed line per row.
std::string default_listing() {
    std::string out;
    for (size_t pos = 0; default_environment[pos] != '\0';) {
        size_t nul = default_environment.find('\0', pos);
        out.append(default_environment.substr(pos, nul - pos)).push_back('\n');
        pos = nul + 1;
    }
    return out;
}

class Store : public ::testing::Test {
protected:
    // Writes a configuration of the given lines and returns its options.
    void configure(const std::string& lines) { write_file(dir / "cfg", lines); }
    RunResult show(std::vector<std::string> args) { return run("kvshow", std::move(args)); }
    RunResult put(std::vector<std::string> args, const std::string& input = "") {
        return run("kvput", std::move(args), input);
    }
    RunResult run(const std::string& name, std::vector<std::string> args,
                  const std::string& input = "") {
        args.insert(args.begin(), {"-c", dir / "cfg", "-l", dir.path()});
        return run_tool(name, args, input);
    }
    TempDir dir;
};

TEST_F(Store, ConfigurationErrors) {
    RunResult r = run_tool("kvshow", {"-c", dir / "missing", "-l", dir.path()});
    EXPECT_EQ(r.err, "Cannot parse config file '" + dir / "missing" + "': No such file or directory\n");
    EXPECT_EQ(r.status, 1);

    // No line of the file is an entry: comments, blanks, a path alone, a
    // path and an offset.
    configure("# comment\n\n   \n/dev/null\n/dev/null 0\n");
    r = show({});
    EXPECT_EQ(r.err, "Cannot parse config file '" + dir / "cfg" + "': Invalid argument\n");
    EXPECT_EQ(r.status, 1);
    r = put({"a", "1"});
    EXPECT_EQ(r.err, "Cannot parse config file '" + dir / "cfg" +
                         "': Invalid argument\nError: environment not initialized\n");

    // A file that cannot be read to its end is no configuration that
    // ended: the other copy may stand behind the error.  A FIFO without a
    // writer holds nothing up; /dev/zero is read no further than 1 MiB.
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A blank line, then one comment line that runs past 1 MiB.
    std::string long_config(size_t(1) << 20, '#');
    long_config[0] = '\n';
    long_config += "#\n";
    write_file(dir / "long", long_config);
    struct {
        std::string path, error;
    } unreadable[] = {
        {dir.path(), "Is a directory"},
        {"/dev/zero", "File too large"},
        {dir / "long", "File too large"},
        {fifo, "Invalid argument"},
    };
    for (const auto& u : unreadable) {
        SCOPED_TRACE(u.path);
        Launch how;
        how.timeout_seconds = 30;
        r = run_tool("kvput", {"-c", u.path, "-l", dir.path(), "a", "1"}, how);
        EXPECT_EQ(r.err, "Cannot parse config file '" + u.path + "': " + u.error +
                             "\nError: environment not initialized\n");
        EXPECT_EQ(r.status, 1);
    }
    // Two entries within the first MiB: what follows is never read.
    write_file(dir / "a", make_image({"x=1"}, true, 1));
    write_file(dir / "b", make_image({"x=1"}, true, 0));
    write_file(dir / "long", dir / "a" + " 0 20000\n" + dir / "b" + " 0 20000\n" + long_config);
    r = run_tool("kvshow", {"-c", dir / "long", "-l", dir.path(), "x"});
    EXPECT_EQ(r.out, "x=1\n");
    EXPECT_EQ(r.err, "");

    // A '#' behind a blank is no comment: the line names the device "#".
    configure(" # 0 20000\n");
    r = show({});
    EXPECT_EQ(r.err, "Cannot open #: No such file or directory\n");

    // A third entry is never read.
    configure(dir / "a" + " 0 20000\n" + dir / "b" + " 0 0x20000\n" + dir / "c" + " 0 20000\n");
    r = show({"x"});
    EXPECT_EQ(r.out, "x=1\n");
    EXPECT_EQ(r.err, "");

    // The sizes of a pair must be equal as configured.
    configure(dir / "a" + " 0 20000\n" + dir / "b" + " 0 10000\n");
    r = show({});
    EXPECT_EQ(r.err, "Redundant environments have unequal size\n");
    EXPECT_EQ(r.status, 1);
}

// A single copy that is a mount point (a file bound into a container, a
// service's BindPaths=) cannot be replaced by rename: it is written in
// place, and the temporary file goes again.
TEST_F(Store, SingleFileThatIsAMountPoint) {
    write_file(dir / "source.bin", make_image({"a=1"}));
    write_file(dir / "env.bin", "");
    if (mount((dir / "source.bin").c_str(), (dir / "env.bin").c_str(), nullptr, MS_BIND, nullptr))
        GTEST_SKIP() << "cannot bind-mount here: " << strerror(errno);
    configure(dir / "env.bin" + " 0 0x20000\n");
    RunResult r = put({"a", "2"});
    umount2((dir / "env.bin").c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 0);
    const std::string prefix = "rename failed " + dir / ".env.bin.kvstore-";
    EXPECT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
    EXPECT_NE(r.err.find(" => " + dir / "env.bin" + ": Device or resource busy\n"), std::string::npos) << r.err;
    EXPECT_EQ(image_entries(read_file(dir / "source.bin")), Entries{"a=2"});
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4)
        << "source.bin, env.bin, cfg and the lock file";
}

TEST_F(Store, SingleFileRoundTrip) {
    write_file(dir / "env.bin", std::string(ENV_IMAGE_SIZE, '\xff'));
    configure(dir / "env.bin" + " 0 0x20000\n");

    // Erased flash: the default environment, and a warning.
    RunResult r = show({});
    EXPECT_EQ(r.out, default_listing());
    EXPECT_EQ(r.err, BAD_CRC);
    EXPECT_EQ(r.status, 0);

    r = put({"foo", "bar", "", "baz"});
    EXPECT_EQ(r.err, BAD_CRC);
    EXPECT_EQ(r.status, 0);
    std::string image = read_file(dir / "env.bin");
    ASSERT_EQ(image.size(), ENV_IMAGE_SIZE);
    EXPECT_TRUE(image_crc_valid(image));
    Entries entries = image_entries(image);
    EXPECT_EQ(entries.size(), 21u);
    EXPECT_EQ(entries.back(), "foo=bar  baz");
    // The bytes behind the end marker are written back as they were read.
    size_t end = 4 + default_environment.size() - 2 + strlen("foo=bar  baz") + 2;
    EXPECT_EQ(image.substr(end), std::string(ENV_IMAGE_SIZE - end, '\xff'));
    // The file was replaced by the temporary file, with its permissions.
    struct stat st;
    ASSERT_EQ(stat((dir / "env.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3)
        << "only env.bin, cfg and the lock file";

    r = show({"foo", "nope", "bootdelay"});
    EXPECT_EQ(r.out, "foo=bar  baz\nbootdelay=3\n");
    EXPECT_EQ(r.err, "## Error: \"nope\" not defined\n");
    EXPECT_EQ(r.status, 1);

    r = show({"-n", "foo"});
    EXPECT_EQ(r.out, "bar  baz\n");
    for (auto args : {std::vector<std::string>{"-n"}, std::vector<std::string>{"-n", "a", "b"}}) {
        r = show(args);
        EXPECT_EQ(r.err, "## Error: `-n'/`--noheader' option requires exactly one argument\n");
        EXPECT_EQ(r.status, 1);
    }
    // A wanted name with '=' matches by its part before the '='.
    EXPECT_EQ(show({"foo=x"}).out, "foo=x=bar  baz\n");

    // An overwrite moves the variable to the end; a delete removes it.
    ASSERT_EQ(put({"bootdelay", "5"}).status, 0);
    ASSERT_EQ(put({"foo"}).status, 0);
    entries = image_entries(read_file(dir / "env.bin"));
    EXPECT_EQ(entries.back(), "bootdelay=5");
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "foo=bar  baz"), 0);

    // A name with '=' is refused before anything changes.
    std::string before = read_file(dir / "env.bin");
    r = put({"a=b", "c"});
    EXPECT_EQ(r.err, "## Error: illegal character '=' in variable name \"a=b\"\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "env.bin"), before);
}

// An image that defines .flags twice: the checks of a change take the
// first definition, as every lookup does.
TEST_F(Store, TheFirstFlagsDefinitionRules) {
    struct Case {
        Entries image;
        std::vector<std::string> args;
        std::string input, out;
    } cases[] = {
        {{".flags=n:d", "n=1", ".flags=n:s"}, {"n", "abc"}, "",
         "## Error: flags type check failure for \"n\" <= \"abc\" (type: d)\n"},
        {{".flags=n:d", "n=1", ".flags=n:s"}, {"-s", "-"}, "n abc\n",
         "## Error: flags type check failure for \"n\" <= \"abc\" (type: d)\n"},
        {{".flags=r:sr", "r=1", ".flags=r:sa"}, {"r", "2"}, "", "Can't overwrite \"r\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const std::string image = make_image(c.image);
        write_file(dir / "env.bin", image);
        configure(dir / "env.bin" + " 0 0x20000\n");
        RunResult r = put(c.args, c.input);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(dir / "env.bin"), image);
    }
}

TEST_F(Store, SetCommandsUnderTypesAndAccessRules) {
    write_file(dir / "env.bin", make_image({"ethaddr=00:11:22:33:44:55", "ro=1", "cd=7",
                                            ".flags=ro:sr,cd:dc,v:q"}));
    configure(dir / "env.bin" + " 0 0x20000\n");
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    } cases[] = {
        {{"ethaddr", "00:11:22:33:44:66"}, "Can't overwrite \"ethaddr\"\n", "", 1},
        {{"ethaddr"}, "Can't delete \"ethaddr\"\n", "", 1},
        {{"ethaddr", "a", "b"}, "## Error: too many parameters for setting \"ethaddr\"\n", "", 1},
        {{"ethaddr", "zz"},
         "## Error: flags type check failure for \"ethaddr\" <= \"zz\" (type: m)\n", "", 1},
        // Setting the value a variable already has changes nothing.
        {{"ethaddr", "00:11:22:33:44:55"}, "", "", 0},
        {{"ro", "2"}, "Can't overwrite \"ro\"\n", "", 1},
        {{"ro"}, "Can't delete \"ro\"\n", "", 1},
        {{"ipaddr", "1.2.3"},
         "## Error: flags type check failure for \"ipaddr\" <= \"1.2.3\" (type: i)\n", "", 1},
        {{"serial#", "two", "words"}, "", "", 0},
        {{"serial#", "other"}, "Can't overwrite \"serial#\"\n", "", 1},
        // Unknown type letter: a string, and the warning twice.
        {{"v", "x", "y"},
         "## Warning: Unknown environment variable type 'q'\n"
         "## Warning: Unknown environment variable type 'q'\n",
         "", 0},
        // Change-default without a default value: no overwrite.
        {{"cd", "8"}, "Can't overwrite \"cd\"\n", "", 1},
        {{"cd", "x"}, "## Error: flags type check failure for \"cd\" <= \"x\" (type: d)\n", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunResult r = put(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    Entries entries = image_entries(read_file(dir / "env.bin"));
    EXPECT_EQ(entries, (Entries{"ethaddr=00:11:22:33:44:55", "ro=1", "cd=7",
                                ".flags=ro:sr,cd:dc,v:q", "serial#=two words", "v=x y"}));
}

// A file that holds more than the copy keeps it byte for byte: a header
// before the copy, a trailer behind it, or both.
TEST_F(Store, FileWithOtherDataKeepsIt) {
    struct Case {
        size_t head, tail;
    } cases[] = {{0x1000, 0x800}, {0x1000, 0}, {0, 0x800}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.head) + " before, " + std::to_string(c.tail) + " behind");
        std::string head(c.head, 'H'), tail(c.tail, 'T');
        for (size_t i = 0; i < head.size(); i += 97) head[i] = char(i);
        write_file(dir / "flash.bin", head + make_image({"a=1"}) + tail);
        configure(dir / "flash.bin" + " " + std::to_string(c.head) + " 0x20000\n");
        ASSERT_EQ(put({"b", "2"}).status, 0);
        std::string after = read_file(dir / "flash.bin");
        ASSERT_EQ(after.size(), head.size() + ENV_IMAGE_SIZE + tail.size());
        EXPECT_EQ(after.substr(0, head.size()), head);
        EXPECT_EQ(after.substr(head.size() + ENV_IMAGE_SIZE), tail);
        std::string copy = after.substr(head.size(), ENV_IMAGE_SIZE);
        EXPECT_TRUE(image_crc_valid(copy));
        EXPECT_EQ(image_entries(copy), (Entries{"a=1", "b=2"}));
    }
}

TEST_F(Store, ConfiguredPathThroughASymbolicLink) {
    fs::create_directories(dir / "real");
    write_file(dir / "real/env.bin", make_image({"a=1"}));
    fs::create_symlink(dir / "real/env.bin", dir / "env.link");
    configure(dir / "env.link" + " 0 0x20000\n");
    ASSERT_EQ(put({"a", "2"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "env.link"));
    EXPECT_EQ(image_entries(read_file(dir / "real/env.bin")), (Entries{"a=2"}));
    EXPECT_EQ(show({"a"}).out, "a=2\n");
}

TEST_F(Store, PairOfFilesUsesTheCounter) {
    write_file(dir / "a", std::string(ENV_IMAGE_SIZE, '\xff'));
    write_file(dir / "b", std::string(ENV_IMAGE_SIZE, '\xff'));
    configure(dir / "a" + " 0 0x20000\n" + dir / "b" + " 0 0x20000\n");

    // Neither valid: copy 0 holds the default rows and copy 1 gets the write,
    // with copy 0's counter (0xFF as erased) raised and wrapped.
    RunResult r = put({"x", "1"});
    EXPECT_EQ(r.err, BAD_CRC);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "a"), std::string(ENV_IMAGE_SIZE, '\xff'));
    std::string b = read_file(dir / "b");
    EXPECT_TRUE(image_crc_valid(b, true));
    EXPECT_EQ(uint8_t(b[4]), 0);
    EXPECT_EQ(image_entries(b, true).back(), "x=1");

    // Each write goes to the other copy and raises the counter; the copy
    // that was loaded stays byte for byte as it was.
    for (int round = 1; round <= 3; round++) {
        std::string loaded = read_file(dir / (round % 2 ? "b" : "a"));
        r = put({"x", std::to_string(round + 1)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(dir / (round % 2 ? "b" : "a")), loaded);
        std::string written = read_file(dir / (round % 2 ? "a" : "b"));
        EXPECT_EQ(uint8_t(written[4]), round);
        EXPECT_EQ(show({"x"}).out, "x=" + std::to_string(round + 1) + "\n");
    }

    // 255 wraps to 0, and 0 is then the newer one.
    write_file(dir / "a", make_image({"x=old"}, true, 255));
    write_file(dir / "b", make_image({"x=older"}, true, 254));
    ASSERT_EQ(put({"x", "new"}).status, 0);
    EXPECT_EQ(uint8_t(read_file(dir / "b")[4]), 0);
    EXPECT_EQ(show({"x"}).out, "x=new\n");
}

TEST_F(Store, LoopBlockDevices) {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    write_file(dir / "disk0", std::string(1 << 20, '\0'));
    write_file(dir / "disk1", std::string(1 << 20, '\0'));
    LoopDevice loop0(dir / "disk0"), loop1(dir / "disk1");
    if (!loop0.ok() || !loop1.ok()) GTEST_SKIP() << "no loop device available";

    // A single copy at the end of the device: written in place there.
    configure(loop0.path() + " -131072 0x20000\n");
    RunResult r = put({"where", "end"});
    EXPECT_EQ(r.err, BAD_CRC);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(system(("blockdev --flushbufs " + loop0.path()).c_str()), 0);
    std::string disk = read_file(dir / "disk0");
    std::string copy = disk.substr((1 << 20) - ENV_IMAGE_SIZE);
    EXPECT_TRUE(image_crc_valid(copy));
    EXPECT_EQ(image_entries(copy).back(), "where=end");
    EXPECT_EQ(disk.substr(0, (1 << 20) - ENV_IMAGE_SIZE), std::string((1 << 20) - ENV_IMAGE_SIZE, '\0'));
    EXPECT_EQ(show({"where"}).out, "where=end\n");

    // A pair on two devices at 64 KiB.
    configure(loop0.path() + " 0x10000 0x20000\n" + loop1.path() + " 0x10000 0x20000\n");
    ASSERT_EQ(put({"pair", "1"}).status, 0);
    ASSERT_EQ(put({"pair", "2"}).status, 0);
    EXPECT_EQ(show({"pair"}).out, "pair=2\n");
    ASSERT_EQ(system(("blockdev --flushbufs " + loop0.path() + " " + loop1.path()).c_str()), 0);
    std::string c0 = read_file(dir / "disk0").substr(0x10000, ENV_IMAGE_SIZE);
    std::string c1 = read_file(dir / "disk1").substr(0x10000, ENV_IMAGE_SIZE);
    EXPECT_TRUE(image_crc_valid(c0, true));
    EXPECT_TRUE(image_crc_valid(c1, true));
    EXPECT_EQ(image_entries(c0, true).back(), "pair=2");
    EXPECT_EQ(image_entries(c1, true).back(), "pair=1");
    EXPECT_EQ(uint8_t(c0[4]), uint8_t(uint8_t(c1[4]) + 1));

    // A range that ends beyond the device cannot be read.
    configure(loop0.path() + " 0xF0000 0x20000\n");
    r = show({});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Attempted to read 131072 bytes but got 65536"), std::string::npos) << r.err;
}

TEST_F(Store, ScriptMode) {
    write_file(dir / "env.bin", make_image({"a=0", "b=2", "ro=1", ".flags=ro:sr"}));
    configure(dir / "env.bin" + " 0 0x20000\n");

    // Standard input, CR LF line ends, comments, blanks and the separators.
    RunResult r = put({"-s", "-"},
                      "# comment\r\n\r\n  \t\nnetdev         eth0\r\n"
                      "foo            empty empty empty    empty empty empty\n"
                      "a=1\nb\n  #x 1\neq = y\ntab\t\tv a l\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(show({}).out,
              "ro=1\n.flags=ro:sr\nnetdev=eth0\nfoo=empty empty empty    empty empty empty\n"
              "a=1\n#x=1\neq== y\ntab=v a l\n");

    // A refused line: the lines before it are committed, those after it
    // are not read.
    write_file(dir / "script", "c 3\nro 2\nd 4\n");
    r = put({"-s", dir / "script"});
    EXPECT_EQ(r.out, "Can't overwrite \"ro\"\n");
    EXPECT_EQ(r.err, "kvstore_write returns with error : Read-only file system\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(show({"c"}).out, "c=3\n");
    EXPECT_EQ(show({"d"}).status, 1);

    // The last line without its LF is not applied; the numbers count every line.
    write_file(dir / "script", "# one\n\ne 5\nf 6");
    r = put({"-s", dir / "script"});
    EXPECT_EQ(r.err, "Line 4 not correctly terminated\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(show({"e"}).out, "e=5\n");
    EXPECT_EQ(show({"f"}).status, 1);

    r = put({"-s", dir / "none"});
    EXPECT_EQ(r.err, "I cannot open " + dir / "none" + " for reading\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(Store, ScriptLinesSeeTheFlagsOfEarlierLines) {
    write_file(dir / "env.bin", make_image({"bootdelay=3", "ro=1"}));
    configure(dir / "env.bin" + " 0 0x20000\n");
    struct Case {
        std::string script, out, err;
        int status;
        Entries after;
    } cases[] = {
        // Change-default: one overwrite while the value is the default, then
        // no more; never a delete.
        {".flags bootdelay:dc\nbootdelay 5\nbootdelay 6\n", "Can't overwrite \"bootdelay\"\n",
         "kvstore_write returns with error : Read-only file system\n", 1,
         {"ro=1", ".flags=bootdelay:dc", "bootdelay=5"}},
        {"bootdelay\n", "Can't delete \"bootdelay\"\n",
         "kvstore_write returns with error : Read-only file system\n", 1,
         {"ro=1", ".flags=bootdelay:dc", "bootdelay=5"}},
        // Read-only set by an earlier line: no create, no change.
        {".flags ro:sr,new:sr\nnew 1\n", "Can't create \"new\"\n",
         "kvstore_write returns with error : Read-only file system\n", 1,
         {"ro=1", "bootdelay=5", ".flags=ro:sr,new:sr"}},
        // Dropping the entry frees the variable again, within the same script.
        {".flags\nro 2\nbootdelay 7\n", "", "", 0, {"ro=2", "bootdelay=7"}},
        // Write-once from the built-in list: created once, then fixed.
        {"ethaddr 00:11:22:33:44:55\nethaddr 00:11:22:33:44:66\n", "Can't overwrite \"ethaddr\"\n",
         "kvstore_write returns with error : Read-only file system\n", 1,
         {"ro=2", "bootdelay=7", "ethaddr=00:11:22:33:44:55"}},
        // A type refusal stops the script; the line before it is committed.
        {"vlan 12\nvlan x\nlast 1\n",
         "## Error: flags type check failure for \"vlan\" <= \"x\" (type: d)\n", "", 1,
         {"ro=2", "bootdelay=7", "ethaddr=00:11:22:33:44:55", "vlan=12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        write_file(dir / "script", c.script);
        RunResult r = put({"-s", dir / "script"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(image_entries(read_file(dir / "env.bin")), c.after);
    }
}

TEST_F(Store, HostileImages) {
    configure(dir / "env.bin" + " 0 0x20000\n");
    // Entries without '=', and two definitions of one name.
    write_file(dir / "env.bin", make_image({"noequals", "k=1", "k=2"}));
    EXPECT_EQ(show({}).out, "noequals\nk=1\nk=2\n");
    EXPECT_EQ(show({"k"}).out, "k=1\n");
    RunResult r = show({"noequals"});
    EXPECT_EQ(r.err, "## Error: \"noequals\" not defined\n");

    // A data area with no terminator at all, with a valid CRC: printing all
    // stops at the bound.
    std::string image(ENV_IMAGE_SIZE, 'x');
    image.replace(4, 3, "a=1");
    image[7] = '\0';
    put_le32(reinterpret_cast<uint8_t*>(image.data()),
             crc32(0, reinterpret_cast<const uint8_t*>(image.data()) + 4, ENV_IMAGE_SIZE - 4));
    write_file(dir / "env.bin", image);
    r = show({});
    EXPECT_EQ(r.out, "a=1\n");
    EXPECT_EQ(r.err, "## Error: environment not terminated\n");
    EXPECT_EQ(r.status, 1);
    r = show({"zz"});
    EXPECT_EQ(r.err, "## Error: environment not terminated\n## Error: \"zz\" not defined\n");
    // Every look at .flags meets the fault too, and says so.
    r = put({"a", "2"});
    std::string each;
    for (int i = 0; i < 5; i++) each += "## Error: environment not terminated\n";
    EXPECT_EQ(r.err, each);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "env.bin"), image);
}

}  // namespace
