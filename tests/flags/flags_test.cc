// SPDX-License-Identifier: MIT
// Attribute lists, the type and access queries, and the checks made before a
// variable is changed.

#include "flags/flags.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "env/image.h"
#include "env/scan.h"
#include "env/store.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Standard output written while `fn` runs.
template <class Fn>
std::string stdout_of(Fn&& fn) {
    // Text that `fn` sends to standard output goes to the capture instead of the terminal.
    // googletest allows one standard output capture at a time, so calls of this helper must not be
    // nested.
    CaptureStdout();
    fn();
    // What `fn` printed may still sit in the stdio buffer, so it is pushed out before the capture
    // is read and ends.
    fflush(stdout);
    return GetCapturedStdout();
}

// The letter goes in as the raw byte, so a row with '\xe9' expects that very byte between the
// quotes.
std::string type_warning(char c) {
    return std::string("## Warning: Unknown environment variable type '") + c + "'\n";
}
std::string access_warning(char c) {
    return std::string("## Warning: Unknown environment variable access method '") + c + "'\n";
}

// ---------------------------------------------------------------------------
// attr_list_lookup

struct AttrCase {
    const char* list;
    const char* name;
    // 0 when the name is found; the table's rows for a missing name have -2, the value of -ENOENT
    // on Linux.
    int rc;
    const char* text;  // attribute text when rc is 0
};

// googletest finds this by the argument's type, so it has to stay in the namespace of AttrCase.
// Without it a failing row would be shown as raw bytes.
void PrintTo(const AttrCase& c, std::ostream* os) {
    *os << "list \"" << c.list << "\" name \"" << c.name << "\"";
}

class FlagsAttrList : public testing::TestWithParam<AttrCase> {};

// Checks the return code, the stored text, that the list is left as it was, and that nothing lands
// outside the buffer. The '#' filling makes untouched bytes recognisable.
TEST_P(FlagsAttrList, FindsAttributeText) {
    const AttrCase& c = GetParam();
    // Room behind the four-byte buffer shows any write past its end.
    char buf[ATTR_TEXT_SIZE + 4];
    memset(buf, '#', sizeof buf);
    // A copy of the row's list, so that the comparison after the call can tell whether the lookup
    // changed its input.
    std::string list(c.list);

    // Ends the case on a wrong code: after an unexpected failure `buf` may hold no NUL, and the
    // string comparison below would run past it.
    ASSERT_EQ(attr_list_lookup(list.c_str(), c.name, buf), c.rc);
    EXPECT_EQ(list, c.list);
    if (c.rc == 0) {
        EXPECT_STREQ(buf, c.text);
    } else {
        EXPECT_EQ(buf[0], '#') << "buffer changed on failure";
    }
    // This holds for found and missing names alike. A text cut to three characters and its NUL
    // fill the four bytes exactly, so one byte more would show here.
    EXPECT_EQ(std::string_view(buf + ATTR_TEXT_SIZE, 4), "####") << "written past the buffer";
}

// In "a:x,a:d" both entries are named "a", and the later one gives "d". In "a:x,ba:d" the second
// "a" is only the tail of "ba", so the result stays "x". An empty name is found with an empty text
// in whatever list, even an empty one.
const AttrCase kAttrCases[] = {
    // The last matching entry counts.
    {"a:x,a:d", "a", 0, "d"},
    {"a:x,a", "a", 0, ""},
    {"a:x,ba:d", "a", 0, "x"},
    // Spaces before a name, before and after ':' and after the text.
    {"a:x,  a  :  d  ,b", "a", 0, "d"},
    {"a:x,  a  :  d  ,b", "b", 0, ""},
    {"   a:x", "a", 0, "x"},
    {"a ,b:x", "a", 0, ""},
    // Part of a longer name, or followed by something else.
    {"ab:x,a:d", "a", 0, "d"},
    {"ba:x", "a", -2, ""},
    {"ab:x", "a", -2, ""},
    {"a:d,a x", "a", 0, "d"},
    {"a=x", "a", -2, ""},
    {"A:x", "a", -2, ""},
    // Only a ',' or the start, across spaces, may stand before a name.
    {"x a:x", "a", -2, ""},
    {"\ta:x", "a", -2, ""},
    {"a\t:x", "a", -2, ""},
    {"b:a", "a", -2, ""},
    {"b: a", "a", -2, ""},
    // The text ends at ',', a space or the end; a tab or ':' belongs to it.
    {"a:mo x", "a", 0, "mo"},
    {"a:mo,b:x", "a", 0, "mo"},
    {"a:\tx", "a", 0, "\tx"},
    {"a:m:o", "a", 0, "m:o"},
    // A longer text is cut to three characters.
    {"a:xrzq", "a", 0, "xrz"},
    {"a:abcdefgh,b:d", "b", 0, "d"},
    {"a:abcdefgh,b:d", "a", 0, "abc"},
    // Empty attribute texts.
    {"a", "a", 0, ""},
    {"a,", "a", 0, ""},
    {"a:", "a", 0, ""},
    {"a: ", "a", 0, ""},
    {"a:,b:x", "a", 0, ""},
    // Empty entries and a trailing ','.
    {",,a:x,,", "a", 0, "x"},
    // Overlapping occurrences: the one at 2 matches, after the one at 0.
    {"a,a,a:d", "a,a", 0, "d"},
    // Empty list, empty name.
    {"", "a", -2, ""},
    {"a:x", "", 0, ""},
    {"", "", 0, ""},
};
// Each row becomes a test numbered by its position, so a row added in the middle shifts the
// numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Table, FlagsAttrList, testing::ValuesIn(kAttrCases));

