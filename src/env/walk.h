// SPDX-License-Identifier: MIT
// The walk over a data area and the name match rule.  Every lookup, the
// printing of all variables and the update all use these two, so that no
// reader ever passes the bound of an area.
#pragma once

#include <stddef.h>
#include <string.h>

#include <string_view>

enum WalkResult {
    WALK_NOT_TERMINATED = -1,  // an entry without NUL, or no room for the end marker
    WALK_END = 0,              // the end marker was reached
    WALK_STOPPED = 1,          // the action asked to stop
};

// Hands every entry of `area` (bounded by `bound` bytes) to `action` as a
// view without its NUL; `action` returns true to stop the walk there.
// `end` (when given) receives the offset of the end marker on WALK_END.
template <class Action>
WalkResult env_walk(const char* area, size_t bound, Action&& action, size_t* end = nullptr) {
    if (bound == 0) return WALK_NOT_TERMINATED;
    if (area[0] == '\0') {
        if (end) *end = 0;
        return WALK_END;
    }
    size_t pos = 0;
    for (;;) {
        // The entry's first byte is not NUL; its NUL is searched from its
        // second byte to the last byte within the bound.
        size_t from = pos + 1;
        const void* nulp = from < bound ? memchr(area + from, '\0', bound - from) : nullptr;
        if (!nulp) return WALK_NOT_TERMINATED;
        size_t nul = size_t(static_cast<const char*>(nulp) - area);
        if (action(std::string_view(area + pos, nul - pos))) return WALK_STOPPED;
        if (nul + 1 >= bound) return WALK_NOT_TERMINATED;
        if (area[nul + 1] == '\0') {
            if (end) *end = nul + 1;
            return WALK_END;
        }
        pos = nul + 1;
    }
}

// The key of a wanted name: the name up to its first '='.
inline std::string_view env_key(std::string_view name) {
    // Nothing here may throw (substr, compare, starts_with do, through
    // their range check): the store carries no C++ run time, in no build.
    if (size_t eq = name.find('='); eq != std::string_view::npos) name.remove_suffix(name.size() - eq);
    return name;
}

// Whether `entry` defines `key`: it begins with the key and a '='.  Returns
// the offset of the value inside the entry, or 0 when it does not match.
inline size_t env_match(std::string_view entry, std::string_view key) {
    if (entry.size() <= key.size() || entry[key.size()] != '=') return 0;
    if (memcmp(entry.data(), key.data(), key.size()) != 0) return 0;
    return key.size() + 1;
}

// The value of the first entry of `area` that defines `name` (up to its
// first '='), or null; `*result` is the walk's.
inline const char* env_lookup(const char* area, size_t bound, const char* name, WalkResult* result) {
    const std::string_view key = env_key(name);
    const char* value = nullptr;
    *result = env_walk(area, bound, [&](std::string_view entry) {
        size_t at = env_match(entry, key);
        if (at) value = entry.data() + at;
        return at != 0;
    });
    return value;
}
