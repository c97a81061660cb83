// SPDX-License-Identifier: MIT
// Variable types and access rules.
//
// A variable's attributes come from the attribute list in `.flags` of the
// loaded environment, then from the built-in list below.  An attribute list
// is "name[:attributes],name[:attributes],..."; spaces (0x20 only) may stand
// around a name and after its ':'.  The first attribute letter is the type
// ("sdxbim"), the second the access rule ("aroc").  Everything here works in
// place on the list texts and never allocates.

#include "flags/flags.h"
#include "report/report.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <array>


namespace {

constexpr char TYPE_LETTERS[] = "sdxbim";
constexpr char ACCESS_LETTERS[] = "aroc";

// Attributes of the variables that the network setup and the board identity
// depend on; an entry of the same name in `.flags` replaces one of these.
constexpr char BUILTIN_ATTR_LIST[] =
    "ethaddr:mo,ipaddr:i,gatewayip:i,netmask:i,serverip:i,nvlan:d,vlan:d,dnsip:i,serial#:so,";

// Changes that each access rule forbids, indexed by VarAccess.
constexpr std::array<int, 4> ACCESS_MASK_TABLE = {
    0,                                                               // any
    ACCESS_MASK_DELETE | ACCESS_MASK_CREATE | ACCESS_MASK_OVERWR,    // read-only
    ACCESS_MASK_DELETE | ACCESS_MASK_OVERWR,                         // write-once
    ACCESS_MASK_DELETE | ACCESS_MASK_DEFAULT_OVERWR,                 // change-default
};
static_assert(ACCESS_MASK_TABLE[ACCESS_READONLY] == 0x38);
static_assert(ACCESS_MASK_TABLE[ACCESS_WRITEONCE] == 0x28);
static_assert(ACCESS_MASK_TABLE[ACCESS_CHANGE_DEFAULT] == 0x48);

// Character classes by byte value: no locale, nothing at or above 0x80.
constexpr bool is_dec_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_hex_digit(char c) {
    return is_dec_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool has_hex_prefix(const char* s) {
    return s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}
static_assert(is_hex_digit('F') && !is_hex_digit('g') && !is_dec_digit('a'));
static_assert(!is_dec_digit(char(0xb2)) && !is_hex_digit(char(0xe9)));

// Position of `c` in `letters`, or -1; the terminating NUL is no letter.
constexpr int letter_index(const char* letters, char c) {
    for (int i = 0; letters[i] != '\0'; ++i)
        if (letters[i] == c) return i;
    return -1;
}
static_assert(letter_index(TYPE_LETTERS, 'm') == TYPE_MACADDR);
static_assert(letter_index(ACCESS_LETTERS, 'c') == ACCESS_CHANGE_DEFAULT);
static_assert(letter_index(TYPE_LETTERS, '\0') == -1);

// Whether the occurrence of a name at `at` (of `len` bytes) in `list` is a
// whole entry name: only spaces between it and the previous ',' (or the
// start), and only spaces between it and ':', ',' or the end.
bool is_entry_name(const char* list, const char* at, size_t len) {
    const char* before = at;
    while (before > list && before[-1] == ' ') --before;
    if (before != list && before[-1] != ',') return false;
    const char* after = at + len;
    while (*after == ' ') ++after;
    return *after == ':' || *after == ',' || *after == '\0';
}

// The attribute text of `name`: from `.flags` when it names the variable,
// else from the built-in list.  False when neither names it.
bool find_attributes(const char* name, char* attributes, const FlagsSource& src) {
    if (!src.flags && src.not_terminated) fail("## Error: environment not terminated");
    const char* flags = src.flags;
    if (flags && attr_list_lookup(flags, name, attributes) == 0) return true;
    return attr_list_lookup(BUILTIN_ATTR_LIST, name, attributes) == 0;
}

int validate_hex(const char* s) {
    if (has_hex_prefix(s)) {
        s += 2;
        if (*s == '\0') return -1;
    }
    for (; *s; ++s)
        if (!is_hex_digit(*s)) return -1;
    return 0;
}

int validate_decimal(const char* s) {
    for (; *s; ++s)
        if (!is_dec_digit(*s)) return -1;
    return 0;
}

int validate_bool(const char* s) {
    if (s[0] == '\0' || s[1] != '\0') return -1;
    return letter_index("1yYtT0nNfF", s[0]) >= 0 ? 0 : -1;
}

// Four groups of one to three decimal digits, separated by '.'.
int validate_ipaddr(const char* s) {
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (*s != '.') return -1;
            ++s;
        }
        int digits = 0;
        while (digits < 3 && is_dec_digit(*s)) {
            ++s;
            ++digits;
        }
        if (digits == 0) return -1;
    }
    return *s == '\0' ? 0 : -1;
}

}  // namespace

