// Writing one environment copy.  A pair always gets its other copy
// rewritten, so the copy that was loaded stays valid until the new one is
// complete; a single copy in a plain file is replaced through a temporary
// file and a rename; flash is erased and written in whole erase blocks.
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <mtd/ubi-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "storage/device.h"
#include "storage/fd.h"
#include "storage/io.h"
#include "storage/force_ro.h"
#include "storage/mtd.h"
#include "storage/path.h"
#include "storage/storage.h"
#include "storage/sys.h"
#include "report/report.h"

namespace {

bool is_mtd(const EnvDevice& d) { return !d.is_ubi && d.mtd_type != MTD_TYPE_ABSENT; }

// The MTD erase and lock records carry 32-bit offsets.
bool mtd_range_addressable(int dev) {
    const EnvDevice& d = env_devices[dev];
    if (!is_mtd(d) || copy_range_end(dev) <= (int64_t(1) << 32)) return true;
    fail("Environment range on %s does not lie below 4 GiB", d.devname);
    return false;
}

// Syncs a copy's descriptor.  MTD and UBI character devices answer EINVAL
// or EROFS (their writes are through when they return): that is no
// failure.  On a file or a block device any error means that the data may
// never reach the medium (after a failed fsync the kernel may already have
// dropped the pages).  0, or -1 after the message.
int sync_copy(int fd, const EnvDevice& d) {
    if (sys->fsync(fd) == 0) return 0;
    const bool char_device = d.is_ubi || d.mtd_type != MTD_TYPE_ABSENT;
    if (char_device && (errno == EINVAL || errno == EROFS)) return 0;
    fail_errno("fsync failed on %s", d.devname);
    return -1;
}

int write_ubi_volume(int fd, const uint8_t* image) {
    int64_t bytes = ENV_IMAGE_SIZE;
    if (sys->ioctl(fd, UBI_IOCVOLUP, &bytes) < 0) return -1;
    const size_t done = write_full(fd, image, ENV_IMAGE_SIZE);
    if (done == ENV_IMAGE_SIZE) return 0;
    return fail("Cannot write %u bytes to ubi volume", unsigned(ENV_IMAGE_SIZE - done));
}

// Copies the bytes of `from` before and behind the copy's range into the
// temporary file, so that a file holding more than the copy keeps it.
// Holes stay holes.
int copy_around_range(int from, int to, const char* name, int64_t offset) {
    struct stat st;
    if (sys->fstat(from, &st)) {
        fail("Cannot stat the file %s", name);
        return -1;
    }
    const int64_t size = st.st_size;
    const int64_t copy_end = offset + int64_t(ENV_IMAGE_SIZE);
    if (offset <= 0 && size <= copy_end) return 0;  // the file is the copy
    if (sys->ftruncate(to, size)) {
        fail_errno("Write error on %s", name);
        return -1;
    }
    constexpr size_t CHUNK = 65536;
    auto* buf = static_cast<uint8_t*>(malloc(CHUNK));
    if (!buf) {
        fail_errno("Cannot malloc %zu bytes", CHUNK);
        return -1;
    }
    int rc = 0;
    const int64_t regions[2][2] = {{0, std::min(offset, size)}, {copy_end, size}};
    for (const auto& region : regions) {
        int64_t pos = region[0];
        const int64_t end = region[1];
        while (rc == 0 && pos < end) {
            int64_t data = sys->lseek(from, pos, SEEK_DATA);
            if (data < 0) {
                if (errno == ENXIO) break;  // only a hole is left
                data = pos;                 // no hole detection here: copy all
            }
            if (data >= end) break;
            int64_t hole = sys->lseek(from, data, SEEK_HOLE);
            if (hole < 0 || hole > end) hole = end;
            if (sys->lseek(from, data, SEEK_SET) < 0 || sys->lseek(to, data, SEEK_SET) < 0) {
                fail_errno("Seek error on %s", name);
                rc = -1;
                break;
            }
            for (pos = data; pos < hole;) {
                size_t want = size_t(std::min<int64_t>(hole - pos, CHUNK));
                ssize_t got = sys->read(from, buf, want);
                if (got <= 0) {
                    if (got == 0) errno = EIO;
                    fail_errno("Read error on %s", name);
                    rc = -1;
                    break;
                }
                if (write_full(to, buf, size_t(got)) != size_t(got)) {
                    if (errno == 0) errno = EIO;
                    fail_errno("Write error on %s", name);
                    rc = -1;
                    break;
                }
                pos += got;
            }
        }
    }
    free(buf);
    return rc;
}

// Six characters that nobody can guess ahead of the write.
void random_name(char* out) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t bytes[6];
    if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != ssize_t(sizeof(bytes))) {
        // No entropy to be had yet: O_EXCL still keeps the name unique.
        static uint64_t counter;
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t x = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 30) ^ (uint64_t(getpid()) << 40) ^ ++counter;
        for (uint8_t& b : bytes) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            b = uint8_t(x >> 56);
        }
    }
    for (size_t i = 0; i < sizeof(bytes); i++) out[i] = ALPHABET[bytes[i] % (sizeof(ALPHABET) - 1)];
    out[sizeof(bytes)] = '\0';
}

