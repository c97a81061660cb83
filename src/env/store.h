// SPDX-License-Identifier: MIT
// The environment store: one environment is one EnvStore value, its
// options, its two device records and its loaded state, and every store
// operation takes the store it works on.  Stores share nothing, so a
// process may hold several (on different configurations), each used by one
// thread at a time.
//
// The operations are defined by image.cc (load, release, confinement),
// print.cc (lookups, kvshow), update.cc (changes, the commit, kvput's
// words) and script.cc (kvput --script).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "env/config.h"
#include "env/image.h"

struct EnvStore {
    EnvOptions opts;
    EnvDevice devices[2] = {};  // a single copy leaves the second zero
    EnvState state = {};

    EnvStore() = default;
    explicit EnvStore(const EnvOptions& options) : opts(options) {}
    EnvStore(const EnvStore&) = delete;
    EnvStore& operator=(const EnvStore&) = delete;
    // kvstore_reset().
    ~EnvStore();
};

// Loads the environment (configuration, probing, reading, copy choice),
// after clearing what an earlier load left.  0; or -22 (configuration,
// probing, sizes, flash types), -12 (memory), -5 (a copy could not be
// read).
int kvstore_load(EnvStore* s);
// After a load that failed on a copy that cannot be read (-5), the
// devices probed and nothing loaded: loads what the copies that can be
// read give, to write the others from, without repeating the reads'
// messages.  The valid copy of a pair becomes the loaded copy; with no
// valid copy, `defaults` loads the default environment (over the copy
// that could be read, or a cleared image) as the load does, and without
// it the result is -61 (ENODATA).  The dirty flag is set, unless every
// copy now reads valid (`*whole`: nothing for a repair to do), when it is
// set as the load sets it.  0, or -22 (flash types, nothing probed,
// already loaded), -12, -61.
int kvstore_load_readable(EnvStore* s, bool defaults, bool* whole);
// Frees the image and a replacement made ahead of a write; the rest of
// the state stays.
void kvstore_release(EnvStore* s);
// After a load with `opts.confine`: gives up every file-system write but
// those of the copies (`writing`), or all of them.  0, or -1 after the
// message.
int kvstore_confine(EnvStore* s, bool writing);
// kvput's start, for its words and for a script: the load ("Error:
// environment not initialized" when it fails), then the confinement to
// the copies' writes.  0, or -1 after the messages, the image released.
int kvstore_load_for_change(EnvStore* s);
// Frees the device paths and clears the device records and the loaded
// state; the options stay.
void kvstore_reset(EnvStore* s);

// Value of the first definition of `name` in the loaded environment, or null.
const char* kvstore_lookup(const EnvStore* s, const char* name);
// The same, without a message: `*not_terminated` tells whether the data area
// ended without its end marker before a definition was found.
const char* kvstore_find(const EnvStore* s, const char* name, bool* not_terminated);
// The entry behind `entry` (null: the first), as kvshow prints it, or null:
// `*err` 0 after the last entry, EBADMSG where the data area is not
// terminated, EINVAL for a pointer outside the data area or nothing loaded.
const char* kvstore_next_entry(const EnvStore* s, const char* entry, int* err);
// The same over the built-in default environment.
const char* kvstore_lookup_default(const char* name);

// kvshow: loads and prints every variable, or the `count` named ones; with
// `value_only`, the value of the first one found alone.
int kvstore_print_vars(EnvStore* s, const char* const* names, int count, bool value_only);

// The same in two steps, so that a slow reader of what kvshow prints never
// holds up the lock: everything to print comes from one load, gathered
// while the lock is held, and is printed once it is released.
struct KvshowOutput {
    struct Found {
        ptrdiff_t value;      // offset of the value in the data area, or -1
        bool not_terminated;  // the data area ended before a definition
    };
    int count = 0;
    const char* const* names = nullptr;
    bool value_only = false;
    uint8_t* image = nullptr;  // the loaded image, owned
    const char* data = nullptr;
    size_t listing = 0;        // no names: the listing's bytes at `data`
    bool not_terminated = false;
    Found* found = nullptr;    // one per name, owned
};
// Loads and gathers; 0, or -1 after the message (nothing to print).
int kvstore_gather_vars(EnvStore* s, const char* const* names, int count, bool value_only, KvshowOutput* out);
// Prints what was gathered, in the order kvshow prints it, and frees it.
// 0, or -1 when a name was not defined or the data area not terminated.
int kvstore_print_gathered(KvshowOutput* out);

// Creates, overwrites or deletes (null or empty value) one variable in
// memory under the access rule alone.  0, or after its message -EINVAL (a
// '=' in the name, a data area without its end), -EROFS (refused by the
// access rule), -ENOSPC (no room: nothing changed) or -ENOMEM.
int kvstore_write(EnvStore* s, const char* name, const char* value);
// The one checked change of kvput's words: the name, the type (from
// `.flags` or the built-in list) of the value given as `count` words, the
// access rule, the room; then the change, the words joined by single
// spaces (none: a deletion).  The type is asked for twice, by the check
// of the number of words and by the check of the value.  0, or negative
// as kvstore_write.  After the message of a type check (-EINVAL) or of a
// value that could not be joined (-ENOMEM), `*not_tried` is set when it
// is given: the change was not tried, and nothing is to be written.
int kvstore_set(EnvStore* s, const char* name, const char* const* words, int count,
                bool* not_tried = nullptr);
// The checked change of a script line: `value` (null: a deletion) against
// the variable's type, asked for once (a deletion never asks), then the
// change as kvstore_write makes it.  0, or negative as kvstore_write, and
// -EINVAL after the message of the type check, with `*type_refused` set.
int kvstore_set_line(EnvStore* s, const char* name, const char* value, bool* type_refused);
// Writes the image back when anything needs writing: the other copy of a
// pair, which then becomes the loaded copy, or the one copy.  0, or -EIO
// after the storage's messages; the loaded state is then as before.
int kvstore_store(EnvStore* s);
// The same, and "Error: can't write kvstore to flash" when it fails.  0 or -1.
int kvstore_commit(EnvStore* s);
// kvput NAME [VALUE...]: the load, the checked change and the commit.
// 0, or -1 after the messages.
int kvstore_put(EnvStore* s, const char* name, const char* const* words, int count);
// kvput --script FILE ("-" for standard input).  0, or -1 after the
// messages.
int kvstore_apply_script(EnvStore* s, const char* fname);
