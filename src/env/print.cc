// Lookups in the loaded and the default environment, and kvshow.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "env/image.h"
#include "env/store.h"
#include "env/scan.h"
#include "env/walk.h"
#include "report/report.h"

namespace {

constexpr char FLAGS_NAME[] = ".flags";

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

// Writes all of `p`, going on after short writes and EINTR.  After any
// other error nothing more is written and the command's status does not
// change (as with buffered output, whose errors at exit go unseen); a
// reader that went away ends the process by SIGPIPE.
void write_out(const char* p, size_t n) {
    while (n) {
        ssize_t k = write(STDOUT_FILENO, p, n);
        if (k > 0) {
            p += k;
            n -= size_t(k);
        } else if (!(k < 0 && errno == EINTR)) {
            return;
        }
    }
}

// Every entry, one a line: the walk turns the NUL of each entry into its
// newline in place (the image is kept only for printing), up to `*end`.
WalkResult make_listing(char* area, size_t bound, size_t* end) {
    *end = 0;
    return env_walk(area, bound, [&](std::string_view entry) {
        *end = size_t(entry.data() - area) + entry.size();
        area[(*end)++] = '\n';
        return false;
    });
}

void free_gathered(KvshowOutput* out) {
    free(out->image);
    free(out->found);
    *out = KvshowOutput{};
}

}  // namespace

void report_not_terminated() { fail("## Error: environment not terminated"); }

const char* kvstore_lookup(const char* name) {
    bool not_terminated = false;
    const char* value = kvstore_find(name, &not_terminated);
    if (not_terminated) report_not_terminated();
    return value;
}

const char* kvstore_find(const char* name, bool* not_terminated) {
    *not_terminated = false;
    if (!env_state.image) return nullptr;
    WalkResult result;
    const char* value = lookup_in(env_state.data, env_state.ENV_SIZE, name, &result);
    *not_terminated = result == WALK_NOT_TERMINATED;
    return value;
}

// The walk resumed behind `entry` and stopped at the next one, so that the
// entries handed out one at a time are exactly those kvshow prints, and a
// fault is met where it would be.
const char* kvstore_next_entry(const char* entry, int* err) {
    *err = EINVAL;
    if (!env_state.image) return nullptr;
    const char* area = env_state.data;
    const size_t bound = env_state.ENV_SIZE;
    size_t pos = 0;
    if (entry) {
        if (entry < area || entry >= area + bound || *entry == '\0') return nullptr;
        // Behind the NUL of the entry handed out before.
        const void* nulp = memchr(entry, '\0', bound - size_t(entry - area));
        *err = EBADMSG;
        if (!nulp) return nullptr;
        pos = size_t(static_cast<const char*>(nulp) - area) + 1;
    }
    const char* next = nullptr;
    WalkResult result = env_walk(area + pos, bound - pos, [&](std::string_view e) {
        next = e.data();
        return true;
    });
    *err = result == WALK_NOT_TERMINATED ? EBADMSG : 0;
    return next;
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

FlagsSource kvstore_flags_source() {
    if (!env_state.image) return {};
    WalkResult result;
    const char* value = lookup_in(env_state.data, env_state.ENV_SIZE, FLAGS_NAME, &result);
    return {value, result == WALK_NOT_TERMINATED};
}

const char* kvstore_lookup_default(const char* name) {
    WalkResult result;
    // The default block is far shorter than the bound and always ends with
    // its end marker, so the walk never reaches the bound.
    const char* value = lookup_in(default_environment.data(), env_state.ENV_SIZE, name, &result);
    if (result == WALK_NOT_TERMINATED)
        fail("## Error: default environment not terminated");
    return value;
}

int kvstore_gather_vars(int argc, char* const argv[], int value_only, const EnvOptions* opts, KvshowOutput* out) {
    *out = KvshowOutput{};
    if (value_only && argc != 1) {
        fail("## Error: `-n'/`--noheader' option requires exactly one argument");
        return -1;
    }
    if (kvstore_load(opts ? opts : &default_opts)) return -1;
    if (kvstore_confine(opts, false)) {
        kvstore_release();
        return -1;
    }
    out->argc = argc;
    out->argv = argv;
    out->value_only = value_only;
    if (argc == 0) {
        out->not_terminated = make_listing(env_state.data, env_state.ENV_SIZE, &out->listing) == WALK_NOT_TERMINATED;
    } else {
        out->found = static_cast<KvshowOutput::Found*>(malloc(sizeof(KvshowOutput::Found) * size_t(argc)));
        if (!out->found) {
            fail_errno("Cannot malloc %zu bytes", sizeof(KvshowOutput::Found) * size_t(argc));
            kvstore_release();
            return -1;
        }
        for (int i = 0; i < argc; i++) {
            bool not_terminated = false;
            const char* value = kvstore_find(argv[i], &not_terminated);
            out->found[i] = {value ? value - env_state.data : -1, not_terminated};
            if (value && value_only) break;
        }
    }
    // The image now belongs to the output.
    out->image = env_state.image;
    out->data = env_state.data;
    env_state.image = nullptr;
    kvstore_release();
    return 0;
}

int kvstore_print_gathered(KvshowOutput* out) {
    int rc = 0;
    if (out->argc == 0) {
        fflush(stdout);
        write_out(out->data, out->listing);
        if (out->not_terminated) {
            report_not_terminated();
            rc = -1;
        }
    } else {
        for (int i = 0; i < out->argc; i++) {
            const KvshowOutput::Found& f = out->found[i];
            if (f.not_terminated) report_not_terminated();
            if (f.value < 0) {
                fail("## Error: \"%s\" not defined", out->argv[i]);
                rc = -1;
                continue;
            }
            const char* value = out->data + f.value;
            if (out->value_only) {
                puts(value);
                break;
            }
            printf("%s=%s\n", out->argv[i], value);
        }
    }
    free_gathered(out);
    return rc;
}

int kvstore_print_vars(int argc, char* const argv[], int value_only, const EnvOptions* opts) {
    KvshowOutput out;
    if (kvstore_gather_vars(argc, argv, value_only, opts, &out)) return -1;
    return kvstore_print_gathered(&out);
}
