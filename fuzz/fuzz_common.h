// SPDX-License-Identifier: MIT
// What every fuzz target needs: the store's own output kept off the
// terminal (sanitizer reports still get through), fuzz input handed over as
// a file, a way to report a broken property, and a seam that keeps a
// fuzzed configuration away from every real file but its scratch ones.
#pragma once

#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sanitizer/common_interface_defs.h>

#include <string>
#include <vector>

#include "storage/sys.h"

namespace fuzz {

// A descriptor on the terminal's standard error, kept for the reports.
inline int& report_fd() {
    static int fd = -1;
    return fd;
}

// Sanitizer reports go to a copy of standard error, so that silencing the
// store does not silence them.
inline void init_reports() {
    if (report_fd() >= 0) return;
    report_fd() = dup(2);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t(report_fd())));
}

// Standard output and standard error go to /dev/null while it lives.
class Quiet {
public:
    Quiet() {
        fflush(stdout);
        fflush(stderr);
        static int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        out_ = dup(1);
        err_ = dup(2);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
    }
    ~Quiet() {
        fflush(stdout);
        fflush(stderr);
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    int out_, err_;
};

// A broken property: said on the kept standard error, then a crash that
// the fuzzer records with its input.
[[noreturn]] inline void broken(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    int fd = report_fd() >= 0 ? report_fd() : 2;
    dprintf(fd, "\n*** property broken: %s\n", text);
    abort();
}

// The input as a file that the store can open by name (a memory file
// reached through /proc, rewritten for every input).
inline std::string as_file(const uint8_t* data, size_t size) {
    static int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (ftruncate(fd, 0) != 0) abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
        if (n <= 0) abort();
        done += size_t(n);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

// A seam in front of another one that refuses every path outside the
// simulated devices and the scratch directories (ENOENT), and every path
// that climbs with "..".
class Guard {
public:
    void allow(const std::string& path) { exact_.push_back(path); }
    void allow_below(const std::string& dir) { below_.push_back(dir + "/"); }

    // Puts the guard in front of the table `sys` points at now.
    void install() {
        inner_ = sys;
        table_ = *sys;
        table_.open = [](const char* p, int f, mode_t m) {
            return self().ok(p) ? self().inner_->open(p, f, m) : refused();
        };
        // A directory descriptor may be opened anywhere (O_PATH reads
        // nothing); what is opened, created, renamed or removed relative to
        // one is judged by the path the descriptor stands for.
        table_.openat = [](int d, const char* p, int f, mode_t m) {
            return (f & O_PATH) || self().ok(at(d, p).c_str()) ? self().inner_->openat(d, p, f, m) : refused();
        };
        table_.renameat = [](int a, const char* p, int b, const char* q) {
            return self().ok(at(a, p).c_str()) && self().ok(at(b, q).c_str()) ? self().inner_->renameat(a, p, b, q) : refused();
        };
        table_.unlinkat = [](int d, const char* p, int f) {
            return self().ok(at(d, p).c_str()) ? self().inner_->unlinkat(d, p, f) : refused();
        };
        table_.opendir = [](const char* p) -> DIR* {
            if (self().ok(p)) return self().inner_->opendir(p);
            refused();
            return nullptr;
        };
        self_ptr() = this;
        sys = &table_;
    }
    void uninstall() {
        if (sys == &table_) sys = inner_;
    }

private:
    static Guard*& self_ptr() {
        static Guard* g = nullptr;
        return g;
    }
    static Guard& self() { return *self_ptr(); }
    static int refused() {
        errno = ENOENT;
        return -1;
    }
    // The path of `name` relative to descriptor `dir`.
    static std::string at(int dir, const char* name) {
        std::string n = name ? name : "";
        if (dir == AT_FDCWD || (!n.empty() && n[0] == '/')) return n;
        char buf[PATH_MAX];
        std::string link = "/proc/self/fd/" + std::to_string(dir);
        ssize_t len = readlink(link.c_str(), buf, sizeof(buf) - 1);
        if (len <= 0) return "";
        std::string d(buf, size_t(len));
        if (n.empty() || n == ".") return d;
        return d + (d.back() == '/' ? "" : "/") + n;
    }

    bool ok(const char* path) const {
        if (!path) return false;
        std::string p(path);
        if (p.find("..") != std::string::npos) return false;
        for (const std::string& e : exact_)
            if (p == e) return true;
        for (const std::string& b : below_)
            if (p.compare(0, b.size(), b) == 0 || p + "/" == b) return true;
        return false;
    }

    const SysOps* inner_ = nullptr;
    SysOps table_{};
    std::vector<std::string> exact_, below_;
};

}  // namespace fuzz
