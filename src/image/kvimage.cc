// kvimage: the factory environment image, made on the build host from
// name=value lines (what kvshow prints).
//
// The whole image is built in memory and checked before any file is made:
// a refused input leaves no output, and the output is replaced in one
// rename.  Like the tool on the device, this carries no C++ run time: C
// library calls, fixed buffers, no exceptions.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env/crc32.h"
#include "env/image.h"
#include "flags/flags.h"
#include "report/report.h"

namespace {

constexpr char USAGE[] =
    "Usage: kvimage [-r] [-f FLAGS] [-p BYTE] -o OUTPUT [INPUT|-]\n"
    "Make a Corvane environment image from name=value lines\n"
    "\n"
    " -o OUTPUT   image file to write, - for standard output\n"
    " -r          one copy of a redundant pair, with a flags byte\n"
    " -f FLAGS    flags byte of the copy (with -r), 0 to 255, default 1\n"
    " -p BYTE     fill of the unused data area, 0 to 255, default 0\n"
    " -h          print this help\n"
    "\n"
    "INPUT (default: standard input) holds one name=value a line; lines\n"
    "starting with '#' and empty lines are skipped.\n";

struct Options {
    bool redundant = false;
    bool flags_given = false;
    uint8_t flags = FLAG_ACTIVE;
    uint8_t fill = 0x00;
    const char* output = nullptr;
    const char* input = nullptr;  // null or "-": standard input
};

// The image being built, its data area and what is in it so far.
uint8_t image[ENV_IMAGE_SIZE];

// The shortest entry is "a=" and its NUL, so a data area holds at most
// this many; the table of names has room for all of them at a load of
// two thirds.
constexpr size_t MAX_ENTRIES = ENV_SIZE_SINGLE / 3 + 1;
constexpr size_t NAME_SLOTS = 65536;
static_assert((NAME_SLOTS & (NAME_SLOTS - 1)) == 0 && NAME_SLOTS > MAX_ENTRIES);

struct Entry {
    uint32_t offset;     // of its first byte in the data area
    uint32_t name_len;   // bytes before its first '='
    unsigned long long line;
};

Entry entries[MAX_ENTRIES];
uint32_t name_slots[NAME_SLOTS];  // entry index + 1, 0 for a free slot

struct Area {
    uint8_t* data;
    size_t size;           // ENV_SIZE_SINGLE or ENV_SIZE_REDUNDANT
    size_t used;           // bytes of the complete entries, each with its NUL
    size_t count;          // entries
    const char* flags;     // value of the input's `.flags`, or null
};

// The line being read.  Its bytes go straight to their place behind the
// entries; those of a comment, and those past the room, are not kept.
struct Line {
    unsigned long long number = 1;
    uint64_t length = 0;   // bytes so far, without the LF
    size_t stored = 0;     // how many of them are in the data area
    int64_t equals = -1;   // offset of the first '='
    bool comment = false;
    bool nul = false;
    uint8_t last = 0;      // the last byte so far
};

// One line on standard error.
void complain(const char* fmt, ...) REPORT_FORMAT(1, 2);
void complain(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}


[[noreturn]] void usage_exit(int status) {
    fputs(USAGE, status == 0 ? stdout : stderr);
    fflush(stdout);
    exit(status);
}

// ---------------------------------------------------------------------------
// The core's own lines (the flags checks) on standard error, with the
// line of the input they are about.  While `hold` is set, the last line
// is kept back: when the check fails it is the core's refusal, which
// kvimage says in its own words instead.

struct SinkState {
    unsigned long long line = 0;
    bool quiet = false;   // drop every line
    bool hold = false;
    char* held = nullptr;
};
SinkState sink_state;

void print_core_line(const SinkState& s, const char* text) {
    char where[48] = "kvimage: ";
    if (s.line) snprintf(where, sizeof(where), "kvimage: line %llu: ", s.line);
    complain("%s%s", where, text);
}

void release_held(SinkState* s, bool print) {
    if (!s->held) return;
    if (print) print_core_line(*s, s->held);
    free(s->held);
    s->held = nullptr;
}

void core_line(void* ctx, int /*to_stdout*/, const char* text) {
    SinkState* s = static_cast<SinkState*>(ctx);
    if (s->quiet) return;
    if (!s->hold) {
        print_core_line(*s, text);
        return;
    }
    release_held(s, true);
    s->held = strdup(text);
    if (!s->held) print_core_line(*s, text);
}

// ---------------------------------------------------------------------------
// Options

// A byte in C syntax (42, 0x2a, 052): digits only, 0 to 255.
bool parse_byte(const char* s, uint8_t* out) {
    if (s[0] < '0' || s[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(s, &end, 0);
    if (errno || *end != '\0' || v > 255) return false;
    *out = uint8_t(v);
    return true;
}

Options parse_options(int argc, char** argv) {
    Options o;
    bool bad = false, help = false;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, ":rf:p:o:h")) != -1) {
        switch (c) {
        case 'r':
            o.redundant = true;
            break;
        case 'f':
            o.flags_given = true;
            if (!parse_byte(optarg, &o.flags)) bad = true;
            break;
        case 'p':
            if (!parse_byte(optarg, &o.fill)) bad = true;
            break;
        case 'o':
            o.output = optarg;
            break;
        case 'h':
            help = true;
            break;
        default:  // an unknown option, or one without its argument
            bad = true;
            break;
        }
    }
    if (help) usage_exit(EXIT_SUCCESS);
    if (optind < argc) o.input = argv[optind++];
    if (bad || optind < argc || !o.output || (o.flags_given && !o.redundant))
        usage_exit(EXIT_FAILURE);
    return o;
}