int attr_list_lookup(const char* list, const char* name, char* attributes) {
    if (!list || !attributes || !name) return -22;
    if (name[0] == '\0') {
        attributes[0] = '\0';
        return 0;
    }

    // Every occurrence counts, overlapping ones too; the last entry wins.
    size_t len = strlen(name);
    const char* used = nullptr;
    for (const char* at = strstr(list, name); at; at = strstr(at + 1, name))
        if (is_entry_name(list, at, len)) used = at;
    if (!used) return -2;

    const char* p = used + len;
    while (*p == ' ') ++p;
    int n = 0;
    if (*p == ':') {
        ++p;
        while (*p == ' ') ++p;
        // Only the first three characters fit the buffer; the rest of a
        // longer text is dropped.
        for (; n < ATTR_TEXT_SIZE - 1 && *p && *p != ',' && *p != ' '; ++p) attributes[n++] = *p;
    }
    attributes[n] = '\0';
    return 0;
}

VarType get_var_type(const char* name, const FlagsSource& src) {
    char attributes[ATTR_TEXT_SIZE] = {};
    if (!find_attributes(name, attributes, src) || attributes[0] == '\0') return TYPE_STRING;
    int type = letter_index(TYPE_LETTERS, attributes[0]);
    if (type < 0) {
        refuse("## Warning: Unknown environment variable type '%c'", attributes[0]);
        return TYPE_STRING;
    }
    return VarType(type);
}

VarAccess get_var_access(const char* name, const FlagsSource& src) {
    char attributes[ATTR_TEXT_SIZE] = {};
    if (!find_attributes(name, attributes, src) || strlen(attributes) != 2) return ACCESS_ANY;
    int access = letter_index(ACCESS_LETTERS, attributes[1]);
    if (access < 0) {
        refuse("## Warning: Unknown environment variable access method '%c'", attributes[1]);
        return ACCESS_ANY;
    }
    return VarAccess(access);
}

int validate_value(const char* value, VarType type) {
    switch (type) {
    case TYPE_STRING:
        return 0;
    case TYPE_DECIMAL:
        return validate_decimal(value);
    case TYPE_HEX:
        return validate_hex(value);
    case TYPE_BOOL:
        return validate_bool(value);
    case TYPE_IPADDR:
        return validate_ipaddr(value);
    case TYPE_MACADDR:
        return validate_mac_addr(value);
    }
    return -1;
}

// Six groups separated by ':', each one or two hexadecimal digits, each
// optionally with the prefix 0x or 0X.
int validate_mac_addr(const char* mac) {
    const char* p = mac;
    for (int group = 0; group < 6; ++group) {
        if (group > 0) {
            if (*p != ':') return -1;
            ++p;
        }
        if (has_hex_prefix(p)) p += 2;
        if (!is_hex_digit(*p)) return -1;
        ++p;
        if (is_hex_digit(*p)) ++p;
    }
    return *p == '\0' ? 0 : -1;
}

int validate_type(const char* name, const char* value, const FlagsSource& src) {
    if (!value) return 0;
    VarType type = get_var_type(name, src);
    if (validate_value(value, type) == 0) return 0;
    refuse("## Error: flags type check failure for \"%s\" <= \"%s\" (type: %c)", name, value,
           TYPE_LETTERS[type]);
    return -1;
}

int validate_set_args(const char* name, const char* const values[], int count, const FlagsSource& src) {
    if (count <= 0 || !values || !values[0]) return 0;
    if (get_var_type(name, src) != TYPE_STRING && count > 1) {
        return refuse("## Error: too many parameters for setting \"%s\"", name);
    }
    return validate_type(name, values[0], src);
}

int access_forbids(const char* name, int mask, const FlagsSource& src) {
    return (mask & ACCESS_MASK_TABLE[get_var_access(name, src)]) != 0 ? 1 : 0;
}
