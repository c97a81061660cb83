// SPDX-License-Identifier: MIT
// Every diagnostic the system prints goes through here, one line at a time:
// this is the only code that knows standard output from standard error.
// (kvshow's listing and the values it prints are the command's result, not
// diagnostics, and are written by the store itself.)
//
// The formats are printf formats without the line's newline, which is
// added here.  A failing branch reads `return fail("Seek error on %s: %s",
// path, strerror(errno));`.
#pragma once

#define REPORT_FORMAT(a, b) __attribute__((format(printf, a, b)))

// A failure, on standard error.  Returns -1.
int fail(const char* fmt, ...) REPORT_FORMAT(1, 2);
// The same with ": " and the text of errno (as it was at the call) behind
// it, as perror writes it.  Returns -1.
int fail_errno(const char* fmt, ...) REPORT_FORMAT(1, 2);
// A warning on standard error; the command goes on.
void warning(const char* fmt, ...) REPORT_FORMAT(1, 2);
// A refusal of a change, or a word of the flags checks, on standard
// output.  Returns -1.
int refuse(const char* fmt, ...) REPORT_FORMAT(1, 2);
// Text on standard error exactly as given: several lines (a usage text),
// or one without a newline.
void report_text(const char* text);

// Opens descriptors 0, 1 and 2 that the caller left closed on /dev/null,
// before a command opens anything else: otherwise a lock file, a storage
// device or an output file would become one of them, and a message or a
// printed variable would be written into it.  False when one cannot be
// opened.  With `closed`, its bit 1 << fd tells which ones were closed: a
// command told to read or write one of them ("-") must then fail instead
// of taking /dev/null for it.  (Commands only: a library never touches
// its caller's streams.)
bool standard_streams_open(unsigned* closed = nullptr);

// Hands every line (without its newline) to `sink` instead of printing it;
// null prints again.  `to_stdout` says which stream it was meant for.
// This is the process's sink, for every thread without one of its own.
using ReportSink = void (*)(void* ctx, int to_stdout, const char* line);
void report_set_sink(ReportSink sink, void* ctx);

// The calling thread's own sink while the scope lasts (a library call on a
// handle that has a reporter of its own); a null `sink` leaves the thread
// with whatever it had.  Scopes nest.  (Kept by a pthread key, not in
// thread-local storage, so that the shared library needs the C library
// alone; should the process have no key left, the process's sink serves.)
class ReportScope {
public:
    ReportScope(ReportSink sink, void* ctx);
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;
    ~ReportScope();

    struct Sink {
        ReportSink fn;
        void* ctx;
    };

private:
    Sink own_;
    const void* saved_ = nullptr;  // the thread's sink before the scope
    bool set_ = false;
};
