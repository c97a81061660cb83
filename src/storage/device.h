// SPDX-License-Identifier: MIT
// A configured location of an environment copy, as storage sees it: the
// device, the copy's place on it and the geometry that probing completes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Every copy on storage is exactly this large.
constexpr size_t ENV_IMAGE_SIZE = 131072;

// The layout of a copy: the little-endian CRC-32 of the data area first,
// then, in a copy of a redundant pair, the flags byte (outside the CRC),
// then the data area up to the end of the image.
constexpr size_t ENV_CRC_OFFSET = 0;
constexpr size_t ENV_FLAGS_OFFSET = 4;
constexpr size_t env_data_offset(bool redundant) { return redundant ? 5 : 4; }

// What a configured location is, as its probe found it (probe_device()).
// Every read, write and check of the copy follows from this one answer.
enum DeviceKind : uint8_t {
    KIND_UNPROBED,   // not probed (yet)
    KIND_NOR,        // MTD NOR flash: erased and written over whole erase blocks
    KIND_NAND,       // MTD NAND flash: one erase block a step, bad blocks stepped over
    KIND_DATAFLASH,  // MTD DataFlash: whole pages programmed, no erase
    KIND_GLUEBI,     // a UBI volume seen as an MTD device (gluebi): whole LEBs
    KIND_UBI,        // a UBI volume node, replaced by one volume update
    KIND_BLOCK,      // a block device, an eMMC boot partition among them
    KIND_FILE,       // a regular file: replaced, not written in place
};

// The kinds written through the kernel's MTD calls (erase, lock, bad blocks).
constexpr bool is_mtd(DeviceKind k) { return k >= KIND_NOR && k <= KIND_GLUEBI; }
// The kinds that a write reaches through a character device: written
// through when the write returns, with nothing for fsync to do.
constexpr bool is_char_device(DeviceKind k) { return is_mtd(k) || k == KIND_UBI; }

struct PreparedFile;

// One configured location of an environment copy.
struct EnvDevice {
    char* devname;         // heap text, owned by the store that holds the record
    int64_t devoff;        // byte position of the copy inside the device
    uint32_t env_size;     // environment size as configured
    uint32_t erase_size;   // erase unit; 0 until configured or probed
    uint32_t env_sectors;  // erase blocks set aside for the copy
    DeviceKind kind;       // set by the probe
    // Its replacement made ahead of the write (prepare_replacement()), or null.
    PreparedFile* prepared;
};
