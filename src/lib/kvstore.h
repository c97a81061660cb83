// SPDX-License-Identifier: MIT
/*
 * libkvstore: read and change the bootloader environment from a program,
 * with the same storage code, checks, lock and write guarantees as the
 * kvshow and kvput commands.
 *
 *     kvs *env;
 *     if (kvs_open(&env, NULL) == 0) {
 *         const char *count = kvs_get(env, "bootcount");
 *         kvs_set(env, "bootcount", "1");
 *         kvs_set(env, "upgrade_available", NULL);
 *         kvs_commit(env);
 *         kvs_close(env);
 *     }
 *
 * Each handle is an environment of its own: its configuration, its lock,
 * its image and its commits.  A process may hold several handles on
 * different configurations, which need different lock directories: a
 * second kvs_open on a lock file that a handle of this process holds
 * returns -EBUSY at once.  Handles may be used from different threads at
 * the same time, each handle by one thread at a time (a handle shared
 * between threads needs the caller's own mutex).  Link with -lkvstore
 * (pkg-config kvstore).
 *
 * Writing an eMMC boot partition clears its force_ro switch for the write;
 * meanwhile SIGINT, SIGTERM and SIGHUP are held back in the calling thread
 * (pthread_sigmask), so that the switch is set again before such a signal
 * ends the process.  Other threads are not affected: a signal that one of
 * them takes during that time acts at once.
 *
 * After fork the child shares the parent's lock (flock belongs to the open
 * file description, which the two share).  So in any process but the one
 * whose kvs_open returned the handle, the environment can be read, kvs_set
 * and kvs_commit return -EBUSY, and kvs_close only closes that process's
 * lock descriptor: the lock stays held by the opener.
 */
#ifndef KVSTORE_H
#define KVSTORE_H

#include <stddef.h>

#define KVS_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Where the environment is.  A NULL record, or a NULL field, means the
 * tool's default: /etc/kvstore.config, and the lock directory /var/lock.
 * Options added later come as new functions; this record stays as it is. */
struct kvs_options {
    const char *config;   /* the configuration file naming the copies */
    const char *lock_dir; /* directory of the lock file kvshow.lock */
};

typedef struct kvs kvs;

/* Takes the lock and loads the environment: the configuration file is read
 * anew at each open.  The lock is the one kvshow and kvput take
 * (kvshow.lock in the lock directory), so they and every library user
 * exclude one another; kvs_open blocks while another process holds it, and
 * the lock is held until kvs_close.  A program that runs kvput while it
 * holds an open environment therefore deadlocks.
 * Returns 0 with *env set, or a negative errno value with *env NULL:
 * -EINVAL (NULL env; configuration, devices, sizes or flash types), -ENOMEM,
 * -EIO (a copy could not be read), -EBUSY (a handle of this process holds
 * the same lock file), or the error of opening or locking the lock file. */
KVS_API int kvs_open(kvs **env, const struct kvs_options *opts);

/* The same with a reporter of the handle's own (see kvs_set_reporter): it
 * receives the lines of the load and of every later call on this handle,
 * in whichever thread the call is made, instead of the process's reporter.
 * A NULL fn gives the handle none: the process's reporter, or printing. */
typedef void (*kvs_reporter)(void *ctx, int to_stdout, const char *line);
KVS_API int kvs_open_reported(kvs **env, const struct kvs_options *opts, kvs_reporter fn, void *ctx);

/* 1 when no stored copy was valid and the default environment was loaded,
 * 0 otherwise, -EINVAL for NULL. */
KVS_API int kvs_is_default(const kvs *env);

/* The value of the first definition of name, or NULL: errno ENOENT when it
 * is not defined, EBADMSG where the data area ends without its end marker
 * before a definition ("## Error: environment not terminated" is reported),
 * EINVAL for a NULL env or name, or a name holding '='. */
KVS_API const char *kvs_get(const kvs *env, const char *name);

/* Iterates over the stored entries, in the order and form kvshow prints
 * them: NULL gives the first "name=value" entry, an entry gives the one
 * behind it.  NULL after the last entry with errno 0; NULL with errno
 * EBADMSG where the data area is not terminated ("## Error: environment
 * not terminated" is reported); NULL with errno EINVAL for a NULL env, or
 * an entry that does not point at a byte other than NUL in the loaded data
 * area. */
