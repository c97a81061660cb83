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

#include <new>

#include "env/config.h"
#include "env/lock.h"
#include "env/scan.h"
#include "env/store.h"
#include "report/report.h"
#include "storage/sys.h"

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
    dev_t lock_dev = 0;
    ino_t lock_ino = 0;
    kvs* next_held = nullptr;
};

namespace {

// The lock files that this process's handles hold.  A second handle on one
// of them is turned down at once: flock through a second open of the file
// would wait for the first, in the same process, for ever.
pthread_mutex_t held_lock = PTHREAD_MUTEX_INITIALIZER;
kvs* held_list = nullptr;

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

void unclaim_lock(kvs* env) {
    if (!env->held) return;
    pthread_mutex_lock(&held_lock);
    for (kvs** p = &held_list; *p; p = &(*p)->next_held)
        if (*p == env) {
            *p = env->next_held;
            break;
        }
    pthread_mutex_unlock(&held_lock);
    env->held = false;
}

bool opened_here(const kvs* env) { return env->owner == getpid(); }

const char* invalid() {
    errno = EINVAL;
    return nullptr;
}

void destroy(kvs* env) {
    unclaim_lock(env);
    env->~kvs();
    free(env);
}

int open_env(kvs** env, const struct kvs_options* opts, kvs_reporter fn, void* ctx) {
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
    int fd = kvstore_lock(options.lockname, &claim);
    if (fd < 0) {
        destroy(h);
        return fd;
    }
    h->lock_fd = fd;
    h->owner = getpid();
    if (int rc = kvstore_load(&h->store)) {
        kvstore_reset(&h->store);
        kvstore_unlock(fd);
        destroy(h);
        return rc;
    }
    *env = h;
    return 0;
}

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
    if (!env || !name || strchr(name, '=')) return invalid();
    ReportScope scope(env->reporter, env->reporter_ctx);
    bool not_terminated = false;
    const char* value = kvstore_find(&env->store, name, &not_terminated);
    if (value) return value;
    if (not_terminated) report_not_terminated();
    errno = not_terminated ? EBADMSG : ENOENT;
    return nullptr;
}

const char* kvs_next(const kvs* env, const char* entry) {
    if (!env) return invalid();
    ReportScope scope(env->reporter, env->reporter_ctx);
    int err = 0;
    const char* next = kvstore_next_entry(&env->store, entry, &err);
    if (!next && err == EBADMSG) report_not_terminated();
    if (!next) errno = err;
    return next;
}

int kvs_set(kvs* env, const char* name, const char* value) {
    if (!env || !name) return -EINVAL;
    if (!opened_here(env)) return -EBUSY;
    ReportScope scope(env->reporter, env->reporter_ctx);
    // The words of "kvput NAME VALUE": the value as one word, none for a
    // deletion.
    if (value && !*value) value = nullptr;
    return kvstore_set(&env->store, name, &value, value ? 1 : 0);
}

int kvs_commit(kvs* env) {
    if (!env) return -EINVAL;
    if (!opened_here(env)) return -EBUSY;
    ReportScope scope(env->reporter, env->reporter_ctx);
    return kvstore_store(&env->store);
}

void kvs_close(kvs* env) {
    if (!env) return;
    {
        ReportScope scope(env->reporter, env->reporter_ctx);
        kvstore_reset(&env->store);
    }
    // In a child the lock is the parent's still: its descriptor goes, the
    // lock stays.
    if (opened_here(env)) kvstore_unlock(env->lock_fd);
    else sys->close(env->lock_fd);
    destroy(env);
}

void kvs_set_reporter(kvs_reporter fn, void* ctx) { report_set_sink(fn, ctx); }

}  // extern "C"