// The temporary file that replaces a single copy in a plain file: made in
// the file's own verified directory, never through a link, and renamed
// over the file's entry there.  It is named after the file,
// ".NAME.kvstore-XXXXXX", and holds an exclusive lock while it is in
// flight, so that the next write of the same file can tell a file that a
// power cut or a kill left behind from one that another kvput (under
// another lock directory) is still writing.
constexpr char TMP_TAG[] = ".kvstore-";
constexpr size_t TMP_RANDOM = 6;
// Of a name too long for ".NAME.kvstore-XXXXXX", the temporary name keeps
// this many bytes and a hash of the whole name, so that two long names
// that begin alike still get names of their own.
constexpr int TMP_NAME_KEPT = 200;

// The temporary name of `name` without its random part, into `out`
// (NAME_MAX + 1 bytes); its length.
size_t tmp_prefix(const char* name, char* out) {
    int n = snprintf(out, NAME_MAX + 1, ".%s%s", name, TMP_TAG);
    if (n >= 0 && size_t(n) + TMP_RANDOM <= NAME_MAX) return size_t(n);
    uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (const char* p = name; *p; p++) h = (h ^ uint8_t(*p)) * 1099511628211ULL;
    n = snprintf(out, NAME_MAX + 1, ".%.*s~%016llx%s", TMP_NAME_KEPT, name, (unsigned long long)h, TMP_TAG);
    return size_t(n);
}

// The result of a replacement that could not be made, whose file is to be
// written in place instead.
constexpr int WRITE_IN_PLACE = 1;

struct Replacement {
    const PathPlace* place = nullptr;
    char tmp_name[NAME_MAX + 1] = "";  // its entry in the directory
    char tmp_text[PATH_MAX] = "";      // its path, for messages
    int lock_fd = -1;                  // holds the lock until the rename

    ~Replacement() { unlock(); }

    // Creates the temporary file beside the file, locked; -1 after the
    // message when the file is to be written in place instead.
    int create(const PathPlace& where) {
        int fd = make(where);
        if (fd < 0) report_failure();
        return fd;
    }

    // The same without the message: -1 with errno set, and
    // report_failure() says it.
    int make(const PathPlace& where) {
        place = &where;
        const size_t prefix = tmp_prefix(where.name, tmp_name);
        char pattern[NAME_MAX + 1];
        memcpy(pattern, tmp_name, prefix);
        memcpy(pattern + prefix, "XXXXXX", TMP_RANDOM + 1);
        if (!join_path(tmp_text, sizeof(tmp_text), where.dir_text, pattern)) {
            snprintf(tmp_text, sizeof(tmp_text), "%s", where.path_text);
            tmp_name[0] = '\0';
            errno = ENAMETOOLONG;
            return fail_quietly();
        }
        remove_stale(prefix);
        for (int tries = 0; tries < 100; tries++) {
            random_name(tmp_name + prefix);
            int fd = sys->openat(where.dir, tmp_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                break;
            }
            int r = lock_new(fd);
            if (r > 0) {
                join_path(tmp_text, sizeof(tmp_text), where.dir_text, tmp_name);
                return fd;
            }
            const int err = errno;
            sys->close(fd);
            errno = err;
            if (r < 0) break;
            // Another writer's sweep took the file before it was locked:
            // a new one.
        }
        tmp_name[0] = '\0';
        return fail_quietly();
    }

    // "Can't create ..." for the failure of make().
    void report_failure() {
        errno = make_errno;
        fail_errno("Can't create %s", tmp_text);
    }