// ---------------------------------------------------------------------------
// Reading

uint32_t name_hash(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

// The entry that already defines the name at `p`, or null; else the name
// goes into the table as entry `index`.
const Entry* enter_name(const Area& a, const uint8_t* p, uint32_t len, size_t index) {
    for (uint32_t slot = name_hash(p, len) & (NAME_SLOTS - 1);; slot = (slot + 1) & (NAME_SLOTS - 1)) {
        if (name_slots[slot] == 0) {
            name_slots[slot] = uint32_t(index + 1);
            return nullptr;
        }
        const Entry& e = entries[name_slots[slot] - 1];
        if (e.name_len == len && memcmp(a.data + e.offset, p, len) == 0) return &e;
    }
}

void take(Area* a, Line* l, const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (l->length == 0) l->comment = p[0] == '#';
    if (!l->comment) {
        if (l->equals < 0) {
            if (const void* eq = memchr(p, '=', n))
                l->equals = int64_t(l->length) + (static_cast<const uint8_t*>(eq) - p);
        }
        if (!l->nul && memchr(p, '\0', n)) l->nul = true;
        // Room for the content, its NUL and the end marker, and one byte
        // more: a CR that the LF behind it will drop.
        const size_t room = a->size - a->used - 1;
        if (l->stored < room) {
            size_t keep = n < room - l->stored ? n : room - l->stored;
            memcpy(a->data + a->used + l->stored, p, keep);
            l->stored += keep;
        }
    }
    l->last = p[n - 1];
    l->length += n;
}

// The line read up to its LF (`had_lf`) or to the end of the input.
bool end_line(Area* a, Line* l, bool had_lf) {
    const unsigned long long number = l->number;
    Line done = *l;
    *l = Line{};
    l->number = number + 1;

    if (done.comment) return true;
    if (had_lf && done.length > 0 && done.last == '\r') {
        done.length--;
        if (done.stored > done.length) done.stored = size_t(done.length);
    }
    if (done.length == 0) return true;
    if (done.nul) {
        complain("kvimage: line %llu: NUL byte in the line", number);
        return false;
    }
    if (done.equals < 0) {
        complain("kvimage: line %llu: not a name=value line", number);
        return false;
    }
    if (done.equals == 0) {
        complain("kvimage: line %llu: empty variable name", number);
        return false;
    }
    if (done.length > a->size - a->used - 2) {
        complain("kvimage: line %llu: the environment does not fit in the %zu-byte data area",
                 number, a->size);
        return false;
    }
    uint8_t* entry = a->data + a->used;
    const uint32_t name_len = uint32_t(done.equals);
    if (const Entry* first = enter_name(*a, entry, name_len, a->count)) {
        complain("kvimage: line %llu: \"%.*s\" already defined on line %llu", number, int(name_len),
                 reinterpret_cast<const char*>(entry), first->line);
        return false;
    }
    entries[a->count++] = Entry{uint32_t(a->used), name_len, number};
    entry[done.length] = '\0';
    if (name_len == 6 && memcmp(entry, ".flags", 6) == 0)
        a->flags = reinterpret_cast<const char*>(entry + 7);
    a->used += size_t(done.length) + 1;
    return true;
}

bool read_input(Area* a, const char* path) {
    const bool from_stdin = !path || strcmp(path, "-") == 0;
    const char* shown = from_stdin ? "standard input" : path;
    int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        complain("kvimage: cannot open %s: %s", shown, strerror(errno));
        return false;
    }
    static uint8_t chunk[65536];
    Line line;
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            complain("kvimage: read error on %s: %s", shown, strerror(errno));
            ok = false;
            break;
        }
        if (n == 0) break;
        const uint8_t* p = chunk;
        size_t left = size_t(n);
        while (ok && left) {
            const void* lf = memchr(p, '\n', left);
            size_t k = lf ? size_t(static_cast<const uint8_t*>(lf) - p) : left;
            take(a, &line, p, k);
            if (lf) {
                ok = end_line(a, &line, true);
                k++;
            }
            p += k;
            left -= k;
        }
        if (!ok) break;
    }
    if (ok && line.length > 0) ok = end_line(a, &line, false);
    if (!from_stdin) close(fd);
    return ok;
}

// ---------------------------------------------------------------------------
// Types