KVS_API const char *kvs_next(const kvs *env, const char *entry);

/* Creates, changes or deletes (value NULL or "") one variable in memory,
 * with exactly the checks of "kvput NAME VALUE" ("kvput NAME" for a
 * deletion) and their messages: the name, the type from .flags or the
 * built-in list, the access rule, the room left.  name and value may be
 * strings of the loaded environment itself, such as a value kvs_get
 * returned.  Returns 0; -EINVAL (NULL env or name, a '=' in the name, a
 * value its type refuses, a data area without its end); -EROFS (refused by
 * the access rule); -ENOSPC (no room: nothing changed); -ENOMEM (no memory
 * for the copy of a name or value inside the loaded environment: nothing
 * changed); -EBUSY (called in a process other than the one that opened
 * env: nothing changed). */
KVS_API int kvs_set(kvs *env, const char *name, const char *value);

/* Writes storage when anything changed since the load or the last commit.
 * For the first commit that includes what the load marks for writing (the
 * defaults loaded, the two copies of a pair differing or one failing its
 * CRC), exactly as kvput would write.  A pair gets its other copy written,
 * which then becomes the loaded copy: a further kvs_set and kvs_commit
 * writes the other copy again, and a commit with nothing changed writes
 * nothing, so the copy just written is never written over.  Returns 0, or
 * a negative errno value: -EIO after the storage's messages, the
 * environment in memory then as before the call; -EINVAL for a NULL env;
 * -EBUSY in a process other than the one that opened env, which writes
 * nothing. */
KVS_API int kvs_commit(kvs *env);

/* Releases the image and the lock, without committing, and frees the
 * handle.  NULL does nothing.  In a process
 * other than the one that opened env it releases the image and closes the
 * lock descriptor without unlocking: the lock stays the opener's. */
KVS_API void kvs_close(kvs *env);

/* Pointers that kvs_get and kvs_next return point into the loaded image:
 * they stay valid until the next kvs_set, kvs_commit or kvs_close. */

/* Receives every diagnostic the tool would print, one line at a time,
 * without its newline; to_stdout tells the stream kvput would have used
 * (refusals by an access rule and type checks go to standard output, the
 * rest to standard error).  The lines are those the load, the checks and
 * the write print; the closing lines that kvput adds after a failed load
 * or write ("Error: environment not initialized", "Error: can't write
 * kvstore to flash") are not among them.  NULL restores printing.  The
 * library never opens, closes or redirects the caller's standard
 * descriptors; without a reporter it writes its messages to them as the
 * tool does.  It is the process's reporter, for every handle opened without
 * one of its own; it may be set at any time, from any thread. */
KVS_API void kvs_set_reporter(kvs_reporter fn, void *ctx);

/* ---- Since KVSTORE_1.1: the copies one by one, repair, export. ---- */

/* Flags of kvs_open_wait. */
#define KVS_OPEN_ANY_COPY 1u /* open even when a copy cannot be read */

/* kvs_open_reported with a bounded wait for the lock and flags.
 * timeout_ms < 0 waits as long as the lock is held, as kvs_open does;
 * 0 fails at once when another process holds it; otherwise it waits that
 * many milliseconds at most.  A wait that runs out returns -ETIMEDOUT
 * ("Error locking file FILE: held by another process" is reported).
 * With KVS_OPEN_ANY_COPY, a load that fails because a copy cannot be read
 * (-EIO) still returns the handle, with no environment loaded: the
 * kvs_copy_status and kvs_copy_read calls work on it, kvs_get and kvs_next return NULL with
 * errno EIO, and kvs_set, kvs_commit, kvs_export and kvs_diff return
 * -EIO; kvs_repair writes the copies that cannot be read (see there).
 * kvs_is_loaded tells the two apart.  Other errors as kvs_open. */
KVS_API int kvs_open_wait(kvs **env, const struct kvs_options *opts, kvs_reporter fn, void *ctx,
                          int timeout_ms, unsigned flags);

/* 1 when the handle holds a loaded environment, 0 when it was opened with
 * KVS_OPEN_ANY_COPY and a copy could not be read; -EINVAL for NULL. */
