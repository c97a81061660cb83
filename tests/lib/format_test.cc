// SPDX-License-Identifier: MIT
// The export formats and the diff of two data areas: tables of areas and
// the exact bytes each gives, the shell output sourced by bash and dash,
// the JSON read back by Python, and the output's writes (short, EINTR,
// failing).
#include "format.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report/report.h"
#include "storage/sys.h"
#include "support/support.h"

namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

// A data area: each entry and its NUL, then the end marker.
std::string area_of(const Strings& entries) {
    std::string a;
    // Adding the char '\0' appends a real NUL byte; the string literal "\0" would append nothing.
    // {"a=1"} becomes the five bytes a, =, 1, NUL, NUL, and an empty list becomes a single NUL,
    // which is the end marker alone.
    for (const auto& e : entries) a += e + '\0';
    return a + '\0';
}

// ctx must point to a live Strings. The middle argument is ignored, so the tests compare the text
// and order of the reported lines and nothing else about them.
void collect(void* ctx, int, const char* line) { static_cast<Strings*>(ctx)->push_back(line); }

// What one call wrote to its descriptor (a memory file) and reported.
struct Result {
    int rc;
    std::string out;
    Strings warnings;
};

template <class Call>
Result capture(Call call) {
    // The braces set rc to 0, so the early return below hands back defined values. The failure is
    // recorded with ADD_FAILURE because the ASSERT macros need a function that returns void.
    Result r{};
    // A memory file takes output of any length with no reader at the other end. A pipe would fill
    // and block the call, since some tests here write more than 50,000 bytes.
    const int fd = memfd_create("format-output", MFD_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "memfd_create: " << strerror(errno);
        return r;
    }
    // The sink holds a pointer into the local r, so it is removed right after the call, before r
    // is returned. Whatever the call reports lands in r.warnings in order.
    report_set_sink(collect, &r.warnings);
    r.rc = call(fd);
    report_set_sink(nullptr, nullptr);
    // The end offset is the number of bytes written. pread then reads from offset 0 whatever the
    // file position is. Both are called directly rather than through sys, so a replaced write in
    // the seam does not disturb the reading back.
    const off_t size = lseek(fd, 0, SEEK_END);
    r.out.resize(size_t(size));
    if (pread(fd, r.out.data(), r.out.size(), 0) != size) ADD_FAILURE() << "pread: " << strerror(errno);
    close(fd);
    return r;
}

Result run_export(const std::string& area, int format, const char* prefix = nullptr) {
    // The size passed counts the end marker as well, because area_of puts it inside the string.
    return capture([&](int fd) { return kvs_format_export(area.data(), area.size(), format, prefix, fd); });
}

Result run_diff(const std::string& current, const std::string& other) {
    return capture([&](int fd) {
        // The order of the arguments decides the signs: lines that start with + come from current
        // and lines that start with - come from other.
        return kvs_format_diff(current.data(), current.size(), other.data(), other.size(), fd);
    });
}

struct ExportCase {
    const char* what;
    Strings entries;
    const char* prefix;
    // A std::string, so that an expected output can hold NUL bytes; such rows need the s suffix on
    // the literal, without which the text would end at its first NUL.
    std::string expected;
    Strings warnings;
};

