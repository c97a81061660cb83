// SPDX-License-Identifier: MIT
// One walk over the data area that notes everything a change needs: the
// first definition of the variable, the value of `.flags` and the end
// marker.  A change is checked and made from it, so that a script line
// walks the environment once instead of once per question.
#pragma once

#include <stddef.h>

#include "env/image.h"
#include "env/walk.h"
#include "flags/flags.h"

struct EnvScan {
    WalkResult result;   // WALK_END, or WALK_NOT_TERMINATED
    size_t end;          // offset of the end marker (WALK_END only)
    bool found;          // the variable is defined
    size_t start;        // its entry's first byte
    size_t length;       // its entry's bytes without the NUL
    size_t value;        // offset of its value
    const char* flags;   // value of the first `.flags`, or null
};

// Walks the loaded data area of `state` for `name` (up to its first '=').
void env_scan(const EnvState& state, const char* name, EnvScan* scan);

// What the attribute queries know of `.flags` after the scan: what a
// lookup of its own would have found, the first definition or nothing.
inline FlagsSource flags_of(const EnvScan& scan) { return {scan.flags, scan.result == WALK_NOT_TERMINATED}; }

// The same from a walk of its own, for a caller without a scan.
FlagsSource kvstore_flags_source(const EnvState& state);

// "## Error: environment not terminated" on standard error.
void report_not_terminated();

// Whether `name` holds a '=', which no variable name may: then after
// "## Error: illegal character '=' in variable name ...".
bool name_has_equals(const char* name);
