// SPDX-License-Identifier: MIT
// kvstore: what the two classic commands do not do, on the public library
// alone: the health of each copy, a copy's own variables, the repair of a
// pair running on one copy, the default environment, and the environment
// for other programs to read.  Every subcommand is one library call (or a
// few) and its printing.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <iterator>

#include "json.h"
#include "kvstore.h"
#include "pair.h"

namespace {

// The usage is made of the lines below and those of the two tables that
// follow, the subcommands and the options.  Under --json a failure keeps
// its first line alone.
constexpr char USAGE_LINE[] = "Usage: kvstore [OPTIONS]... COMMAND [ARGUMENTS]...\n";
constexpr char USAGE_COMMANDS[] =
    "Look after the Corvane environment: its copies, repair, defaults, export\n"
    "\n"
    "Commands:\n";
constexpr char USAGE_OPTIONS[] =
    "\n"
    "Options:\n";
constexpr char USAGE_STATUS[] =
    "\n"
    "Exit status of status: 0 every copy valid, 2 a pair running on one valid copy,\n"
    "3 no valid copy (the default environment is in use), 4 every copy valid and\n"
    "one worn (a repair is due), 1 the command failed.\n"
    "\n";

// The exit status of status for a pair or copy that is valid but worn:
// a repair is due.
constexpr int STATUS_WORN = 4;

constexpr char VERSION_TEXT[] = "Compiled with Corvane 2022.07\n";

// The options that only some subcommands take have no letter.
enum LongOnly { OPT_JSON = 256, OPT_COPY, OPT_DEFAULTS, OPT_FORMAT, OPT_PREFIX, OPT_IN_PLACE };

// The bit of a long-only option in a subcommand's `takes`.
constexpr unsigned bit(int value) { return 1u << (value - OPT_JSON); }

struct Option {
    const char* name;
    int has_arg;
    int value;         // its letter, or its LongOnly value
    const char* help;  // its line of the usage
};

// Every option, in the order of the usage.
constexpr Option options[] = {
    {"help", no_argument, 'h', " -h, --help           print this help.\n"},
    {"version", no_argument, 'v', " -v, --version        display version\n"},
    {"config", required_argument, 'c', " -c, --config         configuration file, default:/etc/kvstore.config\n"},
    {"lock", required_argument, 'l', " -l, --lock           lock node, default:/var/lock\n"},
    {"wait", required_argument, 'w', " -w, --wait SECONDS   wait this long at most for the lock (0: fail at once)\n"},
    {"json", no_argument, OPT_JSON, "     --json           status: one JSON object\n"},
    {"copy", required_argument, OPT_COPY,
     "     --copy N         show: the copy, 1 for the first line of the configuration\n"},
    {"defaults", no_argument, OPT_DEFAULTS,
     "     --defaults       repair: write the default environment when no copy is valid\n"},
    {"in-place", no_argument, OPT_IN_PLACE,
     "     --in-place       repair: rewrite a worn single copy on raw NAND in place\n"},
    {"format", required_argument, OPT_FORMAT, "     --format F       export: shell, json or nul\n"},
    {"prefix", required_argument, OPT_PREFIX, "     --prefix P       export: put P before every name\n"},
};

// A subcommand that is given an option it does not take names the first
// of them in this order.
constexpr int refusal_order[] = {OPT_FORMAT, OPT_PREFIX, OPT_IN_PLACE, OPT_JSON, OPT_COPY, OPT_DEFAULTS};

constexpr const Option* find_option(int value) {
    for (const Option& o : options)
        if (o.value == value) return &o;
    return nullptr;
}

// getopt's two descriptions of the same table.
constexpr auto long_options = [] {
    std::array<struct option, std::size(options) + 1> table{};
    for (size_t i = 0; i < std::size(options); i++)
        table[i] = {options[i].name, options[i].has_arg, nullptr, options[i].value};
    return table;
}();

constexpr auto short_options = [] {
    // ':' first: a missing argument is told from an unknown option.
    std::array<char, 1 + 2 * std::size(options) + 1> letters{};
    size_t at = 0;
    letters[at++] = ':';
    for (const Option& o : options) {
        if (o.value >= OPT_JSON) continue;
        letters[at++] = char(o.value);
        if (o.has_arg == required_argument) letters[at++] = ':';
    }
    return letters;
}();

struct CommandLine {
    struct kvs_options options = {nullptr, nullptr};
    int wait_ms = -1;
    bool json = false;
    int copy = 0;  // 1 or 2 once given
    bool defaults = false;
    bool in_place = false;
    int format = -1;
    const char* prefix = nullptr;
    unsigned given = 0;  // the bits of the long-only options given
    const char* command = nullptr;
    int count = 0;
    char** words = nullptr;
    bool help = false;
    bool version = false;
    bool refused = false;  // a word was refused, its message printed
};

// The command's messages.  Each goes to standard error and into `kept` as
// well, a memory stream: under --json a failure is one JSON object on
// standard output, which carries them.
struct Messages {
    FILE* kept = nullptr;
    char* text = nullptr;
    size_t size = 0;
};

int run_status(const CommandLine& cmd, Messages* messages);
int run_show(const CommandLine& cmd, Messages* messages);
int run_repair(const CommandLine& cmd, Messages* messages);
int run_defaults(const CommandLine& cmd, Messages* messages);
int run_diff(const CommandLine& cmd, Messages* messages);
int run_export(const CommandLine& cmd, Messages* messages);

struct Subcommand {
    const char* name;
    const char* help;  // its lines of the usage
    unsigned takes;    // the bits of the long-only options it takes
    bool words;        // whether words may follow it (show's names)
    int (*run)(const CommandLine& cmd, Messages* messages);
};

// Every subcommand, in the order of the usage.
constexpr Subcommand subcommands[] = {
    {"status", "  status [--json]          the state of each copy and the verdict\n", bit(OPT_JSON), false,
     run_status},
    {"show", "  show --copy N [NAME]...  the variables of copy N (1 or 2), whatever its state\n", bit(OPT_COPY),
     true, run_show},
    {"repair",
     "  repair [--defaults] [--in-place]\n"
     "                           rewrite the invalid copy of a pair from the valid one,\n"
     "                           or a worn copy\n",
     bit(OPT_DEFAULTS) | bit(OPT_IN_PLACE), false, run_repair},
    {"defaults", "  defaults                 the default environment\n", 0, false, run_defaults},
    {"diff", "  diff                     what the last write of a pair changed\n", 0, false, run_diff},
    {"export", "  export --format F        the environment for a program: shell, json or nul\n",
     bit(OPT_FORMAT) | bit(OPT_PREFIX), false, run_export},
};

// The usage after its first line, put together from its lines and the
// two tables.
template <class Put>
constexpr void put_usage(Put&& put) {
    put(USAGE_COMMANDS);
    for (const Subcommand& s : subcommands) put(s.help);
    put(USAGE_OPTIONS);
    for (const Option& o : options) put(o.help);
    put(USAGE_STATUS);
}

constexpr size_t usage_size = [] {
    size_t n = 1;  // its NUL
    put_usage([&](const char* text) {
        while (*text++) n++;
    });
    return n;
}();

constexpr auto USAGE_REST = [] {
    std::array<char, usage_size> text{};
    size_t at = 0;
    put_usage([&](const char* piece) {
        while (*piece) text[at++] = *piece++;
    });
    return text;
}();

// The one writer of the command's messages, on standard error; `keep`
// tells whether the JSON failure carries the text as well.
[[gnu::format(printf, 3, 0)]] void write_message(Messages* m, bool keep, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    vfprintf(stderr, fmt, ap);
    if (keep && m->kept) vfprintf(m->kept, fmt, again);
    va_end(again);
}

[[gnu::format(printf, 2, 3)]] void say(Messages* m, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_message(m, true, fmt, ap);
    va_end(ap);
}

// Text on standard error alone: the lines of the usage after its first.
[[gnu::format(printf, 2, 3)]] void say_unkept(Messages* m, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write_message(m, false, fmt, ap);
    va_end(ap);
}

// The usage after a command line that cannot be run: on standard error,
// and kept as its first line alone.
int usage_error(Messages* m) {
    say(m, "%s", USAGE_LINE);
    say_unkept(m, "%s", USAGE_REST.data());
    return -1;
}

int refuse_option(Messages* m, const Option& option, const char* command) {
    char word[32];
    snprintf(word, sizeof(word), "--%s", option.name);
    say(m, "kvstore: %s is not an option of %s\n", word, command);
    return -1;
}

// A whole number of seconds, or of copies: digits only.
bool parse_number(const char* text, long max, long* out) {
    // Without this test an empty text would skip the loop and be accepted as 0.
    if (!*text) return false;
    long v = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Testing after each digit keeps v small: with max 2000000 it never passes 20000009, so a
        // long run of digits cannot overflow. `out` is written only when the whole text is
        // accepted.
        if (v > max) return false;
    }
    *out = v;
    return true;
}

