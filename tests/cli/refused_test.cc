// SPDX-License-Identifier: MIT
// Commands that fail before they change anything, on loads that would
// otherwise be written back (two copies that differ, a bad CRC): every
// copy stays byte for byte, inode for inode and mode for mode as it was.
// The warnings of the attribute checks, as often as each command asks.
// A copy that the caller may not write, as another user would meet it.
#include <errno.h>
#include <grp.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "env/crc32.h"
#include "env/image.h"

namespace fs = std::filesystem;

namespace {

using Entries = std::vector<std::string>;

constexpr uid_t NOBODY = 65534;
const std::string BAD_CRC = "Warning: Bad CRC, using default environment\n";
const std::string FLASH = "Error: can't write kvstore to flash\n";

// What a command leaves of a file: a replacement is a new inode with the
// temporary file's mode, an in-place write keeps both and changes bytes.
struct FileState {
    bool exists = false;
    std::string bytes;
    ino_t ino = 0;
    mode_t mode = 0;
    bool operator==(const FileState&) const = default;
};

FileState state_of(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st)) return {};
    return {true, read_file(path), st.st_ino, st.st_mode};
}

// The entries of a directory: a temporary file left behind shows here.
std::vector<std::string> listing(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The files of the copies and the entries of their directories, taken
// before a command and compared after it.
class Snapshot {
public:
    Snapshot(const std::vector<std::string>& copies, const std::vector<std::string>& dirs) {
        for (const auto& c : copies) files_[c] = state_of(c);
        for (const auto& d : dirs) dirs_[d] = listing(d);
    }
    // Every copy as it was, and nothing new beside it.
    void expect_untouched() const {
        for (const auto& [path, was] : files_) {
            SCOPED_TRACE(path);
            const FileState now = state_of(path);
            EXPECT_TRUE(now.bytes == was.bytes) << "written";
            EXPECT_EQ(now.ino, was.ino) << "replaced";
            EXPECT_EQ(now.mode, was.mode);
        }
        for (const auto& [path, was] : dirs_) EXPECT_EQ(listing(path), was) << path;
    }
    const FileState& before(const std::string& path) const { return files_.at(path); }

private:
    std::map<std::string, FileState> files_;
    std::map<std::string, std::vector<std::string>> dirs_;
};

// An image whose data area never ends: "a=1", then no end marker, with a
// valid CRC.
std::string unterminated_image() {
    std::string image(ENV_IMAGE_SIZE, 'x');
    image.replace(4, 3, "a=1");
    image[7] = '\0';
    put_le32(reinterpret_cast<uint8_t*>(image.data()),
             crc32(0, reinterpret_cast<const uint8_t*>(image.data()) + 4, ENV_IMAGE_SIZE - 4));
    return image;
}

std::string with_bad_crc(std::string image) {
    image[0] = char(image[0] ^ 0x5a);
    return image;
}

std::string repeated(const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += line;
    return out;
}

class Refused : public ::testing::Test {
protected:
    // The lock file apart from the copies, whose directory is compared.
    void SetUp() override { fs::create_directory(locks); }
    RunResult put(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"-c", dir / "cfg", "-l", locks});
        return run_tool("kvput", args, input);
    }
    TempDir dir;
    const std::string locks = dir / "locks";
};

