// SPDX-License-Identifier: MIT
// The library's functions: thin steps over the store that the tool uses.
// Each handle is one store of its own with its lock; what handles share is
// the table of the lock files they hold.
#include "kvstore.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <span>

#include "env/config.h"
#include "env/copies.h"
#include "env/lock.h"
#include "env/scan.h"
#include "env/store.h"
#include "env/walk.h"
#include "report/report.h"
#include "storage/confine.h"
#include "storage/sys.h"
#include "format.h"

// The object behind the opaque C type. open_env builds it with malloc and placement new, so it
// must end through destroy, never through delete.
struct kvs {
    EnvStore store;
    int lock_fd = -1;
    // The process that opened it.  A child made by fork inherits the lock
    // descriptor, which shares the lock with the parent's: the child may
    // read, but never write, nor release the parent's lock.
    pid_t owner = 0;
    // The handle's own reporter, or none (the process's).
    kvs_reporter reporter = nullptr;
    void* reporter_ctx = nullptr;
    // The lock file, while it is in the table of held locks.
    bool held = false;
    // Device and inode together identify the lock file, so two paths leading to the same file
    // still collide. Meaningful only while held is true.
    dev_t lock_dev = 0;
    ino_t lock_ino = 0;
    // Link of the list at held_list, guarded by held_lock. A handle has to be unlinked before its
    // memory is freed.
    kvs* next_held = nullptr;
};

