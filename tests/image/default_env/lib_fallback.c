// SPDX-License-Identifier: MIT
/*
 * libkvstore on an environment whose copies all fail their CRC: what it
 * loads, and a change under the change-default rule committed with it.
 *
 *     lib_fallback CONFIG LOCK_DIR NAME VALUE
 *
 * Prints "default N" (kvs_is_default), every entry loaded, then
 * "set R" and "commit R", the results of kvs_set(NAME, VALUE) and
 * kvs_commit.
 */
#include <stdio.h>

#include <kvstore.h>

int main(int argc, char **argv) {
    if (argc != 5) return 2;
    struct kvs_options opts = {argv[1], argv[2]};
    kvs *env;
    int rc = kvs_open(&env, &opts);
    if (rc != 0) {
        printf("open %d\n", rc);
        return 1;
    }
    printf("default %d\n", kvs_is_default(env));
    for (const char *e = kvs_next(env, NULL); e; e = kvs_next(env, e)) printf("%s\n", e);
    printf("set %d\n", kvs_set(env, argv[3], argv[4]));
    printf("commit %d\n", kvs_commit(env));
    kvs_close(env);
    return 0;
}
