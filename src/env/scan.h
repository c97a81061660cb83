// One walk over the data area that notes everything a change needs: the
// first definition of the variable, the value of `.flags` and the end
// marker.  A change is checked and made from it, so that a script line
// walks the environment once instead of once per question.
#pragma once

#include <stddef.h>

#include "env/walk.h"

struct EnvScan {
    WalkResult result;   // WALK_END, or WALK_NOT_TERMINATED
    size_t end;          // offset of the end marker (WALK_END only)
    bool found;          // the variable is defined
    size_t start;        // its entry's first byte
    size_t length;       // its entry's bytes without the NUL
    size_t value;        // offset of its value
    const char* flags;   // value of the first `.flags`, or null
};

// Walks the loaded data area for `name` (up to its first '=').
void env_scan(const char* name, EnvScan* scan);

// While a scan is active, the attribute queries take `.flags` from it, as
// a lookup of their own would have found it; the data area must not change
// meanwhile.
class ActiveScan {
public:
    explicit ActiveScan(const EnvScan* scan);
    ~ActiveScan();
    ActiveScan(const ActiveScan&) = delete;
    ActiveScan& operator=(const ActiveScan&) = delete;

private:
    const EnvScan* previous_;
};

// "## Error: environment not terminated" on standard error.
void report_not_terminated();

// The value of `.flags` for the attribute queries.
const char* kvstore_lookup_flags();

// kvstore_write with the scan of `name` already made.
int kvstore_write_scanned(const char* name, const char* value, const EnvScan& scan);
