// Probing, reading and writing environment copies on their devices.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Classifies entry `dev`, completes its geometry and checks its range.
// 0, or -1 after a message.
int probe_device(int dev);
// Resolves a /dev/ubiD:NAME path of entry `dev` into its volume node.
void resolve_ubi_volume(int dev);

// O_RDWR writes `image` as the new copy; any other mode reads the current
// copy into it.  0, or negative after a message.
int storage_io(int mode, uint8_t* image);

// Reads `count` bytes of entry `dev`'s range from `offset` on, stepping over
// bad NAND blocks.  The count read, or -1 after a message.
int64_t read_copy_blocks(int dev, int fd, void* buf, uint32_t count, int64_t offset);
// Erases and writes the write span of entry `dev`.  Bytes written, or negative.
int64_t write_copy_blocks(int dev, int fd, const uint8_t* image);
// Writes the obsolete value into the flags byte of entry `dev` on storage
// and reads it back.  0, or -1 after a message.
int mark_copy_obsolete(int dev, int fd);
// offset + sector count * erase-block size, or the largest file position
// where that sum does not fit.
int64_t copy_range_end(int dev);
// Whether `length` bytes from `from` end beyond `end`; a sum that does not
// fit in a file position does.
bool past_range_end(int64_t from, int64_t length, int64_t end);

// The write side of storage_io.
int storage_write(uint8_t* image);
