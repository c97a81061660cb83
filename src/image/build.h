// SPDX-License-Identifier: MIT
// The factory image made from name=value text: the lines read, checked
// and laid out in memory, then written out.  Nothing here ends the
// process; every message goes through the report layer, one line on
// standard error that starts with "kvimage: ".
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The source of the text: up to `n` bytes into `buf`, their count, 0 at
// the end of the text, or -1 with errno set.  An interrupted read is the
// source's to repeat (read_some() does): EINTR is an error here.
using TextReader = ssize_t (*)(void* ctx, void* buf, size_t n);

// The source that reads the descriptor `*ctx` (an int) through the
// storage seam, again after EINTR.
ssize_t read_descriptor(void* ctx, void* buf, size_t n);

struct ImageLayout {
    bool redundant = false;  // one copy of a pair: a flags byte behind the CRC word
    uint8_t flags = 1;       // that flags byte
    uint8_t fill = 0x00;     // the data area behind the end marker
};

// Builds the image of the text that `read` gives into `image`, which is
// `image_size` bytes: ENV_IMAGE_SIZE for the device; a smaller image
// (from 6 bytes) has a data area as much smaller, with the same rules.
// True when the image is complete.  False after one line on standard
// error (a read error names the input `shown`); the image is then of no
// use.  The warnings of the flags checks are passed on to standard error
// with the line they are about.  No file is touched.
bool build_image(uint8_t* image, size_t image_size, const ImageLayout& layout, TextReader read,
                 void* ctx, const char* shown);

// Writes the `size` bytes of `image` to `output`: "-" is standard output,
// which fails with EBADF when it was closed at the start (`closed` as
// standard_streams_open() gives it).  A file is replaced whole through the
// storage code: its temporary file ".NAME.kvimage-XXXXXX" beside it, of
// mode 0666 less the umask, synced and renamed over it, the directory
// synced after; a symbolic link there is replaced, not followed.  SIGINT,
// SIGTERM, SIGHUP and SIGQUIT are held back meanwhile, so that no ending
// signal leaves the temporary file behind.  False after the line that
// says why; a file that was there stays as it was, unless only a sync
// after the rename failed.
bool write_image(const char* output, const uint8_t* image, size_t size, unsigned closed);