// An option that getopt refused: unknown, short of its argument, or a
// long one given an argument it does not take.  getopt leaves the letter
// of a short option in `optopt`, the value of a long one, 0 for an
// unknown long one; a missing argument is that of the last word.
void refuse_word(Messages* m, int c, int argc, char* argv[]) {
    const char* word = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    const int name = int(strcspn(word, "="));
    if (c == ':' && strncmp(word, "--", 2) == 0) say(m, "kvstore: %s needs an argument\n", word);
    else if (c == ':') say(m, "kvstore: -%c needs an argument\n", optopt);
    else if (optopt == 0) say(m, "kvstore: %.*s is not an option\n", name, word);
    else if (find_option(optopt))  // an option of the table given an argument
        say(m, "kvstore: %.*s takes no argument\n", name, word);
    else say(m, "kvstore: -%c is not an option\n", optopt);
}

// Reads the whole command line, a refused word included, so that --json
// is known wherever it stands; --help and --version end the reading.
CommandLine parse_options(int argc, char* argv[], Messages* m) {
    CommandLine cmd;
    int c;
    long n;
    opterr = 0;
    while (!cmd.help && !cmd.version &&
           (c = getopt_long(argc, argv, short_options.data(), long_options.data(), nullptr)) != -1) {
        switch (c) {
        case 'c': cmd.options.config = optarg; break;
        case 'l': cmd.options.lock_dir = optarg; break;
        case 'w':
            if (!parse_number(optarg, 2000000, &n)) {
                say(m, "kvstore: --wait takes a whole number of seconds, not \"%s\"\n", optarg);
                cmd.refused = true;
            } else cmd.wait_ms = int(n * 1000);
            break;
        case 'h': cmd.help = true; break;
        case 'v': cmd.version = true; break;
        case OPT_JSON: cmd.json = true; break;
        case OPT_COPY:
            if (!parse_number(optarg, 2, &n) || n < 1) {
                say(m, "kvstore: --copy takes 1 or 2, not \"%s\"\n", optarg);
                cmd.refused = true;
            } else cmd.copy = int(n);
            break;
        case OPT_DEFAULTS: cmd.defaults = true; break;
        case OPT_FORMAT:
            if (strcmp(optarg, "shell") == 0) cmd.format = KVS_FORMAT_SHELL;
            else if (strcmp(optarg, "json") == 0) cmd.format = KVS_FORMAT_JSON;
            else if (strcmp(optarg, "nul") == 0) cmd.format = KVS_FORMAT_NUL;
            else {
                say(m, "kvstore: --format takes shell, json or nul, not \"%s\"\n", optarg);
                cmd.refused = true;
            }
            break;
        case OPT_PREFIX: cmd.prefix = optarg; break;
        case OPT_IN_PLACE: cmd.in_place = true; break;
        default:
            refuse_word(m, c, argc, argv);
            if (!cmd.refused) usage_error(m);
            cmd.refused = true;
        }
        if (c >= OPT_JSON) cmd.given |= bit(c);
    }
    if (!cmd.help && !cmd.version && !cmd.refused && optind >= argc) {
        usage_error(m);
        cmd.refused = true;
    }
    if (optind < argc) {
        cmd.command = argv[optind];
        cmd.words = argv + optind + 1;
        cmd.count = argc - optind - 1;
    }
    return cmd;
}

