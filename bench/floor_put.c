// SPDX-License-Identifier: MIT
/* Floor of kvput: the least a program can do to change the environment.
 *
 *   floor_put -c CONFIG -l LOCKDIR NAME [VALUE...]   one change
 *   floor_put -c CONFIG -l LOCKDIR -s SCRIPT         a script of changes
 *
 * It takes the lock, reads the configuration, reads every copy (both of a
 * pair) and checks every CRC.  Each change makes one walk over the data
 * area, which finds the variable's first definition, the attribute list
 * `.flags` and the end marker together; then the value is checked against
 * the variable's type and the change against its access rule (from `.flags`,
 * else the built-in list), and the flat buffer is edited in place: the old
 * definition moved out with one memmove, the new one appended at the end.
 * One commit at the end writes the whole copy and syncs it.
 *
 * Rules that the benchmark inputs never meet (the change-default access
 * rule, a bad CRC) end the run with an error instead of being carried out. */
#include "floor.h"

static void write_all(int fd, const void *buf, size_t len, off_t off, const char *path) {
    const char *p = buf;
    while (len) {
        ssize_t n = pwrite(fd, p, len, off);
        if (n <= 0) fail_errno("cannot write", path);
        p += n;
        off += n;
        len -= (size_t)n;
    }
}

/* Stores the CRC and writes the new copy: the other copy of a pair in place
 * (flags counter raised), or a single file through a temporary file that
 * replaces it by rename, its directory synced. */
static void commit(void) {
    uint8_t *image = images[current];
    uint32_t crc = crc32_buf((const uint8_t *)env, env_size);
    image[0] = (uint8_t)crc;
    image[1] = (uint8_t)(crc >> 8);
    image[2] = (uint8_t)(crc >> 16);
    image[3] = (uint8_t)(crc >> 24);
    if (ncopies == 2) {
        const struct copy *to = &copies[1 - current];
        image[4]++;
        int fd = open(to->path, O_RDWR | O_CLOEXEC);
        if (fd < 0) fail_errno("cannot open", to->path);
        write_all(fd, image, IMAGE_SIZE, to->offset, to->path);
        if (fsync(fd)) fail_errno("cannot sync", to->path);
        if (close(fd)) fail_errno("cannot close", to->path);
        return;
    }
    const struct copy *to = &copies[0];
    char dir[4096], tmp[4200];
    strcpy(dir, to->path);
    char *slash = strrchr(dir, '/');
    if (slash == dir) dir[1] = '\0';
    else if (slash) *slash = '\0';
    else strcpy(dir, ".");
    snprintf(tmp, sizeof(tmp), "%s/XXXXXX", dir);
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) fail_errno("cannot create", tmp);
    write_all(fd, image, IMAGE_SIZE, to->offset, tmp);
    if (fsync(fd)) fail_errno("cannot sync", tmp);
    if (close(fd)) fail_errno("cannot close", tmp);
    if (rename(tmp, to->path)) fail_errno("cannot rename", tmp);
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) fail_errno("cannot open", dir);
    if (fsync(dfd)) fail_errno("cannot sync", dir);
    close(dfd);
}

static const char BUILTIN_ATTRS[] =
    "ethaddr:mo,ipaddr:i,gatewayip:i,netmask:i,serverip:i,nvlan:d,vlan:d,dnsip:i,serial#:so,";

static int dirty;

/* Whether `at` is a whole entry name of the attribute list `list`. */
static int entry_name(const char *list, const char *at, size_t len) {
    const char *b = at;
    while (b > list && b[-1] == ' ') b--;
    if (b != list && b[-1] != ',') return 0;
    const char *a = at + len;
    while (*a == ' ') a++;
    return *a == ':' || *a == ',' || *a == '\0';
}

/* Type and access letters of `name` in `list` (the last entry wins); 0 when
 * the list does not name it. */
static int attrs_in(const char *list, const char *name, char *type, char *access) {
    size_t len = strlen(name);
    const char *used = NULL;
    for (const char *at = strstr(list, name); at; at = strstr(at + 1, name))
        if (entry_name(list, at, len)) used = at;
    if (!used) return 0;
    const char *p = used + len;
    char text[4] = "";
    int n = 0;
    while (*p == ' ') p++;
    if (*p == ':') {
        p++;
        while (*p == ' ') p++;
        for (; n < 3 && *p && *p != ',' && *p != ' '; p++) text[n++] = *p;
    }
    text[n] = '\0';
    *type = text[0] ? text[0] : 's';
    *access = n == 2 ? text[1] : 'a';
    return 1;
}

static int is_dec(char c) { return c >= '0' && c <= '9'; }
static int is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

static int value_ok(const char *v, char type) {
    switch (type) {
    case 'd':
        for (; *v; v++)
            if (!is_dec(*v)) return 0;
        return 1;
    case 'x':
        if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X') && !*(v += 2)) return 0;
        for (; *v; v++)
            if (!is_hex(*v)) return 0;
        return 1;
    case 'b':
        return v[0] && !v[1] && strchr("1yYtT0nNfF", v[0]);
    case 'i':
        for (int g = 0; g < 4; g++) {
            if (g && *v++ != '.') return 0;
            int d = 0;
            while (d < 3 && is_dec(*v)) v++, d++;
            if (!d) return 0;
        }
        return !*v;
    case 'm':
        for (int g = 0; g < 6; g++) {
            if (g && *v++ != ':') return 0;
            if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v += 2;
            if (!is_hex(*v++)) return 0;
            if (is_hex(*v)) v++;
        }
        return !*v;
    default:
        return 1;
    }
}