KVS_API int kvs_is_loaded(const kvs *env);

/* The number of configured copies: 1, or 2 for a redundant pair;
 * -EINVAL for NULL. */
KVS_API int kvs_copy_count(const kvs *env);

/* The kind of storage a copy is on. */
enum kvs_kind {
    KVS_KIND_FILE = 0,
    KVS_KIND_NOR = 1,
    KVS_KIND_NAND = 2,
    KVS_KIND_DATAFLASH = 3,
    KVS_KIND_UBI = 4,   /* a UBI volume, also one seen as an MTD device */
    KVS_KIND_BLOCK = 5,
};

/* How the flags bytes of a pair tell the newer copy. */
enum kvs_scheme {
    KVS_SCHEME_NONE = 0,    /* a single copy */
    KVS_SCHEME_BOOLEAN = 1, /* NOR, DataFlash: 1 active, 0 obsolete */
    KVS_SCHEME_COUNTER = 2, /* the rest: a counter, the higher one newer (255 before 0) */
};

/* One copy as it is stored now, read anew from its device.  This record
 * stays as it is: what comes later comes in a new call. */
struct kvs_copy_info {
    const char *device; /* the configured path; valid while the handle is */
    long long offset;   /* the copy's byte position on it (0 for UBI volumes) */
    int kind;           /* enum kvs_kind */
    int scheme;         /* enum kvs_scheme of the configuration */
    int readable;       /* 1 when the copy could be read whole */
    int crc_valid;      /* 1 when its stored CRC-32 matches its data area */
    /* 1 when the copy was never written: every byte of it (CRC word, flags
     * byte and data area) 0xFF, as erased flash reads, or every byte 0x00,
     * as a new file or a zeroed partition reads. */
    int erased;
    int damaged;        /* readable, CRC invalid, and not erased */
    int terminated;     /* the data area holds its end marker (an empty entry) */
    int flags;          /* the flags byte of a pair's copy, -1 for a single copy */
    int current;        /* 1 for the copy that the handle loaded */
    int bad_blocks;     /* NAND: bad blocks stepped over while reading it */
    int force_ro;       /* eMMC boot partition: force_ro 0 or 1; -1 when none */
    int ro_lock;        /* its ro_lock_until_next_power_on (0, 1, 2); -1 when none */
    char error[160];    /* not readable: the read's first message */
};

/* Reads the copy of index `copy` and describes it in *info.  The index
 * counts from 0: 0 is the first line of the configuration (copy 1 of
 * kvstore(8)), 1 the second (copy 2).  A copy that cannot be read is no
 * failure: readable is 0 and error holds the message, which is also
 * reported as a warning.  0, or -EINVAL (NULL argument, no such copy),
 * -ENOMEM. */
KVS_API int kvs_copy_status(const kvs *env, int copy, struct kvs_copy_info *info);

/* The same, and the copy's data area whatever its state: *area is set to
 * a malloc'ed copy of it (the caller frees it) of *size bytes, NULL when
 * the copy could not be read.  info may be NULL. */
KVS_API int kvs_copy_read(const kvs *env, int copy, char **area, size_t *size,
                          struct kvs_copy_info *info);

/* Repairs a pair running on one valid copy: writes the loaded environment
 * (with whatever kvs_set changed) into the other copy the way kvs_commit
 * does (its counter one up, or marked active and the loaded copy
 * obsolete).  Returns 0 after writing; 1 when nothing was to be done (a
 * single valid copy, or both copies of a pair valid, equal or not: the
 * older is the previous write); -ENODATA when no copy is valid ("No valid
 * copy: the default environment is in use" is reported), unless
 * use_defaults is set, which then writes the default environment into
 * every copy (both copies of a pair, one after the other); -EIO after the
 * storage's messages; -EINVAL for NULL; -EBUSY in a process other than the
 * opener's.
 * On a handle that KVS_OPEN_ANY_COPY opened with a copy that cannot be
 * read, it reads the copies again (their messages are not repeated) and
 * writes the copy that is not valid from the valid one, the way kvs_commit
 * does; with no valid copy it returns -ENODATA ("No valid copy: a copy
 * cannot be read" is reported), unless use_defaults is set, which writes
 * the default environment into every copy.  After it returns 0 or 1 the
 * handle holds the loaded environment (kvs_is_loaded is 1); after a
 * failure it holds none, as before the call.  -EINVAL also for a pair of
 * incompatible flash types ("Incompatible flash types!"), -ENOMEM. */
