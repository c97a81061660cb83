// SPDX-License-Identifier: MIT
// Changes to the loaded environment, the one checked change, the commit,
// and kvput NAME [VALUE...].
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "env/image.h"
#include "env/scan.h"
#include "env/store.h"
#include "env/walk.h"
#include "flags/flags.h"
#include "storage/storage.h"
#include "report/report.h"

namespace {

void remove_definition(EnvState& state, const EnvScan& found, size_t end) {
    char* area = state.data;
    size_t next = found.start + found.length + 1;
    if (next == end) {
        // The last entry: the environment now ends where it began.
        area[found.start] = '\0';
        area[found.start + 1] = '\0';
        return;
    }
    // Move the following entries down, up to and including the last NUL;
    // the bytes behind the new end marker keep their contents.
    memmove(area + found.start, area + next, end - next);
    area[end - (next - found.start)] = '\0';
}

void append_definition(EnvState& state, size_t end, const char* name, size_t name_len, const char* value,
                       size_t value_len) {
    char* p = state.data + end;
    memcpy(p, name, name_len);
    p[name_len] = '=';
    memcpy(p + name_len + 1, value, value_len);
    p[name_len + 1 + value_len] = '\0';
    p[name_len + 1 + value_len + 1] = '\0';
}

// Whether `p` points into the loaded data area, whose bytes a change moves.
bool in_data_area(const EnvState& state, const char* p) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t area = reinterpret_cast<uintptr_t>(state.data);
    return state.data && at - area < state.ENV_SIZE;
}

struct FreeText {
    void operator()(char* p) const { free(p); }
};

int refuse_change(const char* what, const char* name) {
    refuse("Can't %s \"%s\"", what, name);
    return -EROFS;
}

int not_terminated() {
    report_not_terminated();
    return -EINVAL;
}

// The change of `name` with the scan of it already made.
int write_scanned(EnvState& state, const char* name, const char* value, const EnvScan& scan) {
    // A '=' would make the new entry define another variable than the one
    // whose rules were checked.
    if (name_has_equals(name)) return -EINVAL;
    // The search stops at the first definition: a fault behind it only
    // matters once the end is needed.
    if (!scan.found && scan.result == WALK_NOT_TERMINATED) return not_terminated();
    bool deleting = !value || !*value;
    const FlagsSource flags = flags_of(scan);
    if (!scan.found) {
        if (deleting) return 0;
        if (access_forbids(name, ACCESS_MASK_CREATE, flags)) return refuse_change("create", name);
    } else if (deleting) {
        if (access_forbids(name, ACCESS_MASK_DELETE, flags)) return refuse_change("delete", name);
    } else {
        const char* current = state.data + scan.value;
        if (strcmp(current, value) == 0) return 0;
        if (access_forbids(name, ACCESS_MASK_OVERWR, flags)) return refuse_change("overwrite", name);
        if (access_forbids(name, ACCESS_MASK_DEFAULT_OVERWR, flags)) {
            const char* def = kvstore_lookup_default(name);
            if (strcmp(current, def ? def : "") != 0) return refuse_change("overwrite", name);
        }
    }

    // Every refusal comes before any byte changes, the lack of space too.
    if (scan.result != WALK_END) return not_terminated();
    size_t end = scan.end;
    size_t freed = scan.found ? scan.length + 1 : 0;
    size_t name_len = strlen(name);
    size_t value_len = deleting ? 0 : strlen(value);
    if (!deleting && name_len + value_len + 3 > state.ENV_SIZE - (end - freed)) {
        fail("Error: environment overflow, \"%s\" not changed", name);
        return -ENOSPC;
    }

    // The name and the value may be strings of the data area itself (a
    // value that a lookup returned, copied to another variable): the
    // removal moves those bytes and the new entry may land on them, so the
    // entry is made from a copy of both.
    std::unique_ptr<char, FreeText> copy;
    if (!deleting && (in_data_area(state, name) || in_data_area(state, value))) {
        const size_t size = name_len + 1 + value_len + 1;
        copy.reset(static_cast<char*>(malloc(size)));
        if (!copy) {
            fail_errno("Cannot malloc %zu bytes", size);
            return -ENOMEM;
        }
        char* name_copy = copy.get();
        char* value_copy = name_copy + name_len + 1;
        memcpy(name_copy, name, name_len + 1);
        memcpy(value_copy, value, value_len + 1);
        name = name_copy;
        value = value_copy;
    }

    state.dirty = 1;
    drop_twin(state);
    if (scan.found) {
        remove_definition(state, scan, end);
        end -= freed;
    }
    if (!deleting) append_definition(state, end, name, name_len, value, value_len);
    return 0;
}