// A null argument gives -22, the value of -EINVAL on Linux. The empty name is tried too because it
// succeeds with a valid list and buffer, so the null check has to come first.
TEST(FlagsAttrListArgs, NullListOrBufferIsInvalid) {
    char buf[ATTR_TEXT_SIZE] = {'#', '#', '#', '#'};
    EXPECT_EQ(attr_list_lookup(nullptr, "a", buf), -22);
    EXPECT_EQ(attr_list_lookup(nullptr, "", buf), -22);
    EXPECT_EQ(std::string_view(buf, 4), "####");
    EXPECT_EQ(attr_list_lookup("a:x", "a", nullptr), -22);
    EXPECT_EQ(attr_list_lookup("a:x", "", nullptr), -22);
}

// ---------------------------------------------------------------------------
// A loaded single-copy environment, for everything that reads `.flags`.

class FlagsEnv : public testing::Test {
protected:
    // Sets up the state by hand, without a device or a configuration. The zeroed block is an empty
    // environment, as its data area begins with the end marker, and its CRC word stays zero.
    void SetUp() override {
        image_ = static_cast<uint8_t*>(calloc(1, ENV_IMAGE_SIZE));
        // A fatal failure here skips the test body but not TearDown, which copes with the null
        // pointer because free() accepts it.
        ASSERT_NE(image_, nullptr);
        store.state.image = image_;
        store.state.crc = image_;
        store.state.flags = nullptr;
        // A single copy has just the four-byte CRC word before its data, and no flag byte, which
        // is why `flags` is null above.
        store.state.data = reinterpret_cast<char*>(image_) + 4;
        store.state.ENV_SIZE = ENV_SIZE_SINGLE;
        store.state.redundant = 0;
        store.state.flag_scheme = FLAG_NONE;
    }
    // The block belongs to the fixture. `store` is a member and is destroyed only after TearDown,
    // so its pointers into the block are cleared before the block is freed.
    void TearDown() override {
        store.state.image = nullptr;
        store.state.crc = nullptr;
        store.state.data = nullptr;
        store.state.ENV_SIZE = 0;
        free(image_);
    }

    // Replaces the data area by `entries` (each ending in its NUL).
    void set_entries(std::string_view entries) {
        // Strictly less, so that at least one zero byte is left behind the last entry's NUL as the
        // end marker. With the 12 bytes of "bootdelay=3" and its NUL, the marker is byte 12. A
        // failure here leaves this helper only, and the test goes on.
        ASSERT_LT(entries.size(), store.state.ENV_SIZE);
        // Clears the whole area first: a test may set entries several times, and the rest of a
        // longer earlier content would otherwise follow the new end marker.
        memset(store.state.data, 0, store.state.ENV_SIZE);
        memcpy(store.state.data, entries.data(), entries.size());
    }
    // An environment with `.flags` holding `value` behind another variable;
    // null for one without `.flags`.
    void set_flags(const char* value) {
        // The length 12 takes in the NUL behind the 11 characters; without it the string would
        // stop before the NUL and `.flags` would run into this value.
        std::string entries("bootdelay=3", 12);
        // An empty `value` still adds the variable, as ".flags=" with nothing behind it, which is
        // a different case from null.
        if (value) entries += std::string(".flags=") + value + '\0';
        set_entries(entries);
    }