// The handle's messages, printed as the tool prints them.  `quiet` drops
// them while status reads each copy again: a copy that cannot be read was
// reported by the load already, and status shows its error as well.
struct Printer {
    Messages* messages;
    bool quiet = false;
};

void print_line(void* ctx, int to_stdout, const char* line) {
    Printer* printer = static_cast<Printer*>(ctx);
    if (printer->quiet) return;
    if (to_stdout) {
        fputs(line, stdout);
        putchar('\n');
    } else say(printer->messages, "%s\n", line);
}

// Opens the environment under the lock, waiting as the command line says,
// and gives up every file-system write that the subcommand has no use for,
// as kvput does: the copies alone for repair (with --defaults on no valid
// copy, both copies of a pair and both their force_ro switches), nothing
// at all for the rest.
kvs* open_env(const CommandLine& cmd, unsigned flags, Printer* printer) {
    kvs* env = nullptr;
    if (kvs_open_wait(&env, &cmd.options, print_line, printer, cmd.wait_ms, flags)) return nullptr;
    int writes = KVS_CONFINE_NO_WRITE;
    if (strcmp(cmd.command, "repair") == 0)
        writes = cmd.defaults && kvs_is_default(env) == 1 ? KVS_CONFINE_EVERY_COPY : KVS_CONFINE_COMMIT;
    if (kvs_confine(env, writes) < 0) {
        kvs_close(env);
        return nullptr;
    }
    return env;
}