// The rows that promise nothing written: a load that fails, a value
// refused by its type, a name with '=', a script that cannot be opened.  A refusal by the change
// itself (the access rule, the room) and a script's refused line still
// commit, and then write what the load marked.
TEST_F(Refused, RefusalsBeforeTheChangeWriteNothingWhateverTheLoadMarked) {
    const std::string a = dir / "a", b = dir / "b", env = dir / "env";
    // Copies that differ: b (counter 2) is loaded, a is the one written.
    const std::string pair_cfg = a + " 0 0x20000\n" + b + " 0 0x20000\n";
    const Entries rows = {"ipaddr=1.2.3.4", "ro=1", ".flags=ro:sr"};
    Entries older = rows, newer = rows;
    older.push_back("x=1");
    newer.push_back("x=2");
    // A single copy whose CRC fails: the default rows are loaded.
    const std::string single_cfg = env + " 0 0x20000\n";
    const std::string type_refused = "## Error: flags type check failure for \"ipaddr\" <= \"zz\" (type: i)\n";
    const std::string too_many = "## Error: too many parameters for setting \"ipaddr\"\n";
    const std::string no_script = "I cannot open " + dir / "none" + " for reading\n";
    const std::string big(131000, 'v');
    const std::string unequal_cfg = a + " 0 0x20000\n" + b + " 0 0x10000\n";
    const std::string not_loaded = "Redundant environments have unequal size\nError: environment not initialized\n";
    struct Case {
        const char* what;
        bool pair;
        std::vector<std::string> args;
        std::string input, out, err;
        bool written;
        std::string cfg = "";  // another configuration of the same files
    } cases[] = {
        {"kvput, the load fails", true, {"x", "3"}, "", "", not_loaded, false, unequal_cfg},
        {"script, the load fails", true, {"-s", "-"}, "x 3\n", "", not_loaded, false, unequal_cfg},
        {"kvput, a value refused by its type", true, {"ipaddr", "zz"}, "", type_refused, "", false},
        {"kvput, too many words for the type", true, {"ipaddr", "1.2.3.4", "5"}, "", too_many, "", false},
        {"kvput, a name with '='", true, {"x=y", "1"}, "", "",
         "## Error: illegal character '=' in variable name \"x=y\"\n", false},
        {"kvput, refused by the access rule", true, {"ro", "2"}, "", "Can't overwrite \"ro\"\n", "", true},
        {"script that cannot be opened", true, {"-s", dir / "none"}, "", "", no_script, false},
        {"script, its first line refused by its type", true, {"-s", "-"}, "ipaddr zz\n", type_refused, "", true},
        {"kvput on a bad CRC, a value refused by its type", false, {"ipaddr", "zz"}, "", type_refused, BAD_CRC,
         false},
        {"kvput on a bad CRC, too many words", false, {"ipaddr", "1.2.3.4", "5"}, "", too_many, BAD_CRC, false},
        {"kvput on a bad CRC, no room", false, {"big", big}, "", "",
         BAD_CRC + "Error: environment overflow, \"big\" not changed\n", true},
        {"script on a bad CRC that cannot be opened", false, {"-s", dir / "none"}, "", "", BAD_CRC + no_script,
         false},
        {"script on a bad CRC, its first line refused by its type", false, {"-s", "-"}, "ipaddr zz\n",
         type_refused, BAD_CRC, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : {a, b, env}) fs::remove(f);
        if (c.pair) {
            write_file(a, make_image(older, true, 1));
            write_file(b, make_image(newer, true, 2));
            write_file(dir / "cfg", c.cfg.empty() ? pair_cfg : c.cfg);
        } else {
            write_file(env, with_bad_crc(make_image(rows)));
            write_file(dir / "cfg", single_cfg);
        }
        const Snapshot before(c.pair ? std::vector{a, b} : std::vector{env}, {dir.path()});
        RunResult r = put(c.args, c.input);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        if (!c.written) {
            before.expect_untouched();
        } else if (c.pair) {
            // The other copy, with the loaded one's rows and a newer counter.
            EXPECT_TRUE(state_of(b) == before.before(b)) << "the loaded copy was written";
            const std::string written = read_file(a);
            EXPECT_EQ(image_entries(written, true), newer);
            EXPECT_EQ(uint8_t(written[4]), 3);
        } else {
            const FileState now = state_of(env);
            EXPECT_NE(now.ino, before.before(env).ino);
            EXPECT_TRUE(image_crc_valid(now.bytes));
            EXPECT_EQ(image_entries(now.bytes).size(), 20u) << "the default rows";
        }
    }
}