    // Allocated in SetUp and freed in TearDown; `store` only points into it.
    uint8_t* image_ = nullptr;
    EnvStore store;
};

// ---------------------------------------------------------------------------
// get_var_type and get_var_access

struct QueryCase {
    const char* flags;  // value of `.flags`, null for none
    const char* name;
    VarType type;
    VarAccess access;
    // The exact standard output of the type query, empty when no warning is due. It is kept apart
    // from the access query's output so that a warning from the wrong query fails the row.
    std::string type_out;
    std::string access_out;
};

void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << ".flags " << (c.flags ? std::string("\"") + c.flags + "\"" : "(none)") << " name "
        << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from FlagsEnv.
class FlagsQueries : public FlagsEnv, public testing::WithParamInterface<QueryCase> {};

TEST_P(FlagsQueries, TypeAndAccess) {
    const QueryCase& c = GetParam();
    set_flags(c.flags);
    VarType type{};
    VarAccess access{};
    EXPECT_EQ(stdout_of([&] { type = get_var_type(c.name, kvstore_flags_source(store.state)); }), c.type_out);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(stdout_of([&] { access = get_var_access(c.name, kvstore_flags_source(store.state)); }), c.access_out);
    EXPECT_EQ(access, c.access);
}

// For "ethaddr:xq" the type query reads 'x' and stays silent, while the access query meets the
// unknown 'q', warns and falls back to any access. For "vlan:x,vlan:b" the last entry counts, and
// its single letter leaves the access at any.
const QueryCase kQueryCases[] = {
    // The built-in list alone.
    {nullptr, "ethaddr", TYPE_MACADDR, ACCESS_WRITEONCE, "", ""},
    {nullptr, "serial#", TYPE_STRING, ACCESS_WRITEONCE, "", ""},
    {nullptr, "ipaddr", TYPE_IPADDR, ACCESS_ANY, "", ""},
    {nullptr, "gatewayip", TYPE_IPADDR, ACCESS_ANY, "", ""},
    {nullptr, "netmask", TYPE_IPADDR, ACCESS_ANY, "", ""},
    {nullptr, "serverip", TYPE_IPADDR, ACCESS_ANY, "", ""},
    {nullptr, "dnsip", TYPE_IPADDR, ACCESS_ANY, "", ""},
    {nullptr, "vlan", TYPE_DECIMAL, ACCESS_ANY, "", ""},
    {nullptr, "nvlan", TYPE_DECIMAL, ACCESS_ANY, "", ""},
    {nullptr, "bootdelay", TYPE_STRING, ACCESS_ANY, "", ""},
    {nullptr, "ethaddr1", TYPE_STRING, ACCESS_ANY, "", ""},
    {nullptr, "addr", TYPE_STRING, ACCESS_ANY, "", ""},
    {"", "ethaddr", TYPE_MACADDR, ACCESS_WRITEONCE, "", ""},
    {"", "vlan", TYPE_DECIMAL, ACCESS_ANY, "", ""},
    // `.flags` replaces the built-in entry whole, and only that one.
    {"ethaddr:sa", "ethaddr", TYPE_STRING, ACCESS_ANY, "", ""},
    {"ethaddr:sa", "ipaddr", TYPE_IPADDR, ACCESS_ANY, "", ""},
    {"ethaddr", "ethaddr", TYPE_STRING, ACCESS_ANY, "", ""},
    {"ethaddr:", "ethaddr", TYPE_STRING, ACCESS_ANY, "", ""},
    {"ethaddr:m", "ethaddr", TYPE_MACADDR, ACCESS_ANY, "", ""},
    {"ipaddr:d", "ethaddr", TYPE_MACADDR, ACCESS_WRITEONCE, "", ""},
    {"vlan:x,vlan:b", "vlan", TYPE_BOOL, ACCESS_ANY, "", ""},
    // Every type and access letter.
    {"r:sr", "r", TYPE_STRING, ACCESS_READONLY, "", ""},
    {"c:bc", "c", TYPE_BOOL, ACCESS_CHANGE_DEFAULT, "", ""},
    {"w:io", "w", TYPE_IPADDR, ACCESS_WRITEONCE, "", ""},
    {"h:xa", "h", TYPE_HEX, ACCESS_ANY, "", ""},
    {"d:d", "d", TYPE_DECIMAL, ACCESS_ANY, "", ""},
    // Unknown letters warn and fall back to string and any.
    {"ethaddr:xq", "ethaddr", TYPE_HEX, ACCESS_ANY, "", access_warning('q')},
    {"ethaddr:qz", "ethaddr", TYPE_STRING, ACCESS_ANY, type_warning('q'), access_warning('z')},
    {"ethaddr:Mo", "ethaddr", TYPE_STRING, ACCESS_WRITEONCE, type_warning('M'), ""},
    {"v:\xe9o", "v", TYPE_STRING, ACCESS_WRITEONCE, type_warning('\xe9'), ""},
    {"v:q", "v", TYPE_STRING, ACCESS_ANY, type_warning('q'), ""},
    // Three letters: the type only.
    {"ethaddr:xrz", "ethaddr", TYPE_HEX, ACCESS_ANY, "", ""},
    {"ethaddr:xqz", "ethaddr", TYPE_HEX, ACCESS_ANY, "", ""},
};
INSTANTIATE_TEST_SUITE_P(Table, FlagsQueries, testing::ValuesIn(kQueryCases));