const char* kind_name(int kind) {
    switch (kind) {
    case KVS_KIND_NOR: return "nor";
    case KVS_KIND_NAND: return "nand";
    case KVS_KIND_DATAFLASH: return "dataflash";
    case KVS_KIND_UBI: return "ubi";
    case KVS_KIND_BLOCK: return "block";
    // Any kind without a case of its own is shown as "file", including a value added to the
    // library later.
    default: return "file";
    }
}

const char* state_name(const struct kvs_copy_info& c) {
    // The order matters: readability is tested before the CRC, and a valid CRC wins over `erased`.
    // What is neither valid nor erased is called damaged; the `damaged` field is not consulted
    // here.
    if (!c.readable) return "unreadable";
    if (c.crc_valid) return "valid";
    return c.erased ? "erased" : "damaged";
}

const char* yes(int v) { return v ? "yes" : "no"; }
const char* json_bool(int v) { return v ? "true" : "false"; }

// A JSON string of the `size` bytes at `text` (a device path, the
// messages), escaped as the export escapes its values.
void json_string(const char* text, size_t size) {
    putchar('"');
    kvs_json::escape([](const char* p, size_t n) { fwrite(p, 1, n, stdout); }, text, size);
    putchar('"');
}

void json_string(const char* text) { json_string(text, strlen(text)); }

// --- status ----------------------------------------------------------------

// The device paths point into the handle: each is kept in a buffer of its
// own, so that the printing happens after the lock is released.
void keep_device(struct kvs_copy_info* info, char (&buf)[4096]) {
    // The parameter is a reference to the array, so sizeof gives 4096 and not the size of a
    // pointer. A longer path is cut to 4095 bytes and still ends in a NUL.
    snprintf(buf, sizeof(buf), "%s", info->device);
    info->device = buf;
}

struct Health {
    int copies = 0;
    struct kvs_copy_info info[2];
    struct kvs_ecc_info wear[2];
    int worn = -1;  // 0-based: the first worn copy, -1 when none is
    char device[2][4096];
    // The number of copies that are both readable and have a valid CRC.
    int valid = 0;
    int scheme = KVS_SCHEME_NONE;
    bool both_active = false;
    bool equal_counters = false;
    int current = -1;  // 0-based, -1 when no copy is loaded
    bool loaded = false;
    bool defaults = false;
    // The exit status of the command. It starts as 1, the value for a failure, until gather()
    // works it out.
    int status = 1;
};

int gather(kvs* env, Health* h, Printer* printer) {
    h->copies = kvs_copy_count(env);
    if (h->copies < 1) return -1;
    h->loaded = kvs_is_loaded(env) == 1;
    h->defaults = h->loaded && kvs_is_default(env) == 1;
    for (int i = 0; i < h->copies; i++) {
        printer->quiet = true;
        const int rc = kvs_copy_ecc(env, i, &h->info[i], &h->wear[i]);
        printer->quiet = false;
        if (rc) {
            say(printer->messages, "kvstore: copy %d: %s\n", i + 1, strerror(-rc));
            return -1;
        }
        keep_device(&h->info[i], h->device[i]);
        if (h->info[i].readable && h->info[i].crc_valid) h->valid++;
        if (h->info[i].current) h->current = i;
        if (h->wear[i].worn && h->worn < 0) h->worn = i;
    }
    h->scheme = h->info[0].scheme;
    if (h->copies == 2) {
        const PairMarks marks = pair_marks(h->info[0], h->info[1]);
        h->both_active = marks.both_active;
        h->equal_counters = marks.equal_counters;
    }
    h->status = h->valid == h->copies ? (h->worn >= 0 ? STATUS_WORN : 0) : h->valid == 0 ? 3 : 2;
    return 0;
}

// The worn copy `i` of the verdict: what its ECC met.
void print_wear(const Health& h, int i) {
    const struct kvs_ecc_info& w = h.wear[i];
    printf("copy %d (%s) ", i + 1, h.info[i].device);
    if (w.uncorrectable_errors)
        printf("had %u uncorrectable ECC errors", w.uncorrectable_errors);
    else if (w.per_step)
        printf("had %u bit flips in one ECC step, the threshold is %d", w.max_bitflips, w.bitflip_threshold);
    else
        printf("had %u bit flips corrected, the threshold is %d", w.corrected_bitflips, w.bitflip_threshold);
}