// Each row is expected to succeed, even when names are skipped: a skipped name shows in the
// warnings and not in rc. Rows that must be refused belong in the Refusals test.
void check_exports(int format, const std::vector<ExportCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run_export(area_of(c.entries), format, c.prefix);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

TEST(FormatExport, Shell) {
    // Inside single quotes a shell has no escape, so each quote in a value turns into four
    // characters: close, backslash, quote, reopen. A value that ends in a quote therefore ends in
    // three quotes after the backslash: the escaped one, the reopening one and the final closing
    // one. The name check applies to prefix and name together: 1a is skipped alone but passes as
    // K_1a, while a-b fails either way.
    check_exports(KVS_EXPORT_SHELL, {
        {"plain values", {"a=1", "bootcmd=run boot; echo $x"}, nullptr,
         "a='1'\nbootcmd='run boot; echo $x'\n", {}},
        {"a quote closes, is escaped and reopens", {"q=it's 'x'"}, nullptr,
         "q='it'\\''s '\\''x'\\'''\n", {}},
        {"every other byte kept", {"v=a\nb\\c`d\"e\x01\xff"}, nullptr, "v='a\nb\\c`d\"e\x01\xff'\n", {}},
        {"empty value, '=' in a value", {"e=", "f=x=y"}, nullptr, "e=''\nf='x=y'\n", {}},
        {"first definitions, in the order of the area", {"b=1", "a=2", "b=3", "a=4"}, nullptr,
         "b='1'\na='2'\n", {}},
        {"entries without '=' left out", {"junk", "a=1", "more junk"}, nullptr, "a='1'\n", {}},
        {"names that are not identifiers left out, with a warning",
         {"1a=x", "a-b=y", "ok_1=z", "=v", "a.b=w", "\xc3\xa9=u"}, nullptr, "ok_1='z'\n",
         {"Warning: skipping 1a: not a shell name", "Warning: skipping a-b: not a shell name",
          "Warning: skipping : not a shell name", "Warning: skipping a.b: not a shell name",
          "Warning: skipping \xc3\xa9: not a shell name"}},
        {"control bytes of a skipped name escaped in the warning",
         {"a\nb=1", "\x1b[2J=2", "t\tx\\y\x7f\xff=3"}, nullptr, "",
         {"Warning: skipping a\\nb: not a shell name", "Warning: skipping \\x1b[2J: not a shell name",
          "Warning: skipping t\\tx\\\\y\\x7f\\xff: not a shell name"}},
        {"a prefix before every name; identifiers after it", {"PATH=/x", "1a=y", "a-b=z"}, "K_",
         "K_PATH='/x'\nK_1a='y'\n", {"Warning: skipping a-b: not a shell name"}},
        {"an empty prefix is none", {"1a=y", "b=z"}, "", "b='z'\n", {"Warning: skipping 1a: not a shell name"}},
        {"an empty environment", {}, nullptr, "", {}},
    });
}

TEST(FormatExport, Json) {
    // Bytes that do not form valid UTF-8 are mapped one at a time: 0xff gives 0xdc80 + 0x7f =
    // 0xdcff. The rows cover a lone lead byte, stray continuation bytes, an overlong form, an
    // encoded surrogate, a code point above U+10FFFF and a five-byte form. In the truncated
    // sequence before '!', both bytes are escaped and the '!' stays. An empty name is kept here,
    // whereas the shell format skips it.
    check_exports(KVS_EXPORT_JSON, {
        {"plain", {"a=1", "b=two words"}, nullptr, R"({"a":"1","b":"two words"})" "\n", {}},
        {"empty", {}, nullptr, "{}\n", {}},
        {"first definitions, in the order of the area", {"b=1", "a=2", "b=3", "junk"}, nullptr,
         R"({"b":"1","a":"2"})" "\n", {}},
        {"quote, backslash and slash", {"q=\"\\/"}, nullptr, R"({"q":"\"\\/"})" "\n", {}},
        {"control bytes", {"c=\n\t\r\b\f\x01\x1f\x7f"}, nullptr,
         R"({"c":"\n\t\r\b\f\u0001\u001f\u007f"})" "\n", {}},
        {"valid UTF-8 as it is", {"u=\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\x85"}, nullptr,
         "{\"u\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\x85\"}\n", {}},
        {"bytes that are not UTF-8 as U+DC80 + (byte - 0x80)",
         {"s=\xff", "t=\xc3", "c=\x80\xbf", "o=\xc0\xaf", "r=\xed\xa0\x80", "h=\xf4\x90\x80\x80",
          "e=\xe2\x82!", "f=\xf8\x88\x80\x80\x80"},
         nullptr,
         R"({"s":"\udcff","t":"\udcc3","c":"\udc80\udcbf","o":"\udcc0\udcaf","r":"\udced\udca0\udc80",)"
         R"("h":"\udcf4\udc90\udc80\udc80","e":"\udce2\udc82!","f":"\udcf8\udc88\udc80\udc80\udc80"})" "\n",
         {}},
        {"names escaped the same way", {"a\"\n\xff=1", "=2"}, nullptr, R"({"a\"\n\udcff":"1","":"2"})" "\n",
         {}},
        {"the prefix before every name", {"a=1", "b=2"}, "P_", R"({"P_a":"1","P_b":"2"})" "\n", {}},
    });
}

