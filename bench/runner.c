// SPDX-License-Identifier: MIT
/* The benchmark harness: runs each workload with the tool, its floor program
 * and its limit floor in turn and prints one table.
 *
 *   runner -d DATA -t TOOLDIR -f FLOORDIR [-r RUNS] [-w WARMUP] [-g VALGRIND]
 *          [-s STRIPPED_BYTES] [-n NEEDED] [-L LIMIT_TARGET]
 *
 * DATA holds what gen made; TOOLDIR the executables kvshow and kvput;
 * FLOORDIR floor_show and floor_put, and the limit floors limit_show and
 * limit_put (the same programs with the processor's fastest CRC).  The tool's
 * instructions are compared with both floors; LIMIT_TARGET is the most
 * that the tool may need, as a multiple of the limit floor's, for both
 * kvshow workloads and the single kvput.  Before every run the pair is put back
 * to its first state (and synced, outside the timed span), so every run of a
 * workload does the same work.  A run is timed from just before fork to the
 * return of wait4, whose rusage gives the peak resident memory.  Before
 * timing, one run of each is checked: same exit status 0, same output, same
 * files afterwards.  Figures are printed, never judged by an exit status:
 * the status is 0 unless a run failed or the tool and its floor disagree. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_RUNS 201
#define MAX_ARGS 16

static const char *data_dir, *tool_dir, *floor_dir, *valgrind;
static int runs_wanted, warmup = 3;
static double limit_target = 1.0;
static char last_name[256], change_name[256], change_value[256];

enum { NO_RESTORE, RESTORE_PAIR };

struct workload {
    const char *label;
    const char *tool;  /* kvshow or kvput */
    const char *floor; /* floor_show or floor_put */
    const char *config;
    int kind; /* 0 show all, 1 show -n last, 2 one change, 3 script */
    int restore;
    double wall_target, ir_target;
};

static const struct workload workloads[] = {
    {"kvshow, all (single)", "kvshow", "floor_show", "single.cfg", 0, NO_RESTORE, 1.25, 1.5},
    {"kvshow, all (pair)", "kvshow", "floor_show", "pair.cfg", 0, NO_RESTORE, 1.25, 1.5},
    {"kvshow -n last (single)", "kvshow", "floor_show", "single.cfg", 1, NO_RESTORE, 1.25, 1.5},
    {"kvshow -n last (pair)", "kvshow", "floor_show", "pair.cfg", 1, NO_RESTORE, 1.25, 1.5},
    {"kvput one change (pair)", "kvput", "floor_put", "pair.cfg", 2, RESTORE_PAIR, 1.25, 1.5},
    {"kvput --script 5000 (pair)", "kvput", "floor_put", "pair.cfg", 3, RESTORE_PAIR, 2.0, 2.0},
};

static void die(const char *what) {
    fprintf(stderr, "runner: %s: %s\n", what, strerror(errno));
    exit(2);
}

static char *path_of(const char *dir, const char *file) {
    char *p;
    if (asprintf(&p, "%s/%s", dir, file) < 0) die("asprintf");
    return p;
}

/* Puts one copy back from its pristine twin, in place, and syncs it. */
static void restore_file(const char *file) {
    char *dst = path_of(data_dir, file);
    char *orig;
    if (asprintf(&orig, "%s/%s.orig", data_dir, file) < 0) die("asprintf");
    int in = open(orig, O_RDONLY), out = open(dst, O_WRONLY);
    if (in < 0 || out < 0) die(dst);
    char buf[16384];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (write(out, buf, (size_t)n) != n) die(dst);
    if (n < 0 || fsync(out)) die(dst);
    close(in);
    close(out);
    free(dst);
    free(orig);
}

static void restore(int what) {
    if (what == RESTORE_PAIR) {
        restore_file("pair0.bin");
        restore_file("pair1.bin");
    }
}

