// Lookups in the loaded and the default environment, and kvshow.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "env/image.h"
#include "env/kvstore.h"
#include "env/walk.h"

namespace {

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

const char* kvstore_lookup(const char* name) {
    if (!env_state.image) return nullptr;
    WalkResult result;
    const char* value = lookup_in(env_state.data, env_state.ENV_SIZE, name, &result);
    if (result == WALK_NOT_TERMINATED) fprintf(stderr, "## Error: environment not terminated\n");
    return value;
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
        WalkResult result = env_walk(env_state.data, env_state.ENV_SIZE, [](std::string_view entry) {
            fwrite(entry.data(), 1, entry.size(), stdout);
            putchar('\n');
            return false;
        });
        if (result == WALK_NOT_TERMINATED) {
            fprintf(stderr, "## Error: environment not terminated\n");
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
