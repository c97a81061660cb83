// SPDX-License-Identifier: MIT
// Probing a configured location: what kind of storage it is, its geometry,
// and whether the environment range fits it.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>

#include "report/report.h"
#include "storage/block.h"
#include "storage/device.h"
#include "storage/fd.h"
#include "storage/mtd.h"
#include "storage/path.h"
#include "storage/storage.h"
#include "storage/sys.h"
#include "storage/ubi.h"

namespace {

int refuse_geometry(const char* message) {
    fail("%s", message);
    errno = EINVAL;
    return -1;
}

// The kind of an MTD device by the type the kernel reports; KIND_UNPROBED
// for a type that holds no environment.
constexpr DeviceKind mtd_kind(uint8_t type) {
    switch (type) {
    case MTD_NORFLASH: return KIND_NOR;
    case MTD_NANDFLASH: return KIND_NAND;
    case MTD_DATAFLASH: return KIND_DATAFLASH;
    case MTD_UBIVOLUME: return KIND_GLUEBI;
    default: return KIND_UNPROBED;
    }
}

}  // namespace

int probe_device(EnvDevice& d) {
    // A UBI volume is known by its name alone: /dev/ubiD:NAME is looked up.
    if (names_ubi_volume(d.devname)) {
        d.kind = KIND_UBI;
        resolve_ubi_volume(d);
    }

    Fd fd(open_configured(d.devname, O_RDONLY));
    if (!fd.ok()) {
        if (fd.get() != PATH_REFUSED) fail_errno("Cannot open %s", d.devname);
        return -1;
    }
    struct stat st;
    if (sys->fstat(fd.get(), &st)) {
        fail("Cannot stat the file %s", d.devname);
        return -1;
    }

    if (d.kind == KIND_UBI) {
        if (ubi_check_volume(fd.get(), d)) return -1;
    } else if (S_ISCHR(st.st_mode)) {
        struct mtd_info_user info;
        if (mtd_get_info(fd.get(), d, &info)) return -1;
        const DeviceKind kind = mtd_kind(info.type);
        if (kind == KIND_UNPROBED) {
            fail("Unsupported flash type %u on %s", unsigned(info.type), d.devname);
            return -1;
        }
        d.kind = kind;
        // DataFlash programs whole pages (its driver rewrites the rest of a
        // page it is given part of) and a UBI volume seen as MTD erases only
        // the whole logical eraseblocks an erase covers (the rest of a
        // longer one stays as it was): their ranges must consist of those
        // units, or a write would rewrite bytes beside the copy or program
        // unerased ones.
        const bool whole_units = (kind == KIND_DATAFLASH || kind == KIND_GLUEBI) && info.erasesize;
        if (d.erase_size == 0) {
            if ((kind == KIND_NOR && d.env_sectors == 0 && info.erasesize) || whole_units)
                d.erase_size = info.erasesize;
            else
                d.erase_size = d.env_size;
        }
        if (whole_units && d.erase_size % info.erasesize) {
            fail("Erase-block size of %s must be a multiple of 0x%x", d.devname,
                    unsigned(info.erasesize));
            errno = EINVAL;
            return -1;
        }
    } else {
        d.kind = S_ISREG(st.st_mode) ? KIND_FILE : KIND_BLOCK;
        if (d.erase_size == 0) d.erase_size = 512;
        if (d.devoff < 0) {
            uint64_t size = 0;
            if (block_device_size(fd.get(), &size)) {
                fail("Could not get block device size on %s", d.devname);
                return -1;
            }
            d.devoff += int64_t(size);
        }
    }

    // The erase-block size divides below; a UBI volume configured without
    // one, or an MTD entry of environment size 0, has none.
    if (d.erase_size == 0) {
        fail("Erase-block size of %s unknown: configure it", d.devname);
        errno = EINVAL;
        return -1;
    }
    if (d.env_sectors == 0)
        d.env_sectors = uint32_t((uint64_t(d.env_size) + d.erase_size - 1) / d.erase_size);
    if (d.devoff % int64_t(d.erase_size) != 0)
        return refuse_geometry("Environment does not start on (erase) block boundary");
    if (uint64_t(d.env_size) > uint64_t(d.env_sectors) * d.erase_size)
        return refuse_geometry("Environment does not fit into available sectors");
    return 0;
}