TEST(FormatExport, Nul) {
    // The expected strings carry the s suffix because a plain literal would be cut at its first
    // NUL. The output has no end marker of its own, so an empty environment gives no bytes at all,
    // and names are neither checked nor escaped.
    check_exports(KVS_EXPORT_NUL, {
        {"plain", {"a=1", "b=x y\nz", "e="}, nullptr, "a=1\0b=x y\nz\0e=\0"s, {}},
        {"empty", {}, nullptr, "", {}},
        {"first definitions, in the order of the area; no '=' left out", {"b=1", "x", "a=2", "b=3"}, nullptr,
         "b=1\0a=2\0"s, {}},
        {"bytes as stored", {"\x01\xff=\"'\\\x7f"}, nullptr, "\x01\xff=\"'\\\x7f\0"s, {}},
        {"the prefix", {"a=1"}, "P", "Pa=1\0"s, {}},
    });
}

// Refusals write nothing and report nothing.
TEST(FormatExport, Refusals) {
    // A well-formed area for the rows about prefixes and formats, so that the argument under test
    // is the one thing that can cause the refusal.
    const std::string good = area_of({"a=1", "b=2"});
    struct Case {
        const char* what;
        // Raw bytes rather than a list of entries, because area_of would add the very NULs that
        // the damaged rows leave out.
        std::string area;
        int format;
        const char* prefix;
        int rc;
    };
    const std::vector<Case> cases = {
        {"prefix starting with a digit", good, KVS_EXPORT_SHELL, "1x", -EINVAL},
        {"prefix with a dash", good, KVS_EXPORT_SHELL, "a-", -EINVAL},
        {"prefix with a space", good, KVS_EXPORT_JSON, "a ", -EINVAL},
        {"prefix with '='", good, KVS_EXPORT_NUL, "a=", -EINVAL},
        {"unknown format", good, 3, nullptr, -EINVAL},
        {"negative format", good, -1, nullptr, -EINVAL},
        {"no end marker", "a=1\0"s, KVS_EXPORT_SHELL, nullptr, -EBADMSG},
        {"no end marker (json)", "a=1\0b=2\0"s, KVS_EXPORT_JSON, nullptr, -EBADMSG},
        {"an entry without its NUL", "a=1\0b=2"s, KVS_EXPORT_NUL, nullptr, -EBADMSG},
        {"an entry without its NUL, warning-worthy name first", "1a=1\0b"s, KVS_EXPORT_SHELL, nullptr,
         -EBADMSG},
        {"no bytes at all", "", KVS_EXPORT_SHELL, nullptr, -EBADMSG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run_export(c.area, c.format, c.prefix);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.out, "");
        // This matters most for the row whose first name is 1a. A shell export would normally warn
        // about that name, so an empty list shows that the whole area is checked before anything
        // is reported or written.
        EXPECT_TRUE(r.warnings.empty());
    }
    // The bound is the size: bytes beyond it are not read.
    const std::string beyond = "a=1\0\0"s;
    // The string has five bytes and the call is told four, so the area ends just after the NUL of
    // a=1. The marker at index 4 lies outside it, and the answer is the same as for an area with
    // no marker.
    Result r = capture([&](int fd) { return kvs_format_export(beyond.data(), 4, KVS_EXPORT_NUL, nullptr, fd); });
    EXPECT_EQ(r.rc, -EBADMSG);
    EXPECT_EQ(r.out, "");
}