void print_verdict(const Health& h) {
    if (h.status == STATUS_WORN) {
        fputs("verdict: worn: rewrite it: ", stdout);
        print_wear(h, h.worn);
        if (h.copies == 2) puts(": kvstore repair rewrites the pair, one copy at a time");
        else
            puts(": a single copy on raw NAND is rewritten only by kvstore repair --in-place, and a power cut "
                 "during that loses it");
        return;
    }
    if (h.status == 0) {
        printf("verdict: ok: %s\n", h.copies == 2 ? "both copies valid" : "the copy is valid");
        return;
    }
    // A copy that cannot be read fails the load of kvshow and kvput: they
    // run on no copy at all until the repair has written it.
    if (h.status == 3) {
        if (h.loaded) puts("verdict: no valid copy: the default environment is in use");
        else puts("verdict: no valid copy: a copy cannot be read, kvshow and kvput fail until "
                  "kvstore repair --defaults writes the default environment");
        return;
    }
    const int bad = h.info[0].readable && h.info[0].crc_valid ? 1 : 0;
    // A copy whose read met uncorrectable ECC errors is named as such.
    if (h.loaded)
        printf("verdict: degraded: copy %d (%s) is %s%s, the pair runs on copy %d (%s)\n", bad + 1,
               h.info[bad].device, state_name(h.info[bad]),
               h.wear[bad].uncorrectable_errors ? " (uncorrectable ECC errors)" : "", 2 - bad,
               h.info[1 - bad].device);
    else
        printf("verdict: degraded: copy %d (%s) is unreadable, kvshow and kvput fail until kvstore repair "
               "writes it from copy %d (%s)\n",
               bad + 1, h.info[bad].device, 2 - bad, h.info[1 - bad].device);
}

void print_text(const Health& h) {
    for (int i = 0; i < h.copies; i++) {
        const struct kvs_copy_info& c = h.info[i];
        printf("copy %d: %s\n", i + 1, c.device);
        printf("  offset: 0x%llx\n", (unsigned long long)c.offset);
        printf("  kind: %s\n", kind_name(c.kind));
        printf("  state: %s\n", state_name(c));
        if (!c.readable) printf("  error: %s\n", c.error);
        else {
            printf("  crc valid: %s\n", yes(c.crc_valid));
            printf("  erased: %s\n", yes(c.erased));
            printf("  damaged: %s\n", yes(c.damaged));
            printf("  end marker: %s\n", yes(c.terminated));
            if (c.flags >= 0) printf("  flags: 0x%02x\n", unsigned(c.flags));
        }
        printf("  current: %s\n", yes(c.current));
        if (c.kind == KVS_KIND_NAND) printf("  bad blocks skipped: %d\n", c.bad_blocks);
        if (c.force_ro >= 0) printf("  force_ro: %d\n", c.force_ro);
        if (c.ro_lock >= 0) printf("  ro_lock_until_next_power_on: %d\n", c.ro_lock);
        const struct kvs_ecc_info& w = h.wear[i];
        if (w.measured) {
            printf("  corrected bit flips: %u\n", w.corrected_bitflips);
            if (w.per_step) printf("  most bit flips in one step: %u\n", w.max_bitflips);
            else puts("  most bit flips in one step: unknown");
            if (w.bitflip_threshold >= 0) printf("  bitflip threshold: %d\n", w.bitflip_threshold);
            else puts("  bitflip threshold: unknown");
            printf("  uncorrectable errors: %u\n", w.uncorrectable_errors);
            printf("  worn: %s\n", yes(w.worn));
        }
    }
    // What the marks say needs two valid copies: two erased or damaged
    // ones hold no flags byte worth comparing.
    if (h.copies == 2 && h.valid == 2) {
        if (h.scheme == KVS_SCHEME_BOOLEAN) printf("both active: %s\n", yes(h.both_active));
        else printf("equal counters: %s\n", yes(h.equal_counters));
    }
    print_verdict(h);
}

