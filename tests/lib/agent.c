// SPDX-License-Identifier: MIT
/*
 * An update agent in C, as a user of libkvstore writes one: it opens a
 * blank environment (every copy unreadable as an environment, so the
 * defaults are loaded), reads, iterates, makes several changes under types
 * and access rules, commits once, and opens again to see them stored.
 *
 *     agent CONFIG LOCK_DIR
 *
 * Exit status 0 when every step answered as the header promises; each
 * step that did not is named on standard error.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <kvstore.h>

static int failures;

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) {                                                 \
            fprintf(stderr, "agent.c:%d: failed: %s\n", __LINE__, #cond); \
            failures++;                                                \
        }                                                              \
    } while (0)

static int same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

/* The reporter: counts the lines and keeps the last one. */
static int lines;
static char last_line[512];
static int last_to_stdout;

static void reporter(void *ctx, int to_stdout, const char *line) {
    (void)ctx;
    lines++;
    last_to_stdout = to_stdout;
    snprintf(last_line, sizeof(last_line), "%s", line);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: agent CONFIG LOCK_DIR\n");
        return 2;
    }
    struct kvs_options opts = {argv[1], argv[2]};
    kvs *env = NULL, *other = NULL;
    kvs_set_reporter(reporter, NULL);

    CHECK(kvs_open(&env, &opts) == 0);
    if (!env) return 1;
    CHECK(same(last_line, "Warning: Bad CRC, using default environment"));
    CHECK(kvs_is_default(env) == 1);
    CHECK(kvs_open(&other, &opts) == -EBUSY && other == NULL);

    /* Reading. */
    CHECK(same(kvs_get(env, "bootdelay"), "3"));
    errno = 0;
    CHECK(kvs_get(env, "no_such_variable") == NULL && errno == ENOENT);
    errno = 0;
    CHECK(kvs_get(env, "boot=delay") == NULL && errno == EINVAL);
    errno = 0;
    CHECK(kvs_get(NULL, "bootdelay") == NULL && errno == EINVAL);

    /* Iterating: the 20 rows of the defaults, in their order. */
    int entries = 0;
    const char *entry;
    for (entry = kvs_next(env, NULL); entry; entry = kvs_next(env, entry)) entries++;
    CHECK(entries == 20 && errno == 0);
    CHECK(strncmp(kvs_next(env, NULL), "bootcmd=", 8) == 0);

    /* Changes under types and access rules. */
    CHECK(kvs_set(env, ".flags", "bootcount:d,serial:so,board:sr") == 0);
    lines = 0;
    CHECK(kvs_set(env, "bootcount", "two") == -EINVAL);
    CHECK(lines == 1 && last_to_stdout &&
          same(last_line, "## Error: flags type check failure for \"bootcount\" <= \"two\" (type: d)"));
    CHECK(kvs_set(env, "bootcount", "2") == 0);
    CHECK(kvs_set(env, "serial", "SN0001") == 0);
    CHECK(kvs_set(env, "serial", "SN0002") == -EROFS);
    CHECK(same(last_line, "Can't overwrite \"serial\"") && last_to_stdout);
    CHECK(kvs_set(env, "board", "rev-b") == -EROFS);
    CHECK(kvs_set(env, "upgrade_available", "1") == 0);
    CHECK(kvs_set(env, "bootdelay", NULL) == 0);
    CHECK(kvs_set(env, "ipaddr", "") == 0);
    CHECK(kvs_set(env, "a=b", "c") == -EINVAL);
    CHECK(kvs_set(NULL, "x", "y") == -EINVAL);
    CHECK(kvs_set(env, NULL, "y") == -EINVAL);
    CHECK(same(kvs_get(env, "bootcount"), "2"));
    CHECK(kvs_get(env, "bootdelay") == NULL);

    /* No room: nothing changes. */
    static char big[140000];
    memset(big, 'x', sizeof(big) - 1);
    CHECK(kvs_set(env, "big", big) == -ENOSPC);
    CHECK(kvs_get(env, "big") == NULL && same(kvs_get(env, "serial"), "SN0001"));

    /* One commit; a second with nothing changed writes nothing. */
    CHECK(kvs_commit(env) == 0);
    CHECK(kvs_commit(env) == 0);
    kvs_close(env);
    kvs_close(NULL);
    CHECK(kvs_is_default(NULL) == -EINVAL);

    /* Stored. */
    lines = 0;
    CHECK(kvs_open(&env, &opts) == 0);
    if (!env) return 1;
    CHECK(lines == 0);
    CHECK(kvs_is_default(env) == 0);
    CHECK(same(kvs_get(env, "bootcount"), "2"));
    CHECK(same(kvs_get(env, "serial"), "SN0001"));
    CHECK(same(kvs_get(env, "upgrade_available"), "1"));
    CHECK(kvs_get(env, "bootdelay") == NULL && kvs_get(env, "ipaddr") == NULL);
    CHECK(kvs_get(env, "board") == NULL);
    CHECK(kvs_set(env, "serial", NULL) == -EROFS);
    kvs_close(env);

    kvs_set_reporter(NULL, NULL);
    if (failures) fprintf(stderr, "agent: %d checks failed\n", failures);
    return failures ? 1 : 0;
}