/* The argument vector of one side of a workload. */
/* side 0: the tool, 1: its floor, 2: its limit floor. */
static int build_argv(const struct workload *w, int floor, char **argv) {
    int n = 0;
    if (floor == 2) {
        char limit[64];
        snprintf(limit, sizeof limit, "limit_%s", w->floor + strlen("floor_"));
        argv[n++] = path_of(floor_dir, limit);
    } else {
        argv[n++] = path_of(floor ? floor_dir : tool_dir, floor ? w->floor : w->tool);
    }
    argv[n++] = "-c";
    argv[n++] = path_of(data_dir, w->config);
    argv[n++] = "-l";
    argv[n++] = path_of(data_dir, "lock");
    switch (w->kind) {
    case 1:
        argv[n++] = "-n";
        argv[n++] = last_name;
        break;
    case 2:
        argv[n++] = change_name;
        argv[n++] = change_value;
        break;
    case 3:
        argv[n++] = "-s";
        argv[n++] = path_of(data_dir, "script.txt");
        break;
    }
    argv[n] = NULL;
    return n;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Runs argv with stdin from /dev/null and stdout/stderr into the given
 * files (null: /dev/null).  Returns the wall time; *status and *maxrss_kib
 * receive the exit status and the peak resident set. */
static double run(char **argv, const char *out, const char *err, int *status, long *maxrss_kib) {
    double t0 = now();
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = out ? open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644) : open("/dev/null", O_WRONLY);
        int e = err ? open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644) : open("/dev/null", O_WRONLY);
        if (in < 0 || o < 0 || e < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execv(argv[0], argv);
        _exit(127);
    }
    int st;
    struct rusage ru;
    if (wait4(pid, &st, 0, &ru) != pid) die("wait4");
    double t = now() - t0;
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    *maxrss_kib = ru.ru_maxrss;
    return t;
}

static char *slurp(const char *path, size_t *len) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) die(path);
    struct stat st;
    if (fstat(fd, &st)) die(path);
    char *buf = malloc((size_t)st.st_size + 1);
    if (!buf) die("malloc");
    size_t done = 0;
    for (ssize_t n; done < (size_t)st.st_size && (n = read(fd, buf + done, (size_t)st.st_size - done)) > 0;)
        done += (size_t)n;
    close(fd);
    *len = done;
    return buf;
}

static int same_files(const char *a, const char *b) {
    size_t la, lb;
    char *x = slurp(a, &la), *y = slurp(b, &lb);
    int same = la == lb && memcmp(x, y, la) == 0;
    free(x);
    free(y);
    return same;
}

static void copy_file(const char *from, const char *to) {
    size_t len;
    char *buf = slurp(from, &len);
    int fd = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, buf, len) != (ssize_t)len || close(fd)) die(to);
    free(buf);
}

/* One run of each side with their output kept: both must succeed and agree
 * on the output and on the files they leave. */
static int check(const struct workload *w, char **tool_argv, char **floor_argv) {
    char *out[2], *err[2];
    const char *files[] = {"pair0.bin", "pair1.bin"};
    int ok = 1;
    for (int side = 0; side < 2; side++) {
        char name[64];
        snprintf(name, sizeof name, "check.%d.out", side);
        out[side] = path_of(data_dir, name);
        snprintf(name, sizeof name, "check.%d.err", side);
        err[side] = path_of(data_dir, name);
        restore(w->restore);
        int status;
        long rss;
        run(side ? floor_argv : tool_argv, out[side], err[side], &status, &rss);
        if (status != 0) {
            fprintf(stderr, "runner: %s: %s exits with %d (see %s)\n", w->label,
                    side ? "the floor" : "the tool", status, err[side]);
            ok = 0;
        }
        if (w->restore == RESTORE_PAIR)
            for (int f = 0; f < 2; f++) {
                char kept[64];
                snprintf(kept, sizeof kept, "check.%d.%s", side, files[f]);
                char *src = path_of(data_dir, files[f]), *dst = path_of(data_dir, kept);
                copy_file(src, dst);
                free(src);
                free(dst);
            }
    }
    if (ok && !same_files(out[0], out[1])) {
        fprintf(stderr, "runner: %s: the tool and the floor print different output\n", w->label);
        ok = 0;
    }
    if (ok && w->restore == RESTORE_PAIR)
        for (int f = 0; f < 2; f++) {
            char a[64], b[64];
            snprintf(a, sizeof a, "check.0.%s", files[f]);
            snprintf(b, sizeof b, "check.1.%s", files[f]);
            char *pa = path_of(data_dir, a), *pb = path_of(data_dir, b);
            if (!same_files(pa, pb)) {
                fprintf(stderr, "runner: %s: the tool and the floor leave %s different\n",
                        w->label, files[f]);
                ok = 0;
            }
            free(pa);
            free(pb);
        }
    for (int side = 0; side < 2; side++) {
        free(out[side]);
        free(err[side]);
    }
    restore(w->restore);
    return ok;
}

