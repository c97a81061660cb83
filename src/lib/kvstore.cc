// The library's functions: thin steps over the store that the tool uses.
#include "kvstore.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "env/config.h"
#include "env/image.h"
#include "env/lock.h"
#include "env/scan.h"
#include "env/store.h"
#include "flags/flags.h"
#include "report/report.h"
#include "storage/sys.h"

// The one open environment of the process: the store's state is
// process-wide, so the handle only stands for it.
struct kvs {
    int lock_fd;
    // The process that opened it.  A child made by fork inherits the lock
    // descriptor, which shares the lock with the parent's: the child may
    // read, but never write, nor release the parent's lock.
    pid_t owner;
};

namespace {

kvs the_env;
bool env_open;

bool is_open(const kvs* env) { return env && env == &the_env && env_open; }

bool opened_here(const kvs* env) { return env->owner == getpid(); }

const char* invalid() {
    errno = EINVAL;
    return nullptr;
}

}  // namespace

extern "C" {

int kvs_open(kvs** env, const struct kvs_options* opts) {
    if (!env) return -EINVAL;
    *env = nullptr;
    if (env_open) return -EBUSY;
    const char* lock_dir = opts ? opts->lock_dir : nullptr;
    EnvOptions options = default_opts;
    if (opts && opts->config) options.config_file = opts->config;
    options.lockname = lock_dir;

    int fd = kvstore_lock(lock_dir);
    if (fd < 0) return fd;
    int rc = kvstore_load(&options);
    if (rc) {
        kvstore_reset();
        kvstore_unlock(fd);
        return rc;
    }
    the_env.lock_fd = fd;
    the_env.owner = getpid();
    env_open = true;
    *env = &the_env;
    return 0;
}

int kvs_is_default(const kvs* env) {
    if (!is_open(env)) return -EINVAL;
    return env_state.defaults_loaded ? 1 : 0;
}

const char* kvs_get(const kvs* env, const char* name) {
    if (!is_open(env) || !name || strchr(name, '=')) return invalid();
    bool not_terminated = false;
    const char* value = kvstore_find(name, &not_terminated);
    if (value) return value;
    if (not_terminated) report_not_terminated();
    errno = not_terminated ? EBADMSG : ENOENT;
    return nullptr;
}

const char* kvs_next(const kvs* env, const char* entry) {
    if (!is_open(env)) return invalid();
    int err = 0;
    const char* next = kvstore_next_entry(entry, &err);
    if (!next && err == EBADMSG) report_not_terminated();
    if (!next) errno = err;
    return next;
}

int kvs_set(kvs* env, const char* name, const char* value) {
    if (!is_open(env) || !name) return -EINVAL;
    if (!opened_here(env)) return -EBUSY;
    if (name_has_equals(name)) return -EINVAL;
    if (value && !*value) value = nullptr;
    EnvScan scan;
    env_scan(name, &scan);
    // The words of "kvput NAME VALUE": the value as one word, none for a
    // deletion.
    char* words[] = {const_cast<char*>(value)};
    if (validate_set_args(name, words, value ? 1 : 0, flags_of(scan)) < 0) return -EINVAL;
    return kvstore_write_scanned(name, value, scan);
}

int kvs_commit(kvs* env) {
    if (!is_open(env)) return -EINVAL;
    if (!opened_here(env)) return -EBUSY;
    return kvstore_store();
}

void kvs_close(kvs* env) {
    if (!is_open(env)) return;
    kvstore_reset();
    // In a child the lock is the parent's still: its descriptor goes, the
    // lock stays.
    if (opened_here(env)) kvstore_unlock(the_env.lock_fd);
    else sys->close(the_env.lock_fd);
    the_env = kvs{};
    env_open = false;
}

void kvs_set_reporter(kvs_reporter fn, void* ctx) { report_set_sink(fn, ctx); }

}  // extern "C"
