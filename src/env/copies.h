// SPDX-License-Identifier: MIT
// Each configured copy on its own: read anew from its device whatever
// state it is in, with what a health check wants to know about it.  The
// store's load chooses one copy and forgets the other; these calls look at
// either, without changing the loaded state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "env/store.h"
#include "storage/ecc.h"

// The kind of storage a copy is on.
enum CopyKind : int { COPY_FILE, COPY_NOR, COPY_NAND, COPY_DATAFLASH, COPY_UBI, COPY_BLOCK };

struct CopyState {
    bool readable;        // the copy could be read whole
    char error[160];      // not readable: the first message of the read
    bool crc_valid;       // the stored CRC word matches the data area
    // Never written: every byte of the copy (CRC word, flags byte and data
    // area) 0xFF, as erased flash reads, or every byte 0x00, as a new
    // file or a zeroed partition reads.
    bool erased;
    bool damaged;         // readable, CRC invalid and not erased
    bool terminated;      // the data area holds its end marker (an empty entry)
    int flags;            // the flags byte of a pair, -1 for a single copy
    int bad_blocks;       // NAND: bad blocks stepped over while reading
    int force_ro;         // eMMC boot partition: force_ro, or -1 when it has none
    int ro_lock;          // ro_lock_until_next_power_on, or -1 when it has none
    EccFigures ecc;       // raw NAND: what its ECC met reading the copy (taken false elsewhere)
    // Due to be rewritten before its data is lost (see ecc_worn).
    bool worn;
};

// Whether a read with these figures calls for the copy to be rewritten:
// a step beyond correction, or the most flips in one step at the device's
// bitflip_threshold or above (the rule by which the MTD layer answers
// EUCLEAN).  Where the kernel gave no per-step maximum, the flips of the
// whole read stand for it: they are at least as many.  A read without any
// flip is not worn, whatever the threshold (0 would make every read so);
// with no threshold known only an uncorrectable step counts.
bool ecc_worn(const EccFigures& ecc);

// The number of configured copies (1 or 2), 0 when nothing is configured.
int kvstore_copy_count(const EnvStore* s);
// The kind of copy `n`'s storage, as probing found it.
CopyKind kvstore_copy_kind(const EnvStore* s, int n);

// Reads copy `n` (0 or 1) of the probed store into `image` (ENV_IMAGE_SIZE
// bytes) and describes it in `*st`.  A copy that cannot be read is
// described as such (`readable` false, its message in `error`, which is
// also reported as a warning): that is no failure of the call.  0, or -22
// for a copy that is not configured.
int kvstore_read_copy(const EnvStore* s, int n, uint8_t* image, CopyState* st);

// Whether an area of `size` bytes holds its end marker: an empty entry
// (two NULs in a row, or a NUL first).
bool data_area_terminated(const char* area, size_t size);
