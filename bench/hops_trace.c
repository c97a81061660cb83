// SPDX-License-Identifier: MIT
/* Call tracer for bench/hops: linked into a build made with
 * -finstrument-functions, it records every function entry and exit as a
 * text line "E ADDR" or "X ADDR", ADDR the function's address less the
 * executable's load bias (what addr2line takes), into the file named by
 * HOPS_TRACE.  Without HOPS_TRACE it records nothing.
 *
 * The file is opened before main (the tool may give up opening files
 * later) and kept on a high descriptor; lines are buffered and written when
 * the buffer fills and at exit, and written one by one after that.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#define NOTRACE __attribute__((no_instrument_function))

static int trace_fd = -1;
static uintptr_t bias;
static char buf[1 << 16];
static size_t used;
static int direct;

NOTRACE static void flush(void) {
    size_t off = 0;
    while (off < used) {
        ssize_t n = write(trace_fd, buf + off, used - off);
        if (n <= 0) break;
        off += (size_t)n;
    }
    used = 0;
}

NOTRACE static int first_object(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    *(uintptr_t*)data = (uintptr_t)info->dlpi_addr;
    return 1; /* the executable comes first */
}

NOTRACE __attribute__((constructor(101))) static void trace_open(void) {
    const char* path = getenv("HOPS_TRACE");
    if (!path || !*path) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    trace_fd = fcntl(fd, F_DUPFD_CLOEXEC, 200);
    close(fd);
    dl_iterate_phdr(first_object, &bias);
}

NOTRACE __attribute__((destructor(101))) static void trace_close(void) {
    if (trace_fd < 0) return;
    flush();
    direct = 1;
}

NOTRACE static void record(char kind, void* fn) {
    if (trace_fd < 0) return;
    if (sizeof buf - used < 32) flush();
    char* p = buf + used;
    *p++ = kind;
    *p++ = ' ';
    uintptr_t a = (uintptr_t)fn - bias;
    char tmp[2 * sizeof a];
    int n = 0;
    do {
        tmp[n++] = "0123456789abcdef"[a & 15];
        a >>= 4;
    } while (a);
    while (n) *p++ = tmp[--n];
    *p++ = '\n';
    used = (size_t)(p - buf);
    if (direct) flush();
}

NOTRACE void __cyg_profile_func_enter(void* fn, void* site) {
    (void)site;
    record('E', fn);
}

NOTRACE void __cyg_profile_func_exit(void* fn, void* site) {
    (void)site;
    record('X', fn);
}
