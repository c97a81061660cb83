// Lookups in the loaded and the default environment, and kvshow.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "env/image.h"
#include "env/kvstore.h"
#include "env/scan.h"
#include "env/walk.h"

namespace {

constexpr char FLAGS_NAME[] = ".flags";

const EnvScan* active_scan;

// The value of the first entry of `area` that defines `name`, or null.
const char* lookup_in(const char* area, size_t bound, const char* name, WalkResult* result) {
    std::string_view key = env_key(name);
    const char* value = nullptr;
    *result = env_walk(area, bound, [&](std::string_view entry) {
        size_t at = env_match(entry, key);
        if (at) value = entry.data() + at;
        return at != 0;
    });
    return value;
}

}  // namespace

void report_not_terminated() { fprintf(stderr, "## Error: environment not terminated\n"); }

const char* kvstore_lookup(const char* name) {
    if (!env_state.image) return nullptr;
    WalkResult result;
    const char* value = lookup_in(env_state.data, env_state.ENV_SIZE, name, &result);
    if (result == WALK_NOT_TERMINATED) report_not_terminated();
    return value;
}

void env_scan(const char* name, EnvScan* scan) {
    const char* area = env_state.data;
    std::string_view key = env_key(name);
    *scan = EnvScan{};
    scan->result = env_walk(area, env_state.ENV_SIZE, [&](std::string_view entry) {
        if (!scan->found) {
            if (size_t at = env_match(entry, key)) {
                scan->found = true;
                scan->start = size_t(entry.data() - area);
                scan->length = entry.size();
                scan->value = scan->start + at;
            }
        }
        if (!scan->flags) {
            if (size_t at = env_match(entry, FLAGS_NAME)) scan->flags = entry.data() + at;
        }
        return false;
    }, &scan->end);
}

ActiveScan::ActiveScan(const EnvScan* scan) : previous_(active_scan) { active_scan = scan; }
ActiveScan::~ActiveScan() { active_scan = previous_; }

const char* kvstore_lookup_flags() {
    if (!active_scan) return kvstore_lookup(FLAGS_NAME);
    // What a lookup of its own would have answered: the first definition,
    // or nothing, with the complaint when the walk failed before one.
    if (!active_scan->flags && active_scan->result == WALK_NOT_TERMINATED) report_not_terminated();
    return active_scan->flags;
}

const char* kvstore_lookup_default(const char* name) {
    WalkResult result;
    // The default block is far shorter than the bound and always ends with
    // its end marker, so the walk never reaches the bound.
    const char* value = lookup_in(default_environment.data(), env_state.ENV_SIZE, name, &result);
    if (result == WALK_NOT_TERMINATED)
        fprintf(stderr, "## Error: default environment not terminated\n");
    return value;
}

int kvstore_print_vars(int argc, char* const argv[], int value_only, const EnvOptions* opts) {
    if (value_only && argc != 1) {
        fprintf(stderr, "## Error: `-n'/`--noheader' option requires exactly one argument\n");
        return -1;
    }
    if (kvstore_load(opts ? opts : &default_opts)) return -1;

    int rc = 0;
    if (argc == 0) {
        // One process, one thread: stdout needs no locking.
        WalkResult result = env_walk(env_state.data, env_state.ENV_SIZE, [](std::string_view entry) {
            fwrite_unlocked(entry.data(), 1, entry.size(), stdout);
            putchar_unlocked('\n');
            return false;
        });
        if (result == WALK_NOT_TERMINATED) {
            report_not_terminated();
            rc = -1;
        }
    } else {
        for (int i = 0; i < argc; i++) {
            const char* value = kvstore_lookup(argv[i]);
            if (!value) {
                fprintf(stderr, "## Error: \"%s\" not defined\n", argv[i]);
                rc = -1;
                continue;
            }
            if (value_only) {
                puts(value);
                break;
            }
            printf("%s=%s\n", argv[i], value);
        }
    }
    kvstore_release();
    return rc;
}
