// SPDX-License-Identifier: MIT
// The component-by-component walk of a configured path.
#include "storage/path.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/sys.h"
#include "report/report.h"

namespace {

// As many links as the kernel follows in one path.
constexpr int MAX_LINKS = 40;

void close_keeping_errno(int fd) {
    int saved = errno;
    sys->close(fd);
    errno = saved;
}

int set_errno(int err) {
    errno = err;
    return -1;
}

// The directory reached so far.  At the root no descriptor is held: the
// first component is opened by its absolute name, since an emulator that
// maps "/" to a system root of its own (qemu user mode) would send every
// walk from an open "/" there.
struct Walk {
    int dir = AT_FDCWD;
    bool at_root = false;
    char text[PATH_MAX] = ".";

    Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() { drop(); }

    void drop() {
        if (dir >= 0) close_keeping_errno(dir);
        dir = AT_FDCWD;
    }
    void start(bool absolute) {
        drop();
        at_root = absolute;
        strcpy(text, absolute ? "/" : ".");
    }
    // `here` is the text of the directory now held by `fd`.
    void enter(int fd, const char* here) {
        drop();
        dir = fd;
        at_root = false;
        strcpy(text, here);
    }
    // The name to open `name` by, relative to `dir`.
    const char* name_of(const char* name, char* buf, size_t size) const {
        if (!at_root) return name;
        const size_t n = strnlen(name, size - 2);
        buf[0] = '/';
        memcpy(buf + 1, name, n);
        buf[n + 1] = '\0';
        return buf;
    }
    // A descriptor of the directory itself, for the file's place.
    int take() {
        if (at_root) return sys->openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
        int fd = dir;
        dir = AT_FDCWD;
        return fd;
    }
};

// Judges the link that `fd` (O_PATH|O_NOFOLLOW) stands on and reads its
// target.  0, -1 with errno set, or PATH_REFUSED.
int read_trusted_link(int fd, const struct stat& st, const char* link_text, char* target) {
    // A hard link keeps the owner of the link it was made from: root's
    // link, linked into a directory that anyone may write, would look like
    // root's own there.  A link with a second name proves nothing of who
    // put it where it is.
    if (st.st_nlink > 1) {
        fail("Refusing to follow %s: symbolic link with %lu hard links", link_text, (unsigned long)st.st_nlink);
        return PATH_REFUSED;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        fail("Refusing to follow %s: link owned by uid %u", link_text, unsigned(st.st_uid));
        return PATH_REFUSED;
    }
    ssize_t n = sys->readlinkat(fd, "", target, PATH_MAX);
    if (n < 0) return -1;
    if (n >= PATH_MAX) return set_errno(ENAMETOOLONG);
    if (n == 0) return set_errno(ENOENT);
    target[n] = '\0';
    return 0;
}

// open_for_writing(): the entry changed between the look and the open.
constexpr int SWAPPED = -3;

// Opens the entry `name` of `dir`, looked at as `seen`, to be
// written in place.  A file with a second name is refused before it is
// opened: the other name may be a file of someone else's that a user who
// may write the configured directory linked there (the kernel's own
// protection of hard links is a setting, off on many boards).  The
// descriptor, -1 with errno set, PATH_REFUSED after the message, or
// SWAPPED when the entry is another one now.
int open_for_writing(int dir, const char* name, int flags, const struct stat& seen, const char* text) {
    if (seen.st_nlink > 1) {
        fail("Refusing to write %s: it has %lu hard links", text, (unsigned long)seen.st_nlink);
        return PATH_REFUSED;
    }
    int fd = sys->openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return errno == ELOOP ? SWAPPED : -1;
    struct stat st;
    if (sys->fstat(fd, &st)) {
        close_keeping_errno(fd);
        return -1;
    }
    if (!same_file(st, seen)) {
        sys->close(fd);
        return SWAPPED;
    }
    // A name made since the look.
    if (st.st_nlink > 1) {
        sys->close(fd);
        fail("Refusing to write %s: it has %lu hard links", text, (unsigned long)st.st_nlink);
        return PATH_REFUSED;
    }
    return fd;
}

// The path cut as the walk names its parts: the directory's text, the last
// entry, the two joined.  False for a path that the walk alone answers (a
// trailing slash, an entry or a text too long).
bool split_path(const char* path, char* dir_text, char* name, char* path_text) {
    strcpy(dir_text, path[0] == '/' ? "/" : ".");
    for (const char* p = path;;) {
        while (*p == '/') p++;
        if (!*p) return false;
        const char* end = strchrnul(p, '/');
        const size_t n = size_t(end - p);
        if (n > NAME_MAX) return false;
        memcpy(name, p, n);
        name[n] = '\0';
        while (*end == '/') end++;
        if (!*end) return join_path(path_text, PATH_MAX, dir_text, name);
        if (!join_path(dir_text, PATH_MAX, dir_text, name)) return false;
        p = end;
    }
}

int open_no_links(int dir, const char* name, uint64_t flags) {
    const OpenHow how{flags, 0, RESOLVE_NO_SYMLINKS};
    return sys->openat2(dir, name, &how, sizeof(how));
}

// Opens a path that holds no link with openat2 in one call (two with its
// directory, three more to look first at a file to be written), where the
// kernel has it.  A link anywhere on the path, a file with a second name,
// an error of any kind: -1, and the path is walked, whose rules and
// messages then decide.  On success the file is where the walk would have
// found it, and `place` says so as the walk would.
int open_without_links(const char* path, int flags, PathPlace* place, bool writing) {
    char dir_text[PATH_MAX], name[NAME_MAX + 1], path_text[PATH_MAX];
    if (!split_path(path, dir_text, name, path_text)) return -1;
    // No O_NOFOLLOW: a link as the last entry fails too, instead of being
    // opened itself (O_PATH).  O_PATH takes no O_NONBLOCK from openat2.
    const int nonblock = flags & O_PATH ? 0 : O_NONBLOCK;
    const uint64_t open_flags = uint64_t(flags | nonblock | O_CLOEXEC) & ~uint64_t(O_NOFOLLOW);
    const bool in_dir = place || writing;
    int dir = AT_FDCWD;
    if (in_dir && strcmp(dir_text, ".") != 0) {
        dir = open_no_links(AT_FDCWD, dir_text, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return -1;
    }
    const char* at = in_dir ? name : path;
    int fd = -1;
    if (writing) {
        struct stat seen, now;
        const int look = open_no_links(dir, at, O_PATH | O_CLOEXEC);
        const bool one_name = look >= 0 && sys->fstat(look, &seen) == 0 && seen.st_nlink == 1;
        if (look >= 0) sys->close(look);
        if (one_name) fd = open_no_links(dir, at, open_flags);
        if (fd >= 0 && (sys->fstat(fd, &now) || !same_file(now, seen) || now.st_nlink != 1)) {
            sys->close(fd);
            fd = -1;
        }
    } else {
        fd = open_no_links(dir, at, open_flags);
    }
    if (fd < 0 || !place) {
        if (dir >= 0) sys->close(dir);
        return fd;
    }
    if (place->dir >= 0) sys->close(place->dir);
    place->dir = dir;
    strcpy(place->dir_text, dir_text);
    strcpy(place->name, name);
    strcpy(place->path_text, path_text);
    return fd;
}

// A descriptor opened O_NONBLOCK, blocking again unless asked otherwise.
int blocking_again(int fd, int flags) {
    if (!(flags & (O_NONBLOCK | O_PATH))) {
        int fl = sys->fcntl(fd, F_GETFL, 0);
        if (fl < 0 || sys->fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
            close_keeping_errno(fd);
            return -1;
        }
    }
    return fd;
}

}  // namespace

PathPlace::~PathPlace() {
    if (dir >= 0) close_keeping_errno(dir);
}

bool join_path(char* out, size_t size, const char* dir, const char* name) {
    // Called for every component of every configured path: plain copies.
    const size_t n = strlen(name);
    size_t d = 0;
    if (strcmp(dir, ".") != 0) {
        d = strlen(dir);
        if (d >= size) return false;
        memmove(out, dir, d);
        if (d == 0 || out[d - 1] != '/') {
            if (d + 1 >= size) return false;
            out[d++] = '/';
        }
    }
    if (d + n >= size) return false;
    memmove(out + d, name, n + 1);
    return true;
}

int open_configured(const char* path, int flags, PathPlace* place) {
    char rest[PATH_MAX];
    if (!path || !*path) return set_errno(ENOENT);
    if (strlen(path) >= sizeof(rest)) return set_errno(ENAMETOOLONG);
    strcpy(rest, path);
    if (flags & O_DIRECTORY && strspn(rest, "/") == strlen(rest) && rest[0] == '/')
        return sys->openat(AT_FDCWD, "/", flags | O_CLOEXEC, 0);  // the root itself

    // Written in place: the file is looked at before it is opened.
    const bool writing = !(flags & O_PATH) && (flags & O_ACCMODE) != O_RDONLY;
    const int saved = errno;
    if (int fd = open_without_links(path, flags, place, writing); fd >= 0) return blocking_again(fd, flags);
    errno = saved;
    Walk walk;
    walk.start(rest[0] == '/');
    size_t pos = 0;
    int links = 0;
    char name[NAME_MAX + 1];
    char here[PATH_MAX];
    // The opened file: blocking again unless asked otherwise, and where it
    // was found.
    auto finish = [&](int fd) {
        if (blocking_again(fd, flags) < 0) return -1;
        if (place) {
            if (place->dir >= 0) close_keeping_errno(place->dir);
            place->dir = walk.take();
            if (place->dir == -1) {
                close_keeping_errno(fd);
                return -1;
            }
            strcpy(place->dir_text, walk.text);
            strcpy(place->name, name);
            strcpy(place->path_text, here);
        }
        return fd;
    };
    for (;;) {
        while (rest[pos] == '/') pos++;
        if (!rest[pos]) return set_errno(EISDIR);  // the path names a directory
        size_t end = pos;
        while (rest[end] && rest[end] != '/') end++;
        if (end - pos > NAME_MAX) return set_errno(ENAMETOOLONG);
        memcpy(name, rest + pos, end - pos);
        name[end - pos] = '\0';
        size_t after = end;
        while (rest[after] == '/') after++;
        const bool last = rest[after] == '\0';
        if (!join_path(here, sizeof(here), walk.text, name)) return set_errno(ENAMETOOLONG);
        char rooted[NAME_MAX + 2];
        const char* open_name = walk.name_of(name, rooted, sizeof(rooted));

        if (last && !writing) {
            int fd = sys->openat(walk.dir, open_name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
            if (fd >= 0 && (flags & O_PATH)) {
                // O_PATH|O_NOFOLLOW opens a link itself: judge it below.
                struct stat st;
                if (sys->fstat(fd, &st)) {
                    close_keeping_errno(fd);
                    return -1;
                }
                if (S_ISLNK(st.st_mode)) {
                    sys->close(fd);
                    fd = -2;
                }
            }
            if (fd >= 0) return finish(fd);
            // ELOOP: the entry is a link, or became one since it was seen
            // (ENOTDIR, for a directory asked for).
            if (fd == -1 && errno != ELOOP && !(errno == ENOTDIR && (flags & O_DIRECTORY))) return -1;
        }

        int fd = sys->openat(walk.dir, open_name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) return -1;
        struct stat st;
        if (sys->fstat(fd, &st)) {
            close_keeping_errno(fd);
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            int r = ++links > MAX_LINKS ? set_errno(ELOOP) : read_trusted_link(fd, st, here, target);
            close_keeping_errno(fd);
            if (r) return r;
            // The target takes the link's place in what is left to walk.
            char spliced[PATH_MAX];
            int n = snprintf(spliced, sizeof(spliced), "%s%s%s", target, last ? "" : "/",
                             last ? "" : rest + after);
            if (n < 0 || size_t(n) >= sizeof(spliced)) return set_errno(ENAMETOOLONG);
            strcpy(rest, spliced);
            pos = 0;
            if (rest[0] == '/') walk.start(true);
            continue;
        }
        if (last && (flags & O_DIRECTORY) && !S_ISDIR(st.st_mode)) {
            close_keeping_errno(fd);
            return set_errno(ENOTDIR);
        }
        if (last && writing) {
            int r = open_for_writing(walk.dir, open_name, flags, st, here);
            close_keeping_errno(fd);
            if (r >= 0) return finish(r);
            if (r != SWAPPED) return r;
            if (++links > MAX_LINKS) return set_errno(ELOOP);
            continue;
        }
        if (last) {
            // No link any more: it was swapped back.  Open it again.
            close_keeping_errno(fd);
            if (++links > MAX_LINKS) return set_errno(ELOOP);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            close_keeping_errno(fd);
            return set_errno(ENOTDIR);
        }
        walk.enter(fd, here);
        pos = after;
    }
}
