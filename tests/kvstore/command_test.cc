// SPDX-License-Identifier: MIT
// The kvstore command itself on plain files and a loop device: the status
// and its exit codes on every state of a pair and a single copy, the
// repair and its refusals, show --copy, defaults, the bounded lock wait.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "env/image.h"
#include "kvstore.h"

namespace {

using Lines = std::vector<std::string>;

// Passes the arguments on exactly as given. Tests that need no configuration, or a broken one,
// call this directly; the others go through Command::run, which adds the configuration and the
// lock directory.
RunResult kvstore(const std::vector<std::string>& args, const Launch& how = {}) {
    return run_tool(KVSTORE_COMMAND, args, how);
}

// The first line of `text` that occurs twice, or "" when none does: a
// copy that cannot be read is reported once, by the load.
std::string repeated_line(const std::string& text) {
    std::vector<std::string> seen;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        for (const std::string& s : seen)
            if (s == line) return line;
        seen.push_back(line);
        pos = end + 1;
    }
    return "";
}

// The two lists differ only in bootdelay, 5 against 3, so the output shows which copy was read and
// a diff of the two has one known change.
const Lines NOW = {"bootcmd=run distro_boot", "bootdelay=5", "serial#=A1"};
const Lines BEFORE = {"bootcmd=run distro_boot", "bootdelay=3", "serial#=A1"};

// What a copy looks like on disk, which is not always what the command calls it: Zeroed is also
// reported as erased, and Short as unreadable.
enum class State { Valid, Damaged, Erased, Zeroed, Short, Missing };

// Builds a valid image first and then spoils it, so each state differs from a good copy in one
// known way. For Missing the image comes back intact, and it is put() that leaves it unwritten.
std::string stored(State s, const Lines& entries, bool pair, uint8_t flags) {
    std::string image = make_image(entries, pair, flags);
    switch (s) {
    case State::Valid: break;
    // The CRC is not computed again after the flip, and that mismatch is what makes the copy
    // damaged rather than merely different.
    case State::Damaged: image[12] ^= 0x20; break;  // a byte of the first name
    case State::Erased: image.assign(ENV_IMAGE_SIZE, '\xff'); break;
    case State::Zeroed: image.assign(ENV_IMAGE_SIZE, '\0'); break;
    // 1000 bytes is far below the 0x20000 that the configuration states, so a full copy cannot be
    // read from the file.
    case State::Short: image.resize(1000); break;
    case State::Missing: break;
    }
    return image;
}

class Command : public ::testing::Test {
protected:
    void pair(State a, State b, uint8_t fa = 2, uint8_t fb = 1) {
        put("env0", a, NOW, true, fa);
        put("env1", b, BEFORE, true, fb);
        write_file(cfg(), dir / "env0" + " 0x0 0x20000\n" + dir / "env1" + " 0x0 0x20000\n");
    }
    void single(State a) {
        put("env0", a, NOW, false, 0);
        write_file(cfg(), dir / "env0" + " 0x0 0x20000\n");
    }
    void put(const std::string& name, State s, const Lines& entries, bool pair, uint8_t flags) {
        if (s != State::Missing) write_file(dir / name, stored(s, entries, pair, flags));
        else unlink((dir / name).c_str());
    }
    std::string cfg() const { return dir / "cfg"; }
    RunResult run(std::vector<std::string> args, const Launch& how = {}) {
        args.insert(args.begin(), {"-c", cfg(), "-l", dir.path()});
        return kvstore(args, how);
    }
    TempDir dir;
};

