// The factory image made from name=value text: the lines read, checked
// and laid out in memory.  kvimage writes what this builds; nothing here
// touches a file, and nothing here ends the process.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "report/report.h"

// The source of the text: up to `n` bytes into `buf`, their count, 0 at
// the end of the text, or -1 with errno set.  EINTR is read again.
using TextReader = ssize_t (*)(void* ctx, void* buf, size_t n);

struct ImageLayout {
    bool redundant = false;  // one copy of a pair: a flags byte behind the CRC word
    uint8_t flags = 1;       // that flags byte
    uint8_t fill = 0x00;     // the data area behind the end marker
};

// Builds the image of the text that `read` gives into `image`, which is
// `image_size` bytes: ENV_IMAGE_SIZE for the device; a smaller image
// (from 6 bytes) has a data area as much smaller, with the same rules.
// True when the image is complete.  False after one line on standard
// error, "kvimage: ..." (a read error names the input `shown`); the image
// is then of no use.  Messages of the flags checks are passed on to
// standard error with the line they are about.
bool build_image(uint8_t* image, size_t image_size, const ImageLayout& layout, TextReader read,
                 void* ctx, const char* shown);

// One line on standard error, the newline added.
void complain(const char* fmt, ...) REPORT_FORMAT(1, 2);
