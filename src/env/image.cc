// SPDX-License-Identifier: MIT
// The environment image: CRC-32, the built-in default environment, loading
// of one copy or a redundant pair, and the choice of the current copy.
#include "env/image.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <memory>
#include <span>

#include "env/config.h"
#include "env/store.h"
#include "storage/confine.h"
#include "storage/storage.h"
#include "report/report.h"

namespace {

#ifdef KVSTORE_BOARD_DEFAULT_ENV
// The board's own rows, from the file that KVSTORE_DEFAULT_ENV names:
// checked by kvimage's reader at configure time and generated in the same
// layout as the built-in ones (cmake/default_env.cmake).  A fallback copies
// the whole block into the data area, which a pair has the smaller of.
#include "board_default_env.h"
static_assert(sizeof(default_rows) >= 2 && sizeof(default_rows) <= ENV_SIZE_REDUNDANT,
              "the board's rows and their end marker within the data area of a pair");
#else
// Each row ends with its NUL; the list ends with two more.
constexpr char default_rows[] =
    "bootcmd=mtd read kernela ${loadaddr};bootfip ${loadaddr}" "\0"
    "esbcupdate_eth=tftpboot 0x83200000 qx_esbc.bin;mtd erase esbc;"
    "mtd write esbc 0x83200000 0x0 ${filesize}" "\0"
    "corvaneupdate_eth=tftpboot 0x83200000 qx_corvane.bin;mtd erase corvanea;"
    "mtd write corvanea 0x83200000 0x0 ${filesize};" "\0"
    "fipupdate_eth=tftpboot 0x83200000 kernel.images;mtd erase kernela;"
    "mtd write kernela 0x83200000 0x0 ${filesize};" "\0"
    "squashfsupdate_eth=tftpboot 0x83200000 rootfs.squashfs;mtd erase rootfsa;"
    "mtd write rootfsa 0x83200000 0x0 ${filesize};" "\0"
    "rebootcorvane=reset" "\0"
    "vendorid=vexa" "\0"
    "bootdelay=3" "\0"
    "baudrate=115200" "\0"
    "ipaddr=192.168.0.1" "\0"
    "serverip=192.168.0.10" "\0"
    "gatewayip=192.168.0.10" "\0"
    "netmask=255.255.255.0" "\0"
    "loadaddr=0x83200000" "\0"
    "bootmenu_0=update rootfs.rw=run rootfsupdate_eth" "\0"
    "bootmenu_1=update rootfs.ro=run squashfsupdate_eth" "\0"
    "bootmenu_2=update kernel.images=run fipupdate_eth" "\0"
    "bootmenu_3=update corvane=run corvaneupdate_eth" "\0"
    "bootmenu_4=update esbc=run esbcupdate_eth" "\0"
    "bootmenu_5=reboot corvane=run rebootcorvane" "\0"
    "\0";  // the literal's own NUL is the second one

static_assert(sizeof(default_rows) == 965, "20 rows of 943 bytes and 22 NULs");
#endif

// The flags byte of two valid copies decides which one is newer.
int newer_copy(FlagScheme scheme, uint8_t flags0, uint8_t flags1) {
    if (scheme == FLAG_BOOLEAN) {
        if (flags0 == FLAG_ACTIVE && flags1 == FLAG_OBSOLETE) return 0;
        if (flags0 == FLAG_OBSOLETE && flags1 == FLAG_ACTIVE) return 1;
        if (flags0 == flags1) return 0;
        if (flags0 == 0xFF) return 0;
        if (flags1 == 0xFF) return 1;
        return 0;
    }
    // Incremental: a wrapping counter, 0 is newer than 255.
    if (flags0 == 255 && flags1 == 0) return 1;
    if (flags0 == 0 && flags1 == 255) return 0;
    return flags0 >= flags1 ? 0 : 1;
}

// The scheme a pair of devices uses, or FLAG_NONE when they do not match.
// Flash pairs are of one kind; a file and a block device are rewritten
// alike and may be paired.
FlagScheme pair_scheme(DeviceKind a, DeviceKind b) {
    const auto rewritten = [](DeviceKind k) { return k == KIND_FILE || k == KIND_BLOCK; };
    if (a != b) return rewritten(a) && rewritten(b) ? FLAG_INCREMENTAL : FLAG_NONE;
    switch (a) {
    case KIND_NOR:
    case KIND_DATAFLASH: return FLAG_BOOLEAN;
    case KIND_NAND:
    case KIND_GLUEBI:
    case KIND_UBI:
    case KIND_BLOCK:
    case KIND_FILE: return FLAG_INCREMENTAL;
    case KIND_UNPROBED: break;
    }
    return FLAG_NONE;
}

// A heap image, freed when it goes out of scope unless it was released
// into the loaded state.
struct FreeImage {
    void operator()(uint8_t* p) const { free(p); }
};
using ImageBuf = std::unique_ptr<uint8_t[], FreeImage>;

uint8_t* alloc_image() {
    // Not cleared: every read that succeeds fills the whole image (a short
    // UBI volume clears what it did not give), and clearing 128 KiB of
    // reused heap would cost more than the read.
    auto* buf = static_cast<uint8_t*>(malloc(ENV_IMAGE_SIZE));
    if (!buf) fail("Not enough memory for environment (%ld bytes)", long(ENV_IMAGE_SIZE));
    return buf;
}

void use_default_environment(EnvState& state, uint8_t* data) {
    warning("Warning: Bad CRC, using default environment");
    memcpy(data, default_environment.data(), default_environment.size());
    state.defaults_loaded = true;
}

// A report sink that drops every line.
void drop_line(void*, int, const char*) {}

void set_image(EnvState& state, uint8_t* image, size_t data_offset) {
    state.image = image;
    state.crc = image + ENV_CRC_OFFSET;
    state.flags = data_offset == env_data_offset(true) ? image + ENV_FLAGS_OFFSET : nullptr;
    state.data = reinterpret_cast<char*>(image + data_offset);
}

}  // namespace