/* How instructions are counted: natively by the processor's counter
 * (perf_event_open, user mode, the dynamic loader and the C library
 * included), or, where the machine exposes no counter, under callgrind. */
static enum { COUNT_UNKNOWN, COUNT_NATIVE, COUNT_CALLGRIND } counting;

/* User-mode instructions of one run, counted from its exec to its exit;
 * -1 when the machine has no counter (or the run failed). */
static long long native_instructions(const struct workload *w, char **argv) {
    int go[2];
    if (pipe2(go, O_CLOEXEC)) die("pipe");
    restore(w->restore);
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        char c;
        close(go[1]);
        if (read(go[0], &c, 1) != 1) _exit(126);
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; fd++) dup2(null, fd);
        execv(argv[0], argv);
        _exit(127);
    }
    close(go[0]);
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.enable_on_exec = 1;
    attr.inherit = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    int counter = (int)syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (write(go[1], "g", 1) != 1) die("write");
    close(go[1]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    restore(w->restore);
    long long count = -1;
    if (counter >= 0) {
        uint64_t value;
        if (read(counter, &value, sizeof value) == (ssize_t)sizeof value) count = (long long)value;
        close(counter);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? count : -1;
}

/* Instructions of one run under callgrind, or -1. */
static long long callgrind_instructions(const struct workload *w, char **argv) {
    if (!valgrind || !*valgrind) return -1;
    char *cg = path_of(data_dir, "callgrind.out");
    char *opt;
    if (asprintf(&opt, "--callgrind-out-file=%s", cg) < 0) die("asprintf");
    char *vargv[MAX_ARGS + 4];
    int n = 0;
    vargv[n++] = (char *)valgrind;
    vargv[n++] = "--tool=callgrind";
    vargv[n++] = opt;
    for (int i = 0; argv[i]; i++) vargv[n++] = argv[i];
    vargv[n] = NULL;
    restore(w->restore);
    int status;
    long rss;
    run(vargv, NULL, NULL, &status, &rss);
    restore(w->restore);
    long long total = -1;
    FILE *fp = fopen(cg, "r");
    if (fp) {
        char line[512];
        while (fgets(line, sizeof line, fp))
            if (strncmp(line, "summary:", 8) == 0 || strncmp(line, "totals:", 7) == 0)
                total = strtoll(strchr(line, ':') + 1, NULL, 10);
        fclose(fp);
    }
    unlink(cg);
    free(cg);
    free(opt);
    return status == 0 ? total : -1;
}

/* Instructions of one run, natively where the machine counts them. */
static long long instructions(const struct workload *w, char **argv) {
    if (counting != COUNT_CALLGRIND) {
        long long n = native_instructions(w, argv);
        if (n > 0) {
            counting = COUNT_NATIVE;
            return n;
        }
        if (counting == COUNT_NATIVE) return -1;
        counting = COUNT_CALLGRIND;
    }
    return callgrind_instructions(w, argv);
}

static int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double median(const double *v, int n) {
    double s[MAX_RUNS];
    memcpy(s, v, (size_t)n * sizeof *v);
    qsort(s, (size_t)n, sizeof *s, cmp_double);
    return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

static int misses;

static const char *verdict(int met) {
    if (!met) misses++;
    return met ? "yes" : "NO";
}

static void row7(const char *workload, const char *metric, const char *tool, const char *floor,
                 const char *ratio, const char *limit, const char *lratio, const char *target,
                 const char *met) {
    printf("%-27s %-13s %12s %12s %8s %12s %8s %10s  %s\n", workload, metric, tool, floor, ratio,
           limit, lratio, target, met);
}

static void row(const char *workload, const char *metric, const char *tool, const char *floor,
                const char *ratio, const char *target, const char *met) {
    row7(workload, metric, tool, floor, ratio, "", "", target, met);
}

int main(int argc, char **argv) {
    const char *stripped = NULL, *needed = NULL;
    int opt;
    while ((opt = getopt(argc, argv, "d:t:f:r:w:g:s:n:L:")) != -1) {
        switch (opt) {
        case 'd': data_dir = optarg; break;
        case 't': tool_dir = optarg; break;
        case 'f': floor_dir = optarg; break;
        case 'r': runs_wanted = atoi(optarg); break;
        case 'w': warmup = atoi(optarg); break;
        case 'g': valgrind = optarg; break;
        case 's': stripped = optarg; break;
        case 'n': needed = optarg; break;
        case 'L': limit_target = atof(optarg); break;
        default: return 2;
        }
    }
    if (!data_dir || !tool_dir || !floor_dir) {
        fprintf(stderr, "usage: runner -d DATA -t TOOLDIR -f FLOORDIR [-r RUNS] [-w WARMUP] "
                        "[-g VALGRIND] [-s STRIPPED_BYTES] [-n NEEDED]\n");
        return 2;
    }
    if (runs_wanted > MAX_RUNS) runs_wanted = MAX_RUNS;

    char *names = path_of(data_dir, "names.txt");
    FILE *fp = fopen(names, "r");
    if (!fp) die(names);
    char key[32], a[256], b[256];
    char line[1024];
    while (fgets(line, sizeof line, fp)) {
        int n = sscanf(line, "%31s %255s %255s", key, a, b);
        if (n >= 2 && strcmp(key, "last") == 0) snprintf(last_name, sizeof last_name, "%s", a);
        if (n == 3 && strcmp(key, "change") == 0) {
            snprintf(change_name, sizeof change_name, "%s", a);
            snprintf(change_value, sizeof change_value, "%s", b);
        }
    }
    fclose(fp);
    free(names);
    copy_file(path_of(data_dir, "pair0.bin"), path_of(data_dir, "pair0.bin.orig"));
    copy_file(path_of(data_dir, "pair1.bin"), path_of(data_dir, "pair1.bin.orig"));

    int failed = 0;
    char t[64], f[64], r[64], g[64];
    row7("workload", "metric", "tool", "floor", "ratio", "limit", "ratio", "target", "met");
    row7("--------", "------", "----", "-----", "-----", "-----", "-----", "------", "---");
    for (size_t i = 0; i < sizeof workloads / sizeof workloads[0]; i++) {
        const struct workload *w = &workloads[i];
        char *tool_argv[MAX_ARGS], *floor_argv[MAX_ARGS], *limit_argv[MAX_ARGS];
        build_argv(w, 0, tool_argv);
        build_argv(w, 1, floor_argv);
        build_argv(w, 2, limit_argv);
        if (!check(w, tool_argv, floor_argv) || !check(w, tool_argv, limit_argv)) {
            failed = 1;
            continue;
        }

        /* Warm-up, which also sizes the number of runs: some 8 s of both
         * sides per workload, between 7 and 41 pairs unless -r says. */
        double t_tool[MAX_RUNS], t_floor[MAX_RUNS], t_limit[MAX_RUNS], ratio[MAX_RUNS], lratio[MAX_RUNS];
        long rss_tool = 0, rss_floor = 0, rss;
        int status, bad = 0;
        double warm = 0;
        for (int k = 0; k < warmup; k++) {
            restore(w->restore);
            warm += run(tool_argv, NULL, NULL, &status, &rss);
            restore(w->restore);
            warm += run(floor_argv, NULL, NULL, &status, &rss);
        }
        int runs = runs_wanted;
        if (runs <= 0) {
            double per_pair = warmup ? warm / warmup : 0.01;
            runs = (int)(8.0 / (per_pair > 1e-6 ? per_pair : 1e-6));
            if (runs < 7) runs = 7;
            if (runs > 41) runs = 41;
            runs |= 1;
        }
        for (int k = 0; k < runs; k++) {
            /* The three sides in turn, each round starting one further. */
            for (int s = 0; s < 3; s++) {
                int side = (k + s) % 3;
                char **argv = side == 0 ? tool_argv : side == 1 ? floor_argv : limit_argv;
                restore(w->restore);
                double dt = run(argv, NULL, NULL, &status, &rss);
                if (status != 0) bad = 1;
                if (side == 1) {
                    t_floor[k] = dt;
                    if (rss > rss_floor) rss_floor = rss;
                } else if (side == 2) {
                    t_limit[k] = dt;
                } else {
                    t_tool[k] = dt;
                    if (rss > rss_tool) rss_tool = rss;
                }
            }
            ratio[k] = t_tool[k] / t_floor[k];
            lratio[k] = t_tool[k] / t_limit[k];
        }
        if (bad) {
            fprintf(stderr, "runner: %s: a timed run failed\n", w->label);
            failed = 1;
        }
        double mt = median(t_tool, runs), mf = median(t_floor, runs), mr = median(ratio, runs);
        double ml = median(t_limit, runs), mlr = median(lratio, runs);
        char l[64], lr[64];
        snprintf(t, sizeof t, "%.3f", mt * 1e3);
        snprintf(f, sizeof f, "%.3f", mf * 1e3);
        snprintf(r, sizeof r, "%.2fx", mr);
        snprintf(l, sizeof l, "%.3f", ml * 1e3);
        snprintf(lr, sizeof lr, "%.2fx", mlr);
        char label[64];
        snprintf(label, sizeof label, "%s", w->label);
        char metric[32];
        snprintf(metric, sizeof metric, "wall ms (%d)", runs);
        /* The script is judged against the floor, the rest against the
         * limit, as the instructions below. */
        if (w->kind == 3) {
            snprintf(g, sizeof g, "<= %.2fx f", w->wall_target);
            row7(label, metric, t, f, r, l, lr, g, verdict(mr <= w->wall_target));
        } else {
            snprintf(g, sizeof g, "<= %.2fx l", limit_target);
            row7(label, metric, t, f, r, l, lr, g, verdict(mlr <= limit_target));
        }

        long long it = instructions(w, tool_argv), ifl = instructions(w, floor_argv);
        long long il = instructions(w, limit_argv);
        if (it > 0 && ifl > 0 && il > 0) {
            snprintf(t, sizeof t, "%lld", it);
            snprintf(f, sizeof f, "%lld", ifl);
            snprintf(r, sizeof r, "%.2fx", (double)it / (double)ifl);
            snprintf(l, sizeof l, "%lld", il);
            snprintf(lr, sizeof lr, "%.2fx", (double)it / (double)il);
            /* The script is judged against the floor, the rest against the
             * limit. */
            int met;
            if (w->kind == 3) {
                snprintf(g, sizeof g, "<= %.2fx f", w->ir_target);
                met = (double)it <= w->ir_target * (double)ifl;
            } else {
                snprintf(g, sizeof g, "<= %.2fx l", limit_target);
                met = (double)it <= limit_target * (double)il;
            }
            row7("", "instructions", t, f, r, l, lr, g, verdict(met));
        } else {
            row("", "instructions", "-", "-", "-", "", "(no valgrind)");
        }

        snprintf(t, sizeof t, "%ld", rss_tool);
        snprintf(f, sizeof f, "%ld", rss_floor);
        snprintf(r, sizeof r, "%+ld", rss_tool - rss_floor);
        row("", "peak RSS KiB", t, f, r, "<= +512", verdict(rss_tool - rss_floor <= 512));
    }

    if (stripped) {
        long size = atol(stripped);
        snprintf(t, sizeof t, "%ld", size);
        row("executable", "stripped B", t, "", "", "<= 65536", verdict(size <= 65536));
    }
    if (needed) {
        int only_libc = strcmp(needed, "libc.so.6") == 0;
        row("", "NEEDED", needed, "", "", "libc only", verdict(only_libc));
    }
    printf("\ninstructions: %s\n", counting == COUNT_NATIVE ? "counted natively (perf_event_open, user mode)"
                                    : counting == COUNT_CALLGRIND
                                        ? "under callgrind: this machine exposes no instruction counter"
                                        : "not counted");
    printf("%d target%s missed\n", misses, misses == 1 ? "" : "s");
    return failed ? 1 : 0;
}
