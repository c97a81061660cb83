// SPDX-License-Identifier: MIT
// The configuration file: one line per environment copy, at most two.
#include "env/config.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "report/report.h"
#include "storage/fd.h"
#include "storage/sys.h"


namespace {

// The C locale's white space, as the configuration has always been read.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = char(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
}

// One number field as the C library's scanf takes "%lli" (base 0, a long
// long) or "%lx" (base 16, an unsigned long): white space, a sign, a "0x"
// prefix (which also makes base 0 hexadecimal, a bare leading 0 octal),
// then the digits.  A bare "0x" is taken whole and is 0.  Out of range,
// the signed field is LLONG_MAX or LLONG_MIN and the unsigned one
// ULONG_MAX; a negative unsigned field is its magnitude negated, modulo
// 2^64.  On success *p is past what it took and *value holds the number.
bool scan_number(const char** p, bool is_signed, unsigned long long* value) {
    const char* s = *p;
    while (is_space(*s)) s++;
    const char* start = s;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+') s++;
    int base = is_signed ? 0 : 16;
    if (*s == '0') {
        s++;
        if ((*s | 0x20) == 'x') {
            base = 16;
            s++;
        } else if (base == 0) {
            base = 8;
        }
    }
    if (base == 0) base = 10;
    unsigned long long magnitude = 0;
    bool overflow = false;
    for (int d; (d = digit_value(*s)) < base; s++) {
        if (magnitude > (ULLONG_MAX - unsigned(d)) / unsigned(base)) overflow = true;
        else magnitude = magnitude * unsigned(base) + unsigned(d);
    }
    // Nothing, or a sign alone, is no number.
    if (s == start || (s == start + 1 && (*start == '-' || *start == '+'))) return false;
    constexpr unsigned long long signed_max = LLONG_MAX;
    if (is_signed && negative)
        *value = overflow || magnitude > signed_max + 1 ? static_cast<unsigned long long>(LLONG_MIN) : -magnitude;
    else if (is_signed)
        *value = overflow || magnitude > signed_max ? signed_max : magnitude;
    else
        *value = overflow ? ULONG_MAX : negative ? -magnitude : magnitude;
    *p = s;
    return true;
}

}  // namespace

bool parse_config_line(const char* line, EnvDevice* dev) {
    const char* s = line;
    while (is_space(*s)) s++;
    const char* name = s;
    while (*s && !is_space(*s)) s++;
    const size_t name_len = size_t(s - name);
    if (!name_len) return false;

    // The offset, signed and in any base, then up to three sizes in
    // hexadecimal: the environment size, the erase size, the sectors.
    unsigned long long field[4] = {0, 0, 0, 0};
    int fields = 0;
    for (; fields < 4; fields++) {
        if (!scan_number(&s, fields == 0, &field[fields])) break;
    }
    if (fields < 2) return false;

    auto* path = static_cast<char*>(malloc(name_len + 1));
    if (!path) return false;
    memcpy(path, name, name_len);
    path[name_len] = '\0';
    *dev = EnvDevice{};
    dev->devname = path;
    dev->devoff = static_cast<long long>(field[0]);
    dev->env_size = uint32_t(field[1]);
    dev->erase_size = uint32_t(field[2]);
    dev->env_sectors = uint32_t(field[3]);
    return true;
}

namespace {

// More than this is no configuration file: /dev/zero, say.
constexpr size_t CONFIG_MAX = size_t(1) << 20;

int config_error(const EnvOptions& opts) {
    fail_errno("Cannot parse config file '%s'", opts.config_file);
    return -EINVAL;
}

// The lines of the file, read until two entries are taken or the file
// ends.  A line may be as long as the file may be.
struct ConfigReader {
    int fd;
    char* buf = nullptr;
    size_t cap = 0;    // allocated
    size_t len = 0;    // bytes in `buf`
    size_t start = 0;  // first byte of the next line
    size_t total = 0;  // bytes read from the file
    bool eof = false;

    ~ConfigReader() { free(buf); }

    // The next line, NUL-terminated in place of its LF; null at the end,
    // or with errno set when the file cannot be read (EFBIG beyond
    // CONFIG_MAX, ENOMEM).
    char* next(bool* failed) {
        *failed = false;
        for (;;) {
            char* lf = len > start ? static_cast<char*>(memchr(buf + start, '\n', len - start)) : nullptr;
            if (lf || (eof && len > start)) {
                char* line = buf + start;
                size_t stop = lf ? size_t(lf - buf) : len;  // room for the NUL is kept
                buf[stop] = '\0';
                start = lf ? stop + 1 : len;
                return line;
            }
            if (eof) return nullptr;
            if (start) {
                memmove(buf, buf + start, len - start);
                len -= start;
                start = 0;
            }
            if (total > CONFIG_MAX) {
                errno = EFBIG;
                *failed = true;
                return nullptr;
            }
            if (len + 1 >= cap) {
                size_t grown = cap ? cap * 2 : 4096;
                if (grown > CONFIG_MAX + 2) grown = CONFIG_MAX + 2;
                char* bigger = static_cast<char*>(realloc(buf, grown));
                if (!bigger) {
                    errno = ENOMEM;
                    *failed = true;
                    return nullptr;
                }
                buf = bigger;
                cap = grown;
            }
            // One byte beyond the limit tells a file that is too large.
            size_t want = cap - 1 - len;
            if (want > CONFIG_MAX + 1 - total) want = CONFIG_MAX + 1 - total;
            ssize_t n = sys->read(fd, buf + len, want);
            if (n < 0) {
                if (errno == EINTR) continue;
                *failed = true;
                return nullptr;
            }
            if (n == 0) eof = true;
            len += size_t(n);
            total += size_t(n);
        }
    }
};

}  // namespace

int read_device_table(const EnvOptions& opts, EnvDevice* devices, int* entries_read) {
    // A FIFO without a writer does not hold the open, and the lock with it.
    Fd fd(sys->open(opts.config_file, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.ok()) return config_error(opts);
    int fl = sys->fcntl(fd.get(), F_GETFL, 0);
    if (fl < 0 || sys->fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) < 0) return config_error(opts);

    ConfigReader in{fd.get()};
    int entries = 0;
    bool failed = false;
    while (entries < 2) {
        char* line = in.next(&failed);
        if (!line) break;
        if (line[0] == '#') continue;  // a comment only in the very first column
        if (parse_config_line(line, &devices[entries])) entries++;
    }
    // Not the end of the file: an entry not read may be the other copy.
    if (failed) return config_error(opts);
    if (entries == 0) {
        errno = EINVAL;
        return config_error(opts);
    }
    *entries_read = entries;
    return 0;
}