namespace {

// The lock files that this process's handles hold.  A second handle on one
// of them is turned down at once: flock through a second open of the file
// would wait for the first, in the same process, for ever.
pthread_mutex_t held_lock = PTHREAD_MUTEX_INITIALIZER;
kvs* held_list = nullptr;

// Called back by kvstore_lock with the opened lock file's stat; ctx is the handle being opened.
// The search and the insertion share one hold of the mutex, so two threads opening the same file
// cannot both find it free. On false the handle is left unchanged.
bool claim_lock(void* ctx, const struct stat& st) {
    kvs* env = static_cast<kvs*>(ctx);
    pthread_mutex_lock(&held_lock);
    bool free_here = true;
    for (const kvs* h = held_list; h; h = h->next_held)
        if (h->lock_dev == st.st_dev && h->lock_ino == st.st_ino) free_here = false;
    if (free_here) {
        env->held = true;
        env->lock_dev = st.st_dev;
        env->lock_ino = st.st_ino;
        env->next_held = held_list;
        held_list = env;
    }
    pthread_mutex_unlock(&held_lock);
    return free_here;
}

// Does nothing for a handle that never entered the table, so destroy can call it after any failed
// open.
void unclaim_lock(kvs* env) {
    if (!env->held) return;
    pthread_mutex_lock(&held_lock);
    // p addresses the link that leads to an entry, so the head needs no case of its own: in A, B,
    // C, removing B makes A's next_held point at C, and removing A makes held_list point at B.
    for (kvs** p = &held_list; *p; p = &(*p)->next_held)
        if (*p == env) {
            *p = env->next_held;
            break;
        }
    pthread_mutex_unlock(&held_lock);
    env->held = false;
}

// Asks for the pid at each call: fork copies owner into the child along with the rest of the
// memory, but the child's own pid differs.
bool opened_here(const kvs* env) { return env->owner == getpid(); }

const char* invalid() {
    errno = EINVAL;
    return nullptr;
}

// Neither resets the store nor gives up the lock descriptor: callers do both first. The table
// entry goes while the object is still alive, then the destructor runs, then the raw memory is
// freed.
void destroy(kvs* env) {
    unclaim_lock(env);
    env->~kvs();
    free(env);
}

int open_env(kvs** env, const struct kvs_options* opts, kvs_reporter fn, void* ctx, int timeout_ms = -1,
             unsigned flags = 0) {
    // Past this check *env is cleared, so every later failure leaves the caller with a null
    // handle.
    if (!env) return -EINVAL;
    *env = nullptr;
    void* mem = malloc(sizeof(kvs));
    if (!mem) return -ENOMEM;
    kvs* h = new (mem) kvs;
    h->reporter = fn;
    h->reporter_ctx = ctx;
    ReportScope scope(fn, ctx);
    EnvOptions& options = h->store.opts;
    if (opts && opts->config) options.config_file = opts->config;
    options.lockname = opts ? opts->lock_dir : nullptr;

    const LockClaim claim{claim_lock, h};
    // The lock comes before the load, so that no other process holding it can be writing while the
    // image is read. A failure here leaves no descriptor to release, and destroy withdraws the
    // claim if it had already been entered.
    int fd = kvstore_lock(options.lockname, &claim, timeout_ms);
    if (fd < 0) {
        destroy(h);
        return fd;
    }
    h->lock_fd = fd;
    h->owner = getpid();
    if (int rc = kvstore_load(&h->store)) {
        // The devices are probed: the copies can be looked at one by one.
        if (rc == -EIO && (flags & KVS_OPEN_ANY_COPY) && kvstore_copy_count(&h->store) > 0) {
            // The handle lives on without an image, so loaded() is false for it, while read_one
            // still works from the store's devices. The lock stays held until kvs_close.
            kvstore_release(&h->store);
            *env = h;
            return 0;
        }
        // The lock is released before destroy takes the handle out of the table, so a second open
        // in this process is turned down until then instead of waiting on it.
        kvstore_reset(&h->store);
        kvstore_unlock(fd);
        destroy(h);
        return rc;
    }
    *env = h;
    return 0;
}

bool loaded(const kvs* env) { return env->store.state.image != nullptr; }

// Deleter for buffers from malloc, which unique_ptr would otherwise pass to delete.
struct FreeBuf {
    void operator()(void* p) const { free(p); }
};

static_assert(int(FLAG_NONE) == KVS_SCHEME_NONE && int(FLAG_BOOLEAN) == KVS_SCHEME_BOOLEAN &&
                  int(FLAG_INCREMENTAL) == KVS_SCHEME_COUNTER,
              "the library's schemes are the store's");

// Reads copy `copy` into a fresh image and fills `info`.
int read_one(const kvs* env, int copy, uint8_t** image, struct kvs_copy_info* info,
             struct kvs_ecc_info* wear = nullptr) {
    *image = nullptr;
    const EnvStore& s = env->store;
    if (copy < 0 || copy >= kvstore_copy_count(&s)) return -EINVAL;
    auto* buf = static_cast<uint8_t*>(malloc(ENV_IMAGE_SIZE));
    if (!buf) return -ENOMEM;
    CopyState st;
    if (int rc = kvstore_read_copy(&s, copy, buf, &st)) {
        free(buf);
        return rc;
    }
    const EnvDevice& d = s.devices[copy];
    *info = kvs_copy_info{};
    info->device = d.devname;
    info->offset = d.kind == KIND_UBI ? 0 : d.devoff;
    info->kind = kvstore_copy_kind(&s, copy);
    info->scheme = s.state.flag_scheme;  // as the load decided it
    info->readable = st.readable;
    info->crc_valid = st.crc_valid;
    info->erased = st.erased;
    info->damaged = st.damaged;
    info->terminated = st.terminated;
    info->flags = st.flags;
    info->current = loaded(env) && !s.state.defaults_loaded && s.state.dev_current == copy;
    info->bad_blocks = st.bad_blocks;
    info->force_ro = st.force_ro;
    info->ro_lock = st.ro_lock;
    memcpy(info->error, st.error, sizeof(info->error));
    if (wear) {
        *wear = kvs_ecc_info{};
        wear->measured = st.readable && st.ecc.taken;
        if (wear->measured) {
            wear->per_step = st.ecc.per_step;
            wear->corrected_bitflips = st.ecc.corrected;
            wear->max_bitflips = st.ecc.max_bitflips;
            wear->uncorrectable_errors = st.ecc.uncorrectable;
            wear->worn = st.worn;
        }
        wear->bitflip_threshold = wear->measured ? st.ecc.threshold : -1;
    }
    if (!st.readable) {
        free(buf);
        return 0;
    }
    *image = buf;
    return 0;
}

// A handle opened on a copy that cannot be read: loads what the readable
// copies give, for kvs_repair to write the others from.  0 with the image
// loaded, 1 when every copy reads valid now, or a negative errno with
// nothing loaded.
int load_for_repair(kvs* env, bool use_defaults) {
    bool whole = false;
    const int rc = kvstore_load_readable(&env->store, use_defaults, &whole);
    if (rc == -ENODATA) fail("No valid copy: a copy cannot be read");
    return rc ? rc : whole ? 1 : 0;
}

// Back to nothing loaded, as the open left the handle.
void unload(kvs* env) {
    EnvState& state = env->store.state;
    kvstore_release(&env->store);
    state.dirty = 0;
    state.defaults_loaded = false;
}

// The default environment in memory written into every copy in turn: the
// commit writes the other copy of a pair, then the first one again.
int write_defaults(EnvStore& s) {
    for (int i = 0; i < (s.state.redundant ? 2 : 1); i++) {
        s.state.dirty = 1;
        if (kvstore_store(&s)) return -EIO;
    }
    return 0;
}

// read_one stores the internal kind in the public record without translation, so renumbering
// either enum has to stop the build.
static_assert(int(COPY_FILE) == KVS_KIND_FILE && int(COPY_NOR) == KVS_KIND_NOR && int(COPY_NAND) == KVS_KIND_NAND &&
              int(COPY_DATAFLASH) == KVS_KIND_DATAFLASH && int(COPY_UBI) == KVS_KIND_UBI &&
              int(COPY_BLOCK) == KVS_KIND_BLOCK);

}  // namespace