TEST(FormatDiff, Table) {
    struct Case {
        const char* what;
        Strings current, other;
        std::string expected;
    };
    // Order goes by name and not by whole entry: a comes before a1, although '=' (0x3d) sorts
    // after '1' (0x31). Bytes compare as unsigned, which puts the name starting with 0xc3 last. A
    // backslash is doubled so that a real newline and a stored backslash followed by n print
    // differently. U+0085 is escaped here, while the JSON export leaves it as it is.
    const std::vector<Case> cases = {
        {"equal", {"a=1", "b=2"}, {"a=1", "b=2"}, ""},
        {"equal, in another order", {"b=2", "a=1"}, {"a=1", "b=2"}, ""},
        {"both empty", {}, {}, ""},
        {"added", {"a=1", "b=2"}, {"a=1"}, "+b=2\n"},
        {"removed", {"a=1"}, {"a=1", "b=2"}, "-b=2\n"},
        {"changed: old then new", {"a=new"}, {"a=old"}, "-a=old\n+a=new\n"},
        {"an empty value is a value", {"a="}, {}, "+a=\n"},
        {"emptied", {"a="}, {"a=x"}, "-a=x\n+a=\n"},
        {"names in bytewise order, shorter first",
         {"b=1", "a1=1", "a=1", "B=1", "\xc3\xa9=1", "_=1"}, {}, "+B=1\n+_=1\n+a=1\n+a1=1\n+b=1\n+\xc3\xa9=1\n"},
        {"all kinds, merged in order", {"a=1", "c=3", "d=new", "e=5"}, {"b=2", "c=3", "d=old", "f=6"},
         "+a=1\n-b=2\n-d=old\n+d=new\n+e=5\n-f=6\n"},
        {"first definitions on both sides", {"a=1", "a=2", "b=x"}, {"a=1", "b=x", "b=y"}, ""},
        {"a later definition that differs is no change", {"a=1", "a=9"}, {"a=1"}, ""},
        {"first definitions changed", {"a=2", "a=1"}, {"a=1", "a=2"}, "-a=1\n+a=2\n"},
        {"entries without '=' left out", {"junk", "a=1"}, {"a=1", "other junk"}, ""},
        {"a value with '='", {"a=x=y"}, {"a=x"}, "-a=x\n+a=x=y\n"},
        {"newline, tab, carriage return, backslash",
         {"v=one\ntwo\tthree\rfour\\n"}, {}, "+v=one\\ntwo\\tthree\\rfour\\\\n\n"},
        {"other control bytes, invalid UTF-8 and C1 controls as \\xHH",
         {"v=\x01\x1b[0m\x7f|\xff|\xc3|\xc2\x85|\xed\xa0\x80"}, {},
         "+v=\\x01\\x1b[0m\\x7f|\\xff|\\xc3|\\xc2\\x85|\\xed\\xa0\\x80\n"},
        {"valid UTF-8 kept", {"v=\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0"}, {},
         "+v=\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc2\xa0\n"},
        {"names escaped too", {"a\nb=1"}, {"a\\b=2"}, "+a\\nb=1\n-a\\\\b=2\n"},
        {"an empty name", {"=1"}, {}, "+=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run_diff(area_of(c.current), area_of(c.other));
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, c.expected);
        // Names that a shell would not take, such as the empty one, draw no warning in a diff.
        EXPECT_TRUE(r.warnings.empty());
    }
}

TEST(FormatDiff, DamagedAreas) {
    const std::string good = area_of({"a=1"});
    const std::string damaged = "a=2\0"s;
    // The damage is tried on either side and on both, and the last pair has no bytes at all. The
    // values 2 and 1 differ on purpose: a diff that printed before checking both areas would leave
    // some output behind.
    for (auto [current, other] : {std::pair{damaged, good}, std::pair{good, damaged}, std::pair{damaged, damaged},
                                  std::pair{std::string(), good}}) {
        Result r = run_diff(current, other);
        EXPECT_EQ(r.rc, -EBADMSG);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.warnings.empty());
    }
}

