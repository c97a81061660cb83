// SPDX-License-Identifier: MIT
// Variable types and access rules, from `.flags` and the built-in list.
#pragma once

// Position of the letter in "sdxbim".
enum VarType : int {
    TYPE_STRING = 0,
    TYPE_DECIMAL = 1,
    TYPE_HEX = 2,
    TYPE_BOOL = 3,
    TYPE_IPADDR = 4,
    TYPE_MACADDR = 5,
};

// Position of the letter in "aroc".
enum VarAccess : int {
    ACCESS_ANY = 0,
    ACCESS_READONLY = 1,
    ACCESS_WRITEONCE = 2,
    ACCESS_CHANGE_DEFAULT = 3,
};

// Changes a caller asks about.
constexpr int ACCESS_MASK_DELETE = 0x08;
constexpr int ACCESS_MASK_CREATE = 0x10;
constexpr int ACCESS_MASK_OVERWR = 0x20;
constexpr int ACCESS_MASK_DEFAULT_OVERWR = 0x40;

// Size of the attribute-text buffer: three characters and the NUL.
constexpr int ATTR_TEXT_SIZE = 4;

// What the queries know of the environment's `.flags`: the value of its
// first definition, or none, and whether the walk that looked for it met a
// fault of the data area before finding one.  Then every look at `.flags`
// reports "## Error: environment not terminated", and the built-in list
// alone answers.
struct FlagsSource {
    const char* flags = nullptr;
    bool not_terminated = false;
};

// 0 with the attribute text of `name` in `attributes`, -2 when the list does
// not name it, -22 for a null list or buffer.
int attr_list_lookup(const char* list, const char* name, char* attributes);
VarType get_var_type(const char* name, const FlagsSource& src);
VarAccess get_var_access(const char* name, const FlagsSource& src);

int validate_value(const char* value, VarType type);
int validate_mac_addr(const char* mac);
int validate_type(const char* name, const char* value, const FlagsSource& src);
int validate_set_args(const char* name, const char* const values[], int count, const FlagsSource& src);
int access_forbids(const char* name, int mask, const FlagsSource& src);
