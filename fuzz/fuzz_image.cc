// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary stored images.
//
// The input chooses one of the write paths (a single copy or a pair on any
// kind of storage) and gives the stored copies: their flags bytes, the
// start of their data areas, and whether their CRCs are made to match.
// The rest of each data area is erased flash or zeros.  The environment
// is loaded and printed, then one variable (named by the input) is set
// and committed, and printed by name.
//
// Input: byte 0 the write path, byte 1 option bits, bytes 2 and 3 the
// flags bytes, then the variable's name and value (each ended by a NUL),
// then the data of copy 0 and of copy 1, half the rest each.
//
// Properties: whatever was committed is what the next load finds, byte
// for byte, from a valid copy; a pair then takes the copy just written.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "env/image.h"
#include "env/store.h"
#include "fuzz_common.h"
#include "support/harness.h"
#include "sim/sim.h"

namespace {

enum Options : uint8_t {
    CRC0_MATCHES = 1,
    CRC1_MATCHES = 2,
    REST_ZERO = 4,     // the data areas end in zeros rather than erased flash
    VALUE_ONLY = 8,    // kvshow -n for the named print
    NO_VALUE = 16,     // delete the variable instead
};

harness::Bytes copy_of(const uint8_t* data, size_t size, bool pair, uint8_t flags, bool crc_matches,
                       bool zero) {
    harness::Bytes b(ENV_IMAGE_SIZE, zero ? 0x00 : 0xFF);
    const size_t start = pair ? 5 : 4;
    size_t n = std::min(size, b.size() - start);
    memcpy(b.data() + start, data, n);
    if (pair) b[4] = flags;
    if (crc_matches) {
        put_le32(b.data(), crc32(0, b.data() + start, b.size() - start));
    } else if (n >= 4) {
        memcpy(b.data(), data, 4);  // some stored word from the input
    }
    return b;
}

// The next NUL-ended text of the input, at most `max` bytes.
std::string take_text(const uint8_t*& data, size_t& size, size_t max) {
    std::string s;
    while (size > 0 && *data != 0 && s.size() < max) {
        s.push_back(char(*data));
        ++data;
        --size;
    }
    if (size > 0 && *data == 0) {
        ++data;
        --size;
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_reports();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const auto& paths = harness::write_paths();
    const harness::Layout& layout = paths[data[0] % paths.size()];
    const uint8_t options = data[1];
    const uint8_t flags0 = data[2], flags1 = data[3];
    data += 4;
    size -= 4;
    std::string name = take_text(data, size, 64);
    std::string value = take_text(data, size, 256);
    if (name.empty()) name = "bootdelay";
    const bool pair = layout.pair();
    const size_t half = pair ? size / 2 : size;

    // One rig per write path, reset for every input.
    static std::vector<std::unique_ptr<harness::Rig>> rigs(paths.size());
    auto& slot = rigs[size_t(&layout - paths.data())];
    if (!slot) slot = std::make_unique<harness::Rig>(layout);
    harness::Rig& rig = *slot;
    rig.reset();
    const bool zero = options & REST_ZERO;
    rig.store(0, copy_of(data, half, pair, flags0, options & CRC0_MATCHES, zero));
    if (pair) rig.store(1, copy_of(data + half, size - half, pair, flags1, options & CRC1_MATCHES, zero));
    sim::SimInstall on(rig.world);

    const char* const print_name[] = {name.c_str()};
    int committed = -1;
    int target = 0;
    harness::Bytes snapshot;
    {
        fuzz::Quiet quiet;
        EnvStore store(*rig.opts());
        kvstore_print_vars(&store, nullptr, 0, false);
        if (kvstore_load(&store) == 0) {
            kvstore_write(&store, name.c_str(), options & NO_VALUE ? nullptr : value.c_str());
            target = pair ? 1 - store.state.dev_current : 0;
            const auto* area = reinterpret_cast<const uint8_t*>(store.state.data);
            snapshot.assign(area, area + store.state.ENV_SIZE);
            committed = store.state.dirty ? kvstore_commit(&store) : -1;
        }
        kvstore_print_vars(&store, print_name, 1, options & VALUE_ONLY);
    }
    if (committed == 0) {
        int rc;
        bool valid = false;
        int current = -1;
        harness::Bytes again;
        {
            fuzz::Quiet quiet;
            EnvStore store(*rig.opts());
            rc = kvstore_load(&store);
            if (rc == 0) {
                const auto* area = reinterpret_cast<const uint8_t*>(store.state.data);
                again.assign(area, area + store.state.ENV_SIZE);
                valid = crc32(0, area, store.state.ENV_SIZE) == get_le32(store.state.crc);
                current = store.state.dev_current;
            }
        }
        if (rc != 0) fuzz::broken("%s: a committed environment does not load (%d)", layout.name, rc);
        if (!valid) fuzz::broken("%s: the committed copy fails its CRC", layout.name);
        if (again != snapshot) fuzz::broken("%s: the next load finds another environment", layout.name);
        if (current != target) fuzz::broken("%s: the load takes copy %d, not the new copy %d", layout.name,
                                            current, target);
    }
    return 0;
}