// Many variables, many repeated: the nul export and the diff against the
// first definitions found one entry at a time.
TEST(FormatExport, FirstDefinitionsOfManyEntries) {
    // A fixed seed repeats the same areas on each run. The standard defines the output of mt19937
    // exactly, and the remainders taken below keep that, whereas the results of the library's
    // distributions may differ between implementations.
    std::mt19937 rng(25);
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        Strings entries, other_entries;
        std::map<std::string, std::string> first, other_first;
        // The maps sort by name, but the export follows the area, so the order in which names
        // first appear has to be kept separately.
        std::vector<std::string> order;
        auto make = [&](Strings& list, std::map<std::string, std::string>& firsts, std::vector<std::string>* ord) {
            // Between 0 and 2999 entries share 400 possible names, so a long list defines each
            // name about seven times, and a count of 0 gives an empty area. With only four values,
            // many names end up equal on both sides of the diff.
            const int count = int(rng() % 3000);
            for (int i = 0; i < count; i++) {
                std::string name = std::to_string(rng() % 400);
                name.insert(name.begin(), 'n');
                std::string value = std::to_string(rng() % 4);
                list.push_back(name + "=" + value);
                // emplace inserts nothing when the name is already there, so the map keeps the
                // first value, and second is true just for that first definition.
                if (firsts.emplace(name, value).second && ord) ord->push_back(name);
            }
        };
        make(entries, first, &order);
        make(other_entries, other_first, nullptr);
        std::string expected;
        for (const auto& n : order) expected += n + "=" + first[n] + '\0';
        Result r = run_export(area_of(entries), KVS_EXPORT_NUL);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, expected);

        std::string diff;
        std::map<std::string, int> names;
        // Bit 1 marks a name in the current area and bit 2 a name in the other one, so 3 means
        // both. Iterating this map gives the bytewise name order that the diff must follow: n1,
        // n10, n2.
        for (auto& [n, v] : first) names[n] |= 1;
        for (auto& [n, v] : other_first) names[n] |= 2;
        for (auto& [n, in] : names) {
            // The minus line comes first, so a name with 1 in the other area and 3 in the current
            // one gives -n7=1 and then +n7=3. The bit tests run before the lookups, so operator[]
            // is not reached for a name its map lacks and adds no entry.
            if (in & 2 && (!(in & 1) || first[n] != other_first[n])) diff += "-" + n + "=" + other_first[n] + "\n";
            if (in & 1 && (!(in & 2) || first[n] != other_first[n])) diff += "+" + n + "=" + first[n] + "\n";
        }
        r = run_diff(area_of(entries), area_of(other_entries));
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.out, diff);
    }
}

// --- other programs reading the output -------------------------------------

// Standard output of `command` (run by /bin/sh), and its exit status.
std::string run_command(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        *status = -1;
        // The status of -1 counts as a failure for callers, which all compare it with 0.
        return out;
    }
    char buf[4096];
    // Appending by length keeps NUL bytes, which the round-trip tests use as separators. The loop
    // drains the pipe before pclose, whose result is a wait status: it is 0 for a command that
    // exits with 0, but an exit code of 9 does not read as 9.
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    *status = pclose(p);
    return out;
}