using FlagsSources = FlagsEnv;

// The area is changed twice with nothing told to the queries in between, so an answer kept from an
// earlier call would fail here.
TEST_F(FlagsSources, FlagsIsReadOnEveryQuery) {
    set_flags("v:dr");
    EXPECT_EQ(get_var_type("v", kvstore_flags_source(store.state)), TYPE_DECIMAL);
    EXPECT_EQ(get_var_access("v", kvstore_flags_source(store.state)), ACCESS_READONLY);
    set_flags("v:bc");
    EXPECT_EQ(get_var_type("v", kvstore_flags_source(store.state)), TYPE_BOOL);
    EXPECT_EQ(get_var_access("v", kvstore_flags_source(store.state)), ACCESS_CHANGE_DEFAULT);
    set_flags(nullptr);
    EXPECT_EQ(get_var_type("v", kvstore_flags_source(store.state)), TYPE_STRING);
    EXPECT_EQ(get_var_access("v", kvstore_flags_source(store.state)), ACCESS_ANY);
}

TEST_F(FlagsSources, FlagsAsOnlyVariable) {
    // The 17 characters and their NUL make 18. set_flags() puts another variable in front, so this
    // is the case where `.flags` is the very first entry.
    set_entries(std::string_view(".flags=ethaddr:sa", 18));
    EXPECT_EQ(get_var_type("ethaddr", kvstore_flags_source(store.state)), TYPE_STRING);
    EXPECT_EQ(get_var_access("ethaddr", kvstore_flags_source(store.state)), ACCESS_ANY);
}

TEST_F(FlagsSources, UnterminatedEnvironmentUsesBuiltInList) {
    // No NUL anywhere: the environment cannot be walked.
    memset(store.state.data, 'x', store.state.ENV_SIZE);
    // Copied without a NUL, so the value runs on into the 'x' bytes. If it were used, its text
    // would be cut to "sax", giving a string with any access; the built-in answers below show that
    // it was not.
    memcpy(store.state.data, ".flags=ethaddr:sa", 17);
    EXPECT_EQ(get_var_type("ethaddr", kvstore_flags_source(store.state)), TYPE_MACADDR);
    EXPECT_EQ(get_var_access("ethaddr", kvstore_flags_source(store.state)), ACCESS_WRITEONCE);
}

// ---------------------------------------------------------------------------
// validate_value and validate_mac_addr

struct ValueCase {
    const char* value;
    VarType type;
    int rc;
};

// The type's value is the index into the letters, so they have to follow the order of the enum,
// and a new type needs its letter added here.
void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << "type " << "sdxbim"[c.type] << " value \"" << c.value << "\"";
}

class FlagsValues : public testing::TestWithParam<ValueCase> {};

// The check itself prints nothing, whatever the result; the error text is expected from
// validate_type().
TEST_P(FlagsValues, Validate) {
    const ValueCase& c = GetParam();
    int rc = 0;
    EXPECT_EQ(stdout_of([&] { rc = validate_value(c.value, c.type); }), "");
    EXPECT_EQ(rc, c.rc);
}

