// SPDX-License-Identifier: MIT
// Opening a configured path without letting anyone else's symbolic link
// decide where it leads.
//
// The path is walked one component at a time, each directory held as an
// O_PATH descriptor and each entry looked at without following it.  A link
// is followed only when it is owned by root or by the effective user of
// the process: then its target is read from the very link that was judged
// and walked in its place.  Any other link, as a directory on the way or
// as the last component, refuses the path.  The last component is opened
// relative to its verified directory with O_NOFOLLOW, so a link planted
// after the look is refused by the kernel and judged again.
//
// Hard links are judged as if the kernel's own protection of them were
// off (fs.protected_hardlinks=0, as on many boards): a name made for
// someone else's file keeps that file's owner, so a symbolic link with
// more than one name is never followed, and a file opened for writing in
// place must have no second name.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

// Whether two stat records describe the same file.
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The result of open_configured() that refused a link; it has printed
// "Refusing to follow ...".
constexpr int PATH_REFUSED = -2;

// Where a configured file was found.
struct PathPlace {
    PathPlace() = default;
    PathPlace(const PathPlace&) = delete;
    PathPlace& operator=(const PathPlace&) = delete;
    ~PathPlace();

    int dir = AT_FDCWD;        // O_PATH descriptor of its directory, or AT_FDCWD; owned
    char dir_text[PATH_MAX];   // that directory as walked, links resolved ("." for the working one)
    char name[NAME_MAX + 1];   // the file's entry in it
    char path_text[PATH_MAX];  // the two joined
};

// Opens `path` with `flags` (O_NOFOLLOW, O_CLOEXEC and, only while the
// open runs, O_NONBLOCK are added, so a FIFO cannot hold the open).  The
// descriptor, -1 with errno set, or PATH_REFUSED.  With `place`, tells
// where the file was found.  O_PATH gives a descriptor to fstat without
// opening the file itself (with O_DIRECTORY, of a directory).  Opened for
// writing, the file is looked at first and refused with "Refusing to
// write ...: it has N hard links" before it is opened when it has more
// than one name.
int open_configured(const char* path, int flags, PathPlace* place = nullptr);

// `dir`/`name` into `out` ("." stands for the working directory and is
// left out); false when it does not fit.
bool join_path(char* out, size_t size, const char* dir, const char* name);
