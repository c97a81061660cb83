// SPDX-License-Identifier: MIT
// The arithmetic of a copy's range on its device: where it ends, and
// whether bytes fit before that end, without a sum that could wrap.
#pragma once

#include <stdint.h>

#include "storage/device.h"

// offset + sector count * erase-block size of `d`, or the largest file
// position where that sum does not fit.
int64_t copy_range_end(const EnvDevice& d);

// Whether `length` bytes from `from` end beyond `end`; a sum that does not
// fit in a file position does.
bool past_range_end(int64_t from, int64_t length, int64_t end);
