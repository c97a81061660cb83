// The configuration file: one line per environment copy, at most two.
#include "env/config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "env/image.h"
#include "report/report.h"
#include "storage/fd.h"
#include "storage/sys.h"

const EnvOptions default_opts = {"/etc/kvstore.config", nullptr};


// Takes one configuration line apart.  A line is an entry when at least
// the path, the offset and the environment size convert; the fields it
// does not give stay 0.
static bool parse_entry(const char* line, EnvDevice* dev) {
    char* path = nullptr;
    long long offset = 0;
    unsigned long env_size = 0, erase_size = 0, sectors = 0;
    int fields = sscanf(line, "%ms %lli %lx %lx %lx", &path, &offset, &env_size, &erase_size,
                        &sectors);
    if (fields < 3) {
        free(path);
        return false;
    }
    *dev = EnvDevice{};
    dev->devname = path;
    dev->devoff = offset;
    dev->env_size = uint32_t(env_size);
    dev->erase_size = uint32_t(erase_size);
    dev->env_sectors = uint32_t(sectors);
    return true;
}

namespace {

// More than this is no configuration file: /dev/zero, say.
constexpr size_t CONFIG_MAX = size_t(1) << 20;

int config_error(const EnvOptions* opts) {
    fail_errno("Cannot parse config file '%s'", opts->config_file);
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

int read_device_table(const EnvOptions* opts) {
    // A FIFO without a writer does not hold the open, and the lock with it.
    Fd fd(sys->open(opts->config_file, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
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
        if (parse_entry(line, &env_devices[entries])) entries++;
    }
    // Not the end of the file: an entry not read may be the other copy.
    if (failed) return config_error(opts);
    if (entries == 0) {
        errno = EINVAL;
        return config_error(opts);
    }
    env_state.redundant = entries - 1;
    return 0;
}
