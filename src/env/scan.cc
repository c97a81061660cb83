// SPDX-License-Identifier: MIT
// The scan of the data area for one change, and the messages of the
// checks every change shares.
#include "env/scan.h"

#include <string.h>

#include "report/report.h"

namespace {

constexpr char FLAGS_NAME[] = ".flags";

}  // namespace

void env_scan(const EnvState& state, const char* name, EnvScan* scan) {
    const char* area = state.data;
    std::string_view key = env_key(name);
    *scan = EnvScan{};
    scan->result = env_walk(area, state.ENV_SIZE, [&](std::string_view entry) {
        if (!scan->found) {
            if (size_t at = env_match(entry, key)) {
                scan->found = true;
                scan->start = size_t(entry.data() - area);
                scan->length = entry.size();
                // For `ab=1` at offset 10, start is 10, length 4 and value 13; the next entry
                // would begin at 15, behind the NUL.
                scan->value = scan->start + at;
            }
        }
        if (!scan->flags) {
            // This points into the data area itself, so it holds only until a change moves the
            // entries.
            if (size_t at = env_match(entry, FLAGS_NAME)) scan->flags = entry.data() + at;
        }
        // The walk goes on even when both are found: a change needs the offset of the end marker,
        // and a missing one must show in the result.
        return false;
    }, &scan->end);
}

FlagsSource kvstore_flags_source(const EnvState& state) {
    // Nothing is loaded, so there is no data area to walk.
    if (!state.image) return {};
    WalkResult result;
    const char* value = env_lookup(state.data, state.ENV_SIZE, FLAGS_NAME, &result);
    return {value, result == WALK_NOT_TERMINATED};
}

void report_not_terminated() { fail("## Error: environment not terminated"); }

bool name_has_equals(const char* name) {
    if (!strchr(name, '=')) return false;
    fail("## Error: illegal character '=' in variable name \"%s\"", name);
    return true;
}
