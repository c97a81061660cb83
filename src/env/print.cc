// Lookups in the loaded and the default environment, and kvshow.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "env/image.h"
#include "env/kvstore.h"
#include "env/scan.h"
#include "env/walk.h"

namespace {

constexpr char FLAGS_NAME[] = ".flags";

const EnvScan* active_scan;

// The value of the first entry of `area` that defines `name`, or null.
const char* lookup_in(const char* area, size_t bound, const char* name, WalkResult* result) {
    std::string_view key = env_key(name);
    const char* value = nullptr;
    *result = env_walk(area, bound, [&](std::string_view entry) {
        size_t at = env_match(entry, key);
        if (at) value = entry.data() + at;
        return at != 0;
    });
    return value;
}

// Standard output, written in large pieces.  Short writes and EINTR go
// on; after any other error nothing more is written, and the command's
// status does not change (as with buffered output, whose errors at exit
// are not seen).  A reader that went away ends the process by SIGPIPE.
class Output {
public:
    ~Output() { flush(); }
    void put(const char* p, size_t n) {
        while (n) {
            if (used_ == sizeof(buf_)) flush();
            size_t k = std::min(n, sizeof(buf_) - used_);
            memcpy(buf_ + used_, p, k);
            used_ += k;
            p += k;
            n -= k;
        }
    }
    void put_char(char c) {
        if (used_ == sizeof(buf_)) flush();
        buf_[used_++] = c;
    }
    void flush() {
        for (size_t done = 0; done < used_ && !failed_;) {
            ssize_t n = write(STDOUT_FILENO, buf_ + done, used_ - done);
            if (n > 0)
                done += size_t(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                failed_ = true;
        }
        used_ = 0;
    }

private:
    char buf_[32768];
    size_t used_ = 0;
    bool failed_ = false;
};

// Every entry, one a line: the NUL of each becomes the newline.  The
// entries before a fault are out before the fault is reported.
WalkResult print_all() {
    fflush(stdout);
    Output out;
    WalkResult result = env_walk(env_state.data, env_state.ENV_SIZE, [&](std::string_view entry) {
        out.put(entry.data(), entry.size());
        out.put_char('\n');
        return false;
    });
    out.flush();
    return result;
}

}  // namespace

void report_not_terminated() { fprintf(stderr, "## Error: environment not terminated\n"); }

const char* kvstore_lookup(const char* name) {
    if (!env_state.image) return nullptr;
    WalkResult result;
    const char* value = lookup_in(env_state.data, env_state.ENV_SIZE, name, &result);
    if (result == WALK_NOT_TERMINATED) report_not_terminated();
    return value;
}

void env_scan(const char* name, EnvScan* scan) {
    const char* area = env_state.data;
    std::string_view key = env_key(name);
    *scan = EnvScan{};
    scan->result = env_walk(area, env_state.ENV_SIZE, [&](std::string_view entry) {
        if (!scan->found) {
            if (size_t at = env_match(entry, key)) {
                scan->found = true;
                scan->start = size_t(entry.data() - area);
                scan->length = entry.size();
                scan->value = scan->start + at;
            }
        }
        if (!scan->flags) {
            if (size_t at = env_match(entry, FLAGS_NAME)) scan->flags = entry.data() + at;
        }
        return false;
    }, &scan->end);
}

ActiveScan::ActiveScan(const EnvScan* scan) : previous_(active_scan) { active_scan = scan; }
ActiveScan::~ActiveScan() { active_scan = previous_; }

const char* kvstore_lookup_flags() {
    if (!active_scan) return kvstore_lookup(FLAGS_NAME);
    // What a lookup of its own would have answered: the first definition,
    // or nothing, with the complaint when the walk failed before one.
    if (!active_scan->flags && active_scan->result == WALK_NOT_TERMINATED) report_not_terminated();
    return active_scan->flags;
}

const char* kvstore_lookup_default(const char* name) {
    WalkResult result;
    // The default block is far shorter than the bound and always ends with
    // its end marker, so the walk never reaches the bound.
    const char* value = lookup_in(default_environment.data(), env_state.ENV_SIZE, name, &result);
    if (result == WALK_NOT_TERMINATED)
        fprintf(stderr, "## Error: default environment not terminated\n");
    return value;
}

int kvstore_print_vars(int argc, char* const argv[], int value_only, const EnvOptions* opts) {
    if (value_only && argc != 1) {
        fprintf(stderr, "## Error: `-n'/`--noheader' option requires exactly one argument\n");
        return -1;
    }
    if (kvstore_load(opts ? opts : &default_opts)) return -1;

    int rc = 0;
    if (argc == 0) {
        if (print_all() == WALK_NOT_TERMINATED) {
            report_not_terminated();
            rc = -1;
        }
    } else {
        for (int i = 0; i < argc; i++) {
            const char* value = kvstore_lookup(argv[i]);
            if (!value) {
                fprintf(stderr, "## Error: \"%s\" not defined\n", argv[i]);
                rc = -1;
                continue;
            }
            if (value_only) {
                puts(value);
                break;
            }
            printf("%s=%s\n", argv[i], value);
        }
    }
    kvstore_release();
    return rc;
}
