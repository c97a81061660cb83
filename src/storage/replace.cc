// SPDX-License-Identifier: MIT
// The replacement of a single copy in a plain file: a temporary file
// beside it gets the new copy and whatever else the file holds around it,
// and is renamed over the file.  A whole file that a command makes is
// replaced the same way.
#include "storage/replace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "report/report.h"
#include "storage/device.h"
#include "storage/fd.h"
#include "storage/io.h"
#include "storage/path.h"
#include "storage/range.h"
#include "storage/sys.h"

namespace {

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

// Told apart by this when there is no entropy yet: the one counter of the
// process, shared by every thread.
std::atomic<uint64_t> tmp_counter;

// Six characters that nobody can guess ahead of the write.
void random_name(char* out) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t bytes[6];
    if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != ssize_t(sizeof(bytes))) {
        // No entropy to be had yet: O_EXCL still keeps the name unique.
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t x = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 30) ^ (uint64_t(getpid()) << 40) ^
                     (tmp_counter.fetch_add(1, std::memory_order_relaxed) + 1);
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
// ".NAME.kvstore-XXXXXX" (a whole file of a command gets the command's
// tag instead of ".kvstore-"), and holds an exclusive lock while it is in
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
size_t tmp_prefix(const char* name, const char* tag, char* out) {
    int n = snprintf(out, NAME_MAX + 1, ".%s%s", name, tag);
    if (n >= 0 && size_t(n) + TMP_RANDOM <= NAME_MAX) return size_t(n);
    uint64_t h = 14695981039346656037ULL;  // FNV-1a
    for (const char* p = name; *p; p++) h = (h ^ uint8_t(*p)) * 1099511628211ULL;
    n = snprintf(out, NAME_MAX + 1, ".%.*s~%016llx%s", TMP_NAME_KEPT, name, (unsigned long long)h, tag);
    return size_t(n);
}

struct Replacement {
    const PathPlace* place = nullptr;
    char tmp_name[NAME_MAX + 1] = "";  // its entry in the directory
    char tmp_text[PATH_MAX] = "";      // its path, for messages
    int lock_fd = -1;                  // holds the lock until the rename
    const char* tag = TMP_TAG;         // of its name (short: a long name is cut before it)
    mode_t mode = 0600;                // it is created with, less the umask
    // A whole file of a command: nothing is said, the caller says what
    // failed in its own words, from the errno of the first failure
    // (`err`); and it is not renamed over the file unless its directory
    // can be synced after it, so that a failure leaves the file as it was.
    bool whole_file = false;
    int err = 0;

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
        const size_t prefix = tmp_prefix(where.name, tag, tmp_name);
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
            int fd = sys->openat(where.dir, tmp_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
        if (!dirfd.ok() && says()) fail_errno("Can't open %s", place->dir_text);
        if (!dirfd.ok() && whole_file) return -1;
        if (sys->renameat(place->dir, tmp_name, place->dir, place->name)) {
            const bool mounted = errno == EBUSY;
            if (says()) fail_errno("rename failed %s => %s", tmp_text, place->path_text);
            return mounted ? WRITE_IN_PLACE : -1;
        }
        tmp_name[0] = '\0';
        int rc = 0;
        // On FAT the renamed entry is written by the file's own sync, not
        // by its directory's: sync both.
        if (lock_fd >= 0 && sys->fsync(lock_fd)) {
            if (says()) fail_errno("fsync failed on %s", place->path_text);
            rc = -1;
        }
        unlock();
        if (!dirfd.ok()) return -1;
        if (sys->fsync(dirfd.get())) {
            if (says()) fail_errno("fsync failed on %s", place->dir_text);
            rc = -1;
        }
        if (dirfd.close() && !whole_file) fail_errno("I/O error on %s", place->dir_text);
        return rc;
    }