const std::string_view default_environment(default_rows, sizeof(default_rows));

int kvstore_load(EnvStore* s) {
    constexpr size_t SINGLE = env_data_offset(false), PAIR = env_data_offset(true);
    kvstore_reset(s);
    EnvState& state = s->state;
    EnvDevice* const devices = s->devices;
    int entries = 0;
    if (read_device_table(s->opts, devices, &entries)) return -EINVAL;
    state.redundant = entries - 1;
    if (probe_device(devices[0]) < 0) return -EINVAL;
    if (state.redundant) {
        if (probe_device(devices[1]) < 0) return -EINVAL;
        if (devices[0].env_size != devices[1].env_size) {
            fail("Redundant environments have unequal size");
            return -EINVAL;
        }
        // Decided by the probe alone, and kept even when a copy cannot be
        // read: the copies are still described under it.  Two kinds that
        // do not match are refused once both copies were read.
        state.flag_scheme = pair_scheme(devices[0].kind, devices[1].kind);
    }
    state.ENV_SIZE = state.redundant ? ENV_SIZE_REDUNDANT : ENV_SIZE_SINGLE;

    ImageBuf copy0(alloc_image());
    if (!copy0) return -ENOMEM;
    if (read_copy(devices[0], copy0.get())) return -EIO;

    if (!state.redundant) {
        if (!image_crc_matches(copy0.get(), false)) {
            use_default_environment(state, copy0.get() + SINGLE);
            state.dirty = 1;
        }
        set_image(state, copy0.release(), SINGLE);
        return 0;
    }

    bool valid0 = image_crc_matches(copy0.get(), true);
    uint8_t flags0 = copy0[ENV_FLAGS_OFFSET];

    ImageBuf copy1(alloc_image());
    if (!copy1) return -ENOMEM;
    if (read_copy(devices[1], copy1.get())) return -EIO;
    const FlagScheme scheme = state.flag_scheme;
    if (scheme == FLAG_NONE) {
        fail("Incompatible flash types!");
        return -EINVAL;
    }
    bool valid1 = image_crc_matches(copy1.get(), true);
    uint8_t flags1 = copy1[ENV_FLAGS_OFFSET];

    // Two valid copies whose CRC words differ hold different data; with
    // equal words the bytes are compared only if a commit asks.
    const bool twins = valid0 && valid1 && get_le32(copy0.get() + ENV_CRC_OFFSET) == get_le32(copy1.get() + ENV_CRC_OFFSET);
    if (!twins) state.dirty = 1;

    int current;
    if (valid0 && !valid1) {
        current = 0;
    } else if (valid1 && !valid0) {
        current = 1;
    } else if (!valid0 && !valid1) {
        use_default_environment(state, copy0.get() + PAIR);
        current = 0;
    } else {
        current = newer_copy(scheme, flags0, flags1);
    }
    state.dev_current = current;
    set_image(state, current == 0 ? copy0.release() : copy1.release(), PAIR);
    if (twins) state.twin = current == 0 ? copy1.release() : copy0.release();
    return 0;
}