/* One change: `value` null or empty deletes. */
static void apply(const char *name, const char *value) {
    if (strchr(name, '=')) fail("'=' in a variable name");
    size_t klen = strlen(name);
    long found = -1, found_len = 0, flags = -1;
    size_t end = 0;
    if (env[0] != '\0')
        for (size_t pos = 0;;) {
            long nul = entry_end(pos);
            if (nul < 0) fail("environment not terminated");
            size_t len = (size_t)nul - pos;
            if (found < 0 && defines(env + pos, len, name, klen)) {
                found = (long)pos;
                found_len = (long)len;
            }
            if (flags < 0 && defines(env + pos, len, ".flags", 6)) flags = (long)pos + 7;
            if ((size_t)nul + 1 >= env_size) fail("environment not terminated");
            if (env[nul + 1] == '\0') {
                end = (size_t)nul + 1;
                break;
            }
            pos = (size_t)nul + 1;
        }

    char type = 's', access = 'a';
    if (!(flags >= 0 && attrs_in(env + flags, name, &type, &access)))
        attrs_in(BUILTIN_ATTRS, name, &type, &access);
    int deleting = !value || !*value;
    if (value && !value_ok(value, type)) {
        fprintf(stderr, "floor: bad value for \"%s\"\n", name);
        exit(1);
    }
    if (found < 0) {
        if (deleting) return;
        if (access == 'r') fail("cannot create");
    } else if (deleting) {
        if (access != 'a') fail("cannot delete");
    } else {
        if (strcmp(env + found + klen + 1, value) == 0) return;
        if (access == 'r' || access == 'o') fail("cannot overwrite");
        if (access == 'c') fail("change-default rule not carried by the floor");
    }

    size_t freed = found >= 0 ? (size_t)found_len + 1 : 0;
    size_t vlen = deleting ? 0 : strlen(value);
    if (!deleting && klen + vlen + 3 > env_size - (end - freed)) fail("environment overflow");
    dirty = 1;
    if (found >= 0) {
        size_t next = (size_t)found + freed;
        if (next == end) {
            env[found] = env[found + 1] = '\0';
        } else {
            memmove(env + found, env + next, end - next);
            env[end - freed] = '\0';
        }
        end -= freed;
    }
    if (!deleting) {
        char *p = env + end;
        memcpy(p, name, klen);
        p[klen] = '=';
        memcpy(p + klen + 1, value, vlen);
        p[klen + 1 + vlen] = p[klen + 2 + vlen] = '\0';
    }
}

static int blank(char c) { return c == ' ' || c == '\t'; }

/* The whole script is read at once; each line is taken apart in place. */
static void run_script(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno("cannot open", path);
    struct stat st;
    if (fstat(fd, &st)) fail_errno("cannot stat", path);
    char *buf = malloc((size_t)st.st_size + 1);
    if (!buf) fail("out of memory");
    size_t size = 0;
    for (ssize_t n; (n = read(fd, buf + size, (size_t)st.st_size - size)) > 0;) size += (size_t)n;
    close(fd);
    buf[size] = '\0';
    for (char *line = buf; line < buf + size;) {
        char *lf = memchr(line, '\n', (size_t)(buf + size - line));
        if (!lf) fail("last line not terminated");
        *lf = '\0';
        if (lf > line && lf[-1] == '\r') lf[-1] = '\0';
        char *next = lf + 1;
        if (line[0] && line[0] != '#') {
            char *p = line;
            while (blank(*p)) p++;
            if (*p) {
                char *name = p, *value = NULL;
                while (*p && !blank(*p) && *p != '=') p++;
                if (*p) {
                    *p++ = '\0';
                    while (blank(*p)) p++;
                    if (*p) value = p;
                }
                apply(name, value);
            }
        }
        line = next;
    }
    free(buf);
}

int main(int argc, char **argv) {
    const char *config = NULL, *lockdir = NULL, *script = NULL;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (strcmp(argv[i], "-c") == 0) config = argv[i + 1];
        else if (strcmp(argv[i], "-l") == 0) lockdir = argv[i + 1];
        else if (strcmp(argv[i], "-s") == 0) script = argv[i + 1];
        else break;
    }
    if (!config || !lockdir || (!script && i >= argc))
        fail("usage: floor_put -c CONFIG -l LOCKDIR {NAME [VALUE...] | -s SCRIPT}");

    take_lock(lockdir);
    read_config(config);
    load();

    if (script) {
        run_script(script);
    } else {
        /* The value words joined with single spaces. */
        size_t len = 0;
        for (int w = i + 1; w < argc; w++) len += strlen(argv[w]) + 1;
        char *value = NULL;
        if (argc > i + 1) {
            value = malloc(len);
            if (!value) fail("out of memory");
            char *p = value;
            for (int w = i + 1; w < argc; w++) {
                if (w > i + 1) *p++ = ' ';
                size_t n = strlen(argv[w]);
                memcpy(p, argv[w], n);
                p += n;
            }
            *p = '\0';
        }
        apply(argv[i], value);
        free(value);
    }
    if (dirty) commit();
    return 0;
}
