// SPDX-License-Identifier: MIT
/* Floor of kvshow: the least a program can do to print the environment.
 *
 *   floor_show -c CONFIG -l LOCKDIR            every variable, one per line
 *   floor_show -c CONFIG -l LOCKDIR -n NAME    the value of NAME alone
 *
 * It takes the lock, reads the configuration, reads every copy (both of a
 * pair) and checks every CRC, then walks the data area once, checking that
 * each entry and the list are terminated.  All variables go out with one
 * write: the walk turns each entry's NUL into the newline in place. */
#include "floor.h"

#include <sys/uio.h>

int main(int argc, char **argv) {
    const char *config = NULL, *lockdir = NULL, *name = NULL;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "-c") == 0) config = argv[i + 1];
        else if (strcmp(argv[i], "-l") == 0) lockdir = argv[i + 1];
        else if (strcmp(argv[i], "-n") == 0) name = argv[i + 1];
        else fail("usage: floor_show -c CONFIG -l LOCKDIR [-n NAME]");
    }
    if (!config || !lockdir) fail("usage: floor_show -c CONFIG -l LOCKDIR [-n NAME]");

    take_lock(lockdir);
    read_config(config);
    load();

    if (name) {
        size_t klen = strcspn(name, "=");
        if (env[0] != '\0')
            for (size_t pos = 0;;) {
                long nul = entry_end(pos);
                if (nul < 0) fail("environment not terminated");
                size_t len = (size_t)nul - pos;
                if (defines(env + pos, len, name, klen)) {
                    struct iovec out[2] = {{env + pos + klen + 1, len - klen - 1}, {"\n", 1}};
                    if (writev(1, out, 2) < 0) fail("cannot write");
                    return 0;
                }
                if ((size_t)nul + 1 >= env_size) fail("environment not terminated");
                if (env[nul + 1] == '\0') break;
                pos = (size_t)nul + 1;
            }
        fprintf(stderr, "floor: \"%s\" not defined\n", name);
        return 1;
    }

    size_t end = 0;
    if (env[0] != '\0')
        for (size_t pos = 0;;) {
            long nul = entry_end(pos);
            if (nul < 0) fail("environment not terminated");
            if ((size_t)nul + 1 >= env_size) fail("environment not terminated");
            char next = env[nul + 1];
            env[nul] = '\n';
            if (next == '\0') {
                end = (size_t)nul + 1;
                break;
            }
            pos = (size_t)nul + 1;
        }
    for (size_t done = 0; done < end;) {
        ssize_t n = write(1, env + done, end - done);
        if (n <= 0) fail("cannot write");
        done += (size_t)n;
    }
    return 0;
}