int kvstore_load_readable(EnvStore* s, bool defaults, bool* whole) {
    EnvState& state = s->state;
    EnvDevice* const devices = s->devices;
    *whole = false;
    if (state.image || !devices[0].devname) return -EINVAL;
    const int copies = state.redundant ? 2 : 1;
    const size_t offset = env_data_offset(state.redundant);
    state.ENV_SIZE = state.redundant ? ENV_SIZE_REDUNDANT : ENV_SIZE_SINGLE;
    // The load decided the scheme, then met the unreadable copy before it
    // could refuse two kinds that do not match.
    if (state.redundant && state.flag_scheme == FLAG_NONE) {
        fail("Incompatible flash types!");
        return -EINVAL;
    }
    ImageBuf copy[2];
    bool readable[2] = {}, valid[2] = {};
    for (int i = 0; i < copies; i++) {
        copy[i].reset(alloc_image());
        if (!copy[i]) return -ENOMEM;
        // The load has reported what these reads say.
        ReportScope quiet(drop_line, nullptr);
        readable[i] = read_copy(devices[i], copy[i].get()) == 0;
        valid[i] = readable[i] && image_crc_matches(copy[i].get(), state.redundant);
    }
    int current;
    if (valid[0] && (copies == 1 || valid[1])) {
        // Every copy read this time, and valid: nothing for a repair to do.
        current = copies == 1 ? 0
                              : newer_copy(state.flag_scheme, copy[0][ENV_FLAGS_OFFSET], copy[1][ENV_FLAGS_OFFSET]);
        *whole = true;
    } else if (valid[0] || valid[1]) {
        current = valid[0] ? 0 : 1;
    } else {
        if (!defaults) return -ENODATA;
        // Over the copy that could be read, as the load does; over a
        // cleared image when none could.
        current = readable[0] || !readable[1] ? 0 : 1;
        if (!readable[current]) memset(copy[current].get(), 0, ENV_IMAGE_SIZE);
        use_default_environment(state, copy[current].get() + offset);
    }
    // Two valid copies that differ are written on the next commit, as
    // after the load.
    state.dirty = !*whole ||
                  (copies == 2 && memcmp(copy[0].get() + offset, copy[1].get() + offset, state.ENV_SIZE) != 0);
    state.dev_current = current;
    set_image(state, copy[current].release(), offset);
    return 0;
}

bool twin_differs(EnvState& state) {
    if (!state.twin) return false;
    const bool differs = memcmp(state.twin + env_data_offset(true), state.data, state.ENV_SIZE) != 0;
    drop_twin(state);
    return differs;
}

void drop_twin(EnvState& state) {
    free(state.twin);
    state.twin = nullptr;
}

void kvstore_release(EnvStore* s) {
    free(s->state.image);
    s->state.image = nullptr;
    drop_twin(s->state);
    // Only a single plain file's copy has its replacement made ahead.
    for (EnvDevice& dev : s->devices)
        if (dev.prepared) release_prepared(dev);
}

int kvstore_confine(EnvStore* s, bool writing) {
    if (!s->opts.confine) return 0;
    // A kernel without the restriction leaves the command as it was.
    const int rc = confine_writes(std::span(s->devices, s->state.redundant ? 2 : 1), s->state.dev_current, writing);
    return rc < 0 ? -1 : 0;
}

void kvstore_reset(EnvStore* s) {
    kvstore_release(s);
    for (EnvDevice& dev : s->devices) {
        free(dev.devname);
        dev = EnvDevice{};
    }
    s->state = EnvState{};
}

EnvStore::~EnvStore() { kvstore_reset(this); }