// A decimal is digits only, without sign or limit on length, and may be empty. Hexadecimal may be
// empty too, but a "0x" prefix needs a digit behind it. A boolean is exactly one character of the
// accepted set. An address is four groups of one to three digits, and since their size is not
// checked, 999 passes. Bytes above 0x7f do not count as digits.
const ValueCase kValueCases[] = {
    // String: anything.
    {"", TYPE_STRING, 0},
    {"any text, with spaces", TYPE_STRING, 0},
    {"\xff\x80", TYPE_STRING, 0},
    // Decimal.
    {"", TYPE_DECIMAL, 0},
    {"0", TYPE_DECIMAL, 0},
    {"007", TYPE_DECIMAL, 0},
    {"123456789012345678901234567890", TYPE_DECIMAL, 0},
    {"-1", TYPE_DECIMAL, -1},
    {"+1", TYPE_DECIMAL, -1},
    {"1.5", TYPE_DECIMAL, -1},
    {"1 2", TYPE_DECIMAL, -1},
    {" 1", TYPE_DECIMAL, -1},
    {"1a", TYPE_DECIMAL, -1},
    {"\xb2", TYPE_DECIMAL, -1},
    {"\xd9\xa3", TYPE_DECIMAL, -1},
    // Hexadecimal.
    {"", TYPE_HEX, 0},
    {"1f", TYPE_HEX, 0},
    {"0123456789abcdefABCDEF", TYPE_HEX, 0},
    {"0x1F", TYPE_HEX, 0},
    {"0X00ab", TYPE_HEX, 0},
    {"0", TYPE_HEX, 0},
    {"0x", TYPE_HEX, -1},
    {"0X", TYPE_HEX, -1},
    {"x1f", TYPE_HEX, -1},
    {"0x0x1", TYPE_HEX, -1},
    {"1g", TYPE_HEX, -1},
    {"0x1 ", TYPE_HEX, -1},
    {"\xe9", TYPE_HEX, -1},
    {"0x\xe9", TYPE_HEX, -1},
    // Boolean.
    {"1", TYPE_BOOL, 0},
    {"y", TYPE_BOOL, 0},
    {"Y", TYPE_BOOL, 0},
    {"t", TYPE_BOOL, 0},
    {"T", TYPE_BOOL, 0},
    {"0", TYPE_BOOL, 0},
    {"n", TYPE_BOOL, 0},
    {"N", TYPE_BOOL, 0},
    {"f", TYPE_BOOL, 0},
    {"F", TYPE_BOOL, 0},
    {"", TYPE_BOOL, -1},
    {"yes", TYPE_BOOL, -1},
    {"no", TYPE_BOOL, -1},
    {"true", TYPE_BOOL, -1},
    {"2", TYPE_BOOL, -1},
    {"y ", TYPE_BOOL, -1},
    // IP address.
    {"1.2.3.4", TYPE_IPADDR, 0},
    {"001.002.003.004", TYPE_IPADDR, 0},
    {"999.999.999.999", TYPE_IPADDR, 0},
    {"", TYPE_IPADDR, -1},
    {"1.2.3", TYPE_IPADDR, -1},
    {"1.2.3.4.5", TYPE_IPADDR, -1},
    {"1..2.3", TYPE_IPADDR, -1},
    {"1.2.3.4.", TYPE_IPADDR, -1},
    {".1.2.3.4", TYPE_IPADDR, -1},
    {"1234.1.1.1", TYPE_IPADDR, -1},
    {"1.1.1.1234", TYPE_IPADDR, -1},
    {" 1.2.3.4", TYPE_IPADDR, -1},
    {"1.2.3.4 ", TYPE_IPADDR, -1},
    {"1.2.3.a", TYPE_IPADDR, -1},
    {"1.2.\xd9\xa3.4", TYPE_IPADDR, -1},
    // MAC address (more in FlagsMac).
    {"00:11:22:33:44:55", TYPE_MACADDR, 0},
    {"", TYPE_MACADDR, -1},
    {"zz", TYPE_MACADDR, -1},
};
INSTANTIATE_TEST_SUITE_P(Table, FlagsValues, testing::ValuesIn(kValueCases));

struct MacCase {
    const char* text;
    int rc;
};

void PrintTo(const MacCase& c, std::ostream* os) {
    *os << "\"" << c.text << "\"";
}

class FlagsMac : public testing::TestWithParam<MacCase> {};

// Both ways to the check have to agree, so each text is tried directly and as a value of the MAC
// type.
TEST_P(FlagsMac, Validate) {
    const MacCase& c = GetParam();
    EXPECT_EQ(validate_mac_addr(c.text), c.rc);
    EXPECT_EQ(validate_value(c.text, TYPE_MACADDR), c.rc);
}