void print_json(const Health& h) {
    printf("{\"copies\":[");
    for (int i = 0; i < h.copies; i++) {
        const struct kvs_copy_info& c = h.info[i];
        printf("%s{\"copy\":%d,\"device\":", i ? "," : "", i + 1);
        json_string(c.device);
        printf(",\"offset\":%lld,\"kind\":\"%s\",\"state\":\"%s\",\"readable\":%s", c.offset, kind_name(c.kind),
               state_name(c), json_bool(c.readable));
        if (c.readable)
            printf(",\"crc_valid\":%s,\"erased\":%s,\"damaged\":%s,\"end_marker\":%s", json_bool(c.crc_valid),
                   json_bool(c.erased), json_bool(c.damaged), json_bool(c.terminated));
        else {
            printf(",\"error\":");
            json_string(c.error);
        }
        if (c.readable && c.flags >= 0) printf(",\"flags\":%d", c.flags);
        printf(",\"current\":%s", json_bool(c.current));
        if (c.kind == KVS_KIND_NAND) printf(",\"bad_blocks_skipped\":%d", c.bad_blocks);
        if (c.force_ro >= 0) printf(",\"force_ro\":%d", c.force_ro);
        if (c.ro_lock >= 0) printf(",\"ro_lock_until_next_power_on\":%d", c.ro_lock);
        const struct kvs_ecc_info& w = h.wear[i];
        if (w.measured) {
            printf(",\"corrected_bitflips\":%u", w.corrected_bitflips);
            if (w.per_step) printf(",\"max_bitflips\":%u", w.max_bitflips);
            else printf(",\"max_bitflips\":null");
            if (w.bitflip_threshold >= 0) printf(",\"bitflip_threshold\":%d", w.bitflip_threshold);
            else printf(",\"bitflip_threshold\":null");
            printf(",\"uncorrectable_errors\":%u,\"worn\":%s", w.uncorrectable_errors, json_bool(w.worn));
        }
        putchar('}');
    }
    printf("]");
    if (h.copies == 2 && h.valid == 2) {
        if (h.scheme == KVS_SCHEME_BOOLEAN) printf(",\"both_active\":%s", json_bool(h.both_active));
        else printf(",\"equal_counters\":%s", json_bool(h.equal_counters));
    }
    if (h.current >= 0) printf(",\"current\":%d", h.current + 1);
    else printf(",\"current\":null");
    printf(",\"defaults_in_use\":%s", json_bool(h.defaults));
    printf(",\"verdict\":\"%s\",\"status\":%d}\n",
           h.status == 0 ? "ok" : h.status == 2 ? "degraded" : h.status == STATUS_WORN ? "worn" : "no valid copy",
           h.status);
}

int run_status(const CommandLine& cmd, Messages* messages) {
    Printer printer{messages};
    kvs* env = open_env(cmd, KVS_OPEN_ANY_COPY, &printer);
    if (!env) return -1;
    Health h;
    const int rc = gather(env, &h, &printer);
    kvs_close(env);
    if (rc) return -1;
    if (cmd.json) print_json(h);
    else print_text(h);
    return h.status;
}

// --- show --copy N -----------------------------------------------------------

// The value of the first definition of `name` in `area`, or null.  The
// whole name is the key: a name holding '=' matches the entries that
// begin with it and one more '='.
const char* find_in(const char* area, size_t size, const char* name) {
    struct Wanted {
        const char* name;
        size_t len;
        const char* value;
    } wanted = {name, strlen(name), nullptr};
    auto match = [](void* ctx, const char* entry, size_t len) {
        Wanted* w = static_cast<Wanted*>(ctx);
        if (len <= w->len || entry[w->len] != '=' || memcmp(entry, w->name, w->len) != 0) return 0;
        w->value = entry + w->len + 1;
        return 1;
    };
    kvs_walk(area, size, match, &wanted);
    return wanted.value;
}

// Each entry of an area on its own line of standard output, as stored.
int print_entry(void*, const char* entry, size_t len) {
    fwrite(entry, 1, len, stdout);
    putchar('\n');
    return 0;
}

int run_show(const CommandLine& cmd, Messages* messages) {
    if (!cmd.copy) {
        say(messages, "kvstore: show needs --copy 1 or --copy 2\n");
        return -1;
    }
    Printer printer{messages};
    kvs* env = open_env(cmd, KVS_OPEN_ANY_COPY, &printer);
    if (!env) return -1;
    char* area = nullptr;
    size_t size = 0;
    struct kvs_copy_info info;
    char device[4096];
    int rc = -EINVAL;
    if (kvs_copy_count(env) >= cmd.copy) {
        // An unreadable copy was reported by the load; its error is below.
        printer.quiet = true;
        rc = kvs_copy_read(env, cmd.copy - 1, &area, &size, &info);
        printer.quiet = false;
    }
    if (rc == 0) keep_device(&info, device);
    kvs_close(env);
    if (rc == -EINVAL) {
        say(messages, "kvstore: there is no copy %d\n", cmd.copy);
        return -1;
    }
    if (rc) {
        say(messages, "kvstore: copy %d: %s\n", cmd.copy, strerror(-rc));
        return -1;
    }
    if (!area) {
        say(messages, "Copy %d (%s) cannot be read: %s\n", cmd.copy, info.device, info.error);
        return -1;
    }
    say(messages, "Copy %d (%s): CRC %s\n", cmd.copy, info.device,
            info.crc_valid ? "valid" : info.erased ? "invalid (erased)" : "invalid (damaged)");
    int status = 0;
    if (cmd.count == 0) {
        if (kvs_walk(area, size, print_entry, nullptr) != 0) {
            say(messages, "## Error: environment not terminated\n");
            status = -1;
        }
    } else {
        for (int i = 0; i < cmd.count; i++) {
            const char* value = find_in(area, size, cmd.words[i]);
            if (value) printf("%s=%s\n", cmd.words[i], value);
            else {
                say(messages, "## Error: \"%s\" not defined\n", cmd.words[i]);
                status = -1;
            }
        }
    }
    free(area);
    return status;
}

