// SPDX-License-Identifier: MIT
// The environment image, the loaded state and the helpers every store
// operation shares.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "env/crc32.h"
#include "storage/device.h"

// Every copy on storage and in memory is ENV_IMAGE_SIZE bytes.
// Data area of a single copy (CRC word only) and of a pair (CRC, flags byte).
constexpr size_t ENV_SIZE_SINGLE = ENV_IMAGE_SIZE - env_data_offset(false);
constexpr size_t ENV_SIZE_REDUNDANT = ENV_IMAGE_SIZE - env_data_offset(true);

// How the flags byte of a pair tells the newer copy.
enum FlagScheme : int {
    FLAG_NONE = 0,         // single copy, no flags byte
    FLAG_BOOLEAN = 1,      // NOR, DataFlash: 1 active, 0 obsolete, 0xFF erased
    FLAG_INCREMENTAL = 2,  // NAND, UBI, files, block devices: a wrapping counter
};

constexpr uint8_t FLAG_ACTIVE = 1;
constexpr uint8_t FLAG_OBSOLETE = 0;

// The loaded environment of one store (env/store.h).
struct EnvState {
    int dev_current;         // index of the device record whose copy is in memory
    int redundant;           // 1 when two devices are configured
    uint8_t* image;          // heap image of ENV_IMAGE_SIZE bytes, or null
    uint8_t* crc;            // the CRC word (first byte of the image)
    uint8_t* flags;          // the flags byte of a pair, null for one copy
    char* data;              // the data area
    FlagScheme flag_scheme;  // chosen at load
    int dirty;               // the next commit must write
    // The other copy of a pair whose CRC word matched the loaded one's:
    // whether the two agree byte for byte is asked only by a commit that
    // has no change of its own to write (kvshow never asks).
    uint8_t* twin;
    bool defaults_loaded;    // no stored copy was valid: the defaults are in memory
    size_t ENV_SIZE;         // size of the data area
};

// Whether the loaded copy and its twin differ (the commit must then write
// even without a change); drops the twin.  False without one.
bool twin_differs(EnvState& state);
// Frees the twin: a change of the loaded copy makes the comparison moot.
void drop_twin(EnvState& state);


// The built-in default environment: its rows, each NUL-terminated, then two
// more NULs.  The whole block is what a fallback copies.
extern const std::string_view default_environment;

// Little-endian access to the stored CRC word.
inline uint32_t get_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// The CRC word of a copy covers its data area: from behind the CRC word
// (behind the flags byte, in one copy of a pair) to the end of the image.
// The flags byte lies outside it, so that the older copy of a pair can be
// marked obsolete in place.  `size` is the whole image: ENV_IMAGE_SIZE on
// a device, less for a smaller image that kvimage builds.
inline uint32_t data_area_crc(const uint8_t* image, bool redundant, size_t size) {
    const size_t offset = env_data_offset(redundant);
    return crc32(0, image + offset, size - offset);
}

// Stores the CRC of the data area in the CRC word, once the data area is
// final; the flags byte may still be set after.
inline void seal_image(uint8_t* image, bool redundant, size_t size = ENV_IMAGE_SIZE) {
    put_le32(image + ENV_CRC_OFFSET, data_area_crc(image, redundant, size));
}

// Whether the CRC word matches the data area: a copy that was sealed and
// has not changed since.
inline bool image_crc_matches(const uint8_t* image, bool redundant, size_t size = ENV_IMAGE_SIZE) {
    return get_le32(image + ENV_CRC_OFFSET) == data_area_crc(image, redundant, size);
}