// Six groups separated by ':', each of one or two hexadecimal digits with an optional "0x" or "0X"
// that does not count towards the two. So "0x12" is a valid group, while "0x123", "000" and a bare
// "0x" are not. Nothing may stand before the first group or behind the last.
const MacCase kMacCases[] = {
    {"00:11:22:33:44:55", 0},
    {"0:1:2:3:4:5", 0},
    {"aa:BB:cc:DD:ee:FF", 0},
    {"0x1:0x2:0x3:0x4:0x5:0x6", 0},
    {"0X12:0x34:56:7:0xa:B", 0},
    {"00:11:22:33:44", -1},
    {"00:11:22:33:44:55:66", -1},
    {"00:11:22:33:44:55:", -1},
    {"000:11:22:33:44:55", -1},
    {"00:11:22:33:44:000", -1},
    {"0x123:11:22:33:44:55", -1},
    {"0x:11:22:33:44:55", -1},
    {"00:11:22:33:44:0x", -1},
    {"00-11-22-33-44-55", -1},
    {"00:11::33:44:55", -1},
    {":00:11:22:33:44:55", -1},
    {"00:11:22:33:44:5g", -1},
    {"00:11:22:33:44:55 ", -1},
    {" 00:11:22:33:44:55", -1},
    {"0x0x1:2:3:4:5:6", -1},
    {"\xe9:1:2:3:4:5", -1},
    {"", -1},
};
INSTANTIATE_TEST_SUITE_P(Table, FlagsMac, testing::ValuesIn(kMacCases));

// ---------------------------------------------------------------------------
// validate_type

std::string type_error(const char* name, const char* value, char letter) {
    // An empty value leaves just its two quotes, as in: "ipaddr" <= "" (type: i).
    return std::string("## Error: flags type check failure for \"") + name + "\" <= \"" + value +
           "\" (type: " + letter + ")\n";
}

struct TypeCheckCase {
    const char* flags;
    const char* name;
    const char* value;  // null for a deletion
    int rc;
    std::string out;
};

// `flags` and `value` may be null, and a null character pointer must not be streamed, so both are
// replaced by a text.
void PrintTo(const TypeCheckCase& c, std::ostream* os) {
    *os << ".flags " << (c.flags ? c.flags : "(none)") << " " << c.name << " <= "
        << (c.value ? c.value : "(null)");
}

class FlagsTypeCheck : public FlagsEnv, public testing::WithParamInterface<TypeCheckCase> {};

// The output is compared whole, so a missing, extra or repeated message fails the row even when
// the return code is right.
TEST_P(FlagsTypeCheck, Validate) {
    const TypeCheckCase& c = GetParam();
    set_flags(c.flags);
    int rc = 0;
    EXPECT_EQ(stdout_of([&] { rc = validate_type(c.name, c.value, kvstore_flags_source(store.state)); }), c.out);
    EXPECT_EQ(rc, c.rc);
}

// An empty value depends on the type: it passes for "vlan" (decimal) and "h" (hexadecimal) and
// fails for "ipaddr" and the boolean "b". With "ethaddr:sa" the value "zz" passes, because the
// entry in `.flags` makes the variable a string.
const TypeCheckCase kTypeCheckCases[] = {
    // A deletion is never checked: no type query, so no warning either.
    {"v:q", "v", nullptr, 0, ""},
    {nullptr, "ethaddr", nullptr, 0, ""},
    {nullptr, "ethaddr", "zz", -1, type_error("ethaddr", "zz", 'm')},
    {nullptr, "ethaddr", "00:11:22:33:44:55", 0, ""},
    {nullptr, "ipaddr", "", -1, type_error("ipaddr", "", 'i')},
    {nullptr, "ipaddr", "10.0.0.1", 0, ""},
    {nullptr, "vlan", "", 0, ""},
    {nullptr, "vlan", "-1", -1, type_error("vlan", "-1", 'd')},
    {nullptr, "bootdelay", "any text", 0, ""},
    {"h:x", "h", "0x", -1, type_error("h", "0x", 'x')},
    {"h:x", "h", "", 0, ""},
    {"b:bc", "b", "yes", -1, type_error("b", "yes", 'b')},
    {"b:bc", "b", "", -1, type_error("b", "", 'b')},
    {"ethaddr:sa", "ethaddr", "zz", 0, ""},
    // An unknown type letter makes a string: warned once, value passes.
    {"v:q", "v", "anything", 0, type_warning('q')},
};
INSTANTIATE_TEST_SUITE_P(Table, FlagsTypeCheck, testing::ValuesIn(kTypeCheckCases));