// A type warning for each time a check asks for the type, an access
// warning for each time one asks for the access rule, the not-terminated
// message for each look at `.flags` and for the change's own walk.
// kvput's words ask for the type twice (the number of words, the value),
// a script line once, a deletion never; an overwrite asks for the access
// rule twice (overwrite, default-only overwrite).
TEST_F(Refused, WarningsAsOftenAsTheChecksAsk) {
    const std::string env = dir / "env";
    write_file(dir / "cfg", env + " 0 0x20000\n");
    const std::string flags_image = make_image({"w=old", ".flags=v:qz,w:qz"});
    const std::string unterminated = unterminated_image();
    const std::string type = "## Warning: Unknown environment variable type 'q'\n";
    const std::string access = "## Warning: Unknown environment variable access method 'z'\n";
    const std::string not_terminated = "## Error: environment not terminated\n";
    const std::string write_failed = "kvstore_write returns with error : Invalid argument\n";
    struct Case {
        const std::string& image;
        std::vector<std::string> args;
        std::string input, out, err;
        int status;
    } cases[] = {
        {flags_image, {"v", "new"}, "", type + type + access, "", 0},
        {flags_image, {"-s", "-"}, "v new\n", type + access, "", 0},
        {flags_image, {"w", "new"}, "", type + type + access + access, "", 0},
        {flags_image, {"-s", "-"}, "w new\n", type + access + access, "", 0},
        {flags_image, {"w"}, "", access, "", 0},
        {flags_image, {"-s", "-"}, "w\n", access, "", 0},
        {unterminated, {"zz", "1"}, "", "", repeated(not_terminated, 3), 1},
        {unterminated, {"-s", "-"}, "zz 1\n", "", repeated(not_terminated, 2) + write_failed, 1},
        {unterminated, {"a", "2"}, "", "", repeated(not_terminated, 5), 1},
        {unterminated, {"-s", "-"}, "a 2\n", "", repeated(not_terminated, 4) + write_failed, 1},
        {unterminated, {"zz"}, "", "", not_terminated, 1},
        {unterminated, {"-s", "-"}, "zz\n", "", not_terminated + write_failed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.input);
        write_file(env, c.image);
        RunResult r = put(c.args, c.input);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

// Another user's command on copies of its own: a copy it may not write is
// neither written nor replaced, whoever may write its directory, and the
// open of the copy is the one failure said.  A copy it may write with a
// second name is still replaced, and one whose directory refuses the
// temporary file is written in place.
class RefusedReadOnlyCopy : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        // A copy of the tool that the user can reach, wherever the build is.
        fs::create_directory(bin);
        fs::copy_file(tool_path(), bin + "/kvshow");
        ASSERT_EQ(chmod((bin + "/kvshow").c_str(), 0755), 0);
        fs::create_symlink("kvshow", bin + "/kvput");
        // Its own directory; one that refuses it new files; its locks.
        for (const auto& d : {own, fixed, locks}) fs::create_directory(d);
        ASSERT_EQ(chown(own.c_str(), NOBODY, NOBODY), 0);
        ASSERT_EQ(chown(locks.c_str(), NOBODY, NOBODY), 0);
        write_file(dir / "cfg", "");
        ASSERT_EQ(chmod((dir / "cfg").c_str(), 0644), 0);
        if (!user_can_access(NOBODY, {{bin + "/kvshow", X_OK}, {dir / "cfg", R_OK}}))
            GTEST_SKIP() << "user " << NOBODY << " cannot reach " << bin << " here";
    }
    // A file of the user's with `mode`.
    void own_file(const std::string& path, const std::string& bytes, mode_t mode) {
        fs::remove(path);
        write_file(path, bytes, mode);
        ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
    }
    RunResult put_as_nobody(std::vector<std::string> args, const std::string& input = "") {
        Launch how;
        how.uid = NOBODY;
        how.input = input;
        how.timeout_seconds = 30;
        args.insert(args.begin(), {"-c", dir / "cfg", "-l", locks});
        return run_tool(bin + "/kvput", args, how);
    }

    TempDir dir;
    const std::string bin = dir / "bin", own = dir / "own", fixed = dir / "fixed", locks = dir / "locks";
};

