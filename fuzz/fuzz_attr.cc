// SPDX-License-Identifier: MIT
// Fuzz target: the attribute-list lookup and the type and access queries.
//
// The input is an attribute list, a NUL, and a variable name (the name
// "a" when there is no NUL).  attr_list_lookup runs on it with a buffer of
// exactly four bytes on the heap, so that a write past it is caught; its
// answer is compared with a plain second reading of the list syntax
// below.  Then the list becomes the value of `.flags` in a loaded
// environment and the type and access queries must answer what the two
// lists (`.flags`, then the built-in one) say.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "env/image.h"
#include "env/store.h"
#include "env/scan.h"
#include "flags/flags.h"
#include "fuzz_common.h"

namespace {

const char TYPES[] = "sdxbim";
const char ACCESSES[] = "aroc";
const char BUILTIN[] = "ethaddr:mo,ipaddr:i,gatewayip:i,netmask:i,serverip:i,nvlan:d,vlan:d,dnsip:i,serial#:so,";

// The list syntax read once more, the simple way: the last occurrence of
// the name that stands as a whole entry name, then its attribute text
// (of which three characters are kept).
int reference_lookup(const std::string& list, const std::string& name, std::string* attributes) {
    if (name.empty()) {
        *attributes = "";
        return 0;
    }
    size_t used = std::string::npos;
    for (size_t at = list.find(name); at != std::string::npos; at = list.find(name, at + 1)) {
        size_t before = at;
        while (before > 0 && list[before - 1] == ' ') --before;
        size_t after = at + name.size();
        while (after < list.size() && list[after] == ' ') ++after;
        bool starts = before == 0 || list[before - 1] == ',';
        bool ends = after == list.size() || list[after] == ':' || list[after] == ',';
        if (starts && ends) used = at;
    }
    if (used == std::string::npos) return -2;
    size_t p = used + name.size();
    while (p < list.size() && list[p] == ' ') ++p;
    std::string text;
    if (p < list.size() && list[p] == ':') {
        ++p;
        while (p < list.size() && list[p] == ' ') ++p;
        while (p < list.size() && list[p] != ',' && list[p] != ' ') text.push_back(list[p++]);
    }
    *attributes = text.substr(0, ATTR_TEXT_SIZE - 1);
    return 0;
}

// The type and access a variable gets from the two lists.
void reference_rules(const std::string& flags, const std::string& name, int* type, int* access) {
    std::string text;
    if (reference_lookup(flags, name, &text) != 0 && reference_lookup(BUILTIN, name, &text) != 0)
        text = "";
    const char* t = text.empty() ? nullptr : strchr(TYPES, text[0]);
    *type = t ? int(t - TYPES) : TYPE_STRING;
    const char* a = text.size() == 2 ? strchr(ACCESSES, text[1]) : nullptr;
    *access = a ? int(a - ACCESSES) : ACCESS_ANY;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_reports();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string list = input.substr(0, nul);
    std::string name = nul == std::string::npos ? "a" : input.substr(nul + 1);
    name = name.substr(0, name.find('\0'));

    // The lookup, into a buffer of exactly its size.
    char* buffer = static_cast<char*>(malloc(ATTR_TEXT_SIZE));
    memcpy(buffer, "~~~", ATTR_TEXT_SIZE);
    int rc = attr_list_lookup(list.c_str(), name.c_str(), buffer);
    std::string want;
    int want_rc = reference_lookup(list, name, &want);
    if (rc != want_rc) fuzz::broken("lookup of \"%s\" answers %d, not %d", name.c_str(), rc, want_rc);
    if (rc == 0 && want != buffer) fuzz::broken("lookup of \"%s\" gives \"%s\", not \"%s\"", name.c_str(), buffer, want.c_str());
    if (rc != 0 && strcmp(buffer, "~~~") != 0) fuzz::broken("a failed lookup changed the buffer");
    if (attr_list_lookup(nullptr, name.c_str(), buffer) != -22) fuzz::broken("null list accepted");
    if (attr_list_lookup(list.c_str(), name.c_str(), nullptr) != -22) fuzz::broken("null buffer accepted");
    free(buffer);

    // The queries, with the list in `.flags` of a loaded environment.  A
    // name with '=' cannot stand in the environment; it is asked as is.
    std::string area = ".flags=" + list;
    area.push_back('\0');
    area.push_back('\0');
    if (area.size() > ENV_SIZE_SINGLE) return 0;
    EnvStore store;
    auto* image = static_cast<uint8_t*>(calloc(1, ENV_IMAGE_SIZE));
    memcpy(image + 4, area.data(), area.size());
    store.state.image = store.state.crc = image;
    store.state.data = reinterpret_cast<char*>(image + 4);
    store.state.ENV_SIZE = ENV_SIZE_SINGLE;
    int type, access;
    {
        fuzz::Quiet quiet;  // the warnings about unknown letters
        type = get_var_type(name.c_str(), kvstore_flags_source(store.state));
        access = get_var_access(name.c_str(), kvstore_flags_source(store.state));
    }
    int want_type, want_access;
    reference_rules(list, name, &want_type, &want_access);
    kvstore_reset(&store);
    if (type != want_type) fuzz::broken("\"%s\" has type %d, not %d", name.c_str(), type, want_type);
    if (access != want_access) fuzz::broken("\"%s\" has access %d, not %d", name.c_str(), access, want_access);
    return 0;
}