// ---------------------------------------------------------------------------
// validate_set_args

std::string too_many(const char* name) {
    return std::string("## Error: too many parameters for setting \"") + name + "\"\n";
}

struct SetArgsCase {
    const char* flags;
    const char* name;
    // May hold a null pointer as a word, also in front of others, and may be empty.
    std::vector<const char*> words;
    int rc;
    std::string out;
};

void PrintTo(const SetArgsCase& c, std::ostream* os) {
    *os << ".flags " << (c.flags ? c.flags : "(none)") << " " << c.name << " with "
        << c.words.size() << " words";
}

class FlagsSetArgs : public FlagsEnv, public testing::WithParamInterface<SetArgsCase> {};

TEST_P(FlagsSetArgs, Validate) {
    const SetArgsCase& c = GetParam();
    set_flags(c.flags);
    std::vector<char*> words;
    // The words are string literals, and the cast only fits the parameter's type. The function
    // must not write through these pointers.
    for (const char* w : c.words) words.push_back(const_cast<char*>(w));
    int rc = 0;
    EXPECT_EQ(stdout_of([&] { rc = validate_set_args(c.name, words.data(), int(words.size()), kvstore_flags_source(store.state)); }),
              c.out);
    EXPECT_EQ(rc, c.rc);
}

// Two bad words for "ethaddr" give the error about their number and none about the type, so the
// count is judged before the values. A null first word ends the check with success: {nullptr,
// "zz"} passes although its count is 2.
const SetArgsCase kSetArgsCases[] = {
    // Several words only for a string.
    {nullptr, "ethaddr", {"00:11:22:33:44:55", "00:11:22:33:44:55"}, -1, too_many("ethaddr")},
    {nullptr, "ethaddr", {"zz", "zz"}, -1, too_many("ethaddr")},
    {nullptr, "vlan", {"1", "2", "3"}, -1, too_many("vlan")},
    {nullptr, "serial#", {"a", "b", "c"}, 0, ""},
    {nullptr, "bootcmd", {"run", "boot;", "reset"}, 0, ""},
    // One word goes through the type check.
    {nullptr, "ethaddr", {"zz"}, -1, type_error("ethaddr", "zz", 'm')},
    {nullptr, "ethaddr", {"0:1:2:3:4:5"}, 0, ""},
    {nullptr, "ethaddr", {""}, -1, type_error("ethaddr", "", 'm')},
    // The type is asked for twice: the warning comes twice.
    {"v:q", "v", {"a", "b"}, 0, type_warning('q') + type_warning('q')},
    {"v:q", "v", {"a"}, 0, type_warning('q') + type_warning('q')},
    // Nothing to check.
    {nullptr, "ethaddr", {}, 0, ""},
    {nullptr, "ethaddr", {nullptr}, 0, ""},
    {nullptr, "ethaddr", {nullptr, "zz"}, 0, ""},
};
INSTANTIATE_TEST_SUITE_P(Table, FlagsSetArgs, testing::ValuesIn(kSetArgsCases));

TEST_F(FlagsEnv, SetArgsWithoutCountChecksNothing) {
    set_flags("v:q");
    char zz[] = "zz";
    // With a count of 2 these words would be refused for "ethaddr", so a result of 0 shows that
    // the count, not the array, decides.
    char* const words[] = {zz, zz};
    for (int count : {0, -1}) {
        SCOPED_TRACE(count);
        // Starts at a value other than the expected 0, so the first result has to come from the
        // call.
        int rc = 1;
        EXPECT_EQ(stdout_of([&] { rc = validate_set_args("ethaddr", words, count, kvstore_flags_source(store.state)); }), "");
        EXPECT_EQ(rc, 0);
        // The type letter of "v" is unknown and a type query would warn about it; the empty output
        // shows that the type is not even asked for.
        EXPECT_EQ(stdout_of([&] { rc = validate_set_args("v", words, count, kvstore_flags_source(store.state)); }), "");
        EXPECT_EQ(rc, 0);
    }
}

// ---------------------------------------------------------------------------
// access_forbids

