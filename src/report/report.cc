// SPDX-License-Identifier: MIT
// The one place that prints diagnostics.
#include "report/report.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

// The process's sink, read by every thread that reports, and set at any
// time by report_set_sink().
pthread_mutex_t sink_lock = PTHREAD_MUTEX_INITIALIZER;
// Guarded by sink_lock together with sink_ctx, so that a reader never pairs one sink's function
// with another's context.
ReportSink sink_fn;
void* sink_ctx;

// The sink of each thread, set by a ReportScope: a pthread key, made the
// first time a scope needs it.
pthread_once_t key_once = PTHREAD_ONCE_INIT;
pthread_key_t thread_sink_key;
std::atomic<bool> key_made{false};

// Runs once per process. If the key cannot be made, key_made stays false for good and
// thread_sink() keeps answering null. The release store pairs with the acquire loads, so whoever
// reads true also sees the finished key.
void make_key() {
    if (pthread_key_create(&thread_sink_key, nullptr) == 0) key_made.store(true, std::memory_order_release);
}

using Sink = ReportScope::Sink;

const Sink* thread_sink() {
    if (!key_made.load(std::memory_order_acquire)) return nullptr;
    return static_cast<const Sink*>(pthread_getspecific(thread_sink_key));
}

// Returns a copy, so the lock is already released when the sink is called and a sink may itself
// report or call report_set_sink() without deadlock.
Sink current_sink() {
    if (const Sink* own = thread_sink()) return *own;
    pthread_mutex_lock(&sink_lock);
    Sink sink{sink_fn, sink_ctx};
    pthread_mutex_unlock(&sink_lock);
    return sink;
}

// One line, printed whole (one write on the unbuffered standard error) or
// handed to the sink.
void line(bool to_stdout, const char* fmt, va_list ap, const char* tail) {
    char small[512];
    char* text = small;
    va_list again;
    // The first vsnprintf uses up `ap`; a second formatting into a larger buffer needs its own
    // copy.
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof(small), fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    const size_t tail_len = tail ? strlen(tail) : 0;
    // The 2 leaves room for the newline and a terminating NUL. Without a tail, n = 510 needs 512
    // and still fits `small`; n = 511 needs 513 and goes to the heap.
    const size_t need = size_t(n) + tail_len + 2;
    if (need > sizeof(small)) {
        text = static_cast<char*>(malloc(need));
        if (!text) {
            va_end(again);
            return;
        }
        vsnprintf(text, need, fmt, again);
    }
    va_end(again);
    // The tail starts on the NUL that vsnprintf left, so the text is unterminated from here until
    // a branch below ends it.
    memcpy(text + n, tail ? tail : "", tail_len);
    size_t len = size_t(n) + tail_len;
    if (const Sink sink = current_sink(); sink.fn) {
        text[len] = '\0';
        sink.fn(sink.ctx, to_stdout, text);
    } else {
        text[len++] = '\n';
        fwrite(text, 1, len, to_stdout ? stdout : stderr);
    }
    if (text != small) free(text);
}

}  // namespace

int fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    line(false, fmt, ap, nullptr);
    va_end(ap);
    return -1;
}

int fail_errno(const char* fmt, ...) {
    // Taken first, since the calls below may change errno; it is put back before returning.
    const int err = errno;
    char tail[256];
    snprintf(tail, sizeof(tail), ": %s", strerror(err));
    va_list ap;
    va_start(ap, fmt);
    line(false, fmt, ap, tail);
    va_end(ap);
    errno = err;
    return -1;
}

void warning(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    line(false, fmt, ap, nullptr);
    va_end(ap);
}

int refuse(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    line(true, fmt, ap, nullptr);
    va_end(ap);
    return -1;
}

void report_text(const char* text) {
    const Sink sink = current_sink();
    if (!sink.fn) {
        fputs(text, stderr);
        return;
    }
    // Line by line; a last piece without its newline is a line too.
    const char* p = text;
    // "a\n\nb" reaches the sink as "a", "" and "b"; an empty text makes no call.
    while (*p) {
        const char* nl = strchr(p, '\n');
        size_t n = nl ? size_t(nl - p) : strlen(p);
        char* one = strndup(p, n);
        if (!one) return;
        sink.fn(sink.ctx, 0, one);
        free(one);
        p += n + (nl ? 1 : 0);
    }
}

void report_set_sink(ReportSink sink, void* ctx) {
    pthread_mutex_lock(&sink_lock);
    sink_fn = sink;
    sink_ctx = ctx;
    pthread_mutex_unlock(&sink_lock);
}

// The key holds the address of own_, so the scope must end on the thread that began it, and nested
// scopes in reverse order.
ReportScope::ReportScope(ReportSink sink, void* ctx) : own_{sink, ctx} {
    if (!sink) return;
    pthread_once(&key_once, make_key);
    if (!key_made.load(std::memory_order_acquire)) return;
    saved_ = pthread_getspecific(thread_sink_key);
    set_ = pthread_setspecific(thread_sink_key, &own_) == 0;
}

ReportScope::~ReportScope() {
    if (set_) pthread_setspecific(thread_sink_key, saved_);
}

bool standard_streams_open(unsigned* closed) {
    if (closed) *closed = 0;
    for (int fd = 0; fd <= 2; fd++) {
        // Only EBADF means closed.
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        if (closed) *closed |= 1u << fd;
        // The lowest free descriptor is this one.
        int null_fd = open("/dev/null", O_RDWR);
        // Going upwards keeps every lower descriptor occupied, so open() returns `fd` unless it
        // fails or another thread interferes. With 0 and 2 closed, the mask ends as 1 | 4 = 5.
        if (null_fd != fd) {
            if (null_fd >= 0) close(null_fd);
            return false;
        }
    }
    return true;
}
