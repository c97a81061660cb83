// SPDX-License-Identifier: MIT
// kvput --script: many changes, one write of the storage.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "env/store.h"
#include "storage/sys.h"
#include "report/report.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One script line, its LF already checked.  Returns false for a line that
// changes nothing; otherwise `name` and `value` (null: delete) point into
// the line, which is cut behind the name.
bool parse_line(char* line, size_t len, char** name, char** value) {
    line[len - 1] = '\0';                                   // the LF
    if (len >= 2 && line[len - 2] == '\r') line[len - 2] = '\0';  // one CR before it
    // A NUL inside the line ends its text.
    if (line[0] == '\0' || line[0] == '#') return false;
    char* p = line;
    while (is_blank(*p)) p++;
    if (*p == '\0') return false;
    *name = p;
    while (*p && !is_blank(*p) && *p != '=') p++;
    *value = nullptr;
    if (*p == '\0') return true;  // no separator, no value
    *p++ = '\0';
    while (is_blank(*p)) p++;
    if (*p) *value = p;
    return true;
}

// The lines of a script, read through the platform seam in large pieces
// into one buffer, which grows to hold the longest line and serves every
// line.
struct LineReader {
    int fd;
    char* buf;
    size_t size;   // allocated
    size_t start;  // first byte of the next line
    size_t end;    // end of the bytes read so far
    bool at_eof;
};

constexpr size_t FIRST_BUFFER_SIZE = 16384;

enum class Next { Line, End, Error };

// The next line, its LF included when it has one, as `*line` and `*len`;
// End at the end of the input; Error with errno set when the input cannot
// be read or the line does not fit into memory.
Next next_line(LineReader* r, char** line, size_t* len) {
    size_t searched = r->start;  // bytes before this hold no LF
    for (;;) {
        char* lf = r->end > searched
                       ? static_cast<char*>(memchr(r->buf + searched, '\n', r->end - searched))
                       : nullptr;
        if (lf || (r->at_eof && r->end > r->start)) {
            size_t stop = lf ? size_t(lf - r->buf) + 1 : r->end;
            *line = r->buf + r->start;
            *len = stop - r->start;
            r->start = stop;
            return Next::Line;
        }
        if (r->at_eof) return Next::End;
        searched = r->end;
        // Room for more: the line begun so far moves to the front of the
        // buffer, which doubles when the line fills it.
        if (r->start > 0) {
            memmove(r->buf, r->buf + r->start, r->end - r->start);
            r->end -= r->start;
            searched -= r->start;
            r->start = 0;
        }
        if (r->end == r->size) {
            size_t grown = r->size ? r->size * 2 : FIRST_BUFFER_SIZE;
            char* bigger = grown > r->size ? static_cast<char*>(realloc(r->buf, grown)) : nullptr;
            if (!bigger) {
                errno = ENOMEM;
                return Next::Error;
            }
            r->buf = bigger;
            r->size = grown;
        }
        ssize_t n;
        do {
            n = sys->read(r->fd, r->buf + r->end, r->size - r->end);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return Next::Error;
        if (n == 0)
            r->at_eof = true;
        else
            r->end += size_t(n);
    }
}

}  // namespace

int kvstore_apply_script(EnvStore* s, const char* fname) {
    if (kvstore_load(s)) {
        fail("Error: environment not initialized");
        return -1;
    }
    if (kvstore_confine(s, true)) {
        kvstore_release(s);
        return -1;
    }
    bool from_stdin = strcmp(fname, "-") == 0;
    LineReader in{from_stdin ? 0 : sys->open(fname, O_RDONLY | O_CLOEXEC, 0), nullptr, 0, 0, 0, false};
    if (in.fd < 0) {
        fail("I cannot open %s for reading", fname);
        kvstore_release(s);
        return -1;
    }

    unsigned long long lineno = 0;
    int status = 0;
    char* line;
    size_t len;
    for (;;) {
        Next next = next_line(&in, &line, &len);
        if (next == Next::End) break;
        if (next == Next::Error) {
            // Not the end of the script: the lines not read are not applied.
            fail_errno("Read error on %s", fname);
            status = -1;
            break;
        }
        lineno++;
        if (line[len - 1] != '\n') {
            fail("Line %llu not correctly terminated", lineno);
            status = -1;
            break;
        }
        char* name;
        char* value;
        if (!parse_line(line, len, &name, &value)) continue;
        bool type_refused = false;
        if (int err = kvstore_set_line(s, name, value, &type_refused); err < 0) {
            // A type check has said why already.
            if (!type_refused) fail("kvstore_write returns with error : %s", strerror(-err));
            status = -1;
            break;
        }
    }

    free(in.buf);
    if (!from_stdin) sys->close(in.fd);
    int rc = kvstore_commit(s);
    kvstore_release(s);
    return status || rc ? -1 : 0;
}
