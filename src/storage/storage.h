// Probing, reading and writing environment copies on their devices.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "storage/device.h"

// Classifies entry `dev`, completes its geometry and checks its range.
// 0, or -1 after a message.
int probe_device(int dev);
// Resolves a /dev/ubiD:NAME path of entry `dev` into its volume node.
void resolve_ubi_volume(int dev);

// Reads copy `dev` into `image` (ENV_IMAGE_SIZE bytes): a UBI volume from
// its first byte, any other kind from its offset.  0, or -1 after a message.
int read_copy(int dev, uint8_t* image);
// Writes the finished `image` as copy `target`: the other copy of a pair
// (target != current, the loaded copy `current` never touched until the
// new one is complete), or the one copy in place, a plain file through a
// temporary file and a rename.  For a pair with `obsolete` >= 0, then
// programs that value into the flags byte of copy `current` (no UBI).
// 0, or negative after a message.
int write_copy(int current, int target, const uint8_t* image, int obsolete);

// The replacement of the one copy, a plain file, made ahead of its write
// (see confine_writes()): its temporary file is made beside the file now,
// and the write of entry `dev` uses it when the file is still found in
// the same directory.  A failure to make it is reported by that write.
// 0 with O_PATH descriptors of the file in `*file` and of its directory in
// `*dir` (the caller's to close, whatever the result); -1 with errno set,
// or PATH_REFUSED after the message, when the file cannot be found.
int prepare_replacement(int dev, int* file, int* dir);
// Removes the replacement made ahead, if the write did not take it.
void release_prepared(int dev);
struct DropPrepared {
    void operator()(PreparedFile* p) const;
};

// Reads `count` bytes of entry `dev`'s range from `offset` on, stepping over
// bad NAND blocks.  The count read, or -1 after a message.
int64_t read_copy_blocks(int dev, int fd, void* buf, uint32_t count, int64_t offset);
// Erases and writes the write span of entry `dev`, reading each step back.
// Bytes written, or negative after a message.  Sets `relock_failed` when
// sectors unlocked for a step could not be locked again (the step is
// written all the same).
int64_t write_copy_blocks(int dev, int fd, const uint8_t* image, bool* relock_failed);
// Programs `obsolete` into the flags byte of entry `dev` on storage (no
// erase: it only clears bits) and reads it back.  0, or -1 after a message.
int mark_copy_obsolete(int dev, int fd, uint8_t obsolete);
// offset + sector count * erase-block size, or the largest file position
// where that sum does not fit.
int64_t copy_range_end(int dev);
// Whether `length` bytes from `from` end beyond `end`; a sum that does not
// fit in a file position does.
bool past_range_end(int64_t from, int64_t length, int64_t end);
