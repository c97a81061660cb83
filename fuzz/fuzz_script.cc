// Fuzz target: the script format of kvput --script.
//
// The input is a script.  It is applied to an environment loaded from a
// simulated NOR pair whose `.flags` gives variables every type and access
// rule (and an unknown letter or two), and the result is committed.
//
// Properties: the store never writes an environment that it cannot walk
// to its end marker, and never one that fails its CRC on the next load.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "env/image.h"
#include "env/kvstore.h"
#include "env/walk.h"
#include "fuzz_common.h"
#include "harness.h"
#include "sim/sim.h"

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_reports();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string script = fuzz::as_file(data, size);
    static const harness::Bytes copy0 = harness::stored_image(ENTRIES, true, 1, 1);
    static const harness::Bytes copy1 = harness::stored_image({"bootdelay=1"}, true, 0, 2);

    static harness::Rig rig(nor_pair());
    rig.reset();
    rig.store(0, copy0);
    rig.store(1, copy1);
    sim::SimInstall on(rig.world);

    int loaded;
    bool valid = false;
    WalkResult walked = WALK_NOT_TERMINATED;
    {
        fuzz::Quiet quiet;
        kvstore_reset();
        kvstore_apply_script(script.c_str(), rig.opts());
        kvstore_reset();
        loaded = kvstore_load(rig.opts());
        if (loaded == 0) {
            const auto* area = reinterpret_cast<const uint8_t*>(env_state.data);
            valid = crc32(0, area, env_state.ENV_SIZE) == get_le32(env_state.crc);
            walked = env_walk(env_state.data, env_state.ENV_SIZE, [](std::string_view) { return false; });
        }
        kvstore_reset();
    }
    if (loaded != 0) fuzz::broken("the environment does not load after the script (%d)", loaded);
    if (!valid) fuzz::broken("the stored environment fails its CRC after the script");
    if (walked != WALK_END) fuzz::broken("the script left an environment without its end marker");
    return 0;
}
