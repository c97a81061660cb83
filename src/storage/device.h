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

// Linux MTD type numbers as the kernel reports them in mtd_info_user.type.
constexpr uint8_t MTD_TYPE_ABSENT = 0;
constexpr uint8_t MTD_TYPE_NORFLASH = 3;
constexpr uint8_t MTD_TYPE_NANDFLASH = 4;
constexpr uint8_t MTD_TYPE_DATAFLASH = 6;
constexpr uint8_t MTD_TYPE_UBIVOLUME = 7;

struct PreparedFile;

// One configured location of an environment copy.
struct EnvDevice {
    char* devname;         // heap text, owned by the store that holds the record
    int64_t devoff;        // byte position of the copy inside the device
    uint32_t env_size;     // environment size as configured
    uint32_t erase_size;   // erase unit; 0 until configured or probed
    uint32_t env_sectors;  // erase blocks set aside for the copy
    uint8_t mtd_type;      // MTD type, or MTD_TYPE_ABSENT for anything else
    int is_ubi;            // 1 when the path names a UBI volume
    bool plain_file;       // a regular file when probed: replaced, not written in place
    // Its replacement made ahead of the write (prepare_replacement()), or null.
    PreparedFile* prepared;
};
