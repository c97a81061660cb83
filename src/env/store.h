// The environment store's public operations.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "env/config.h"

// Loads the environment (configuration, probing, reading, copy choice).
// 0; or -22 (configuration, probing, sizes, flash types), -12 (memory),
// -5 (a copy could not be read).
int kvstore_load(const EnvOptions* opts);
// Frees the image and a replacement made ahead of a write; the rest of
// the state stays.
void kvstore_release();
// After a load with `opts->confine`: gives up every file-system write but
// those of the copies (`writing`), or all of them.  0, or -1 after the
// message.
int kvstore_confine(const EnvOptions* opts, bool writing);

// Value of the first definition of `name` in the loaded environment, or null.
const char* kvstore_lookup(const char* name);
// The same, without a message: `*not_terminated` tells whether the data area
// ended without its end marker before a definition was found.
const char* kvstore_find(const char* name, bool* not_terminated);
// The entry behind `entry` (null: the first), as kvshow prints it, or null:
// `*err` 0 after the last entry, EBADMSG where the data area is not
// terminated, EINVAL for a pointer outside the data area or nothing loaded.
const char* kvstore_next_entry(const char* entry, int* err);
// The same over the built-in default environment.
const char* kvstore_lookup_default(const char* name);

// kvshow: prints every variable, or the named ones.
int kvstore_print_vars(int argc, char* const argv[], int value_only, const EnvOptions* opts);

// The same in two steps, so that a slow reader of what kvshow prints never
// holds up the lock: everything to print comes from one load, gathered
// while the lock is held, and is printed once it is released.
struct KvshowOutput {
    struct Found {
        ptrdiff_t value;      // offset of the value in the data area, or -1
        bool not_terminated;  // the data area ended before a definition
    };
    int argc = 0;
    char* const* argv = nullptr;
    int value_only = 0;
    uint8_t* image = nullptr;  // the loaded image, owned
    const char* data = nullptr;
    size_t listing = 0;        // no names: the listing's bytes at `data`
    bool not_terminated = false;
    Found* found = nullptr;    // one per name, owned
};
// Loads and gathers; 0, or -1 after the message (nothing to print).
int kvstore_gather_vars(int argc, char* const argv[], int value_only, const EnvOptions* opts, KvshowOutput* out);
// Prints what was gathered, in the order kvshow prints it, and frees it.
// 0, or -1 when a name was not defined or the data area not terminated.
int kvstore_print_gathered(KvshowOutput* out);

// Creates, overwrites or deletes (null or empty value) one variable in memory.
// 0, or after its message -EINVAL (a '=' in the name, a data area without
// its end), -EROFS (refused by the access rule) or -ENOSPC (no room: nothing
// changed).
int kvstore_write(const char* name, const char* value);
// Writes the image back when anything needs writing: the other copy of a
// pair, which then becomes the loaded copy, or the one copy.  0, or -EIO
// after the storage's messages; the loaded state is then as before.
int kvstore_store();
// The same, and "Error: can't write kvstore to flash" when it fails.  0 or -1.
int kvstore_commit();
// kvput NAME [VALUE...]
int kvstore_set_from_args(int argc, char* const argv[], const EnvOptions* opts);
// kvput --script FILE ("-" for standard input)
int kvstore_apply_script(const char* fname, const EnvOptions* opts);

// Frees the device paths and clears the device table and the loaded state,
// as at process start.  The tool itself never needs it: each run is one
// process.  Tests call it between loads.
void kvstore_reset();