extern "C" {

int kvs_open(kvs** env, const struct kvs_options* opts) { return open_env(env, opts, nullptr, nullptr); }

int kvs_open_reported(kvs** env, const struct kvs_options* opts, kvs_reporter fn, void* ctx) {
    return open_env(env, opts, fn, ctx);
}

int kvs_is_default(const kvs* env) {
    if (!env) return -EINVAL;
    return env->store.state.defaults_loaded ? 1 : 0;
}

const char* kvs_get(const kvs* env, const char* name) {
    // A name ends at the first '=' of its entry, so one holding '=' could match nothing; it is an
    // invalid argument rather than ENOENT.
    if (!env || !name || strchr(name, '=')) return invalid();
    if (!loaded(env)) {
        errno = EIO;
        return nullptr;
    }
    ReportScope scope(env->reporter, env->reporter_ctx);
    bool not_terminated = false;
    const char* value = kvstore_find(&env->store, name, &not_terminated);
    // A definition found ahead of a missing end marker still counts; the marker matters only when
    // the search finds nothing.
    if (value) return value;
    if (not_terminated) report_not_terminated();
    errno = not_terminated ? EBADMSG : ENOENT;
    return nullptr;
}

const char* kvs_next(const kvs* env, const char* entry) {
    if (!env) return invalid();
    if (!loaded(env)) {
        errno = EIO;
        return nullptr;
    }
    ReportScope scope(env->reporter, env->reporter_ctx);
    int err = 0;
    const char* next = kvstore_next_entry(&env->store, entry, &err);
    if (!next && err == EBADMSG) report_not_terminated();
    // At the regular end err is 0, and storing it lets the caller tell the end from a failure.
    // When an entry is returned, errno is not set here.
    if (!next) errno = err;
    return next;
}

int kvs_set(kvs* env, const char* name, const char* value) {
    if (!env || !name) return -EINVAL;
    if (!opened_here(env)) return -EBUSY;
    if (!loaded(env)) return -EIO;
    ReportScope scope(env->reporter, env->reporter_ctx);
    // The words of "kvput NAME VALUE": the value as one word, none for a
    // deletion.
    if (value && !*value) value = nullptr;
    // value serves as an array of one word; with a count of 0, for a deletion, there are no words.
    return kvstore_set(&env->store, name, &value, value ? 1 : 0);
}

int kvs_commit(kvs* env) {
    if (!env) return -EINVAL;
    if (!opened_here(env)) return -EBUSY;
    if (!loaded(env)) return -EIO;
    ReportScope scope(env->reporter, env->reporter_ctx);
    return kvstore_store(&env->store);
}

void kvs_close(kvs* env) {
    if (!env) return;
    {
        // The inner block ends this scope before destroy frees the handle.
        ReportScope scope(env->reporter, env->reporter_ctx);
        kvstore_reset(&env->store);
    }
    // In a child the lock is the parent's still: its descriptor goes, the
    // lock stays.
    if (opened_here(env)) kvstore_unlock(env->lock_fd);
    else sys->close(env->lock_fd);
    // In a child this unlinks the handle from the child's own copy of the table; the parent's
    // table is untouched.
    destroy(env);
}

void kvs_set_reporter(kvs_reporter fn, void* ctx) { report_set_sink(fn, ctx); }

int kvs_open_wait(kvs** env, const struct kvs_options* opts, kvs_reporter fn, void* ctx, int timeout_ms,
                  unsigned flags) {
    return open_env(env, opts, fn, ctx, timeout_ms, flags);
}

int kvs_is_loaded(const kvs* env) {
    if (!env) return -EINVAL;
    return loaded(env) ? 1 : 0;
}

int kvs_copy_count(const kvs* env) {
    if (!env) return -EINVAL;
    return kvstore_copy_count(&env->store);
}

int kvs_copy_status(const kvs* env, int copy, struct kvs_copy_info* info) {
    return kvs_copy_read(env, copy, nullptr, nullptr, info);
}

int kvs_copy_read(const kvs* env, int copy, char** area, size_t* size, struct kvs_copy_info* info) {
    // An area without a place for its size is refused, and so is a call that asks for neither area
    // nor info. The latter also catches a null info from kvs_copy_status.
    if (!env || (area && !size) || (!area && !info)) return -EINVAL;
    ReportScope scope(env->reporter, env->reporter_ctx);
    struct kvs_copy_info own;
    if (!info) info = &own;
    uint8_t* image;
    if (int rc = read_one(env, copy, &image, info)) return rc;
    // Frees the image on every return below, also when the second malloc fails; a null image is
    // fine.
    std::unique_ptr<uint8_t, FreeBuf> held(image);
    if (!area) return 0;
    *area = nullptr;
    *size = 0;
    if (!image) return 0;
    // The header before the data differs between a single copy and a pair, so the offset follows
    // the configuration.
    const size_t offset = env_data_offset(env->store.state.redundant);
    const size_t bytes = ENV_IMAGE_SIZE - offset;
    char* out = static_cast<char*>(malloc(bytes));
    if (!out) return -ENOMEM;
    // The caller gets a buffer of its own because free needs the start of an allocation, which
    // image + offset is not.
    memcpy(out, image + offset, bytes);
    *area = out;
    *size = bytes;
    return 0;
}

int kvs_copy_ecc(const kvs* env, int copy, struct kvs_copy_info* info, struct kvs_ecc_info* wear) {
    if (!env || !wear) return -EINVAL;
    ReportScope scope(env->reporter, env->reporter_ctx);
    struct kvs_copy_info own;
    uint8_t* image;
    if (int rc = read_one(env, copy, &image, info ? info : &own, wear)) return rc;
    free(image);
    return 0;
}

int kvs_repair(kvs* env, int use_defaults) {
    if (!env) return -EINVAL;
    if (!opened_here(env)) return -EBUSY;
    ReportScope scope(env->reporter, env->reporter_ctx);
    EnvStore& s = env->store;
    EnvState& state = s.state;
    if (!loaded(env)) {
        // A copy could not be read: it is written from the valid one, or
        // from the defaults when none is.  A failed write leaves the
        // handle as it was, with nothing loaded.
        if (int rc = load_for_repair(env, (use_defaults & ~KVS_REPAIR_IN_PLACE) != 0)) return rc;
        const int rc = state.defaults_loaded ? write_defaults(s) : kvstore_store(&s) ? -EIO : 0;
        if (rc) unload(env);
        return rc;
    }
    if (state.defaults_loaded) {
        if (!(use_defaults & ~KVS_REPAIR_IN_PLACE)) {
            fail("No valid copy: the default environment is in use");
            return -ENODATA;
        }
        return write_defaults(s);
    }
    struct kvs_copy_info info[2];
    struct kvs_ecc_info wear[2];
    const int current = state.redundant ? state.dev_current : 0;
    for (int i = 0; i < (state.redundant ? 2 : 1); i++) {
        uint8_t* image;
        if (int rc = read_one(env, i, &image, &info[i], &wear[i])) return rc;
        free(image);
    }
    if (!state.redundant) {
        // The one copy is rewritten in place: erased first, so that a power
        // cut before its last page is programmed leaves no environment.
        if (!info[0].crc_valid || !wear[0].worn) return 1;
        if (!(use_defaults & KVS_REPAIR_IN_PLACE)) return 2;
        state.dirty = 1;
        return kvstore_store(&s) ? -EIO : 0;
    }
    const int other = 1 - current;
    if (!info[other].crc_valid) {
        state.dirty = 1;
        drop_twin(state);
        return kvstore_store(&s) ? -EIO : 0;
    }
    // Both valid: a worn copy is scrubbed by ordinary commits of the loaded
    // environment, each a whole copy written into the copy that is not the
    // loaded one.  The other copy first: once it is written it is the
    // loaded one, and only then is the worn loaded copy written in its
    // turn.  A power cut at any point leaves a valid copy with this
    // environment, never the older one of the other copy alone.
    if (!wear[current].worn && !wear[other].worn) return 1;
    for (int step = 0; step < (wear[current].worn ? 2 : 1); step++) {
        state.dirty = 1;
        drop_twin(state);
        if (kvstore_store(&s)) return -EIO;
    }
    return 0;
}

const char* kvs_defaults(size_t* size) {
    if (size) *size = default_environment.size();
    return default_environment.data();
}

int kvs_export(const kvs* env, int format, const char* prefix, int fd) {
    if (!env) return -EINVAL;
    if (!loaded(env)) return -EIO;
    ReportScope scope(env->reporter, env->reporter_ctx);
    // Exports the environment in memory, so changes made by kvs_set show up before they are
    // committed.
    return kvs_format_export(env->store.state.data, env->store.state.ENV_SIZE, format, prefix, fd);
}

int kvs_diff(const kvs* env, int fd) {
    if (!env) return -EINVAL;
    if (!loaded(env)) return -EIO;
    ReportScope scope(env->reporter, env->reporter_ctx);
    const EnvState& state = env->store.state;
    if (!state.redundant) {
        fail("A single copy: no other copy to compare with");
        return -ENOTSUP;
    }
    // With the defaults loaded no copy is current, and 0 merely picks the copy to name. Messages
    // count from 1, so it appears as "Copy 1".
    const int current = state.defaults_loaded ? 0 : state.dev_current;
    const int other = 1 - current;
    if (state.defaults_loaded) {
        fail("Copy %d (%s) is not valid: no difference to show", current + 1, env->store.devices[current].devname);
        return -EBADMSG;
    }
    struct kvs_copy_info info;
    uint8_t* image;
    if (int rc = read_one(env, other, &image, &info)) return rc;
    std::unique_ptr<uint8_t, FreeBuf> held(image);
    // An unreadable copy has no image, and a damaged one has an image with a failing CRC; neither
    // may reach the comparison, which would show garbage as changes.
    if (!image || !info.crc_valid) {
        fail("Copy %d (%s) is not valid: no difference to show", other + 1, info.device);
        return -EBADMSG;
    }
    // The loaded side goes first, so its values become the "+" lines. Only a pair gets this far,
    // hence the fixed true for the offset and one size for both areas.
    return kvs_format_diff(state.data, state.ENV_SIZE, reinterpret_cast<const char*>(image) + env_data_offset(true),
                           state.ENV_SIZE, fd);
}

int kvs_confine(kvs* env, int writes) {
    if (!env || writes < KVS_CONFINE_NO_WRITE || writes > KVS_CONFINE_EVERY_COPY) return -EINVAL;
    if (writes != KVS_CONFINE_NO_WRITE && !opened_here(env)) return -EBUSY;
    EnvStore& s = env->store;
    const int copies = kvstore_copy_count(&s);
    if (copies < 1) return -EINVAL;
    ReportScope scope(env->reporter, env->reporter_ctx);
    // The loaded copy is the one a commit does not write; with nothing
    // loaded, or for several writes, every copy may be written.
    const int current = writes == KVS_CONFINE_COMMIT && loaded(env) ? s.state.dev_current : -1;
    errno = 0;
    const int rc = confine_writes(std::span(s.devices, size_t(copies)), current, writes != KVS_CONFINE_NO_WRITE);
    if (rc < 0) return errno ? -errno : -EIO;
    return rc;
}

}  // extern "C"

int kvs_walk(const char* area, size_t size, kvs_entry_fn fn, void* ctx) {
    if (!area || !fn) return -EINVAL;
    switch (env_walk(area, size, [&](std::string_view entry) { return fn(ctx, entry.data(), entry.size()) != 0; })) {
    case WALK_END: return 0;
    case WALK_STOPPED: return 1;
    default: return -EBADMSG;
    }
}
