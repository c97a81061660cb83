// The replacement of a single copy in a plain file.  A plain file is never
// written in place: a temporary file ".NAME.kvstore-XXXXXX" in the file's
// own verified directory gets the new copy and every byte of the file
// around the copy's range (holes stay holes), is synced, and is renamed
// over the file's entry; the directory is synced after it.  The
// temporary file holds an exclusive lock while it is in flight, so that
// the next write of the file can tell one left behind by a power cut or a
// kill (removed then) from one that another writer is still making.
#pragma once

#include <stdint.h>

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
// its temporary file is made beside the file now.  A failure to make it is
// reported by the write.  0 with O_PATH descriptors of the file in `*file`
// and of its directory in `*dir` (the caller's to close, whatever the
// result); -1 with errno set, or PATH_REFUSED after the message, when the
// file cannot be found.
int prepare_replacement(EnvDevice& d, int* file, int* dir);
// Removes the replacement made ahead, if the write did not take it.
void release_prepared(EnvDevice& d);

struct PreparedFile;
struct DropPrepared {
    void operator()(PreparedFile* p) const;
};