// --- repair ------------------------------------------------------------------

int run_repair(const CommandLine& cmd, Messages* messages) {
    Printer printer{messages};
    // A copy that cannot be read is what a pair's other copy repairs.
    kvs* env = open_env(cmd, KVS_OPEN_ANY_COPY, &printer);
    if (!env) return -1;
    const int copies = kvs_copy_count(env);
    const bool loaded = kvs_is_loaded(env) == 1;
    // The copy written from: the loaded one, or with nothing loaded the
    // valid one (the load has reported the copy that cannot be read).
    int source = -1;
    struct kvs_copy_info info[2] = {};
    struct kvs_ecc_info wear[2] = {};
    printer.quiet = true;
    for (int i = 0; i < copies; i++) {
        if (kvs_copy_ecc(env, i, &info[i], &wear[i])) info[i].device = "";
        else if (loaded ? info[i].current : info[i].readable && info[i].crc_valid) source = i;
    }
    printer.quiet = false;
    // A pair of valid copies whose loaded copy is worn is written twice:
    // the other copy, then the loaded one from it.
    const bool both_valid = copies == 2 && info[0].crc_valid && info[1].crc_valid;
    const bool twice = both_valid && source >= 0 && wear[source].worn;
    const int rc = kvs_repair(env, (cmd.defaults ? KVS_REPAIR_DEFAULTS : 0) | (cmd.in_place ? KVS_REPAIR_IN_PLACE : 0));
    if (rc == 0 && source >= 0 && copies == 1) {
        printf("Copy 1 (%s) rewritten in place\n", info[0].device);
    } else if (rc == 0 && source >= 0) {
        printf("Copy %d (%s) written from copy %d\n", 2 - source, info[1 - source].device, source + 1);
        if (twice) printf("Copy %d (%s) written from copy %d\n", source + 1, info[source].device, 2 - source);
    } else if (rc == 0) {
        printf("The default environment written into %s\n", copies == 2 ? "both copies" : "the copy");
    } else if (rc == 1) {
        printf("%s: nothing to repair\n", copies == 2 ? "Both copies valid" : "The copy is valid");
    } else if (rc == 2) {
        say(messages,
            "Not repaired: copy 1 (%s) is worn, and a single copy on raw NAND is rewritten in place only with "
            "--in-place: a power cut during the rewrite loses it\n",
            info[0].device);
    } else if (rc == -ENODATA) {
        say(messages, "Not repaired: --defaults writes the default environment\n");
    } else if (rc == -EIO && source >= 0 && copies == 1) {
        say(messages, "Not repaired: copy 1 (%s) could not be written\n", info[0].device);
    } else if (rc == -EIO && source >= 0) {
        // A scrub in two writes whose first one was made: the loaded copy
        // is the one it wrote, and the second write failed.
        struct kvs_copy_info now = {};
        printer.quiet = true;
        const bool second = twice && kvs_copy_status(env, 1 - source, &now) == 0 && now.current;
        printer.quiet = false;
        if (second) {
            printf("Copy %d (%s) written from copy %d\n", 2 - source, info[1 - source].device, source + 1);
            say(messages, "Not repaired: copy %d (%s) could not be written\n", source + 1, info[source].device);
        } else {
            say(messages, "Not repaired: copy %d (%s) could not be written\n", 2 - source, info[1 - source].device);
        }
    } else if (rc == -EIO) {
        say(messages, "Not repaired: the default environment could not be written\n");
    }
    kvs_close(env);
    return rc >= 0 && rc != 2 ? 0 : -1;
}

// --- defaults ----------------------------------------------------------------

