// Probing a configured location: what kind of storage it is, its geometry,
// and whether the environment range fits it.
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "storage/device.h"
#include "storage/fd.h"
#include "storage/path.h"
#include "storage/storage.h"
#include "storage/sys.h"
#include "report/report.h"

// The device table: one entry per configured copy.
EnvDevice env_devices[2];

namespace {

constexpr char UBI_PREFIX[] = "/dev/ubi";
constexpr size_t UBI_PREFIX_LEN = sizeof(UBI_PREFIX) - 1;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads the first word of a sysfs name file into a malloc'ed string, as
// "%ms" would.  Returns 1 with the word, or -1 (EOF) when there is none.
int read_word(int fd, char** word) {
    char chunk[256];
    char* out = nullptr;
    size_t len = 0;
    bool done = false;
    ssize_t n;
    while (!done && (n = sys->read(fd, chunk, sizeof(chunk))) > 0) {
        ssize_t i = 0;
        if (!out)
            while (i < n && is_space(chunk[i])) i++;
        ssize_t start = i;
        while (i < n && !is_space(chunk[i])) i++;
        if (i > start) {
            char* grown = static_cast<char*>(realloc(out, len + size_t(i - start) + 1));
            if (!grown) break;
            out = grown;
            memcpy(out + len, chunk + start, size_t(i - start));
            len += size_t(i - start);
            out[len] = '\0';
        }
        if (out && i < n) done = true;  // the word ended inside this chunk
    }
    if (!out) return -1;
    *word = out;
    return 1;
}

void volume_not_found(const char* volume) {
    fail("Didn't found ubi volume \"%s\"", volume);
}

int refuse_geometry(const char* message) {
    fail("%s", message);
    errno = EINVAL;
    return -1;
}

}  // namespace

void resolve_ubi_volume(int dev) {
    EnvDevice& d = env_devices[dev];
    if (strncmp(d.devname, UBI_PREFIX, UBI_PREFIX_LEN) != 0) return;
    d.is_ubi = 1;
    char* colon = strchr(d.devname, ':');
    if (!colon) return;
    *colon = '\0';
    const char* volume = colon + 1;

    int ubi_num;
    if (sscanf(d.devname + UBI_PREFIX_LEN, "%d", &ubi_num) != 1 || ubi_num < 0) {
        volume_not_found(volume);
        return;
    }
    const char* root = sys->ubi_sysfs_root;
    DIR* dir = sys->opendir(root);
    if (!dir) {
        volume_not_found(volume);
        return;
    }
    bool found = false;
    while (struct dirent* ent = sys->readdir(dir)) {
        int num, vol;
        if (sscanf(ent->d_name, "ubi%d_%d", &num, &vol) != 2 || num != ubi_num) continue;
        char* path = nullptr;
        if (asprintf(&path, "%s/%s/name", root, ent->d_name) < 0) continue;
        Fd fd(sys->open(path, O_RDONLY | O_CLOEXEC, 0));
        if (!fd.ok()) {
            free(path);
            continue;
        }
        char* word = nullptr;
        int ret = read_word(fd.get(), &word);
        fd.close();
        if (ret != 1) {
            fail("Failed to read from file %s, ret = %d, name = %s", path, ret, "");
            free(path);
            continue;
        }
        free(path);
        bool same = strcmp(word, volume) == 0;
        free(word);
        if (!same) continue;
        found = true;
        char* node = nullptr;
        if (vol < 0 || asprintf(&node, "%s_%d", d.devname, vol) < 0) {
            volume_not_found(volume);
        } else {
            free(d.devname);
            d.devname = node;
        }
        break;
    }
    sys->closedir(dir);
    if (!found) volume_not_found(volume);
}

int probe_device(int dev) {
    resolve_ubi_volume(dev);
    EnvDevice& d = env_devices[dev];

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

    if (d.is_ubi) {
        // Only proves that this is a usable UBI volume.
        int32_t lnum = 0;
        if (sys->ioctl(fd.get(), UBI_IOCEBISMAP, &lnum) < 0) {
            fail("Cannot get UBI information for %s", d.devname);
            return -1;
        }
    } else if (S_ISCHR(st.st_mode)) {
        struct mtd_info_user info;
        memset(&info, 0, sizeof(info));
        if (sys->ioctl(fd.get(), MEMGETINFO, &info) < 0) {
            fail("Cannot get MTD information for %s", d.devname);
            return -1;
        }
        switch (info.type) {
        case MTD_TYPE_NORFLASH:
        case MTD_TYPE_NANDFLASH:
        case MTD_TYPE_DATAFLASH:
        case MTD_TYPE_UBIVOLUME:
            break;
        default:
            fail("Unsupported flash type %u on %s", unsigned(info.type), d.devname);
            return -1;
        }
        d.mtd_type = uint8_t(info.type);
        // DataFlash programs whole pages (its driver rewrites the rest of a
        // page it is given part of) and a UBI volume seen as MTD erases only
        // the whole logical eraseblocks an erase covers (the rest of a
        // longer one stays as it was): their ranges must consist of those
        // units, or a write would rewrite bytes beside the copy or program
        // unerased ones.
        const bool whole_units = (d.mtd_type == MTD_TYPE_DATAFLASH || d.mtd_type == MTD_TYPE_UBIVOLUME) &&
                                 info.erasesize;
        if (d.erase_size == 0) {
            if ((d.mtd_type == MTD_TYPE_NORFLASH && d.env_sectors == 0 && info.erasesize) || whole_units)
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
        d.mtd_type = MTD_TYPE_ABSENT;
        d.plain_file = S_ISREG(st.st_mode);
        if (d.erase_size == 0) d.erase_size = 512;
        if (d.devoff < 0) {
            uint64_t size = 0;
            if (sys->ioctl(fd.get(), BLKGETSIZE64, &size) < 0) {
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
