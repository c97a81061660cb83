// SPDX-License-Identifier: MIT
// kvshow / kvput: the personality, the options, the lock and one store
// operation.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "env/config.h"
#include "env/lock.h"
#include "env/store.h"
#include "report/report.h"

namespace {

constexpr char CMD_PRINT[] = "kvshow";
constexpr char CMD_SET[] = "kvput";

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

// What the command line asks for.
struct CommandLine {
    EnvOptions options;
    bool value_only = false;
    const char* script_path = nullptr;
    int count = 0;                // the words behind the options
    const char* const* words = nullptr;
};

// One row per name the program answers to.  `run` works under the lock;
// `finish`, when there is one, once the lock is released.
struct Personality {
    const char* name;
    const char* usage;
    char option;  // the one option letter of this personality alone
    int (*run)(EnvStore* store, const CommandLine& cmd, KvshowOutput* out);
    int (*finish)(KvshowOutput* out);
};

// What kvshow prints is written once the lock is released, so that a
// reader that is slow or never reads holds up no writer.
int run_print(EnvStore* store, const CommandLine& cmd, KvshowOutput* out) {
    *out = KvshowOutput{};
    if (cmd.value_only && cmd.count != 1)
        return fail("## Error: `-n'/`--noheader' option requires exactly one argument");
    return kvstore_gather_vars(store, cmd.words, cmd.count, cmd.value_only, out);
}

int run_set(EnvStore* store, const CommandLine& cmd, KvshowOutput*) {
    // A script ignores any words left.
    if (cmd.script_path) return kvstore_apply_script(store, cmd.script_path);
    if (cmd.count < 1) return fail("## Error: variable name missing");
    return kvstore_put(store, cmd.words[0], cmd.words + 1, cmd.count - 1);
}

constexpr Personality personalities[] = {
    {CMD_PRINT, PRINT_USAGE, 'n', run_print, kvstore_print_gathered},
    {CMD_SET, SET_USAGE, 's', run_set, nullptr},
};

[[noreturn]] void usage_exit(const Personality& p, int status) {
    report_text(p.usage);
    exit(status);
}

// Two passes over the same words.  The first takes the configuration, the
// lock directory, help and version wherever they stand, silently; it knows
// every option that takes an argument, so that an argument is never taken
// for an option of its own.  The second takes the personality's own option
// and complains about everything the personality does not know.
CommandLine parse_options(const Personality& p, int argc, char* argv[]) {
    CommandLine cmd;
    EnvOptions& options = cmd.options;
    options.confine = true;
    int c;
    while ((c = getopt_long(argc, argv, ":a:c:ns:l:h:v", long_options, nullptr)) != -1) {
        switch (c) {
        case 'c':
            options.config_file = optarg;
            break;
        case 'l':
            options.lockname = optarg;
            break;
        case 'h':
            usage_exit(p, EXIT_SUCCESS);
        case 'v':
            report_text(VERSION_TEXT);
            exit(EXIT_SUCCESS);
        default:
            break;
        }
    }
    opterr = 1;
    optind = 1;

    while ((c = getopt_long(argc, argv, "a:c:ns:l:h:v", long_options, nullptr)) != -1) {
        if (c == 'a' || c == 'c' || c == 'h' || c == 'l') continue;
        if (c != p.option) usage_exit(p, EXIT_FAILURE);
        if (c == 'n') cmd.value_only = true;
        if (c == 's') cmd.script_path = optarg;  // the last one given
    }
    cmd.count = argc - optind;
    cmd.words = argv + optind;
    return cmd;
}

}  // namespace

int main(int argc, char* argv[]) {
    unsigned closed = 0;
    if (!standard_streams_open(&closed)) return EXIT_FAILURE;
    // A file-size limit makes a write fail with EFBIG, which is reported,
    // instead of ending the process without a word.
    signal(SIGXFSZ, SIG_IGN);

    const char* arg0 = argc > 0 && argv[0] ? argv[0] : "";
    const char* slash = strrchr(arg0, '/');
    const char* name = slash ? slash + 1 : arg0;
    const Personality* personality = nullptr;
    for (const Personality& p : personalities)
        if (strcmp(name, p.name) == 0) personality = &p;
    if (!personality) {
        fail("Identity crisis - may be called as `%s' or as `%s' but not as `%s'", CMD_PRINT, CMD_SET,
             name);
        return EXIT_FAILURE;
    }
    const CommandLine cmd = parse_options(*personality, argc, argv);
    // A script on a standard input that was closed is not /dev/null's
    // empty one.
    if (cmd.script_path && strcmp(cmd.script_path, "-") == 0 && (closed & 1u << STDIN_FILENO)) {
        errno = EBADF;
        fail_errno("Read error on %s", cmd.script_path);
        return EXIT_FAILURE;
    }

    int lockfd = kvstore_lock(cmd.options.lockname);
    if (lockfd < 0) return EXIT_FAILURE;

    EnvStore store(cmd.options);
    KvshowOutput out;
    int rc = personality->run(&store, cmd, &out);

    kvstore_unlock(lockfd);
    if (rc == 0 && personality->finish) rc = personality->finish(&out);
    return rc ? EXIT_FAILURE : EXIT_SUCCESS;
}
