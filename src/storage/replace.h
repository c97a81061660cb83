// SPDX-License-Identifier: MIT
// The replacement of a single copy in a plain file.  A plain file is never
// written in place: a temporary file ".NAME.kvstore-XXXXXX" in the file's
// own verified directory gets the new copy and every byte of the file
// around the copy's range (holes stay holes), is synced, and is renamed
// over the file's entry; the directory is synced after it.  A copy that
// the caller may not write, as an open of it to be read and written
// shows, is neither replaced nor written: nothing is made beside it.  The
// temporary file holds an exclusive lock while it is in flight, so that
// the next write of the file can tell one left behind by a power cut or a
// kill (removed then) from one that another writer is still making.  A
// command's own output file (kvimage's image) is replaced whole by the
// same code.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "storage/device.h"

// The result of a replacement that could not be made (no plain file, no
// temporary file, or a file mounted on the name): the file is to be
// written in place instead.
constexpr int WRITE_IN_PLACE = 1;

// Replaces the copy of `d` by `image`.  0; -1 after the message; or
// WRITE_IN_PLACE (after the message, when there was one).  A replacement
// made ahead by prepare_replacement() is used when it lies beside this very
// file, and is gone afterwards in any case.
int replace_plain_file(EnvDevice& d, const uint8_t* image);

// The replacement of `d` made ahead of its write (see confine_writes()):
// its temporary file is made beside the file now, unless the caller may
// not write the file (the write then fails at its open, with the error
// found now).  A failure to make it is reported by the write.  0 with
// descriptors of the file (opened to be read and written, or O_PATH when
// it may not be written) in `*file` and of its directory (O_PATH) in
// `*dir`, the caller's to close, whatever the result; -1 with errno set,
// or PATH_REFUSED after the message, when the file cannot be found.
int prepare_replacement(EnvDevice& d, int* file, int* dir);
// Removes the replacement made ahead, if the write did not take it.
void release_prepared(EnvDevice& d);

// The same replacement for a whole file that a command makes (an image
// file on the build host), not a copy of the configuration: the file at
// `path` becomes the `size` bytes at `bytes`, whether a file was there
// or not.  Its temporary file ".NAME<tag>XXXXXX" is created beside it
// with O_EXCL and `mode` (less the umask, as open(2) takes it), locked,
// written, synced and renamed over the entry; the directory, opened
// before anything is made, is synced after the rename.  A symbolic link
// at `path` is replaced, not followed; the directories on the way are
// followed as the kernel follows them.  Temporary files of this name and
// tag that an earlier run left behind (no lock held) are removed first.
// Nothing is printed: 0, or WHOLE_NOT_CREATED or WHOLE_NOT_WRITTEN with
// errno set.  The temporary file is gone afterwards in any case, and the
// file at `path` is as it was, unless a sync after the rename failed:
// then the new bytes are there but may not survive a power loss.
constexpr int WHOLE_NOT_CREATED = 1;  // the directory not opened, or the temporary file not made
constexpr int WHOLE_NOT_WRITTEN = 2;  // no entry named; the writing, a sync or the rename failed
int replace_whole_file(const char* path, const void* bytes, size_t size, mode_t mode, const char* tag);

// The directory of `path` as a message names it: the text before its last
// '/' ("/" for the root, "." for a path without one).  Its length, with
// `*text` pointing at it (into `path`, or at a constant).
size_t directory_of(const char* path, const char** text);

struct PreparedFile;
struct DropPrepared {
    void operator()(PreparedFile* p) const;
};