    // Renames the written temporary file over the file and syncs the file
    // and its directory.  0; WRITE_IN_PLACE when the name cannot be
    // replaced because a file is mounted on it (a bind mount into a
    // container, a service's BindPaths=); or -1 when the file could not be
    // replaced, or when the rename is made but may not survive a power
    // loss (the file or the directory could not be synced, the directory
    // not opened).
    int put_in_place() {
        Fd dirfd(sys->openat(place->dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
        if (!dirfd.ok()) fail_errno("Can't open %s", place->dir_text);
        if (sys->renameat(place->dir, tmp_name, place->dir, place->name)) {
            const bool mounted = errno == EBUSY;
            fail_errno("rename failed %s => %s", tmp_text, place->path_text);
            return mounted ? WRITE_IN_PLACE : -1;
        }
        tmp_name[0] = '\0';
        int rc = 0;
        // On FAT the renamed entry is written by the file's own sync, not
        // by its directory's: sync both.
        if (lock_fd >= 0 && sys->fsync(lock_fd)) {
            fail_errno("fsync failed on %s", place->path_text);
            rc = -1;
        }
        unlock();
        if (!dirfd.ok()) return -1;
        if (sys->fsync(dirfd.get())) {
            fail_errno("fsync failed on %s", place->dir_text);
            rc = -1;
        }
        if (dirfd.close()) fail_errno("I/O error on %s", place->dir_text);
        return rc;
    }

    // Removes a temporary file that was not put in place.
    void discard() {
        if (tmp_name[0]) sys->unlinkat(place->dir, tmp_name, 0);
        tmp_name[0] = '\0';
        unlock();
    }

private:
    int make_errno = 0;  // why make() failed

    int fail_quietly() {
        make_errno = errno;
        return -1;
    }

    void unlock() {
        if (lock_fd >= 0) sys->close(lock_fd);
        lock_fd = -1;
    }

    // Locks the file just made as `fd` through a second descriptor, which
    // keeps the lock when the first is closed before the rename.  Until
    // the lock is held, another writer's sweep (under another lock
    // directory) may take the file for one left behind and remove it:
    // the name must still be this file once it is locked.  1 when it is;
    // 0 when the file is gone or going (try another); -1 with errno set.
    int lock_new(int fd) {
        lock_fd = sys->fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (lock_fd < 0) {
            int err = errno;
            sys->unlinkat(place->dir, tmp_name, 0);
            errno = err;
            return -1;
        }
        if (sys->flock(lock_fd, LOCK_EX | LOCK_NB)) {
            int err = errno;
            unlock();
            if (err == EWOULDBLOCK) return 0;  // a sweep holds it and removes it
            sys->unlinkat(place->dir, tmp_name, 0);
            errno = err;
            return -1;
        }
        struct stat mine, named;
        if (sys->fstat(fd, &mine)) {
            int err = errno;
            discard();
            errno = err;
            return -1;
        }
        if (sys->fstatat(place->dir, tmp_name, &named, AT_SYMLINK_NOFOLLOW) || !same_file(mine, named)) {
            unlock();
            return 0;
        }
        return 1;
    }

    // Removes the temporary files of this file that an earlier write left
    // behind: regular files of this user, never through a link, whose lock
    // nobody holds.  Whatever fails here is left as it is.
    void remove_stale(size_t prefix) {
        int dfd = sys->openat(place->dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (dfd < 0) return;
        DIR* dir = sys->fdopendir(dfd);
        if (!dir) {
            sys->close(dfd);
            return;
        }
        while (struct dirent* e = sys->readdir(dir)) {
            if (strncmp(e->d_name, tmp_name, prefix) != 0 || strlen(e->d_name) != prefix + TMP_RANDOM) continue;
            struct stat st;
            if (sys->fstatat(place->dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) || !S_ISREG(st.st_mode) ||
                st.st_uid != geteuid())
                continue;
            int fd = sys->openat(place->dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
            if (fd < 0) continue;
            struct stat now;
            if (sys->flock(fd, LOCK_EX | LOCK_NB) == 0 && sys->fstat(fd, &now) == 0 && same_file(now, st))
                sys->unlinkat(place->dir, e->d_name, 0);
            sys->close(fd);
        }
        sys->closedir(dir);
    }
};

}  // namespace

// A replacement made before the write: its temporary file beside the file,
// or why it could not be made.  Dropped, the file is removed.
struct PreparedFile {
    PathPlace place;  // where the file was found
    Replacement replacement;
    Fd tmp;

    ~PreparedFile() {
        tmp.close();
        replacement.discard();
    }
};

void DropPrepared::operator()(PreparedFile* p) const {
    if (!p) return;
    p->~PreparedFile();
    free(p);
}

namespace {

// Reads back `length` bytes at `pos` and compares them with `data`: flash
// that ignored a program or an erase is found here.  0, or -1 after the
// message.
int verify_written(int fd, const EnvDevice& d, int64_t pos, const uint8_t* data, int64_t length,
                   uint8_t* scratch) {
    if (seek_to(fd, d, pos)) return -1;
    if (read_full(fd, scratch, size_t(length)) != size_t(length)) {
        if (errno == 0) errno = EIO;  // the device had no more
        return fail_errno("Read error on %s", d.devname);
    }
    for (int64_t i = 0; i < length; i++)
        if (scratch[i] != data[i]) {
            fail("Verify error on %s at 0x%llx", d.devname, (unsigned long long)(pos + i));
            return -1;
        }
    return 0;
}

}  // namespace

int64_t write_copy_blocks(int dev, int fd, const uint8_t* image, bool* relock_failed) {
    const EnvDevice& d = env_devices[dev];
    const int64_t E = d.erase_size;
    int64_t span, step;
    if (d.mtd_type == MTD_TYPE_ABSENT) {
        span = step = ENV_IMAGE_SIZE;
    } else {
        span = (int64_t(ENV_IMAGE_SIZE) + E - 1) / E * E;
        // One step over the span on NOR and DataFlash: a range with more
        // erase blocks than the span keeps the blocks behind it untouched.
        step = d.mtd_type == MTD_TYPE_NANDFLASH ? E : span;
    }

    uint8_t* readback = nullptr;
    const uint8_t* data = image;
    if (d.mtd_type != MTD_TYPE_ABSENT && span > int64_t(ENV_IMAGE_SIZE)) {
        // The erase blocks hold more than the image: keep the rest of them.
        readback = static_cast<uint8_t*>(malloc(size_t(span)));
        if (!readback) {
            fail_errno("Cannot malloc %zu bytes", size_t(span));
            return -1;
        }
        if (read_copy_blocks(dev, fd, readback, uint32_t(span), d.devoff) != span) {
            free(readback);
            return -1;
        }
        memcpy(readback, image, ENV_IMAGE_SIZE);
        data = readback;
    }

    const int64_t range_end = copy_range_end(dev);
    int64_t block_start = d.devoff;
    int64_t written = 0;
    int64_t rc = 0;
    uint8_t* scratch = nullptr;  // what a step reads back
    while (written < span) {
        if (next_good_block(fd, d, &block_start, 0, step, range_end, "End of range reached, aborting")) {
            rc = -1;
            break;
        }
        const bool mtd = d.mtd_type != MTD_TYPE_ABSENT;
        UnlockGuard guard(fd, d, block_start, step);
        if (mtd) {
            if (guard.unlock()) {
                rc = -1;
                break;
            }
            if (d.mtd_type != MTD_TYPE_DATAFLASH && mtd_erase(fd, d, block_start, step)) {
                rc = -1;
                break;
            }
        }
        if (seek_to(fd, d, block_start)) {
            rc = -1;
            break;
        }
        // A NAND page must never be programmed twice: on flash a short
        // count is an error of its own.  A file or a block device is
        // written on behind one, to learn the real error (ENOSPC, EFBIG).
        if (mtd ? write_exact(fd, data + written, size_t(step)) != 0
                : write_full(fd, data + written, size_t(step)) != size_t(step)) {
            if (errno == 0) errno = EIO;
            fail_errno("Write error on %s", d.devname);
            rc = -1;
            break;
        }
        if (mtd) {
            if (!scratch) scratch = static_cast<uint8_t*>(malloc(size_t(step)));
            if (!scratch) {
                fail_errno("Cannot malloc %zu bytes", size_t(step));
                rc = -1;
                break;
            }
            if (verify_written(fd, d, block_start, data + written, step, scratch)) {
                rc = -1;
                break;
            }
            // The copy is complete: a range that would not lock again
            // fails the command, but only after the old copy is marked.
            if (guard.relock()) *relock_failed = true;
        }
        written += step;
        block_start += step;
    }
    free(scratch);
    free(readback);
    return rc < 0 ? rc : written;
}

int mark_copy_obsolete(int dev, int fd, uint8_t obsolete) {
    const EnvDevice& d = env_devices[dev];
    UnlockGuard guard(fd, d, d.devoff, d.erase_size);
    if (sys->lseek(fd, d.devoff + int64_t(ENV_FLAGS_OFFSET), SEEK_SET) < 0) {
        fail("Cannot seek to set the flag on %s", d.devname);
        return -1;
    }
    if (guard.unlock()) return -1;
    // Writing 0 over the active value 1 needs no erase on NOR and DataFlash.
    if (write_exact(fd, &obsolete, 1)) return fail_errno("Could not set obsolete flag");
    // A protected sector ignores the program without a word: look.
    uint8_t now = 0xFF;
    ssize_t n = sys->lseek(fd, d.devoff + int64_t(ENV_FLAGS_OFFSET), SEEK_SET) < 0 ? -1 : sys->read(fd, &now, 1);
    if (n != 1 || now != obsolete) {
        if (n >= 0) errno = EIO;
        fail_errno("Could not set obsolete flag");
        return -1;
    }
    return guard.relock();
}

namespace {

// The new copy's bytes onto `fd`: a UBI volume update, or the erase blocks
// of entry `dev`.  0, or negative after a message; `relock_failed` tells
// that sectors unlocked for the write stayed unlocked.
int put_copy(int dev, int fd, const uint8_t* image, bool* relock_failed) {
    if (env_devices[dev].is_ubi) return write_ubi_volume(fd, image);
    int64_t written = write_copy_blocks(dev, fd, image, relock_failed);
    return written < 0 ? int(written) : 0;
}

// Closes the loaded copy's descriptor; a failure fails the write.
int close_loaded(Fd& fd, const EnvDevice& d, int rc) {
    if (fd.close()) return fail_errno("I/O error on %s", d.devname);
    return rc;
}

// The other copy of a pair.  The loaded copy is not written before the new
// one is complete, and then only to be marked obsolete; without marking it
// is opened read-only (the other boot partition of a pair of them stays
// read-only).
int write_other_copy(int current, int target, const uint8_t* image, int obsolete, ForceRo& ro) {
    const EnvDevice& cur = env_devices[current];
    const EnvDevice& tgt = env_devices[target];
    const bool marking = obsolete >= 0;
    Fd cur_fd(ro.open(cur, marking ? O_RDWR : O_RDONLY));
    if (!cur_fd.ok()) return cur_fd.get() == PATH_REFUSED ? -1 : fail_errno("Can't open %s", cur.devname);
    Fd tgt_fd(ro.open(tgt, O_RDWR));
    if (!tgt_fd.ok()) {
        if (tgt_fd.get() != PATH_REFUSED) fail_errno("Can't open %s", tgt.devname);
        return close_loaded(cur_fd, cur, -1);
    }
    bool relock_failed = false;
    int rc = put_copy(target, tgt_fd.get(), image, &relock_failed);
    // A failed marking leaves both copies active, and the next load takes
    // copy 0: the change is kept only when that is the new one.
    const bool marked = rc == 0 && marking && !tgt.is_ubi;
    if (marked && mark_copy_obsolete(current, cur_fd.get(), uint8_t(obsolete))) rc = -1;
    // The change is made, but the sectors stay open: that fails too.
    if (relock_failed) rc = -1;
    // The loaded copy is synced only when its flags byte was written: a
    // descriptor that nothing was written to has nothing to sync.
    if (marked && sync_copy(cur_fd.get(), cur) && rc == 0) rc = -1;
    if (sync_copy(tgt_fd.get(), tgt) && rc == 0) rc = -1;
    if (tgt_fd.close()) rc = fail_errno("I/O error on %s", tgt.devname);
    return close_loaded(cur_fd, cur, rc);
}

// One copy in a plain file: a temporary file gets the copy and whatever
// else the file holds around it, and replaces the file by rename.  A file
// that is not replaced stays as it was, with nothing left beside it.  0,
// -1 after the message, or WRITE_IN_PLACE.
int replace_file(int current, Fd& cur_fd, Fd& tmp_fd, Replacement& replacement, const uint8_t* image) {
    const EnvDevice& cur = env_devices[current];
    int rc = copy_around_range(cur_fd.get(), tmp_fd.get(), cur.devname, cur.devoff) ? -1 : 0;
    bool relock_failed = false;  // a file has no locks
    if (rc == 0) rc = put_copy(current, tmp_fd.get(), image, &relock_failed);
    if (sync_copy(tmp_fd.get(), cur) && rc == 0) rc = -1;
    if (tmp_fd.close()) rc = fail_errno("I/O error on %s", cur.devname);
    if (rc == 0) rc = replacement.put_in_place();
    if (rc != 0) replacement.discard();
    return rc;
}

// One copy rewritten in place: flash, a UBI volume, a block device, or a
// plain file whose temporary file could not be made.
int write_in_place(int current, Fd& cur_fd, const uint8_t* image) {
    const EnvDevice& cur = env_devices[current];
    bool relock_failed = false;
    int rc = put_copy(current, cur_fd.get(), image, &relock_failed);
    if (relock_failed) rc = -1;
    if (sync_copy(cur_fd.get(), cur)) rc = -1;
    return rc;
}

// Whether the replacement made ahead of the write is beside the file that
// `place` found: the same directory, the same name.
bool prepared_for(const PreparedFile& prepared, const PathPlace& place) {
    struct stat a, b;
    return strcmp(prepared.place.name, place.name) == 0 && sys->fstatat(prepared.place.dir, ".", &a, 0) == 0 &&
           sys->fstatat(place.dir, ".", &b, 0) == 0 && same_file(a, b);
}

// A plain file is replaced, never written: it is opened to be read.  The
// result of replace_file(), or WRITE_IN_PLACE when it is no plain file or
// its temporary file could not be made (after the message).  A
// replacement made ahead of the write is used when it lies beside this
// very file, and is gone afterwards in any case.
int replace_plain_file(int current, const uint8_t* image) {
    const EnvDevice& cur = env_devices[current];
    std::unique_ptr<PreparedFile, DropPrepared> prepared(env_devices[current].prepared);
    env_devices[current].prepared = nullptr;
    PathPlace place;
    Fd cur_fd(open_configured(cur.devname, O_RDONLY, &place));
    if (!cur_fd.ok()) return cur_fd.get() == PATH_REFUSED ? -1 : fail_errno("Can't open %s", cur.devname);
    struct stat st;
    int rc = WRITE_IN_PLACE;
    if (sys->fstat(cur_fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        Replacement own;
        Fd own_fd;
        Replacement* replacement = &own;
        Fd* tmp_fd = &own_fd;
        if (prepared && prepared_for(*prepared, place)) {
            replacement = &prepared->replacement;
            tmp_fd = &prepared->tmp;
            if (!tmp_fd->ok()) replacement->report_failure();
        } else {
            own_fd = Fd(own.create(place));
        }
        if (tmp_fd->ok()) rc = replace_file(current, cur_fd, *tmp_fd, *replacement, image);
    }
    return close_loaded(cur_fd, cur, rc);
}

int write_single_copy(int current, const uint8_t* image, ForceRo& ro) {
    const EnvDevice& cur = env_devices[current];
    if (cur.plain_file) {
        int rc = replace_plain_file(current, image);
        if (rc != WRITE_IN_PLACE) return rc;
    }
    // Flash, a UBI volume, a block device, or a file that could not be
    // replaced: written in place, so it must have no other name.
    Fd cur_fd(ro.open(cur, O_RDWR));
    if (!cur_fd.ok()) return cur_fd.get() == PATH_REFUSED ? -1 : fail_errno("Can't open %s", cur.devname);
    return close_loaded(cur_fd, cur, write_in_place(current, cur_fd, image));
}

}  // namespace

int write_copy(int current, int target, const uint8_t* image, int obsolete) {
    if (!mtd_range_addressable(target)) return -1;
    if (target != current && obsolete >= 0 && !mtd_range_addressable(current)) return -1;
    // A block device kept read-only by its force_ro switch (an eMMC boot
    // partition) is made writable before it is opened for the write, and
    // read-only again once every descriptor is closed, on every path.
    ForceRo ro;
    int rc = target != current ? write_other_copy(current, target, image, obsolete, ro)
                               : write_single_copy(current, image, ro);
    if (ro.restore()) rc = -1;
    return rc;
}

int prepare_replacement(int dev, int* file, int* dir) {
    EnvDevice& d = env_devices[dev];
    release_prepared(dev);
    void* mem = malloc(sizeof(PreparedFile));
    if (!mem) return -1;
    auto* prepared = new (mem) PreparedFile;
    d.prepared = prepared;
    *file = open_configured(d.devname, O_PATH, &prepared->place);
    if (*file < 0) return *file;
    *dir = sys->openat(prepared->place.dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (*dir < 0) return -1;
    prepared->tmp = Fd(prepared->replacement.make(prepared->place));
    return 0;
}

void release_prepared(int dev) {
    DropPrepared()(env_devices[dev].prepared);
    env_devices[dev].prepared = nullptr;
}
