// kvput --script: many changes, one write of the storage.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "env/image.h"
#include "env/kvstore.h"
#include "env/scan.h"
#include "flags/flags.h"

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

}  // namespace

int kvstore_apply_script(const char* fname, const EnvOptions* opts) {
    if (kvstore_load(opts ? opts : &default_opts)) {
        fprintf(stderr, "Error: environment not initialized\n");
        return -1;
    }
    bool from_stdin = strcmp(fname, "-") == 0;
    FILE* fp = from_stdin ? stdin : fopen(fname, "re");
    if (!fp) {
        fprintf(stderr, "I cannot open %s for reading\n", fname);
        kvstore_release();
        return -1;
    }

    char* line = nullptr;
    size_t capacity = 0;
    int lineno = 0;
    int status = 0;
    ssize_t len;
    // A read error ends the input like its end does.
    while ((len = getline(&line, &capacity, fp)) > 0) {
        lineno++;
        if (line[len - 1] != '\n') {
            fprintf(stderr, "Line %d not correctly terminated\n", lineno);
            status = -1;
            break;
        }
        char* name;
        char* value;
        if (!parse_line(line, size_t(len), &name, &value)) continue;
        // One walk serves the type check and the change.
        EnvScan scan;
        env_scan(name, &scan);
        int valid;
        {
            ActiveScan flags_from(&scan);
            valid = validate_type(name, value);
        }
        if (valid < 0) {
            status = -1;
            break;
        }
        if (kvstore_write_scanned(name, value, scan) < 0) {
            fprintf(stderr, "kvstore_write returns with error : %s\n", strerror(errno));
            status = -1;
            break;
        }
    }

    free(line);
    if (!from_stdin) fclose(fp);
    int rc = kvstore_commit();
    kvstore_release();
    return status || rc ? -1 : 0;
}
