// SPDX-License-Identifier: MIT
// CRC-32 check for cross builds, run under qemu user emulation with each
// processor model: every implementation that the processor runs against
// the bit-at-a-time definition, and which one crc32() chose.
//
//   crc32_check [EXPECTED-NAME]     exit status 0 when all agree
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "env/crc32.h"
#include "support/crc32_reference.h"

namespace {

const auto reference = crc32_reference;

uint8_t data[131068 + 16];

}  // namespace

int main(int argc, char** argv) {
    uint32_t x = 2463534242u;
    for (uint8_t& b : data) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = uint8_t(x);
    }
    int bad = 0;
    size_t n;
    const Crc32Impl* impls = crc32_impls(&n);
    printf("crc32: chosen %s; runs", crc32_chosen_name());
    for (size_t i = 0; i < n; i++) {
        if (!impls[i].available()) continue;
        printf(" %s", impls[i].name);
        for (size_t align = 0; align < 8; align++)
            for (size_t len = 0; len <= 2048; len += len < 200 ? 1 : 61)
                if (impls[i].fn(0x5a5a5a5a, data + align, len) != reference(0x5a5a5a5a, data + align, len)) {
                    printf("\n%s differs at %zu+%zu", impls[i].name, align, len);
                    bad++;
                }
        for (size_t len : {size_t(131067), size_t(131068)})
            if (impls[i].fn(0, data + 1, len) != reference(0, data + 1, len)) {
                printf("\n%s differs on %zu bytes", impls[i].name, len);
                bad++;
            }
        // Around the blocks that an implementation sums in lanes (3 KiB on
        // ARMv8), at every alignment.
        for (size_t align = 0; align < 8; align++)
            for (size_t len : {3071, 3072, 3073, 3079, 6143, 6144, 6151, 9216 + 5, 65536})
                if (impls[i].fn(0x5a5a5a5a, data + align, len) != reference(0x5a5a5a5a, data + align, len)) {
                    printf("\n%s differs at %zu+%zu", impls[i].name, align, len);
                    bad++;
                }
        uint32_t sum = 0;
        for (size_t at = 0, piece = 1; at < sizeof(data); at += piece, piece = piece * 3 % 1000 + 1)
            sum = impls[i].fn(sum, data + at, piece < sizeof(data) - at ? piece : sizeof(data) - at);
        if (sum != reference(0, data, sizeof(data))) {
            printf("\n%s differs when continued in pieces", impls[i].name);
            bad++;
        }
    }
    const uint8_t nine[] = "123456789";
    if (crc32(0, nine, 9) != 0xCBF43926u) bad++;
    if (argc > 1 && strcmp(argv[1], crc32_chosen_name()) != 0) {
        printf("\nexpected %s", argv[1]);
        bad++;
    }
    printf("\n");
    return bad ? 1 : 0;
}
