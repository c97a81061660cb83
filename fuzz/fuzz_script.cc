// SPDX-License-Identifier: MIT
// Fuzz target: the script format of kvput --script.
//
// The input is a script.  It is applied to an environment loaded from a
// simulated NOR pair whose `.flags` gives variables every type and access
// rule (and an unknown letter or two), and the result is committed.
//
// The script is applied twice: read in one piece, and read in pieces of 1
// to 97 bytes (a size that follows from the input's length), so that its
// lines straddle the reads anywhere.
//
// Properties: the store never writes an environment that it cannot walk
// to its end marker, and never one that fails its CRC on the next load;
// the outcome does not depend on how the script's reads are split.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "env/image.h"
#include "env/store.h"
#include "env/walk.h"
#include "fuzz_common.h"
#include "support/harness.h"
#include "sim/sim.h"
#include "storage/sys.h"

namespace {

const std::vector<std::string> ENTRIES = {
    ".flags=ro:sr,once:so,dflt:sc,bootdelay:dc,num:d,hex:x,flag:b,ip:i,mac:m,odd:q,odd2:xz,long:xrz",
    "bootdelay=3", "ro=fixed", "once=set", "num=12", "hex=0x1f", "flag=y", "ip=10.0.0.1",
    "mac=00:11:22:33:44:55", "ethaddr=02:00:00:00:00:01", "serial#=A1", "plain=some text",
};

const harness::Layout& nor_pair() {
    for (const harness::Layout& l : harness::write_paths())
        if (l.pair() && l.copies[0].medium == harness::Medium::Nor) return l;
    abort();
}

// The script's reads, at most `piece` bytes each, in front of the table
// installed before.
struct Pieces {
    const SysOps* inner;
    SysOps table;
    std::string path;
    int fd = -1;
    size_t piece = 0;
};
Pieces pieces;

void install_pieces(const std::string& path, size_t piece) {
    pieces.inner = sys;
    pieces.table = *sys;
    pieces.path = path;
    pieces.fd = -1;
    pieces.piece = piece;
    pieces.table.open = [](const char* p, int flags, mode_t mode) {
        int fd = pieces.inner->open(p, flags, mode);
        if (fd >= 0 && p == pieces.path) pieces.fd = fd;
        return fd;
    };
    pieces.table.read = [](int fd, void* buf, size_t count) {
        return pieces.inner->read(fd, buf, fd == pieces.fd ? std::min(count, pieces.piece) : count);
    };
    sys = &pieces.table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_reports();
    return 0;
}

// The script applied from a fresh start, its reads at most `piece` bytes
// each; what the next load finds afterwards.
struct Outcome {
    int rc = 0;
    int loaded = 0;
    bool valid = false;
    WalkResult walked = WALK_NOT_TERMINATED;
    std::string data;
};

Outcome apply(const std::string& script, size_t piece) {
    static const harness::Bytes copy0 = harness::stored_image(ENTRIES, true, 1, 1);
    static const harness::Bytes copy1 = harness::stored_image({"bootdelay=1"}, true, 0, 2);
    static harness::Rig rig(nor_pair());
    rig.reset();
    rig.store(0, copy0);
    rig.store(1, copy1);
    sim::SimInstall on(rig.world);

    Outcome o;
    fuzz::Quiet quiet;
    install_pieces(script, piece);
    {
        EnvStore store(*rig.opts());
        o.rc = kvstore_apply_script(&store, script.c_str());
    }
    sys = pieces.inner;
    EnvStore store(*rig.opts());
    o.loaded = kvstore_load(&store);
    if (o.loaded == 0) {
        const auto* area = reinterpret_cast<const uint8_t*>(store.state.data);
        o.valid = crc32(0, area, store.state.ENV_SIZE) == get_le32(store.state.crc);
        o.walked = env_walk(store.state.data, store.state.ENV_SIZE, [](std::string_view) { return false; });
        o.data.assign(store.state.data, store.state.ENV_SIZE);
    }
    return o;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string script = fuzz::as_file(data, size);
    Outcome whole = apply(script, SIZE_MAX);
    Outcome split = apply(script, 1 + size % 97);
    for (const Outcome* o : {&whole, &split}) {
        if (o->loaded != 0) fuzz::broken("the environment does not load after the script (%d)", o->loaded);
        if (!o->valid) fuzz::broken("the stored environment fails its CRC after the script");
        if (o->walked != WALK_END) fuzz::broken("the script left an environment without its end marker");
    }
    if (whole.rc != split.rc || whole.data != split.data)
        fuzz::broken("the script's outcome depends on how its reads are split");
    return 0;
}