TEST_F(RefusedReadOnlyCopy, IsNeitherWrittenNorReplaced) {
    const std::string image = make_image({"a=1"});
    const std::string denied = ": Permission denied\n";
    struct Case {
        const char* what;
        std::vector<std::string> copies;  // read-only when the mode below says so
        std::vector<mode_t> modes;
        std::vector<std::string> images;
        std::vector<std::string> args;
        std::string input, err;
    } cases[] = {
        {"a single copy in a directory of the user's", {own + "/env"}, {0444}, {image}, {"new", "v"}, "",
         "Can't open " + own + "/env" + denied + FLASH},
        {"the same, from a script", {own + "/env"}, {0444}, {image}, {"-s", "-"}, "new v\n",
         "Can't open " + own + "/env" + denied + FLASH},
        {"the same with a bad CRC", {own + "/env"}, {0444}, {with_bad_crc(image)}, {"new", "v"}, "",
         BAD_CRC + "Can't open " + own + "/env" + denied + FLASH},
        {"a single copy in a directory that refuses the temporary file", {fixed + "/env"}, {0444}, {image},
         {"new", "v"}, "", "Can't open " + fixed + "/env" + denied + FLASH},
        {"the other copy of a pair", {own + "/a", own + "/b"}, {0644, 0444},
         {make_image({"a=1"}, true, 2), make_image({"a=0"}, true, 1)}, {"new", "v"}, "",
         "Can't open " + own + "/b" + denied + FLASH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string cfg;
        for (size_t i = 0; i < c.copies.size(); i++) {
            own_file(c.copies[i], c.images[i], c.modes[i]);
            cfg += c.copies[i] + " 0 0x20000\n";
        }
        write_file(dir / "cfg", cfg);
        const Snapshot before(c.copies, {own, fixed});
        RunResult r = put_as_nobody(c.args, c.input);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 1);
        before.expect_untouched();
        for (const auto& f : c.copies) fs::remove(f);
    }
}

TEST_F(RefusedReadOnlyCopy, AWritableCopyIsStillReplacedOrWrittenInPlace) {
    const std::string image = make_image({"a=1"});
    // A second name: the replacement leaves it the old bytes.
    own_file(own + "/env", image, 0644);
    ASSERT_EQ(link((own + "/env").c_str(), (own + "/other").c_str()), 0);
    write_file(dir / "cfg", own + "/env 0 0x20000\n");
    const FileState was = state_of(own + "/env");
    RunResult r = put_as_nobody({"new", "v"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    FileState now = state_of(own + "/env");
    EXPECT_NE(now.ino, was.ino);
    EXPECT_EQ(now.mode & 07777, 0600u);
    EXPECT_EQ(image_entries(now.bytes), (Entries{"a=1", "new=v"}));
    EXPECT_TRUE(read_file(own + "/other") == image);

    // A directory that refuses the temporary file: the copy in place.
    own_file(fixed + "/env", image, 0644);
    write_file(dir / "cfg", fixed + "/env 0 0x20000\n");
    const FileState fixed_was = state_of(fixed + "/env");
    r = put_as_nobody({"new", "v"});
    EXPECT_EQ(r.err, "Can't create " + fixed + "/.env.kvstore-XXXXXX: Permission denied\n");
    EXPECT_EQ(r.status, 0);
    now = state_of(fixed + "/env");
    EXPECT_EQ(now.ino, fixed_was.ino);
    EXPECT_EQ(now.mode, fixed_was.mode);
    EXPECT_EQ(image_entries(now.bytes), (Entries{"a=1", "new=v"}));
    EXPECT_EQ(listing(fixed), std::vector<std::string>{"env"});
}

}  // namespace