    // A step failed, with errno set: kept when it is the first, and true
    // when the message is to be said here.
    bool says() {
        if (!err) err = errno;
        return !whole_file;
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
    // The error of the open of the file to be read and written, when the
    // caller may not write it: then nothing was made beside it.
    int refused = 0;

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

// As many walks as a path holds links.
constexpr int MAX_WALKS = 40;

// Opens the file that the walk of `path` finds to be read and written, as
// a copy written in place is opened, and tells where it was found: a copy
// that the caller may not write (by its mode, a read-only mount, an
// immutable file) is not replaced either, whoever may write its
// directory.  Nothing is written through it, and the rule against a
// second name of a file written in place does not apply: the file itself
// is never written.  A link planted between the walk and the open sends
// the walk back, which judges it.  The descriptor, -1 with errno set, or
// PATH_REFUSED.
int open_writable(const char* path, PathPlace* place) {
    for (int walks = 1;; walks++) {
        Fd found(open_configured(path, O_PATH, place));
        if (!found.ok()) return found.release();
        int fd = sys->openat(place->dir, place->name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
        if (fd >= 0 || errno != ELOOP || walks == MAX_WALKS) return fd;
    }
}

// The copy's bytes at its offset in the temporary file.
int put_image(const EnvDevice& d, int fd, const uint8_t* image) {
    if (past_range_end(d.devoff, int64_t(ENV_IMAGE_SIZE), copy_range_end(d))) return fail("End of range reached, aborting");
    if (seek_to(fd, d, d.devoff)) return -1;
    // Written on behind a short count, to learn the real error (ENOSPC,
    // EFBIG).
    if (write_full(fd, image, ENV_IMAGE_SIZE) != ENV_IMAGE_SIZE) {
        if (errno == 0) errno = EIO;
        return fail_errno("Write error on %s", d.devname);
    }
    return 0;
}

// The temporary file, written (`rc` 0) or not, synced and closed, then
// put in place; removed when anything failed.  `name` is the file as the
// messages name it.  0, -1 or WRITE_IN_PLACE.
int settle(Fd& tmp_fd, Replacement& replacement, int rc, const char* name) {
    if (sys->fsync(tmp_fd.get()) && rc == 0) {
        if (replacement.says()) fail_errno("fsync failed on %s", name);
        rc = -1;
    }
    if (tmp_fd.close()) {
        if (replacement.says()) fail_errno("I/O error on %s", name);
        rc = -1;
    }
    if (rc == 0) rc = replacement.put_in_place();
    if (rc != 0) replacement.discard();
    return rc;
}

// One copy in a plain file: a temporary file gets the copy and whatever
// else the file holds around it, and replaces the file by rename.  A file
// that is not replaced stays as it was, with nothing left beside it.  0,
// -1 after the message, or WRITE_IN_PLACE.
int replace_file(const EnvDevice& cur, Fd& cur_fd, Fd& tmp_fd, Replacement& replacement, const uint8_t* image) {
    int rc = copy_around_range(cur_fd.get(), tmp_fd.get(), cur.devname, cur.devoff) ? -1 : 0;
    if (rc == 0) rc = put_image(cur, tmp_fd.get(), image);
    return settle(tmp_fd, replacement, rc, cur.devname);
}

// Whether the replacement made ahead of the write is beside the file that
// `place` found: the same directory, the same name.
bool prepared_for(const PreparedFile& prepared, const PathPlace& place) {
    struct stat a, b;
    return strcmp(prepared.place.name, place.name) == 0 && sys->fstatat(prepared.place.dir, ".", &a, 0) == 0 &&
           sys->fstatat(place.dir, ".", &b, 0) == 0 && same_file(a, b);
}

}  // namespace

// A plain file is replaced, never written; but only when the caller may
// write it: one that it may not is neither replaced nor written ("Can't
// open ...", and nothing made beside it).  A replacement made ahead of
// the write has asked that already, and the file is opened to be read (a
// confined writer under another lock directory may have replaced it by
// then, with a file that the confinement does not let it open to write);
// otherwise the file is opened to be read and written here.  The result
// of replace_file(), or WRITE_IN_PLACE when it is no plain file or its
// temporary file could not be made (after the message).  A replacement
// made ahead is used when it lies beside this very file, and is gone
// afterwards in any case.
int replace_plain_file(EnvDevice& cur, const uint8_t* image) {
    std::unique_ptr<PreparedFile, DropPrepared> prepared(cur.prepared);
    cur.prepared = nullptr;
    if (prepared && prepared->refused) {
        errno = prepared->refused;
        return fail_errno("Can't open %s", cur.devname);
    }
    PathPlace place;
    Fd cur_fd(prepared ? open_configured(cur.devname, O_RDONLY, &place) : open_writable(cur.devname, &place));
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
        if (tmp_fd->ok()) rc = replace_file(cur, cur_fd, *tmp_fd, *replacement, image);
    }
    return close_checked(cur_fd, cur, rc);
}

int prepare_replacement(EnvDevice& d, int* file, int* dir) {
    release_prepared(d);
    void* mem = malloc(sizeof(PreparedFile));
    if (!mem) return -1;
    auto* prepared = new (mem) PreparedFile;
    d.prepared = prepared;
    // Nothing is made beside a copy that the caller may not write: its
    // write fails at its open.
    *file = open_writable(d.devname, &prepared->place);
    if (*file == -1 && errno != ELOOP) {
        prepared->refused = errno;
        *file = open_configured(d.devname, O_PATH, &prepared->place);
    }
    if (*file < 0) return *file;
    *dir = sys->openat(prepared->place.dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (*dir < 0) return -1;
    if (!prepared->refused) prepared->tmp = Fd(prepared->replacement.make(prepared->place));
    return 0;
}

void release_prepared(EnvDevice& d) {
    DropPrepared()(d.prepared);
    d.prepared = nullptr;
}


size_t directory_of(const char* path, const char** text) {
    const char* slash = strrchr(path, '/');
    if (!slash || slash == path) {
        *text = slash ? "/" : ".";
        return 1;
    }
    *text = path;
    return size_t(slash - path);
}

int replace_whole_file(const char* path, const void* bytes, size_t size, mode_t mode, const char* tag) {
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    if (*name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        errno = *path ? EISDIR : ENOENT;
        return WHOLE_NOT_WRITTEN;
    }
    PathPlace place;
    const char* dir_text;
    const size_t dir_len = directory_of(path, &dir_text);
    if (dir_len >= sizeof(place.dir_text)) {
        errno = ENAMETOOLONG;
        return WHOLE_NOT_CREATED;
    }
    memcpy(place.dir_text, dir_text, dir_len);
    place.dir_text[dir_len] = '\0';
    // Opened to be read, not only searched: the sync after the rename needs
    // a directory that can be opened, and nothing is made unless it can.
    place.dir = sys->openat(AT_FDCWD, place.dir_text, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (place.dir < 0) return WHOLE_NOT_CREATED;
    if (strlen(name) > NAME_MAX || !join_path(place.path_text, sizeof(place.path_text), place.dir_text, name)) {
        errno = ENAMETOOLONG;
        return WHOLE_NOT_WRITTEN;
    }
    strcpy(place.name, name);

    Replacement replacement;
    replacement.tag = tag;
    replacement.mode = mode;
    replacement.whole_file = true;
    Fd tmp_fd(replacement.make(place));
    if (!tmp_fd.ok()) return WHOLE_NOT_CREATED;
    int rc = 0;
    if (write_full(tmp_fd.get(), bytes, size) != size) {
        if (errno == 0) errno = EIO;  // a write of 0 bytes
        replacement.says();
        rc = -1;
    }
    if (settle(tmp_fd, replacement, rc, path) == 0) return 0;
    errno = replacement.err ? replacement.err : EIO;
    return WHOLE_NOT_WRITTEN;
}