bool have_program(const char* name) {
    int status;
    // The name goes into the shell command unquoted, so it must be a single plain word.
    run_command("command -v "s + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

// The values that a shell or a JSON reader must get back byte for byte.
const std::vector<std::pair<std::string, std::string>> awkward = {
    {"plain", "value"},
    {"spaces", "  two  spaces  "},
    {"single", "it's 'quoted'''"},
    {"double", "say \"hi\""},
    {"newlines", "line1\nline2\n\n"},
    {"backslashes", "a\\b\\\\c\\n\\'"},
    {"dollar", "$HOME ${PATH} $(touch /nonexistent/x) $1"},
    {"backquote", "`id` ``"},
    {"glob", "* ? [a-z] ~"},
    {"ops", "a;b&c|d<e>f(g)h{i}#j!k"},
    {"utf8", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"invalid", "\xff\xfe\xc3\x28\x80 \xed\xa0\x80"},
    {"controls", "\x01\x02\t\r\x1b[0m\x7f"},
    {"empty", ""},
    {"equals", "=a=b="},
    {"dashes", "-n -e --"},
};

std::string awkward_area(const char* repeat_value = nullptr) {
    // With repeat_value every name is defined a second time after all the first definitions, so a
    // reader that gets repeat_value back shows that a later definition won.
    Strings entries;
    for (const auto& [n, v] : awkward) entries.push_back(n + "=" + v);
    // Later definitions that must not win, and names a shell cannot take.
    if (repeat_value)
        for (const auto& [n, v] : awkward) entries.push_back(n + "=" + repeat_value);
    entries.push_back("not-a-name=x");
    entries.push_back("x.y=y");
    return area_of(entries);
}

// The shell export sourced by each shell: every variable (with the
// prefix) printed back with a NUL after it, in a C and a UTF-8 locale.
TEST(FormatRoundTrip, ShellSourcedByBashAndDash) {
    TempDir dir;
    Result r = run_export(awkward_area("LATER"), KVS_EXPORT_SHELL, "PFX_");
    ASSERT_EQ(r.rc, 0);
    // The two names fail even with the prefix, because PFX_ cannot mend a dash or a dot.
    EXPECT_EQ(r.warnings, (Strings{"Warning: skipping not-a-name: not a shell name",
                                   "Warning: skipping x.y: not a shell name"}));
    write_file(dir / "env.sh", r.out);

    // printf uses its format again for each further argument, so one call prints every value with
    // a NUL after it. The exit code 9 marks a file that could not be sourced.
    std::string script = ". \"$1\" || exit 9\nprintf '%s\\0'";
    std::string expected;
    for (const auto& [n, v] : awkward) {
        // The double quotes keep the shell from splitting or globbing the value, so what comes out
        // is exactly what the variable holds.
        script += " \"$PFX_" + n + "\"";
        expected += v + '\0';
    }
    // Only those variables: no other PFX_ variable came from the file.
    script += "\nset | grep -c '^PFX_' >&2\n";
    // The script sends its count of PFX_ variables to standard error, which keeps it apart from
    // the values on standard output.
    write_file(dir / "print.sh", script);

    Strings shells = {"bash"};
    if (have_program("dash"))
        shells.push_back("dash");
    else
        printf("dash is not installed: the shell export is sourced by bash alone\n");
    for (const auto& shell : shells)
        for (const char* locale : {"C", "C.UTF-8"}) {
            SCOPED_TRACE(shell + " " + locale);
            int status;
            const std::string count = dir / ("count-" + shell);
            // The / operator binds tighter than +, so each dir / name is a complete path before it
            // is joined to the command.
            std::string out = run_command("LC_ALL=" + std::string(locale) + " " + shell + " " + dir / "print.sh" + " " +
                                              dir / "env.sh" + " 2>" + count,
                                          &status);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(out, expected);
            // The file holds all of the shell's standard error, so a complaint from the shell
            // would fail this comparison just as a wrong count would.
            EXPECT_EQ(read_file(count), std::to_string(awkward.size()) + "\n");
        }
}

// The JSON parsed by Python's own reader (strict: the text must be UTF-8
// and hold no raw control byte), every name and value turned back into
// bytes by surrogateescape.
TEST(FormatRoundTrip, JsonReadByPython) {
    if (!have_program("python3")) GTEST_SKIP() << "python3 is not installed: the JSON is not read back";
    TempDir dir;
    Result r = run_export(awkward_area("LATER") , KVS_EXPORT_JSON);
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.warnings.empty());
    write_file(dir / "env.json", r.out);
    // The hook returns the list of pairs instead of a dict, which would silently merge repeated
    // names and so hide a second definition in the output. Writing to sys.stdout.buffer sends the
    // bytes without another encoding step.
    write_file(dir / "read.py",
               "import json, sys\n"
               "text = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
               "pairs = json.loads(text, object_pairs_hook=lambda p: p)\n"
               "out = sys.stdout.buffer\n"
               "for k, v in pairs:\n"
               "    out.write(k.encode('utf-8', 'surrogateescape') + b'\\0' + v.encode('utf-8', 'surrogateescape') + b'\\0')\n");
    std::string expected;
    for (const auto& [n, v] : awkward) expected += n + '\0' + v + '\0';
    // JSON takes the two names that the shell export skips, so they are expected here, after the
    // others as in the area.
    expected += "not-a-name\0x\0"s "x.y\0y\0"s;
    int status;
    std::string out = run_command("python3 " + dir / "read.py" + " " + dir / "env.json", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, expected);
}

// --- the writes ----------------------------------------------------------

// A seam whose write takes at most a few bytes and is interrupted every
// other call, or fails.
int write_calls;
int write_error;  // 0: short writes and EINTR; otherwise the errno to fail with; -1: a write of 0
ssize_t awkward_write(int fd, const void* buf, size_t count) {
    // Counted before any outcome is chosen, so failed and interrupted calls are included in what
    // the tests compare.
    write_calls++;
    if (write_error > 0) {
        errno = write_error;
        return -1;
    }
    // A result of 0 sets no errno, so the code under test has to pick an error itself;
    // FailedWritesAreTheResult expects -EIO.
    if (write_error < 0) return 0;
    // The odd calls are the interrupted ones, so the very first call writes nothing. The caller
    // gets its bytes out only by trying again and then going on from the last byte taken.
    if (write_calls % 2) {
        errno = EINTR;
        return -1;
    }
    // This is the system's write, not sys->write, which would lead back into this function.
    return write(fd, buf, std::min<size_t>(count, 7));
}

struct SeamScope {
    // A full copy of the real table with one entry replaced, so every other call still reaches the
    // system.
    SysOps ops = linux_sys_ops;
    explicit SeamScope(int error) {
        write_calls = 0;
        write_error = error;
        ops.write = awkward_write;
        // sys points into this object, so the object has to live as long as calls go through it.
        // Scopes must not be nested: the destructor puts back linux_sys_ops and not the table that
        // was set before.
        sys = &ops;
    }
    ~SeamScope() { sys = &linux_sys_ops; }
};

TEST(FormatOutput, ShortAndInterruptedWritesLoseNothing) {
    // Beyond the output's buffer many times over, and one value longer
    // than it.
    Strings entries;
    // Each value has a single quote, a double quote and a newline, so the shell, JSON and diff
    // forms all have something to escape, and escapes fall across the seven-byte pieces.
    for (int i = 0; i < 2000; i++) entries.push_back("name" + std::to_string(i) + "=it's \"v\"\n" + std::to_string(i));
    entries.push_back("long=" + std::string(20000, 'x'));
    const std::string area = area_of(entries);
    const std::string other = area_of({"name7=x"});
    // The 3 is no export format: in this loop it selects the diff, in which name7 is changed and
    // all the other names are added.
    for (int format : {int(KVS_EXPORT_SHELL), int(KVS_EXPORT_JSON), int(KVS_EXPORT_NUL), 3}) {
        SCOPED_TRACE(format);
        Result whole = format == 3 ? run_diff(area, other) : run_export(area, format);
        ASSERT_EQ(whole.rc, 0);
        ASSERT_GT(whole.out.size(), 50000u);
        // The scope starts after the reference run and ends with each pass, so the next reference
        // again uses the real write and the counter starts from 0.
        SeamScope seam(0);
        Result pieces = format == 3 ? run_diff(area, other) : run_export(area, format);
        EXPECT_EQ(pieces.rc, 0);
        // EXPECT_TRUE instead of EXPECT_EQ keeps a failure from printing two outputs of more than
        // 50,000 bytes.
        EXPECT_TRUE(pieces.out == whole.out);
        // Each piece costs an interrupted call and a successful one. For 50,005 bytes that is at
        // least 7,144 pieces and 14,288 calls, above the bound of 2 * 7,143 = 14,286.
        EXPECT_GT(write_calls, 2 * int(whole.out.size() / 7));
    }
}

TEST(FormatOutput, FailedWritesAreTheResult) {
    const std::string area = area_of({"a=1", "b=2"});
    for (auto [error, rc] : {std::pair{EIO, -EIO}, std::pair{ENOSPC, -ENOSPC}, std::pair{-1, -EIO}}) {
        SCOPED_TRACE(error);
        SeamScope seam(error);
        EXPECT_EQ(run_export(area, KVS_EXPORT_SHELL).rc, rc);
        // The other area is empty, so the diff has two lines to write; with equal areas it would
        // not reach the failing write. Together with the export above, this makes the two calls
        // counted below.
        EXPECT_EQ(run_diff(area, area_of({})).rc, rc);
        // One failed write, and no other try.
        EXPECT_EQ(write_calls, 2);
    }
    // A reader that went away, with SIGPIPE ignored.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With the read end closed, the first write to the pipe fails. The seam's scope ended with the
    // loop, so this is the real write and a real EPIPE.
    close(p[0]);
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    // Under the default action the signal would end the test process before the call could return
    // its error. The old action is saved and put back afterwards for the tests that follow.
    sigaction(SIGPIPE, &ignore, &saved);
    EXPECT_EQ(kvs_format_export(area.data(), area.size(), KVS_EXPORT_JSON, nullptr, p[1]), -EPIPE);
    sigaction(SIGPIPE, &saved, nullptr);
    close(p[1]);
    // Nothing to write is no write.
    SeamScope seam(EIO);
    // Every write would fail with EIO here, so a result of 0 already shows that an empty diff
    // makes none, and the counter confirms it.
    EXPECT_EQ(run_diff(area, area).rc, 0);
    EXPECT_EQ(write_calls, 0);
}

}  // namespace