int run_defaults(const CommandLine&, Messages*) {
    size_t size = 0;
    const char* area = kvs_defaults(&size);
    kvs_walk(area, size, print_entry, nullptr);
    return 0;
}

// --- export, diff -------------------------------------------------------------

// Runs `write` into a memory file under the lock, then copies what it
// wrote to standard output once the lock is released: a reader that is
// slow or never reads holds up no writer.
int through_memory(const CommandLine& cmd, Messages* messages,
                   int (*write)(const CommandLine& cmd, Messages* messages, kvs* env, int fd)) {
    const int mem = memfd_create("kvstore-output", MFD_CLOEXEC);
    if (mem < 0) {
        say(messages, "kvstore: cannot make a memory file: %s\n", strerror(errno));
        return -1;
    }
    Printer printer{messages};
    kvs* env = open_env(cmd, 0, &printer);
    if (!env) {
        close(mem);
        return -1;
    }
    const int rc = write(cmd, messages, env, mem);
    kvs_close(env);
    int status = rc < 0 ? -1 : 0;
    if (rc < 0 && rc != -EBADMSG && rc != -ENOTSUP && rc != -EINVAL)
        say(messages, "kvstore: %s: %s\n", cmd.command, strerror(-rc));
    if (rc == 0) {
        char buf[65536];
        off_t at = 0;
        for (ssize_t n; (n = pread(mem, buf, sizeof(buf), at)) > 0; at += n)
            if (fwrite(buf, 1, size_t(n), stdout) != size_t(n)) break;
    }
    close(mem);
    return status;
}

int export_to(const CommandLine& cmd, Messages* messages, kvs* env, int fd) {
    const int rc = kvs_export(env, cmd.format, cmd.prefix, fd);
    if (rc == -EINVAL) say(messages, "kvstore: --prefix must begin a shell name, not \"%s\"\n", cmd.prefix);
    if (rc == -EBADMSG) say(messages, "## Error: environment not terminated\n");
    return rc;
}

int run_export(const CommandLine& cmd, Messages* messages) {
    if (cmd.format < 0) {
        say(messages, "kvstore: export needs --format shell, json or nul\n");
        return -1;
    }
    return through_memory(cmd, messages, export_to);
}

int diff_to(const CommandLine&, Messages*, kvs* env, int fd) { return kvs_diff(env, fd); }

int run_diff(const CommandLine& cmd, Messages* messages) {
    return through_memory(cmd, messages, diff_to);
}

// Under --json a failure is one JSON object as well, so that a monitor
// never reads an empty file: the messages, their lines joined by
// newlines, and the exit status.
void print_json_failure(Messages* m) {
    const char* text = "";
    size_t size = 0;
    if (m->kept && fflush(m->kept) == 0) {
        text = m->text;
        size = m->size;
    }
    if (size && text[size - 1] == '\n') size--;
    fputs("{\"error\":", stdout);
    json_string(text, size);
    printf(",\"status\":%d}\n", EXIT_FAILURE);
}

int run(const CommandLine& cmd, Messages* messages) {
    if (cmd.refused) return -1;
    // The help and the version are what was asked for: standard output.
    if (cmd.help) return fputs(USAGE_LINE, stdout) < 0 || fputs(USAGE_REST.data(), stdout) < 0 ? -1 : 0;
    if (cmd.version) return fputs(VERSION_TEXT, stdout) < 0 ? -1 : 0;
    for (const Subcommand& s : subcommands) {
        if (strcmp(cmd.command, s.name) != 0) continue;
        for (int value : refusal_order)
            if ((cmd.given & bit(value)) && !(s.takes & bit(value)))
                return refuse_option(messages, *find_option(value), s.name);
        if (cmd.count && !s.words) return usage_error(messages);
        return s.run(cmd, messages);
    }
    say(messages, "kvstore: unknown command \"%s\"\n", cmd.command);
    return usage_error(messages);
}

}  // namespace

int main(int argc, char* argv[]) {
    // A write to a closed pipe is an error to report, not the end.
    signal(SIGPIPE, SIG_IGN);
    Messages messages;
    messages.kept = open_memstream(&messages.text, &messages.size);
    const CommandLine cmd = parse_options(argc, argv, &messages);
    int rc = run(cmd, &messages);
    if (rc < 0 && cmd.json) print_json_failure(&messages);
    if (fflush(stdout) || ferror(stdout)) {
        say(&messages, "kvstore: write error on standard output: %s\n", strerror(errno));
        rc = -1;
    }
    if (messages.kept) fclose(messages.kept);
    free(messages.text);
    return rc < 0 ? EXIT_FAILURE : rc;
}