const char* type_name(VarType t) {
    switch (t) {
    case TYPE_STRING: return "string";
    case TYPE_DECIMAL: return "decimal";
    case TYPE_HEX: return "hex";
    case TYPE_BOOL: return "bool";
    case TYPE_IPADDR: return "ipaddr";
    case TYPE_MACADDR: return "macaddr";
    }
    return "?";
}

// Every value against its type, from the input's `.flags` (wherever it
// stands) or the built-in list.  No access rule applies: the factory image
// is where read-only and write-once variables come from.
bool check_types(Area* a) {
    const FlagsSource src{a->flags, false};
    for (size_t i = 0; i < a->count; i++) {
        const Entry& e = entries[i];
        char* name = reinterpret_cast<char*>(a->data + e.offset);
        const char* value = name + e.name_len + 1;
        name[e.name_len] = '\0';
        sink_state.line = e.line;
        sink_state.hold = true;
        const bool ok = validate_type(name, value, src) == 0;
        release_held(&sink_state, ok);
        sink_state.hold = false;
        if (!ok) {
            sink_state.quiet = true;
            const VarType type = get_var_type(name, src);
            sink_state.quiet = false;
            complain("kvimage: line %llu: value \"%s\" of \"%s\" refused by its type (%s)", e.line,
                     value, name, type_name(type));
            return false;
        }
        name[e.name_len] = '=';
    }
    sink_state.line = 0;
    return true;
}

// ---------------------------------------------------------------------------
// Writing

int write_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return -1;
        if (k == 0) {
            errno = EIO;
            return -1;
        }
        p += k;
        n -= size_t(k);
    }
    return 0;
}

// A temporary file beside the output, synced, then renamed over it.  On
// any failure the temporary file goes again and the output stays as it
// was.  The signals that end a build are held back while the temporary
// file exists, so that an interrupt cannot leave it behind.
bool write_file_image(const char* path, mode_t mask) {
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (*base == '\0' || strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
        complain("kvimage: cannot write %s: %s", path, strerror(*path ? EISDIR : ENOENT));
        return false;
    }
    // ".NAME.kvimage-XXXXXX" in the output's directory; a long NAME is
    // cut so that the temporary name stays within NAME_MAX.
    const size_t dir_len = slash ? size_t(slash - path) + 1 : 0;  // with its '/'
    const int base_shown = int(strnlen(base, 200));
    const size_t want = dir_len + size_t(base_shown) + 32;
    char* tmp = static_cast<char*>(malloc(want));
    char* dir = static_cast<char*>(malloc(dir_len + 2));
    if (!tmp || !dir) {
        free(tmp);
        free(dir);
        complain("kvimage: cannot write %s: %s", path, strerror(ENOMEM));
        return false;
    }
    snprintf(tmp, want, "%.*s.%.*s.kvimage-XXXXXX", int(dir_len), path, base_shown, base);
    // The directory as messages name it: without its '/', but the root
    // as "/", and "." for a name without one.
    if (dir_len > 1) {
        memcpy(dir, path, dir_len - 1);
        dir[dir_len - 1] = '\0';
    } else {
        strcpy(dir, dir_len ? "/" : ".");
    }

    sigset_t ending, before;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    sigaddset(&ending, SIGQUIT);
    sigprocmask(SIG_BLOCK, &ending, &before);

    bool ok = false;
    int fd = mkostemp(tmp, O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
    if (fd < 0) {
        complain("kvimage: cannot create a file in %s: %s", dir, strerror(errno));
    } else {
        int err = 0;
        if (fchmod(fd, 0666 & ~mask) || write_all(fd, image, sizeof(image)) || fsync(fd)) err = errno;
        if (close(fd) && !err) err = errno;
        if (!err && rename(tmp, path)) err = errno;
        if (err) {
            unlink(tmp);
            complain("kvimage: cannot write %s: %s", path, strerror(err));
        }
        ok = err == 0;
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    free(tmp);
    free(dir);
    return ok;
}

bool write_stdout_image() {
    if (write_all(STDOUT_FILENO, image, sizeof(image)) == 0) return true;
    complain("kvimage: cannot write standard output: %s", strerror(errno));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!standard_streams_open()) return EXIT_FAILURE;
    const Options o = parse_options(argc, argv);
    report_set_sink(core_line, &sink_state);
    const mode_t mask = umask(0);
    umask(mask);

    const size_t data_offset = o.redundant ? 5 : 4;
    Area area{image + data_offset, o.redundant ? ENV_SIZE_REDUNDANT : ENV_SIZE_SINGLE, 0, 0,
              nullptr};
    if (!read_input(&area, o.input) || !check_types(&area)) return EXIT_FAILURE;

    // The end marker, then the fill up to the end of the data area, which
    // the CRC covers too; the flags byte of a pair lies outside it.
    area.data[area.used] = '\0';
    memset(area.data + area.used + 1, o.fill, area.size - area.used - 1);
    if (o.redundant) image[4] = o.flags;
    put_le32(image, crc32(0, area.data, area.size));

    const bool ok = strcmp(o.output, "-") == 0 ? write_stdout_image() : write_file_image(o.output, mask);
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
