// SPDX-License-Identifier: MIT
// The UBI interface: a volume named by its name found in sysfs, the
// check that a node is a usable volume, and a volume's read and update.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "storage/device.h"

constexpr char UBI_PREFIX[] = "/dev/ubi";
constexpr size_t UBI_PREFIX_LEN = sizeof(UBI_PREFIX) - 1;

// Whether a configured path names a UBI volume: every /dev/ubi path does,
// by its node (/dev/ubiD_N) or by its volume's name (/dev/ubiD:NAME).
inline bool names_ubi_volume(const char* path) { return strncmp(path, UBI_PREFIX, UBI_PREFIX_LEN) == 0; }

// Resolves a /dev/ubiD:NAME path of `d` into its volume node, /dev/ubiD_N,
// from the volume names under the seam's UBI sysfs root; a node's path is
// left as it is.  A name not found is reported and the path left as it
// is, which the open then fails on.
void resolve_ubi_volume(EnvDevice& d);

// Whether `fd` is a usable UBI volume (UBI_IOCEBISMAP answers).  0, or -1
// after "Cannot get UBI information for DEVICE".
int ubi_check_volume(int fd, const EnvDevice& d);

// Reads the volume's first ENV_IMAGE_SIZE bytes into `buf`.  A volume that
// ends early, or reports itself damaged, counts as read after a warning,
// the rest of `buf` zeros: the copy's CRC judges it.  False after the
// message when the read failed.
bool ubi_read_volume(int fd, uint8_t* buf);

// Replaces the volume's contents by `image` in one volume update.  0, or
// -1 (after "Cannot write ..." for a short write; the update's own error
// is left in errno for the caller).
int ubi_write_volume(int fd, const uint8_t* image);
