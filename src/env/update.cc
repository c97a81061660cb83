// Changes to the loaded environment, the commit, and kvput NAME [VALUE...].
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "env/image.h"
#include "env/store.h"
#include "env/scan.h"
#include "env/walk.h"
#include "flags/flags.h"
#include "storage/storage.h"
#include "report/report.h"

namespace {

void remove_definition(const EnvScan& found, size_t end) {
    char* area = env_state.data;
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

void append_definition(size_t end, const char* name, size_t name_len, const char* value,
                       size_t value_len) {
    char* p = env_state.data + end;
    memcpy(p, name, name_len);
    p[name_len] = '=';
    memcpy(p + name_len + 1, value, value_len);
    p[name_len + 1 + value_len] = '\0';
    p[name_len + 1 + value_len + 1] = '\0';
}

// Whether `p` points into the loaded data area, whose bytes a change moves.
bool in_data_area(const char* p) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t area = reinterpret_cast<uintptr_t>(env_state.data);
    return env_state.data && at - area < env_state.ENV_SIZE;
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

}  // namespace

bool name_has_equals(const char* name) {
    if (!strchr(name, '=')) return false;
    fail("## Error: illegal character '=' in variable name \"%s\"", name);
    return true;
}

int kvstore_write(const char* name, const char* value) {
    EnvScan scan;
    env_scan(name, &scan);
    return kvstore_write_scanned(name, value, scan);
}

int kvstore_write_scanned(const char* name, const char* value, const EnvScan& scan) {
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
        const char* current = env_state.data + scan.value;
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
    if (!deleting && name_len + value_len + 3 > env_state.ENV_SIZE - (end - freed)) {
        fail("Error: environment overflow, \"%s\" not changed", name);
        return -ENOSPC;
    }

    // The name and the value may be strings of the data area itself (a
    // value that a lookup returned, copied to another variable): the
    // removal moves those bytes and the new entry may land on them, so the
    // entry is made from a copy of both.
    std::unique_ptr<char, FreeText> copy;
    if (!deleting && (in_data_area(name) || in_data_area(value))) {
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

    env_state.dirty = 1;
    drop_twin();
    if (scan.found) {
        remove_definition(scan, end);
        end -= freed;
    }
    if (!deleting) append_definition(end, name, name_len, value, value_len);
    return 0;
}

int kvstore_store() {
    if (!env_state.dirty && !twin_differs()) return 0;
    drop_twin();
    put_le32(env_state.crc,
             crc32(0, reinterpret_cast<const uint8_t*>(env_state.data), env_state.ENV_SIZE));
    // A pair: the other copy, marked newer by its flags byte (which the CRC
    // does not cover); under the boolean scheme the loaded copy is then
    // marked obsolete.
    const int current = env_state.dev_current;
    int target = current, obsolete = -1;
    const uint8_t loaded_flags = env_state.flags ? *env_state.flags : 0;
    if (env_state.redundant) {
        target = 1 - current;
        if (env_state.flag_scheme == FLAG_BOOLEAN) {
            *env_state.flags = FLAG_ACTIVE;
            obsolete = FLAG_OBSOLETE;
        } else if (env_state.flag_scheme == FLAG_INCREMENTAL) {
            *env_state.flags = uint8_t(*env_state.flags + 1);
        }
    }
    if (write_copy(current, target, env_state.image, obsolete)) {
        // As loaded: a second try counts from the loaded copy again.
        if (env_state.flags) *env_state.flags = loaded_flags;
        return -EIO;
    }
    // The copy just written is the loaded one now; the next change goes
    // to the other copy of a pair, never over this one.
    env_state.dev_current = target;
    env_state.dirty = 0;
    return 0;
}

int kvstore_commit() {
    if (kvstore_store()) {
        fail("Error: can't write kvstore to flash");
        return -1;
    }
    return 0;
}

int kvstore_set_from_args(int argc, char* const argv[], const EnvOptions* opts) {
    if (argc < 1) {
        return fail("## Error: variable name missing");
    }
    const char* name = argv[0];
    if (name_has_equals(name)) return -1;
    if (kvstore_load(opts ? opts : &default_opts)) {
        fail("Error: environment not initialized");
        return -1;
    }
    if (kvstore_confine(opts, true)) {
        kvstore_release();
        return -1;
    }
    // One walk serves the checks and the change.
    EnvScan scan;
    env_scan(name, &scan);
    if (validate_set_args(name, argv + 1, argc - 1, flags_of(scan)) < 0) {
        kvstore_release();
        return -1;
    }

    // The value words joined with one space between neighbours.
    char* value = nullptr;
    size_t len = 0;
    for (int i = 1; i < argc; i++) {
        size_t sep = i > 1 ? 1 : 0;
        size_t word = strlen(argv[i]);
        size_t want = len + sep + word + 1;
        char* grown = static_cast<char*>(realloc(value, want));
        if (!grown) {
            fail_errno("Cannot malloc %zu bytes", want);
            free(value);
            kvstore_release();
            return -1;
        }
        value = grown;
        if (sep) value[len++] = ' ';
        memcpy(value + len, argv[i], word + 1);
        len += word;
    }

    int rc = kvstore_write_scanned(name, value, scan);
    free(value);
    if (kvstore_commit()) rc = -1;
    kvstore_release();
    return rc ? -1 : 0;
}