// Every state of a pair's two copies and of a single copy: the exit
// status, the verdict, and each copy's state line.
TEST_F(Command, StatusExitAndVerdictOverEveryState) {
    struct Case {
        const char* name;
        bool is_pair;
        State a, b;
        int status;
        const char* verdict;
        const char* state_a;
        const char* state_b;
    };
    const Case cases[] = {
        {"pair valid", true, State::Valid, State::Valid, 0, "verdict: ok: both copies valid", "valid", "valid"},
        {"second damaged", true, State::Valid, State::Damaged, 2,
         "verdict: degraded: copy 2 (DIR/env1) is damaged, the pair runs on copy 1 (DIR/env0)", "valid",
         "damaged"},
        {"first damaged", true, State::Damaged, State::Valid, 2,
         "verdict: degraded: copy 1 (DIR/env0) is damaged, the pair runs on copy 2 (DIR/env1)", "damaged",
         "valid"},
        {"second erased", true, State::Valid, State::Erased, 2,
         "verdict: degraded: copy 2 (DIR/env1) is erased, the pair runs on copy 1 (DIR/env0)", "valid", "erased"},
        {"second zeroed", true, State::Valid, State::Zeroed, 2,
         "verdict: degraded: copy 2 (DIR/env1) is erased, the pair runs on copy 1 (DIR/env0)", "valid", "erased"},
        {"second short", true, State::Valid, State::Short, 2,
         "verdict: degraded: copy 2 (DIR/env1) is unreadable, kvshow and kvput fail until kvstore repair writes "
         "it from copy 1 (DIR/env0)",
         "valid", "unreadable"},
        {"both damaged", true, State::Damaged, State::Damaged, 3,
         "verdict: no valid copy: the default environment is in use", "damaged", "damaged"},
        {"single valid", false, State::Valid, State::Valid, 0, "verdict: ok: the copy is valid", "valid", nullptr},
        {"single damaged", false, State::Damaged, State::Valid, 3,
         "verdict: no valid copy: the default environment is in use", "damaged", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.is_pair) pair(c.a, c.b);
        else {
            unlink((dir / "env1").c_str());
            single(c.a);
        }
        RunResult r = run({"status"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(repeated_line(r.err), "") << r.err;
        std::string verdict = c.verdict;
        for (size_t at; (at = verdict.find("DIR")) != std::string::npos;) verdict.replace(at, 3, dir.path());
        EXPECT_NE(r.out.find(verdict + "\n"), std::string::npos) << r.out;
        const size_t second = r.out.find("copy 2:");
        EXPECT_EQ(second != std::string::npos, c.is_pair);
        EXPECT_NE(r.out.find(std::string("  state: ") + c.state_a + "\n"), std::string::npos) << r.out;
        EXPECT_LT(r.out.find(std::string("  state: ") + c.state_a + "\n"), second);
        if (c.state_b) {
            EXPECT_NE(r.out.find(std::string("  state: ") + c.state_b + "\n", second), std::string::npos) << r.out;
        }
        RunResult j = run({"status", "--json"});
        EXPECT_EQ(j.status, c.status);
        EXPECT_NE(j.out.find("\"status\":" + std::to_string(c.status) + "}\n"), std::string::npos) << j.out;
    }
}

TEST_F(Command, StatusFieldsOfAPair) {
    // Equal flags leave no newer copy to prefer; copy 1 is then expected to be the current one.
    pair(State::Valid, State::Valid, 7, 7);
    RunResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string first = "copy 1: " + dir / "env0" +
                              "\n  offset: 0x0\n  kind: file\n  state: valid\n  crc valid: yes\n  erased: no\n"
                              "  damaged: no\n  end marker: yes\n  flags: 0x07\n  current: yes\n";
    EXPECT_EQ(r.out.substr(0, first.size()), first);
    EXPECT_NE(r.out.find("equal counters: yes\n"), std::string::npos) << r.out;
    pair(State::Valid, State::Valid, 2, 1);
    EXPECT_NE(run({"status"}).out.find("equal counters: no\n"), std::string::npos);
    // A damaged copy whose data area has lost its end marker.
    std::string image = make_image(NOW, true, 2);
    // Starts behind the five header bytes, so the flags stay 2 as the JSON below expects. With
    // every data byte an x, no zero byte is left to end the entries, and the stored CRC no longer
    // fits.
    for (size_t i = 5; i < image.size(); i++) image[i] = 'x';
    write_file(dir / "env1", image);
    r = run({"status"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("  end marker: no\n"), std::string::npos) << r.out;
    // The JSON object names the copy and its fields.
    r = run({"status", "--json"});
    EXPECT_NE(r.out.find("{\"copy\":2,\"device\":\"" + dir / "env1" +
                         "\",\"offset\":0,\"kind\":\"file\",\"state\":\"damaged\",\"readable\":true,"
                         "\"crc_valid\":false,\"erased\":false,\"damaged\":true,\"end_marker\":false,\"flags\":2,"
                         "\"current\":false}"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"current\":1,\"defaults_in_use\":false,\"verdict\":\"degraded\",\"status\":2}\n"),
              std::string::npos)
        << r.out;
}

// What the flags bytes of a pair say is said of two valid copies alone:
// two erased copies (of 0xFF or of zeros), a damaged copy or one that
// cannot be read leave out the counters, in the text and in the JSON.
TEST_F(Command, StatusComparesCountersOfTwoValidCopiesOnly) {
    struct Case {
        const char* name;
        State a, b;
        uint8_t fa, fb;
        const char* equal;  // "yes", "no", or null: not said
    };
    const Case cases[] = {
        {"equal counters", State::Valid, State::Valid, 7, 7, "yes"},
        {"counters differing", State::Valid, State::Valid, 2, 1, "no"},
        {"both zeroed", State::Zeroed, State::Zeroed, 0, 0, nullptr},
        {"both erased", State::Erased, State::Erased, 0, 0, nullptr},
        {"both damaged, one counter", State::Damaged, State::Damaged, 3, 3, nullptr},
        {"second damaged", State::Valid, State::Damaged, 3, 3, nullptr},
        {"first zeroed", State::Zeroed, State::Valid, 0, 0, nullptr},
        {"second short", State::Valid, State::Short, 3, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pair(c.a, c.b, c.fa, c.fb);
        RunResult r = run({"status"});
        EXPECT_EQ(r.out.find("both active"), std::string::npos) << r.out;
        if (c.equal) {
            EXPECT_NE(r.out.find(std::string("\nequal counters: ") + c.equal + "\nverdict: "), std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.out.find("equal counters"), std::string::npos) << r.out;
        }
        r = run({"status", "--json"});
        EXPECT_EQ(r.out.find("both_active"), std::string::npos) << r.out;
        if (c.equal) {
            EXPECT_NE(r.out.find(std::string("],\"equal_counters\":") + (*c.equal == 'y' ? "true" : "false") +
                                 ",\"current\":"),
                      std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.out.find("equal_counters"), std::string::npos) << r.out;
        }
    }
}

// Device paths and messages in status --json are JSON strings, escaped
// as the export escapes values: a quote, a backslash, a control byte, and
// bytes that are not UTF-8 as \udcXX; valid UTF-8 kept.  The error of the
// short copy is the read's first message, with the size it found.
TEST_F(Command, StatusJsonEscapesPathsAndMessages) {
    struct Case {
        const char* dir_name;
        const char* escaped;
    };
    const Case cases[] = {
        {"quote\"d", "quote\\\"d"},
        {"back\\slash", "back\\\\slash"},
        {"bell\a", "bell\\u0007"},
        {"latin1\xe9-\xff", "latin1\\udce9-\\udcff"},
        {"cut\xc3", "cut\\udcc3"},
        {"utf8-\xc3\xa9", "utf8-\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        const std::string sub = dir / c.dir_name;
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        write_file(sub + "/env0", stored(State::Valid, NOW, true, 2));
        write_file(sub + "/env1", stored(State::Short, BEFORE, true, 1));
        write_file(cfg(), sub + "/env0 0x0 0x20000\n" + sub + "/env1 0x0 0x20000\n");
        RunResult r = run({"status", "--json"});
        EXPECT_EQ(r.status, 2) << r.err;
        const std::string path = dir.path() + "/" + c.escaped;
        EXPECT_NE(r.out.find("{\"copy\":1,\"device\":\"" + path + "/env0\","), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("{\"copy\":2,\"device\":\"" + path + "/env1\","), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(",\"error\":\"Warning on " + path +
                             "/env1: Attempted to read 131072 bytes but got 1000\","),
                  std::string::npos)
            << r.out;
    }
}

// The done-when: a damaged copy makes status exit 2 naming it, the repair
// writes it the way a commit would, and status exits 0 after.
TEST_F(Command, RepairMakesADegradedPairWhole) {
    // The index counts from 0 while the command counts from 1: damaged + 1 is the bad copy's
    // number and 2 - damaged the good one's. For 0 that gives copy 1 written from copy 2.
    for (int damaged : {0, 1}) {
        SCOPED_TRACE(damaged);
        // The flags are 9 for env0 and 8 for env1 in both rounds, so the repair is tried from the
        // newer copy as well as from the older one.
        if (damaged == 1) pair(State::Valid, State::Damaged, 9, 8);
        else pair(State::Damaged, State::Valid, 9, 8);
        const std::string bad = dir / (damaged ? "env1" : "env0");
        const std::string good = dir / (damaged ? "env0" : "env1");
        const std::string good_bytes = read_file(good);
        RunResult r = run({"status"});
        // An assertion that ends the test, since the repair checks below mean nothing unless the
        // pair starts out degraded.
        ASSERT_EQ(r.status, 2);
        EXPECT_NE(r.out.find("copy " + std::to_string(damaged + 1) + " (" + bad + ") is damaged"),
                  std::string::npos);
        r = run({"repair"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Copy " + std::to_string(damaged + 1) + " (" + bad + ") written from copy " +
                             std::to_string(2 - damaged) + "\n");
        EXPECT_EQ(read_file(good), good_bytes);  // the valid copy is not touched
        const std::string fixed = read_file(bad);
        EXPECT_TRUE(image_crc_valid(fixed, true));
        EXPECT_EQ(image_entries(fixed, true), image_entries(good_bytes, true));
        // The repaired copy gets the good copy's counter plus one: 9 becomes 10 when env1 was
        // damaged, 8 becomes 9 when env0 was. The casts keep the comparison in one unsigned byte,
        // where 255 plus one is 0.
        EXPECT_EQ(uint8_t(fixed[ENV_FLAGS_OFFSET]), uint8_t(good_bytes[ENV_FLAGS_OFFSET] + 1));
        EXPECT_EQ(run({"status"}).status, 0);
        // Both valid now: nothing more to do, nothing written.
        r = run({"repair"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Both copies valid: nothing to repair\n");
        // A needless second write would raise the counter again, and this comparison would show
        // it.
        EXPECT_EQ(read_file(bad), fixed);
    }
}

// A copy that cannot be read (a file shorter than the copy) fails the
// load of kvshow and kvput, which status says in its verdict; the repair
// writes it from the valid copy, with --defaults or without.
TEST_F(Command, RepairWritesAnUnreadableCopyFromTheValidOne) {
    for (int bad : {0, 1}) {
        for (bool with_defaults : {false, true}) {
            SCOPED_TRACE(std::to_string(bad) + (with_defaults ? " --defaults" : ""));
            if (bad == 1) pair(State::Valid, State::Short, 9, 8);
            else pair(State::Short, State::Valid, 9, 8);
            const std::string bad_path = dir / (bad ? "env1" : "env0");
            const std::string good_path = dir / (bad ? "env0" : "env1");
            const std::string n = std::to_string(bad + 1), m = std::to_string(2 - bad);
            const std::string good_bytes = read_file(good_path), bad_bytes = read_file(bad_path);
            const std::string read_error = "Warning on " + bad_path + ": Attempted to read 131072 bytes but got 1000";

            RunResult r = run({"status"});
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.out.find("  state: unreadable\n  error: " + read_error + "\n"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("current: yes"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("verdict: degraded: copy " + n + " (" + bad_path +
                                 ") is unreadable, kvshow and kvput fail until kvstore repair writes it from copy " +
                                 m + " (" + good_path + ")\n"),
                      std::string::npos)
                << r.out;
            r = run({"status", "--json"});
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(
                r.out.find(",\"current\":null,\"defaults_in_use\":false,\"verdict\":\"degraded\",\"status\":2}\n"),
                std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("\"current\":true"), std::string::npos) << r.out;
            // The classic commands keep failing, and write nothing.
            const std::vector<std::string> where = {"-c", cfg(), "-l", dir.path()};
            std::vector<std::string> words = where;
            EXPECT_EQ(run_tool("kvshow", words).status, 1);
            words.insert(words.end(), {"bootdelay", "1"});
            EXPECT_EQ(run_tool("kvput", words).status, 1);
            EXPECT_EQ(read_file(good_path), good_bytes);
            EXPECT_EQ(read_file(bad_path), bad_bytes);

            std::vector<std::string> repair = {"repair"};
            if (with_defaults) repair.push_back("--defaults");
            r = run(repair);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "Copy " + n + " (" + bad_path + ") written from copy " + m + "\n");
            EXPECT_EQ(repeated_line(r.err), "") << r.err;
            EXPECT_EQ(read_file(good_path), good_bytes);
            const std::string fixed = read_file(bad_path);
            EXPECT_TRUE(image_crc_valid(fixed, true));
            EXPECT_EQ(image_entries(fixed, true), image_entries(good_bytes, true));
            EXPECT_EQ(uint8_t(fixed[ENV_FLAGS_OFFSET]), uint8_t(good_bytes[ENV_FLAGS_OFFSET] + 1));
            EXPECT_EQ(run({"status"}).status, 0);
            EXPECT_EQ(run_tool("kvshow", where).status, 0);
        }
    }
}

// Nothing valid beside the copy that cannot be read: the repair refuses,
// writing nothing, and --defaults writes the default environment into
// every copy, of a pair and of a single copy.
TEST_F(Command, RepairOfAnUnreadableCopyWithoutAValidOneNeedsDefaults) {
    size_t size = 0;
    const char* area = kvs_defaults(&size);
    Lines defaults;
    for (size_t pos = 0; area[pos]; pos += defaults.back().size() + 1) defaults.emplace_back(area + pos);
    struct Case {
        const char* name;
        bool is_pair;
        State a, b;
    };
    const Case cases[] = {
        {"pair: short, damaged", true, State::Short, State::Damaged},
        {"pair: erased, short", true, State::Erased, State::Short},
        {"pair: both short", true, State::Short, State::Short},
        {"single short", false, State::Short, State::Short},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.is_pair) pair(c.a, c.b);
        else {
            unlink((dir / "env1").c_str());
            single(c.a);
        }
        std::vector<std::string> names = {"env0"};
        if (c.is_pair) names.push_back("env1");
        std::vector<std::string> before;
        for (const std::string& name : names) before.push_back(read_file(dir / name));
        RunResult r = run({"status"});
        EXPECT_EQ(r.status, 3);
        EXPECT_NE(r.out.find("verdict: no valid copy: a copy cannot be read, kvshow and kvput fail until "
                             "kvstore repair --defaults writes the default environment\n"),
                  std::string::npos)
            << r.out;
        r = run({"repair"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("No valid copy: a copy cannot be read\nNot repaired: --defaults writes the default "
                             "environment\n"),
                  std::string::npos)
            << r.err;
        for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(read_file(dir / names[i]), before[i]) << names[i];
        r = run({"repair", "--defaults"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("The default environment written into ") +
                             (c.is_pair ? "both copies" : "the copy") + "\n");
        EXPECT_EQ(run({"status"}).status, 0);
        for (const std::string& name : names) {
            const std::string image = read_file(dir / name);
            EXPECT_TRUE(image_crc_valid(image, c.is_pair)) << name;
            EXPECT_EQ(image_entries(image, c.is_pair), defaults) << name;
        }
    }
}

// The write of the unreadable copy refused (a file its user may not
// write): the repair says so and fails, the valid copy untouched.
TEST_F(Command, RepairThatCannotWriteTheCopySaysSo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    pair(State::Valid, State::Short);
    const uid_t user = 65534;
    for (const char* name : {"env0", "env1", "cfg"}) ASSERT_EQ(chown((dir / name).c_str(), user, user), 0);
    ASSERT_EQ(chmod((dir / "env1").c_str(), 0444), 0);
    ASSERT_EQ(chown(dir.path().c_str(), user, user), 0);
    if (!user_can_enter(user, dir.path())) GTEST_SKIP() << "user " << user << " cannot reach " << dir.path();
    const std::string good = read_file(dir / "env0"), bad = read_file(dir / "env1");
    // A copy of the command (and of the library beside it) that the user
    // can reach, wherever the build is.
    const std::filesystem::path built(KVSTORE_COMMAND), bin = dir / "bin";
    std::filesystem::create_directory(bin);
    std::filesystem::copy_file(built, bin / "kvstore");
    for (const auto& entry : std::filesystem::directory_iterator(built.parent_path()))
        if (entry.path().filename().string().starts_with("libkvstore.so"))
            std::filesystem::copy_file(entry.path(), bin / entry.path().filename());
    std::filesystem::permissions(bin, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    Launch how;
    how.uid = user;
    RunResult r = run_tool((bin / "kvstore").string(), {"-c", cfg(), "-l", dir.path(), "repair"}, how);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(dir / "env1" + ": Permission denied\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Not repaired: copy 2 (" + dir / "env1" + ") could not be written\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dir / "env0"), good);
    EXPECT_EQ(read_file(dir / "env1"), bad);
}

// Two valid copies that differ are a normal pair: the repair leaves them.
TEST_F(Command, RepairLeavesTwoValidCopiesThatDiffer) {
    // The copies differ in bootdelay and in their flags. Comparing whole files also catches a
    // rewrite that changes only the counter or the CRC.
    pair(State::Valid, State::Valid);
    const std::string a = read_file(dir / "env0"), b = read_file(dir / "env1");
    RunResult r = run({"repair"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "env0"), a);
    EXPECT_EQ(read_file(dir / "env1"), b);
}

// No valid copy: refused, unless --defaults, which writes the defaults
// into every copy.
TEST_F(Command, RepairWithoutAValidCopyNeedsDefaults) {
    size_t size = 0;
    const char* area = kvs_defaults(&size);
    Lines defaults;
    for (size_t pos = 0; area[pos]; pos += defaults.back().size() + 1) defaults.emplace_back(area + pos);
    for (bool is_pair : {true, false}) {
        SCOPED_TRACE(is_pair ? "pair" : "single");
        if (is_pair) pair(State::Damaged, State::Erased);
        else single(State::Damaged);
        const std::string before = read_file(dir / "env0");
        RunResult r = run({"repair"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("No valid copy: the default environment is in use\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Not repaired: --defaults writes the default environment\n"), std::string::npos);
        EXPECT_EQ(read_file(dir / "env0"), before);
        // The default environment in use: no copy is the current one.
        r = run({"status"});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out.find("current: yes"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  current: no\n"), std::string::npos) << r.out;
        r = run({"status", "--json"});
        EXPECT_EQ(r.out.find("\"current\":true"), std::string::npos) << r.out;
        EXPECT_NE(
            r.out.find(",\"current\":null,\"defaults_in_use\":true,\"verdict\":\"no valid copy\",\"status\":3}\n"),
            std::string::npos)
            << r.out;
        r = run({"repair", "--defaults"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("The default environment written into ") +
                             (is_pair ? "both copies" : "the copy") + "\n");
        EXPECT_EQ(run({"status"}).status, 0);
        for (const char* name : {"env0", "env1"}) {
            if (!is_pair && std::string(name) == "env1") continue;
            const std::string image = read_file(dir / name);
            EXPECT_TRUE(image_crc_valid(image, is_pair)) << name;
            EXPECT_EQ(image_entries(image, is_pair), defaults) << name;
        }
    }
}

TEST_F(Command, ShowCopyWhateverItsState) {
    pair(State::Valid, State::Damaged);
    RunResult r = run({"show", "--copy", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The damage flipped a byte of the first entry of copy 2.
    std::string first = BEFORE[0];
    first[12 - 5] ^= 0x20;
    EXPECT_EQ(r.out, first + "\n" + BEFORE[1] + "\n" + BEFORE[2] + "\n");
    EXPECT_EQ(r.err, "Copy 2 (" + dir / "env1" + "): CRC invalid (damaged)\n");
    r = run({"show", "--copy", "1", "bootdelay", "nothere"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "bootdelay=5\n");
    EXPECT_EQ(r.err, "Copy 1 (" + dir / "env0" + "): CRC valid\n## Error: \"nothere\" not defined\n");
    write_file(dir / "env1", std::string(10, 'x'));
    r = run({"show", "--copy", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Copy 2 (" + dir / "env1" + ") cannot be read: "), std::string::npos) << r.err;
    EXPECT_EQ(repeated_line(r.err), "") << r.err;
    // A device that is not there is a configuration the command cannot
    // use, as for kvshow: it fails, with the open's error once.
    pair(State::Valid, State::Missing);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"show", "--copy", "1"}, {"status"}}) {
        SCOPED_TRACE(args[0]);
        r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Cannot open " + dir / "env1" + ": No such file or directory\n");
    }
    single(State::Valid);
    r = run({"show", "--copy", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvstore: there is no copy 2\n");
    EXPECT_EQ(run({"show"}).status, 1);
    EXPECT_EQ(run({"show", "--copy", "3"}).status, 1);
}

// A copy's data area without its end marker: the complete entries, then
// the error, exit 1; the rest of the area (no NUL in it) is no entry.
// A name matches a whole name only, never the start of a longer one; a
// name holding '=' is matched whole as well, up to the '=' after it.
TEST_F(Command, ShowCopyOfAnAreaWithoutItsEndAndNamesAsWholes) {
    std::string image = make_image({"ab=1", "a=2", "abc=3", "a=b=4"}, true, 2);
    const size_t end = ENV_FLAGS_OFFSET + 1 + std::string("ab=1\0a=2\0abc=3\0a=b=4\0", 21).size();
    for (size_t i = end; i < image.size(); i++) image[i] = 'x';
    write_file(dir / "env0", image);
    write_file(dir / "env1", stored(State::Valid, BEFORE, true, 1));
    write_file(cfg(), dir / "env0" + " 0x0 0x20000\n" + dir / "env1" + " 0x0 0x20000\n");
    RunResult r = run({"show", "--copy", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ab=1\na=2\nabc=3\na=b=4\n");
    EXPECT_EQ(r.err, "Copy 1 (" + dir / "env0" + "): CRC invalid (damaged)\n## Error: environment not terminated\n");
    struct Case {
        std::vector<std::string> names;
        const char* out;
        int status;
    };
    const Case cases[] = {
        {{"a"}, "a=2\n", 0},
        {{"ab"}, "ab=1\n", 0},
        {{"abc", "a", "ab"}, "abc=3\na=2\nab=1\n", 0},
        {{"abcd"}, "", 1},
        {{"b"}, "", 1},
        {{"a=b"}, "a=b=4\n", 0},
        {{"a="}, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0]);
        std::vector<std::string> args = {"show", "--copy", "1"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// A subcommand's output that cannot be written (a full device) is a
// failure: exit 1 with the write error, never 0 with the output lost.
TEST_F(Command, OutputThatCannotBeWrittenFails) {
    pair(State::Valid, State::Damaged);
    const std::vector<std::vector<std::string>> commands = {
        {"status"}, {"status", "--json"}, {"show", "--copy", "1"}, {"defaults"}, {"export", "--format", "nul"},
    };
    for (const std::vector<std::string>& words : commands) {
        std::string line = "exec '" + std::string(KVSTORE_COMMAND) + "' -c '" + cfg() + "' -l '" + dir.path() + "'";
        for (const std::string& w : words) line += " " + w;
        SCOPED_TRACE(line);
        RunResult r = run_tool("/bin/sh", {"-c", line + " >/dev/full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("kvstore: write error on standard output: No space left on device\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(Command, DefaultsPrintsTheDefaultEnvironment) {
    size_t size = 0;
    const char* area = kvs_defaults(&size);
    std::string expected;
    for (size_t pos = 0; area[pos];) {
        expected += std::string(area + pos) + "\n";
        pos += strlen(area + pos) + 1;
    }
    // Run without a configuration or lock directory: the defaults come from the program, not from
    // a device.
    RunResult r = kvstore({"defaults"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(std::string(area, size), std::string(default_environment));
}

// The lock is kvshow's: --wait bounds the wait for it, 0 fails at once.
TEST_F(Command, WaitBoundsTheLock) {
    pair(State::Valid, State::Valid);
    // The test takes the lock itself. A flock belongs to the open file, so the command, opening
    // the same path in its own process, has to wait for it.
    int fd = open((dir / "kvshow.lock").c_str(), O_RDONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    for (const char* wait : {"0", "1"}) {
        SCOPED_TRACE(wait);
        const auto start = std::chrono::steady_clock::now();
        Launch how;
        // Well above the longest run accepted below, 1 + 5 seconds, so the timing checks decide
        // and not this limit.
        how.timeout_seconds = 20;
        RunResult r = run({"--wait", wait, "status"}, how);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Error locking file " + dir / "kvshow.lock" + ": held by another process"),
                  std::string::npos)
            << r.err;
        // For a wait of 1 the run must take from 0.9 to under 6 seconds, for 0 anything under 5.
        // The lower bound shows that it did wait; the slack above allows for a slow machine.
        EXPECT_GE(took, atoi(wait) * 0.9);
        EXPECT_LT(took, atoi(wait) + 5.0);
    }
    flock(fd, LOCK_UN);
    close(fd);
    // The same call that failed under the lock now succeeds, so the held lock was the only
    // obstacle.
    EXPECT_EQ(run({"--wait", "0", "status"}).status, 0);
    EXPECT_EQ(run({"--wait", "x", "status"}).status, 1);
}

// The help and the version are the output asked for: standard output,
// status 0, so that `kvstore --help | less` shows them.  A command line
// that cannot be run says what is wrong, then the usage, on standard
// error with status 1.
TEST_F(Command, UsageAndOptionErrors) {
    pair(State::Valid, State::Valid);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;  // the start of standard output
        const char* err;  // the start of standard error
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: kvstore [OPTIONS]... COMMAND [ARGUMENTS]...\n", ""},
        {{"-h"}, 0, "Usage: kvstore [OPTIONS]... COMMAND [ARGUMENTS]...\n", ""},
        {{"status", "--help"}, 0, "Usage: kvstore ", ""},
        {{"--version"}, 0, "Compiled with Corvane 2022.07\n", ""},
        {{"-v"}, 0, "Compiled with Corvane 2022.07\n", ""},
        {{}, 1, "", "Usage: kvstore "},
        {{"--frobnicate", "status"}, 1, "", "kvstore: --frobnicate is not an option\nUsage: kvstore "},
        {{"-x", "status"}, 1, "", "kvstore: -x is not an option\nUsage: kvstore "},
        {{"--json=yes", "status"}, 1, "", "kvstore: --json takes no argument\nUsage: kvstore "},
        {{"--help=1", "status"}, 1, "", "kvstore: --help takes no argument\nUsage: kvstore "},
        {{"status", "--copy"}, 1, "", "kvstore: --copy needs an argument\nUsage: kvstore "},
        {{"status", "-c"}, 1, "", "kvstore: -c needs an argument\nUsage: kvstore "},
        {{"frobnicate"}, 1, "", "kvstore: unknown command \"frobnicate\"\nUsage: kvstore "},
        {{"status", "extra"}, 1, "", "Usage: kvstore "},
        {{"status", "--copy", "1"}, 1, "", "kvstore: --copy is not an option of status\n"},
        {{"repair", "--copy", "1"}, 1, "", "kvstore: --copy is not an option of repair\n"},
        {{"--wait", "x", "status"}, 1, "", "kvstore: --wait takes a whole number of seconds, not \"x\"\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out.substr(0, strlen(c.out)), c.out) << r.out;
        EXPECT_EQ(r.err.substr(0, strlen(c.err)), c.err) << r.err;
        if (!*c.out) {
            EXPECT_EQ(r.out, "");
        }
        if (!*c.err) {
            EXPECT_EQ(r.err, "");
        }
    }
    // A configuration that does not exist is a failure of the command.
    RunResult r = kvstore({"-c", dir / "nothing", "-l", dir.path(), "status"});
    EXPECT_EQ(r.status, 1);
}

// The help, whole, as a man page and a reader's script know it.
TEST_F(Command, HelpIsTheWholeUsage) {
    const char* usage =
        "Usage: kvstore [OPTIONS]... COMMAND [ARGUMENTS]...\n"
        "Look after the Corvane environment: its copies, repair, defaults, export\n"
        "\n"
        "Commands:\n"
        "  status [--json]          the state of each copy and the verdict\n"
        "  show --copy N [NAME]...  the variables of copy N (1 or 2), whatever its state\n"
        "  repair [--defaults] [--in-place]\n"
        "                           rewrite the invalid copy of a pair from the valid one,\n"
        "                           or a worn copy\n"
        "  defaults                 the default environment\n"
        "  diff                     what the last write of a pair changed\n"
        "  export --format F        the environment for a program: shell, json or nul\n"
        "\n"
        "Options:\n"
        " -h, --help           print this help.\n"
        " -v, --version        display version\n"
        " -c, --config         configuration file, default:/etc/kvstore.config\n"
        " -l, --lock           lock node, default:/var/lock\n"
        " -w, --wait SECONDS   wait this long at most for the lock (0: fail at once)\n"
        "     --json           status: one JSON object\n"
        "     --copy N         show: the copy, 1 for the first line of the configuration\n"
        "     --defaults       repair: write the default environment when no copy is valid\n"
        "     --in-place       repair: rewrite a worn single copy on raw NAND in place\n"
        "     --format F       export: shell, json or nul\n"
        "     --prefix P       export: put P before every name\n"
        "\n"
        "Exit status of status: 0 every copy valid, 2 a pair running on one valid copy,\n"
        "3 no valid copy (the default environment is in use), 4 every copy valid and\n"
        "one worn (a repair is due), 1 the command failed.\n"
        "\n";
    RunResult r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage);
    r = run({"show", "--frobnicate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("kvstore: --frobnicate is not an option\n") + usage);
}

// A subcommand given options it does not take names one of them, always
// the same one, and runs nothing: the first of --format, --prefix,
// --in-place, --json, --copy and --defaults that it does not take,
// before any word it does not take.
TEST_F(Command, TheFirstOptionASubcommandDoesNotTakeIsNamed) {
    pair(State::Valid, State::Damaged);
    const std::string before_a = read_file(dir / "env0"), before_b = read_file(dir / "env1");
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"status", "--defaults", "--copy", "1", "--json"}, "kvstore: --copy is not an option of status\n"},
        {{"status", "--in-place", "--prefix", "p", "--format", "nul"},
         "kvstore: --format is not an option of status\n"},
        {{"status", "--in-place", "--prefix", "p"}, "kvstore: --prefix is not an option of status\n"},
        {{"status", "--defaults", "--in-place"}, "kvstore: --in-place is not an option of status\n"},
        {{"show", "--copy", "1", "--defaults", "--json"}, "kvstore: --json is not an option of show\n"},
        {{"show", "--defaults", "--in-place"}, "kvstore: --in-place is not an option of show\n"},
        {{"repair", "--defaults", "--copy", "1", "--json", "--format", "json"},
         "kvstore: --format is not an option of repair\n"},
        {{"repair", "--in-place", "--copy", "1", "extra"}, "kvstore: --copy is not an option of repair\n"},
        {{"defaults", "--defaults", "--copy", "2"}, "kvstore: --copy is not an option of defaults\n"},
        {{"defaults", "--defaults"}, "kvstore: --defaults is not an option of defaults\n"},
        {{"diff", "--in-place", "--json"}, "kvstore: --in-place is not an option of diff\n"},
        {{"export", "--format", "nul", "--defaults", "--copy", "1", "--json", "--in-place"},
         "kvstore: --in-place is not an option of export\n"},
        {{"export", "--format", "nul", "--defaults", "--copy", "1"}, "kvstore: --copy is not an option of export\n"},
        {{"export", "--format", "nul", "extra"}, "Usage: kvstore [OPTIONS]... COMMAND [ARGUMENTS]...\n"},
        {{"diff", "extra"}, "Usage: kvstore [OPTIONS]... COMMAND [ARGUMENTS]...\n"},
        {{"repair", "--defaults", "extra"}, "Usage: kvstore [OPTIONS]... COMMAND [ARGUMENTS]...\n"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.substr(0, strlen(c.err)), c.err);
        if (c.err[0] == 'k') {
            EXPECT_EQ(r.err, c.err);
        }
        // Under --json the same message in the failure's object.
        if (std::find(c.args.begin(), c.args.end(), "--json") != c.args.end()) {
            EXPECT_EQ(r.out, "{\"error\":\"" + std::string(c.err, strlen(c.err) - 1) + "\",\"status\":1}\n");
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(read_file(dir / "env0"), before_a);
    EXPECT_EQ(read_file(dir / "env1"), before_b);
}

// Under --json every outcome is one JSON object on standard output, a
// failure's included: its messages (the usage by its first line) and
// status 1, the messages on standard error as well.  A monitor that
// writes the output to a file never finds it empty.
TEST_F(Command, StatusJsonReportsAFailureAsAnObject) {
    const std::string usage = "Usage: kvstore [OPTIONS]... COMMAND [ARGUMENTS]...";
    const std::string help = kvstore({"--help"}).out;
    ASSERT_EQ(help.substr(0, usage.size() + 1), usage + "\n");
    struct Case {
        const char* name;
        State second;
        std::vector<std::string> args;  // after -c and -l; DIR for the folder
        bool lock_held;
        std::string messages;  // on standard error, the usage by its first line
    };
    const Case cases[] = {
        {"device missing", State::Missing, {"status", "--json"}, false,
         "Cannot open DIR/env1: No such file or directory"},
        {"lock held", State::Valid, {"--wait", "0", "status", "--json"}, true,
         "Error locking file DIR/kvshow.lock: held by another process"},
        {"configuration missing", State::Valid, {"-c", "DIR/nothing", "status", "--json"}, false,
         "Cannot parse config file 'DIR/nothing': No such file or directory"},
        {"bad wait", State::Valid, {"--json", "--wait", "x", "status"}, false,
         "kvstore: --wait takes a whole number of seconds, not \"x\""},
        {"wrong option", State::Valid, {"status", "--json", "--frobnicate"}, false,
         "kvstore: --frobnicate is not an option\n" + usage},
        {"word too many", State::Valid, {"status", "--json", "extra"}, false, usage},
        {"two wrong options", State::Valid, {"status", "--json", "-x", "-q"}, false,
         "kvstore: -x is not an option\n" + usage + "\nkvstore: -q is not an option"},
        {"option of another command", State::Valid, {"status", "--json", "--copy", "1"}, false,
         "kvstore: --copy is not an option of status"},
        {"json given to repair", State::Valid, {"repair", "--json"}, false,
         "kvstore: --json is not an option of repair"},
        {"unknown command", State::Valid, {"--json", "frobnicate"}, false,
         "kvstore: unknown command \"frobnicate\"\n" + usage},
    };
    auto with_dir = [&](std::string text) {
        for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.path());
        return text;
    };
    auto json_escaped = [](const std::string& text) {
        std::string out;
        for (char ch : text) {
            if (ch == '\n') out += "\\n";
            else if (ch == '"' || ch == '\\') out += std::string("\\") + ch;
            else out += ch;
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pair(State::Valid, c.second);
        int fd = -1;
        if (c.lock_held) {
            fd = open((dir / "kvshow.lock").c_str(), O_RDONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
        }
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(with_dir(a));
        RunResult r = run(args);
        if (fd >= 0) close(fd);
        const std::string messages = with_dir(c.messages);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "{\"error\":\"" + json_escaped(messages) + "\",\"status\":1}\n");
        // Standard error as without --json, the whole usage there.
        std::string err = messages + "\n";
        if (const size_t at = err.find(usage + "\n"); at != std::string::npos) err.replace(at, usage.size() + 1, help);
        EXPECT_EQ(r.err, err);
    }
}

// The done-when of diff: after two kvputs it shows exactly the second
// change; it names the copy that is not valid otherwise.
TEST_F(Command, DiffShowsTheLastWrite) {
    pair(State::Valid, State::Valid, 2, 1);
    const std::vector<std::string> where = {"-c", cfg(), "-l", dir.path()};
    // Gives kvput the same configuration and lock directory as the command, so both work on this
    // pair.
    auto kvput = [&](std::vector<std::string> words) {
        words.insert(words.begin(), where.begin(), where.end());
        return run_tool("kvput", words).status;
    };
    // Each write replaces the older copy, starting from the current entries. After the first, the
    // copies hold bootdelay 7 and 5; after the second both hold 7 and only the newer has note,
    // which is why diff shows note alone.
    ASSERT_EQ(kvput({"bootdelay", "7"}), 0);
    ASSERT_EQ(kvput({"note", "two\nlines"}), 0);
    RunResult r = run({"diff"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The newline inside the value is printed as a backslash and an n, so an entry always takes
    // one line of the diff.
    EXPECT_EQ(r.out, "+note=two\\nlines\n");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(kvput({"bootdelay", "8"}), 0);
    r = run({"diff"});
    EXPECT_EQ(r.out, "-bootdelay=7\n+bootdelay=8\n");
    // A name without a value deletes the entry, which the diff shows as a removed line with no
    // added one.
    ASSERT_EQ(kvput({"note"}), 0);
    EXPECT_EQ(run({"diff"}).out, "-note=two\\nlines\n");
    // The older copy damaged: no difference, the copy named.
    const bool first_newer = read_file(dir / "env0")[ENV_FLAGS_OFFSET] > read_file(dir / "env1")[ENV_FLAGS_OFFSET];
    const std::string older = first_newer ? "env1" : "env0";
    std::string image = read_file(dir / older);
    image[20] ^= 1;
    write_file(dir / older, image);
    r = run({"diff"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Copy " + std::string(first_newer ? "2" : "1") + " (" + dir / older +
                         ") is not valid: no difference to show\n");
    single(State::Valid);
    r = run({"diff"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "A single copy: no other copy to compare with\n");
}

// Every byte of values with quotes, spaces, newlines and backslashes comes
// back through the shell's `.`; the prefix keeps PATH and IFS untouched,
// a name that is no shell name is left out with a warning.
TEST_F(Command, ExportRoundTripsThroughTheShell) {
    // Each entry is a separate trap: both kinds of quotes, spaces at the edges, trailing newlines,
    // text the shell would expand, two variables the shell itself depends on, a name with dashes
    // and an empty value.
    const Lines entries = {"q=it's \"quoted\" 'twice'", "sp=  spaces  around  ", "nl=one\ntwo\n\nend\n",
                           "bs=back\\slash $HOME `id`", "PATH=/evil", "IFS=x", "not-a-name=1", "empty="};
    write_file(dir / "env0", make_image(entries));
    write_file(cfg(), dir / "env0" + " 0x0 0x20000\n");
    RunResult r = run({"export", "--format", "shell", "--prefix", "K_"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: skipping not-a-name: not a shell name\n");
    write_file(dir / "vars.sh", r.out);
    // Prints each variable followed by a zero byte, because command substitution would strip the
    // trailing newlines of nl. The last command checks that PATH does not contain evil, and its
    // result becomes the exit status of the script.
    std::string script = ". '" + dir / "vars.sh" + "' && for v in q sp nl bs PATH IFS empty; do eval \"printf '%s\\\\0' \\\"\\$K_$v\\\"\"; done; printf '%s' \"$PATH\" | grep -qv evil";
    RunResult sh = run_tool("/bin/sh", {"-c", script});
    ASSERT_EQ(sh.status, 0) << sh.err << script;
    std::string expected;
    // Same order as the names in the script's loop; not-a-name is absent because the shell format
    // skipped it.
    for (const char* e : {"it's \"quoted\" 'twice'", "  spaces  around  ", "one\ntwo\n\nend\n",
                          "back\\slash $HOME `id`", "/evil", "x", ""})
        expected += std::string(e) + '\0';
    EXPECT_EQ(sh.out, expected);
    r = run({"export", "--format", "nul"});
    EXPECT_EQ(r.status, 0);
    std::string nul;
    // The nul format has no shell names to respect, so not-a-name is included here.
    for (const std::string& e : entries) nul += e + '\0';
    EXPECT_EQ(r.out, nul);
    r = run({"export", "--format", "json"});
    EXPECT_EQ(r.status, 0);
    // The first 31 characters are the opening brace and the whole first member with its comma,
    // enough to check that double quotes are escaped and single quotes are not.
    EXPECT_EQ(r.out.substr(0, 31), "{\"q\":\"it's \\\"quoted\\\" 'twice'\",");
    // The format is required and must be a known one, a prefix may not start with a digit, and
    // --prefix is refused outside export.
    EXPECT_EQ(run({"export"}).status, 1);
    EXPECT_EQ(run({"export", "--format", "xml"}).status, 1);
    EXPECT_EQ(run({"export", "--format", "shell", "--prefix", "1x"}).status, 1);
    EXPECT_EQ(run({"status", "--prefix", "P"}).status, 1);
}

// A loop device: a block copy, read as any other.
TEST_F(Command, StatusOnALoopDevice) {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    // One MiB of zeros. The copy configured below covers 0x40000 up to 0x60000, well inside it,
    // and reads as erased; being the only copy, it gives status 3.
    write_file(dir / "disk", std::string(0x100000, '\0'));
    LoopDevice loop(dir / "disk");
    if (!loop.ok()) GTEST_SKIP() << "no loop device";
    write_file(cfg(), loop.path() + " 0x40000 0x20000\n");
    RunResult r = run({"status"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.out.find("  kind: block\n  state: erased\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  offset: 0x40000\n"), std::string::npos) << r.out;
    // With no valid copy to work from, --defaults is required. The status after it shows that the
    // write reached the block device and reads back valid.
    EXPECT_EQ(run({"repair", "--defaults"}).status, 0);
    EXPECT_EQ(run({"status"}).status, 0);
}

}  // namespace