KVS_API int kvs_repair(kvs *env, int use_defaults);

/* The default environment that a load falls back to, as stored: entries
 * "name=value" each ended by NUL, then an empty entry; *size (when not
 * NULL) its bytes, the last NUL included.  It is never freed. */
KVS_API const char *kvs_defaults(size_t *size);

/* The formats of kvs_export. */
enum kvs_format {
    KVS_FORMAT_SHELL = 0, /* PREFIXname='value' lines for the shell's `.` */
    KVS_FORMAT_JSON = 1,  /* one JSON object on one line */
    KVS_FORMAT_NUL = 2,   /* PREFIXname=value ended by NUL, for xargs -0 */
};

/* Writes the loaded environment to fd in `format`, first definitions in
 * the order of the environment, each name behind `prefix` (NULL for
 * none).  The shell format leaves out a name that is not a shell name
 * ("Warning: skipping NAME: not a shell name" is reported).  0, or a negative
 * errno: -EINVAL (NULL env, unknown format, a prefix that does not begin
 * a shell name), -EBADMSG (the data area has no end marker), -EIO (nothing
 * loaded), or the failed write's.  See kvstore(8) for the formats. */
KVS_API int kvs_export(const kvs *env, int format, const char *prefix, int fd);

/* Writes what the last write of a pair changed to fd: the loaded copy
 * against the other one, "-name=old" and "+name=new" lines (see
 * kvstore(8)).  0; -ENOTSUP for a single copy; -EBADMSG when either copy
 * of the pair is not valid ("Copy N (DEVICE) is not valid: no difference
 * to show" is reported); -EIO, -ENOMEM, or the failed write's. */
KVS_API int kvs_diff(const kvs *env, int fd);

/* ---- Since KVSTORE_1.2: the caller's own confinement. ---- */

/* What kvs_confine leaves the process to write. */
enum kvs_confinement {
    KVS_CONFINE_NO_WRITE = 0,   /* nothing at all: for a reader */
    KVS_CONFINE_COMMIT = 1,     /* the copies, and the switch that the next write needs */
    KVS_CONFINE_EVERY_COPY = 2, /* the copies, and the switch of every one of them */
};

/* The library never restricts its caller; a program that asks for it gets
 * the restriction kvshow and kvput put on themselves, with Landlock, once
 * the environment is loaded: the calling thread, and what it starts
 * afterwards, give up every file-system write but those that `writes`
 * keeps.  KVS_CONFINE_NO_WRITE keeps none.  KVS_CONFINE_COMMIT keeps
 * writing each copy of env (the device node, UBI volume or file that the
 * configured path leads to, that alone); for a single copy in a plain
 * file, making and removing files in its directory, with the replacement
 * of the next commit made now (the one replacement there is: a later
 * commit of that copy fails with -EIO); and writing the force_ro switch
 * of the block device that the next kvs_commit or kvs_repair writes (the
 * other copy of a pair, not the loaded one).  KVS_CONFINE_EVERY_COPY
 * keeps the same with the switch of every copy: kvs_repair with
 * use_defaults, or a second commit, writes both copies of a pair.  With nothing loaded
 * (KVS_OPEN_ANY_COPY), KVS_CONFINE_COMMIT is KVS_CONFINE_EVERY_COPY.
 * Reads, device ioctls and the descriptors open already (the lock,
 * standard output) are not restricted.  The process also gets
 * no_new_privs (prctl PR_SET_NO_NEW_PRIVS): a program it runs gains no
 * privileges by set-user-ID.  The restriction lasts as long as the
 * process; a later call restricts it further.
 * Returns 0 when restricted; 1 when the kernel offers no restriction (no
 * Landlock, or a filter that refuses its calls): nothing changed; -EINVAL
 * (NULL env, another value of writes); -EBUSY (a writing confinement in a
 * process other than the opener's); or the negative errno value of the
 * failure, after its message ("Cannot restrict file-system access: ..."),
 * the restriction then not in force. */
KVS_API int kvs_confine(kvs *env, int writes);

