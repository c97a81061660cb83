// SPDX-License-Identifier: MIT
// Reading one configured copy on its own and describing its state.
#include "env/copies.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "env/image.h"
#include "report/report.h"
#include "storage/block.h"
#include "storage/storage.h"

namespace {

// Keeps the first failure line of a read, instead of printing it: a short
// read says how many bytes it found, and what may follow it (the next read
// meeting the end of the device) says less.
struct FirstLine {
    // As large as CopyState::error, so a kept line is copied there without being cut again.
    char text[160] = "";
};

void keep_line(void* ctx, int, const char* line) {
    auto* first = static_cast<FirstLine*>(ctx);
    if (!first->text[0]) snprintf(first->text, sizeof(first->text), "%s", line);
}

bool all_bytes(const uint8_t* p, size_t n, uint8_t value) {
    for (size_t i = 0; i < n; i++)
        if (p[i] != value) return false;
    return true;
}

}  // namespace

int kvstore_copy_count(const EnvStore* s) {
    // `redundant` alone cannot tell none from one, being 0 in both cases.
    if (!s->devices[0].devname) return 0;
    return s->state.redundant ? 2 : 1;
}

CopyKind kvstore_copy_kind(const EnvStore* s, int n) {
    switch (s->devices[n].kind) {
    case KIND_NOR: return COPY_NOR;
    case KIND_NAND: return COPY_NAND;
    case KIND_DATAFLASH: return COPY_DATAFLASH;
    case KIND_GLUEBI:
    case KIND_UBI: return COPY_UBI;
    case KIND_FILE: return COPY_FILE;
    case KIND_BLOCK:
    case KIND_UNPROBED: break;
    }
    return COPY_BLOCK;
}

bool data_area_terminated(const char* area, size_t size) {
    if (size == 0) return false;
    if (area[0] == '\0') return true;
    const void* end = nullptr;
    // Stopping at i + 1 < size keeps the look-ahead inside the area: "a=1" and two NULs match at i
    // = 3, while a single NUL in the last byte does not count.
    for (size_t i = 0; i + 1 < size; i++)
        if (area[i] == '\0' && area[i + 1] == '\0') {
            end = area + i;
            break;
        }
    return end != nullptr;
}

bool ecc_worn(const EccFigures& ecc) {
    if (!ecc.taken) return false;
    if (ecc.uncorrectable) return true;
    const uint32_t most = ecc.per_step ? ecc.max_bitflips : ecc.corrected;
    return most > 0 && ecc.threshold >= 0 && most >= uint32_t(ecc.threshold);
}

int kvstore_read_copy(const EnvStore* s, int n, uint8_t* image, CopyState* st) {
    *st = CopyState{};
    st->flags = -1;
    st->force_ro = st->ro_lock = -1;
    if (n < 0 || n >= kvstore_copy_count(s)) return -EINVAL;
    const EnvDevice& d = s->devices[n];
    const bool pair = s->state.redundant;

    if (kvstore_copy_kind(s, n) == COPY_BLOCK) read_boot_switches(d.devname, &st->force_ro, &st->ro_lock);

    FirstLine first;
    int rc;
    {
        ReportScope scope(keep_line, &first);
        rc = read_copy(d, image, &st->bad_blocks, &st->ecc);
    }
    if (rc) {
        snprintf(st->error, sizeof(st->error), "%s", first.text[0] ? first.text : "read failed");
        warning("%s", st->error);
        return 0;
    }
    st->readable = true;
    st->worn = ecc_worn(st->ecc);
    const size_t data_offset = env_data_offset(pair);
    const size_t size = ENV_IMAGE_SIZE - data_offset;
    st->crc_valid = image_crc_matches(image, pair);
    if (pair) st->flags = image[ENV_FLAGS_OFFSET];
    st->erased = !st->crc_valid && (all_bytes(image, ENV_IMAGE_SIZE, 0xFF) || all_bytes(image, ENV_IMAGE_SIZE, 0x00));
    st->damaged = !st->crc_valid && !st->erased;
    st->terminated = data_area_terminated(reinterpret_cast<const char*>(image + data_offset), size);
    return 0;
}