// The value words joined with one space between neighbours, into
// `*joined` when there are several (the caller's to free); the one word,
// or null for none, otherwise.  False after the message when there is no
// memory for it.
bool join_words(const char* const* words, int count, const char** value, char** joined) {
    *joined = nullptr;
    *value = count > 0 ? words[0] : nullptr;
    if (count <= 1) return true;
    size_t len = 0;
    for (int i = 0; i < count; i++) len += strlen(words[i]) + 1;
    char* text = static_cast<char*>(malloc(len));
    if (!text) {
        fail_errno("Cannot malloc %zu bytes", len);
        return false;
    }
    char* p = text;
    for (int i = 0; i < count; i++) {
        if (i) *p++ = ' ';
        const size_t word = strlen(words[i]);
        memcpy(p, words[i], word);
        p += word;
    }
    *p = '\0';
    *value = *joined = text;
    return true;
}

}  // namespace

int kvstore_write(EnvStore* s, const char* name, const char* value) {
    EnvScan scan;
    env_scan(s->state, name, &scan);
    return write_scanned(s->state, name, value, scan);
}

int kvstore_set(EnvStore* s, const char* name, const char* const* words, int count, bool* not_tried) {
    if (not_tried) *not_tried = false;
    if (name_has_equals(name)) return -EINVAL;
    // One walk serves the checks and the change.
    EnvScan scan;
    env_scan(s->state, name, &scan);
    const char* value = nullptr;
    char* joined = nullptr;
    int refused = 0;
    if (validate_set_args(name, words, count, flags_of(scan)) < 0)
        refused = -EINVAL;
    else if (!join_words(words, count, &value, &joined))
        refused = -ENOMEM;
    if (refused) {
        if (not_tried) *not_tried = true;
        return refused;
    }
    const int rc = write_scanned(s->state, name, value, scan);
    free(joined);
    return rc;
}

int kvstore_set_line(EnvStore* s, const char* name, const char* value, bool* type_refused) {
    *type_refused = false;
    EnvScan scan;
    env_scan(s->state, name, &scan);
    // Asked once, and not at all for a deletion.
    if (validate_type(name, value, flags_of(scan)) < 0) {
        *type_refused = true;
        return -EINVAL;
    }
    return write_scanned(s->state, name, value, scan);
}

int kvstore_store(EnvStore* s) {
    EnvState& state = s->state;
    if (!state.dirty && !twin_differs(state)) return 0;
    drop_twin(state);
    seal_image(state.image, state.redundant);
    // A pair: the other copy, marked newer by its flags byte (which the CRC
    // does not cover); under the boolean scheme the loaded copy is then
    // marked obsolete.
    const int current = state.dev_current;
    int target = current, obsolete = -1;
    const uint8_t loaded_flags = state.flags ? *state.flags : 0;
    if (state.redundant) {
        target = 1 - current;
        if (state.flag_scheme == FLAG_BOOLEAN) {
            *state.flags = FLAG_ACTIVE;
            obsolete = FLAG_OBSOLETE;
        } else if (state.flag_scheme == FLAG_INCREMENTAL) {
            *state.flags = uint8_t(*state.flags + 1);
        }
    }
    if (write_copy(s->devices[current], s->devices[target], state.image, obsolete)) {
        // As loaded: a second try counts from the loaded copy again.
        if (state.flags) *state.flags = loaded_flags;
        return -EIO;
    }
    // The copy just written is the loaded one now; the next change goes
    // to the other copy of a pair, never over this one.
    state.dev_current = target;
    state.dirty = 0;
    return 0;
}

int kvstore_commit(EnvStore* s) {
    if (kvstore_store(s)) {
        fail("Error: can't write kvstore to flash");
        return -1;
    }
    return 0;
}

int kvstore_load_for_change(EnvStore* s) {
    if (kvstore_load(s)) {
        fail("Error: environment not initialized");
        return -1;
    }
    if (kvstore_confine(s, true)) {
        kvstore_release(s);
        return -1;
    }
    return 0;
}

int kvstore_put(EnvStore* s, const char* name, const char* const* words, int count) {
    if (name_has_equals(name)) return -1;
    if (kvstore_load_for_change(s)) return -1;
    // A value that its type refuses (or no memory to join it) ends the
    // command there: nothing is written, not even what the load marked
    // (copies that differ, a bad CRC).  A change that is refused itself
    // still commits.
    bool not_tried = false;
    int rc = kvstore_set(s, name, words, count, &not_tried);
    if (!not_tried && kvstore_commit(s)) rc = -1;
    kvstore_release(s);
    return rc ? -1 : 0;
}
