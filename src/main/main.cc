// kvshow / kvput: the personality, the options, the lock and one store
// operation.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env/config.h"
#include "env/kvstore.h"

namespace {

constexpr char CMD_PRINT[] = "kvshow";
constexpr char CMD_SET[] = "kvput";
constexpr char DEFAULT_LOCK[] = "/var/lock/kvshow.lock";

constexpr char PRINT_USAGE[] =
    "Usage: kvshow [OPTIONS]... [VARIABLE]...\n"
    "Print variables from Corvane environment\n"
    "\n"
    " -h, --help           print this help.\n"
    " -v, --version        display version\n"
    " -c, --config         configuration file, default:/etc/kvstore.config\n"
    " -n, --noheader       do not repeat variable name in output\n"
    " -l, --lock           lock node, default:/var/lock\n"
    "\n";

constexpr char SET_USAGE[] =
    "Usage: kvput [OPTIONS]... [VARIABLE]...\n"
    "Modify variables in Corvane environment\n"
    "\n"
    " -h, --help           print this help.\n"
    " -v, --version        display version\n"
    " -c, --config         configuration file, default:/etc/kvstore.config\n"
    " -l, --lock           lock node, default:/var/lock\n"
    " -s, --script         batch mode to minimize writes\n"
    "\n"
    "Examples:\n"
    "  kvput foo bar   set variable foo equal bar\n"
    "  kvput foo       clear variable foo\n"
    "  kvput --script file run batch script\n"
    "\n"
    "Script Syntax:\n"
    "  key [space] value\n"
    "  lines starting with '#' are treated as comment\n"
    "\n"
    "  A variable without value will be deleted. Any number of spaces are\n"
    "  allowed between key and value. Space inside of the value is treated\n"
    "  as part of the value itself.\n"
    "\n"
    "Script Example:\n"
    "  netdev         eth0\n"
    "  kernel_addr    400000\n"
    "  foo            empty empty empty    empty empty empty\n"
    "  bar\n"
    "\n";

constexpr char VERSION_TEXT[] = "Compiled with Corvane 2022.07\n";

constexpr struct option long_options[] = {
    {"config", required_argument, nullptr, 'c'},
    {"help", no_argument, nullptr, 'h'},
    {"script", required_argument, nullptr, 's'},
    {"noheader", no_argument, nullptr, 'n'},
    {"lock", required_argument, nullptr, 'l'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

EnvOptions options;
int print_personality;
int value_only;
const char* script_path;

[[noreturn]] void usage_exit(int status) {
    fputs(print_personality ? PRINT_USAGE : SET_USAGE, stderr);
    exit(status);
}

// First pass: configuration, lock directory, help and version, wherever
// they stand.  Silent about everything else; the second pass complains.
void parse_common_options(int argc, char* argv[]) {
    options.config_file = default_opts.config_file;
    int c;
    while ((c = getopt_long(argc, argv, ":a:c:l:h:v", long_options, nullptr)) != -1) {
        switch (c) {
        case 'c':
            options.config_file = optarg;
            break;
        case 'l':
            options.lockname = optarg;
            break;
        case 'h':
            usage_exit(EXIT_SUCCESS);
        case 'v':
            fputs(VERSION_TEXT, stderr);
            exit(EXIT_SUCCESS);
        default:
            break;
        }
    }
    opterr = 1;
    optind = 1;
}

void parse_print_options(int argc, char* argv[]) {
    parse_common_options(argc, argv);
    int c;
    while ((c = getopt_long(argc, argv, "a:c:ns:l:h:v", long_options, nullptr)) != -1) {
        switch (c) {
        case 'n':
            value_only = 1;
            break;
        case 'a':
        case 'c':
        case 'h':
        case 'l':
            break;
        default:
            usage_exit(EXIT_FAILURE);
        }
    }
}

void parse_set_options(int argc, char* argv[]) {
    parse_common_options(argc, argv);
    int c;
    while ((c = getopt_long(argc, argv, "a:c:ns:l:h:v", long_options, nullptr)) != -1) {
        switch (c) {
        case 's':
            script_path = optarg;
            break;
        case 'a':
        case 'c':
        case 'h':
        case 'l':
            break;
        default:
            usage_exit(EXIT_FAILURE);
        }
    }
}

// Descriptors 0, 1 and 2 that the caller left closed are opened on
// /dev/null, before anything else is opened: otherwise the lock file, the
// configuration or a storage device would become one of them, and a message
// or a printed variable would be written into it.
bool standard_descriptors_open() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is this one.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd != fd) {
            if (null_fd >= 0) close(null_fd);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!standard_descriptors_open()) return EXIT_FAILURE;

    const char* arg0 = argc > 0 && argv[0] ? argv[0] : "";
    const char* slash = strrchr(arg0, '/');
    const char* name = slash ? slash + 1 : arg0;
    if (strcmp(name, CMD_PRINT) == 0) {
        print_personality = 1;
        parse_print_options(argc, argv);
    } else if (strcmp(name, CMD_SET) == 0) {
        print_personality = 0;
        parse_set_options(argc, argv);
    } else {
        fprintf(stderr, "Identity crisis - may be called as `%s' or as `%s' but not as `%s'\n",
                CMD_PRINT, CMD_SET, name);
        return EXIT_FAILURE;
    }

    char* lock_buffer = nullptr;
    const char* lockfile = DEFAULT_LOCK;
    if (options.lockname) {
        size_t size = strlen(options.lockname) + 22;
        lock_buffer = static_cast<char*>(malloc(size));
        if (!lock_buffer) {
            fputs("Unable allocate memory", stderr);
            return EXIT_FAILURE;
        }
        snprintf(lock_buffer, size, "%s/%s.lock", options.lockname, CMD_PRINT);
        lockfile = lock_buffer;
    }

    // A symbolic link planted at the lock path is never followed.  Whatever
    // else is found there must be a regular file: O_NONBLOCK keeps a FIFO
    // without a reader from blocking the open, and the check below refuses
    // a FIFO with one, a device or a socket.
    int lockfd = open(lockfile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      0666);
    struct stat st;
    if (lockfd >= 0 && (fstat(lockfd, &st) || !S_ISREG(st.st_mode))) {
        close(lockfd);
        lockfd = -1;
    }
    if (lockfd < 0) {
        fprintf(stderr, "Error opening lock file %s\n", lockfile);
        free(lock_buffer);
        return EXIT_FAILURE;
    }
    if (flock(lockfd, LOCK_EX)) {
        fprintf(stderr, "Error locking file %s\n", lockfile);
        close(lockfd);
        free(lock_buffer);
        return EXIT_FAILURE;
    }

    char** words = argv + optind;
    int count = argc - optind;
    int rc;
    if (print_personality)
        rc = kvstore_print_vars(count, words, value_only, &options);
    else if (script_path)
        rc = kvstore_apply_script(script_path, &options);
    else
        rc = kvstore_set_from_args(count, words, &options);

    free(lock_buffer);
    flock(lockfd, LOCK_UN);
    close(lockfd);
    return rc ? EXIT_FAILURE : EXIT_SUCCESS;
}