/* ---- Since KVSTORE_1.3: the ECC figures of a copy on raw NAND. ---- */

/* What the ECC of raw NAND met while a copy was read, and whether the copy
 * is due to be rewritten.  This record stays as it is: what comes later
 * comes in a new call. */
struct kvs_ecc_info {
    /* 1 when the figures below were taken: a copy on raw NAND that could
     * be read whole; 0 for every other kind, and where the kernel gave
     * none (then every figure is 0 and worn is 0). */
    int measured;
    /* 1 when max_bitflips is the kernel's own (MEMREAD, Linux 6.1); 0 when
     * the figures are the device's ECC counters before and after a plain
     * read: these have no per-step maximum (max_bitflips is 0), and another
     * process reading the same chip meanwhile moves them too. */
    int per_step;
    unsigned corrected_bitflips;   /* bit flips the ECC corrected */
    unsigned max_bitflips;         /* the most of them in one ECC step */
    unsigned uncorrectable_errors; /* ECC steps beyond correction */
    /* The device's bitflip_threshold (sysfs), -1 where there is none. */
    int bitflip_threshold;
    /* 1 when the copy is to be rewritten: an uncorrectable step, or
     * max_bitflips at bitflip_threshold or above (with per_step 0,
     * corrected_bitflips stands for it), the rule by which the MTD layer
     * itself asks for data to be moved.  A read without any flip is never
     * worn; with no threshold known only an uncorrectable step counts. */
    int worn;
};

/* Bits of kvs_repair's second argument (since KVSTORE_1.3; the value 1
 * of KVSTORE_1.1 callers is KVS_REPAIR_DEFAULTS, and any value with a bit
 * other than KVS_REPAIR_IN_PLACE set still means use_defaults). */
#define KVS_REPAIR_DEFAULTS 1 /* write the default environment when no copy is valid */
#define KVS_REPAIR_IN_PLACE 2 /* rewrite a worn single copy on raw NAND in place */

/* Since KVSTORE_1.3 kvs_repair also scrubs a worn copy (kvs_ecc_info's
 * worn) of a loaded pair whose two copies are valid: it commits the loaded
 * environment as kvs_commit does, a whole copy at a time, into the other
 * copy first; when the loaded copy is the worn one, it then commits again,
 * which writes that copy in its turn.  A power cut at any point leaves a
 * valid copy that holds the loaded environment.  It returns 0 after the
 * writes, -EIO after a failed one (the copies written before it stay).
 * A worn single copy on raw NAND is rewritten in place only with
 * KVS_REPAIR_IN_PLACE (an erase followed by a power cut loses it): without
 * it kvs_repair writes nothing and returns 2. */

/* Reads copy `copy` as kvs_copy_status does, and describes it in *info
 * (which may be NULL) and its ECC figures in *wear: one read gives both.
 * 0, or -EINVAL (NULL env or wear, no such copy), -ENOMEM. */
KVS_API int kvs_copy_ecc(const kvs *env, int copy, struct kvs_copy_info *info, struct kvs_ecc_info *wear);

/* ---- Since KVSTORE_1.4: the walk over a data area. ---- */

/* Receives one entry of the walk: `entry` points at it inside the area,
 * NUL-terminated, `len` its bytes without the NUL.  0 goes on to the next
 * entry; any other value stops the walk. */
typedef int (*kvs_entry_fn)(void *ctx, const char *entry, size_t len);

/* Walks a data area as the store walks its own: `size` bytes at `area`
 * holding entries, each ended by NUL, then an empty entry (the end marker),
 * as kvs_copy_read and kvs_defaults give them.  Hands each entry to fn in
 * storage order.  It reads no byte at or beyond area + size, and does no
 * I/O, no allocation and no report: a damaged area is the caller's to
 * name.  Returns 0 at the end marker (at once for an area whose first byte
 * is NUL); 1 when fn stopped the walk; -EBADMSG when an entry has no NUL
 * before the bound, or its NUL is the last byte with no room left for the
 * end marker (size 0 as well), the entries before it having been handed to
 * fn; -EINVAL for a NULL area or fn. */
KVS_API int kvs_walk(const char *area, size_t size, kvs_entry_fn fn, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* KVSTORE_H */
