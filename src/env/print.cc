// SPDX-License-Identifier: MIT
// Lookups in the loaded and the default environment, and kvshow.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "env/image.h"
#include "env/scan.h"
#include "env/store.h"
#include "env/walk.h"
#include "report/report.h"
#include "storage/io.h"

namespace {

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

const char* kvstore_lookup(const EnvStore* s, const char* name) {
    bool not_terminated = false;
    const char* value = kvstore_find(s, name, &not_terminated);
    if (not_terminated) report_not_terminated();
    return value;
}

const char* kvstore_find(const EnvStore* s, const char* name, bool* not_terminated) {
    *not_terminated = false;
    if (!s->state.image) return nullptr;
    WalkResult result;
    const char* value = env_lookup(s->state.data, s->state.ENV_SIZE, name, &result);
    *not_terminated = result == WALK_NOT_TERMINATED;
    return value;
}

// The walk resumed behind `entry` and stopped at the next one, so that the
// entries handed out one at a time are exactly those kvshow prints, and a
// fault is met where it would be.
const char* kvstore_next_entry(const EnvStore* s, const char* entry, int* err) {
    *err = EINVAL;
    if (!s->state.image) return nullptr;
    const char* area = s->state.data;
    const size_t bound = s->state.ENV_SIZE;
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

const char* kvstore_lookup_default(const char* name) {
    WalkResult result;
    const char* value = env_lookup(default_environment.data(), default_environment.size(), name, &result);
    if (result == WALK_NOT_TERMINATED)
        fail("## Error: default environment not terminated");
    return value;
}

int kvstore_gather_vars(EnvStore* s, const char* const* names, int count, bool value_only, KvshowOutput* out) {
    *out = KvshowOutput{};
    if (kvstore_load(s)) return -1;
    if (kvstore_confine(s, false)) {
        kvstore_release(s);
        return -1;
    }
    EnvState& state = s->state;
    out->count = count;
    out->names = names;
    out->value_only = value_only;
    if (count == 0) {
        out->not_terminated = make_listing(state.data, state.ENV_SIZE, &out->listing) == WALK_NOT_TERMINATED;
    } else {
        out->found = static_cast<KvshowOutput::Found*>(malloc(sizeof(KvshowOutput::Found) * size_t(count)));
        if (!out->found) {
            fail_errno("Cannot malloc %zu bytes", sizeof(KvshowOutput::Found) * size_t(count));
            kvstore_release(s);
            return -1;
        }
        for (int i = 0; i < count; i++) {
            bool not_terminated = false;
            const char* value = kvstore_find(s, names[i], &not_terminated);
            out->found[i] = {value ? value - state.data : -1, not_terminated};
            if (value && value_only) break;
        }
    }
    // The image now belongs to the output.
    out->image = state.image;
    out->data = state.data;
    state.image = nullptr;
    kvstore_release(s);
    return 0;
}

int kvstore_print_gathered(KvshowOutput* out) {
    int rc = 0;
    if (out->count == 0) {
        fflush(stdout);
        // In full; after a failed write nothing more is written and the
        // status does not change (as with buffered output, whose errors at
        // exit go unseen); a reader that went away ends the process by
        // SIGPIPE.
        write_full(STDOUT_FILENO, out->data, out->listing);
        if (out->not_terminated) {
            report_not_terminated();
            rc = -1;
        }
    } else {
        for (int i = 0; i < out->count; i++) {
            const KvshowOutput::Found& f = out->found[i];
            if (f.not_terminated) report_not_terminated();
            if (f.value < 0) {
                fail("## Error: \"%s\" not defined", out->names[i]);
                rc = -1;
                continue;
            }
            const char* value = out->data + f.value;
            if (out->value_only) {
                puts(value);
                break;
            }
            printf("%s=%s\n", out->names[i], value);
        }
    }
    free_gathered(out);
    return rc;
}

int kvstore_print_vars(EnvStore* s, const char* const* names, int count, bool value_only) {
    KvshowOutput out;
    if (kvstore_gather_vars(s, names, count, value_only, &out)) return -1;
    return kvstore_print_gathered(&out);
}
