// SPDX-License-Identifier: MIT
// kvput --script: many changes, one write of the storage.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "env/store.h"
#include "storage/io.h"
#include "storage/sys.h"
#include "report/report.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One script line of `len` bytes, its LF already checked and gone.
// Returns false for a line that changes nothing; otherwise `name` and
// `value` (null: delete) point into the line, which is cut behind the name.
bool parse_line(char* line, size_t len, char** name, char** value) {
    if (len >= 1 && line[len - 1] == '\r') line[len - 1] = '\0';  // one CR before the LF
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

// The lines of a script are read in pieces of this much at first.
constexpr size_t FIRST_BUFFER_SIZE = 16384;

}  // namespace

int kvstore_apply_script(EnvStore* s, const char* fname) {
    if (kvstore_load_for_change(s)) return -1;
    bool from_stdin = strcmp(fname, "-") == 0;
    const int fd = from_stdin ? 0 : sys->open(fname, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        fail("I cannot open %s for reading", fname);
        kvstore_release(s);
        return -1;
    }

    int status = 0;
    {
        LineReader in(fd, FIRST_BUFFER_SIZE);
        unsigned long long lineno = 0;
        char* line;
        size_t len;
        bool ended;
        for (;;) {
            LineReader::Next next = in.next(&line, &len, &ended);
            if (next == LineReader::END) break;
            if (next == LineReader::ERROR) {
                // Not the end of the script: the lines not read are not applied.
                fail_errno("Read error on %s", fname);
                status = -1;
                break;
            }
            lineno++;
            if (!ended) {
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
    }
    if (!from_stdin) sys->close(fd);
    int rc = kvstore_commit(s);
    kvstore_release(s);
    return status || rc ? -1 : 0;
}
