// SPDX-License-Identifier: MIT
// The UBI calls: volume names in sysfs, the volume check, reading and
// updating a volume.
#include "storage/ubi.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/ubi-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "report/report.h"
#include "storage/fd.h"
#include "storage/io.h"
#include "storage/sys.h"

namespace {

// The range from '\t' to '\r' takes in newline, vertical tab and form feed too, whatever the
// locale.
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
        // Leading space is skipped only until the word has begun. If "rootfs" is split as "root"
        // and "fs\n", the second pass appends at len 4 and stops at the newline; a second chunk
        // that starts with a space appends nothing and ends the word.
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
    // An empty or all-space file ends here with `*word` unset, so the caller frees it only after a
    // 1.
    if (!out) return -1;
    *word = out;
    return 1;
}

void volume_not_found(const char* volume) {
    fail("Didn't found ubi volume \"%s\"", volume);
}

}  // namespace

// Turns a name such as "/dev/ubi0:env" into "/dev/ubi0_3" when the sysfs entry ubi0_3 holds the
// name "env". `d.devname` must be a malloc'ed string, as it is cut at the colon and may be freed.
// A failure is only reported: the name then stays cut, here "/dev/ubi0".
void resolve_ubi_volume(EnvDevice& d) {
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
        // The device's own entry, "ubi0", yields one number and is passed over; "ubi0_3" yields
        // both.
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
            // `volume` points into this string, so it must not be read after the free. `found` is
            // already true, which keeps the last line from doing so.
            free(d.devname);
            d.devname = node;
        }
        break;
    }
    sys->closedir(dir);
    if (!found) volume_not_found(volume);
}

int ubi_check_volume(int fd, const EnvDevice& d) {
    // Only proves that this is a usable UBI volume.
    int32_t lnum = 0;
    // Whether block 0 is mapped (1) or not (0) makes no difference; only an error fails the check.
    if (sys->ioctl(fd, UBI_IOCEBISMAP, &lnum) < 0) return fail("Cannot get UBI information for %s", d.devname);
    return 0;
}

// From the first byte, without any seek.
bool ubi_read_volume(int fd, uint8_t* buf) {
    const size_t done = read_full(fd, buf, ENV_IMAGE_SIZE);
    if (done == ENV_IMAGE_SIZE) return true;
    // What the volume did not give reads as zeros.
    memset(buf + done, 0, ENV_IMAGE_SIZE - done);
    // From here errno, as the short read left it, decides the result, so no call that may change
    // it belongs in between. End of data and EBADF still count as a read, with the zero-filled
    // tail.
    if (errno == 0) {
        warning("Warning: end of data on ubi volume");
        return true;
    }
    if (errno == EBADF) {
        warning("Warning: corrupted volume?");
        return true;
    }
    fail("Cannot read %u bytes from ubi volume, %s", unsigned(ENV_IMAGE_SIZE - done), strerror(errno));
    return false;
}

int ubi_write_volume(int fd, const uint8_t* image) {
    int64_t bytes = ENV_IMAGE_SIZE;
    // This starts a volume update of exactly `bytes` bytes; UBI does not treat the volume as
    // intact again until all of them have arrived.
    if (sys->ioctl(fd, UBI_IOCVOLUP, &bytes) < 0) return -1;
    const size_t done = write_full(fd, image, ENV_IMAGE_SIZE);
    if (done == ENV_IMAGE_SIZE) return 0;
    return fail("Cannot write %u bytes to ubi volume", unsigned(ENV_IMAGE_SIZE - done));
}
