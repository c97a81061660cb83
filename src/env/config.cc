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
#include "storage/io.h"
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

}  // namespace

int read_device_table(const EnvOptions& opts, EnvDevice* devices, int* entries_read) {
    // A FIFO without a writer does not hold the open, and the lock with it.
    Fd fd(sys->open(opts.config_file, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
    if (!fd.ok()) return config_error(opts);
    int fl = sys->fcntl(fd.get(), F_GETFL, 0);
    if (fl < 0 || sys->fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) < 0) return config_error(opts);

    // The lines are read until two entries are taken or the file ends; a
    // line may be as long as the file may be.
    LineReader in(fd.get(), 4096, CONFIG_MAX);
    int entries = 0;
    LineReader::Next next = LineReader::END;
    while (entries < 2) {
        char* line;
        size_t len;
        bool ended;
        next = in.next(&line, &len, &ended);
        if (next != LineReader::LINE) break;
        if (line[0] == '#') continue;  // a comment only in the very first column
        if (parse_config_line(line, &devices[entries])) entries++;
    }
    // Not the end of the file: an entry not read may be the other copy.
    if (next == LineReader::ERROR) return config_error(opts);
    if (entries == 0) {
        errno = EINVAL;
        return config_error(opts);
    }
    *entries_read = entries;
    return 0;
}