struct AccessCase {
    const char* flags;
    const char* name;
    // The order must match `masks` in the test, which compares the two by index.
    int forbids[4];  // for delete, create, overwrite, default-only overwrite
};

void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << ".flags " << (c.flags ? c.flags : "(none)") << " name " << c.name;
}

class FlagsAccess : public FlagsEnv, public testing::WithParamInterface<AccessCase> {};

TEST_P(FlagsAccess, EachMask) {
    const AccessCase& c = GetParam();
    set_flags(c.flags);
    // One mask per call, so each row states separately what its access letter forbids.
    const int masks[4] = {ACCESS_MASK_DELETE, ACCESS_MASK_CREATE, ACCESS_MASK_OVERWR,
                          ACCESS_MASK_DEFAULT_OVERWR};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(masks[i]);
        // Neither 0 nor 1, so a result that was never stored cannot pass for an answer.
        int rc = -1;
        EXPECT_EQ(stdout_of([&] { rc = access_forbids(c.name, masks[i], kvstore_flags_source(store.state)); }), "");
        EXPECT_EQ(rc, c.forbids[i]);
    }
}

// Read-only forbids the first three and write-once still allows creating. Change-default is the
// one access that forbids the fourth mask, while it allows a plain overwrite. In "ethaddr:xrz" the
// 'r' does nothing, since three letters give the type only, and the built-in write-once does not
// come back either.
const AccessCase kAccessCases[] = {
    {"r:sr", "r", {1, 1, 1, 0}},
    {"o:do", "o", {1, 0, 1, 0}},
    {"c:sc", "c", {1, 0, 0, 1}},
    {"a:sa", "a", {0, 0, 0, 0}},
    {nullptr, "ethaddr", {1, 0, 1, 0}},
    {nullptr, "serial#", {1, 0, 1, 0}},
    {nullptr, "ipaddr", {0, 0, 0, 0}},
    {nullptr, "vlan", {0, 0, 0, 0}},
    {nullptr, "bootdelay", {0, 0, 0, 0}},
    {"ethaddr:sa", "ethaddr", {0, 0, 0, 0}},
    {"ethaddr:xrz", "ethaddr", {0, 0, 0, 0}},
    {"ethaddr", "ethaddr", {0, 0, 0, 0}},
    {"ipaddr:ir", "ipaddr", {1, 1, 1, 0}},
};
INSTANTIATE_TEST_SUITE_P(Table, FlagsAccess, testing::ValuesIn(kAccessCases));

// With several bits in the mask, one forbidden bit is enough, and the result is 1, not the bits
// that matched. For "r" creating is forbidden and the default-only overwrite is not, so both
// together give 1. An empty mask gives 0 even for a read-only variable.
TEST_F(FlagsEnv, AccessCombinedMasks) {
    set_flags("r:sr,o:so,c:sc");
    struct {
        const char* name;
        int mask;
        int forbids;
    } const cases[] = {
        {"r", 0, 0},
        {"r", ACCESS_MASK_CREATE | ACCESS_MASK_DEFAULT_OVERWR, 1},
        {"o", ACCESS_MASK_CREATE | ACCESS_MASK_DEFAULT_OVERWR, 0},
        {"o", ACCESS_MASK_CREATE | ACCESS_MASK_OVERWR, 1},
        {"c", ACCESS_MASK_CREATE | ACCESS_MASK_OVERWR, 0},
        {"c", ACCESS_MASK_OVERWR | ACCESS_MASK_DEFAULT_OVERWR, 1},
        {"v", 0x78, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " mask " + std::to_string(c.mask));
        EXPECT_EQ(access_forbids(c.name, c.mask, kvstore_flags_source(store.state)), c.forbids);
    }
}

// The 's' is a valid type letter, so the access letter 'q' is the only cause for a warning. Each
// call has to print it exactly once, and the fallback to any access then forbids none of the four
// masks.
TEST_F(FlagsEnv, AccessUnknownLetterAllowsAllAndWarns) {
    set_flags("v:sq");
    for (int mask : {ACCESS_MASK_DELETE, ACCESS_MASK_CREATE, ACCESS_MASK_OVERWR,
                     ACCESS_MASK_DEFAULT_OVERWR}) {
        SCOPED_TRACE(mask);
        int rc = -1;
        EXPECT_EQ(stdout_of([&] { rc = access_forbids("v", mask, kvstore_flags_source(store.state)); }), access_warning('q'));
        EXPECT_EQ(rc, 0);
    }
}

}  // namespace
