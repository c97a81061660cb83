// The image of name=value text, built in memory: the lines read one by
// one straight into the data area, the values checked against their
// types, then the end marker, the fill and the CRC.
//
// Like the tools, this carries no C++ run time: C library calls, fixed
// tables, no exceptions.
#include "build.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "env/crc32.h"
#include "env/image.h"
#include "flags/flags.h"

void complain(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

namespace {

// The shortest entry is "a=" and its NUL, so a data area holds at most
// this many; the table of names has room for all of them at a load of
// two thirds.
constexpr size_t MAX_ENTRIES = ENV_SIZE_SINGLE / 3 + 1;
constexpr size_t NAME_SLOTS = 65536;
static_assert((NAME_SLOTS & (NAME_SLOTS - 1)) == 0 && NAME_SLOTS > MAX_ENTRIES);

struct Entry {
    uint32_t offset;     // of its first byte in the data area
    uint32_t name_len;   // bytes before its first '='
    uint32_t slot;       // its place in name_slots
    unsigned long long line;
};

Entry entries[MAX_ENTRIES];
uint32_t name_slots[NAME_SLOTS];  // entry index + 1, 0 for a free slot

struct Area {
    uint8_t* data;
    size_t size;           // bytes of the data area
    size_t used;           // bytes of the complete entries, each with its NUL
    size_t count;          // entries
    const char* flags;     // value of the input's `.flags`, or null
};

// The bytes that the entries still to come may take, each with its NUL:
// the data area less the entries so far and the end marker behind them.
// An entry of `n` bytes fits when n + 1 are left.
size_t room(const Area& a) {
    return a.used < a.size ? a.size - a.used - 1 : 0;
}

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

// ---------------------------------------------------------------------------
// The flags code's own lines (the type checks) on standard error, with
// the line of the input they are about.  While `hold` is set, the last
// line is kept back: when the check fails it is the flags code's refusal,
// which kvimage says in its own words instead.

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
// Reading

uint32_t name_hash(const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

// The entry that already defines the name at `p`, or null; else the name
// goes into the table as entry `index`, in the slot left in `*slot_out`.
const Entry* enter_name(const Area& a, const uint8_t* p, uint32_t len, size_t index,
                        uint32_t* slot_out) {
    for (uint32_t slot = name_hash(p, len) & (NAME_SLOTS - 1);; slot = (slot + 1) & (NAME_SLOTS - 1)) {
        if (name_slots[slot] == 0) {
            name_slots[slot] = uint32_t(index + 1);
            *slot_out = slot;
            return nullptr;
        }
        const Entry& e = entries[name_slots[slot] - 1];
        if (e.name_len == len && memcmp(a.data + e.offset, p, len) == 0) return &e;
    }
}

// The table of names empty again, for the next image.
void forget_names(const Area& a) {
    for (size_t i = 0; i < a.count; i++) name_slots[entries[i].slot] = 0;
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
        // The room holds the content and its NUL, or the longest content
        // that fits and a CR behind it that the LF will drop.
        const size_t r = room(*a);
        if (l->stored < r) {
            size_t keep = n < r - l->stored ? n : r - l->stored;
            memcpy(a->data + a->used + l->stored, p, keep);
            l->stored += keep;
        }
    }
    l->last = p[n - 1];
    l->length += n;
}

// A line that can no longer become an entry, whatever follows: longer
// than the room even when its last byte is a CR that an LF will drop (a
// lone CR behind an exact fill is an empty line).  Reading stops there, so
// that an input without line ends (a device of zeros) ends too.
bool past_room(const Area& a, const Line& l) {
    return !l.comment && l.length > uint64_t(room(a)) + 1;
}

void say_too_big(const Area& a, unsigned long long number) {
    complain("kvimage: line %llu: the environment does not fit in the %zu-byte data area", number,
             a.size);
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
    if (done.length >= room(*a)) {  // no byte left for its NUL
        say_too_big(*a, number);
        return false;
    }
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
    uint8_t* entry = a->data + a->used;
    const uint32_t name_len = uint32_t(done.equals);
    uint32_t slot = 0;
    if (const Entry* first = enter_name(*a, entry, name_len, a->count, &slot)) {
        complain("kvimage: line %llu: \"%.*s\" already defined on line %llu", number, int(name_len),
                 reinterpret_cast<const char*>(entry), first->line);
        return false;
    }
    entries[a->count++] = Entry{uint32_t(a->used), name_len, slot, number};
    entry[done.length] = '\0';
    if (name_len == 6 && memcmp(entry, ".flags", 6) == 0)
        a->flags = reinterpret_cast<const char*>(entry + 7);
    a->used += size_t(done.length) + 1;
    return true;
}

bool read_text(Area* a, TextReader read, void* ctx, const char* shown) {
    static uint8_t chunk[65536];
    Line line;
    for (;;) {
        ssize_t n = read(ctx, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            complain("kvimage: read error on %s: %s", shown, strerror(errno));
            return false;
        }
        if (n == 0) break;
        const uint8_t* p = chunk;
        size_t left = size_t(n) < sizeof(chunk) ? size_t(n) : sizeof(chunk);
        while (left) {
            const void* lf = memchr(p, '\n', left);
            size_t k = lf ? size_t(static_cast<const uint8_t*>(lf) - p) : left;
            take(a, &line, p, k);
            if (past_room(*a, line)) {
                say_too_big(*a, line.number);
                return false;
            }
            if (lf) {
                if (!end_line(a, &line, true)) return false;
                k++;
            }
            p += k;
            left -= k;
        }
    }
    return line.length == 0 || end_line(a, &line, false);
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
    bool ok = true;
    for (size_t i = 0; ok && i < a->count; i++) {
        const Entry& e = entries[i];
        char* name = reinterpret_cast<char*>(a->data + e.offset);
        const char* value = name + e.name_len + 1;
        name[e.name_len] = '\0';
        sink_state.line = e.line;
        sink_state.hold = true;
        ok = validate_type(name, value, src) == 0;
        release_held(&sink_state, ok);
        sink_state.hold = false;
        if (!ok) {
            sink_state.quiet = true;
            const VarType type = get_var_type(name, src);
            sink_state.quiet = false;
            complain("kvimage: line %llu: value \"%s\" of \"%s\" refused by its type (%s)", e.line,
                     value, name, type_name(type));
        }
        name[e.name_len] = '=';
    }
    sink_state.line = 0;
    return ok;
}

}  // namespace

bool build_image(uint8_t* image, size_t image_size, const ImageLayout& layout, TextReader read,
                 void* ctx, const char* shown) {
    const size_t data_offset = env_data_offset(layout.redundant);
    if (image_size < 6 || image_size > ENV_IMAGE_SIZE) return false;
    Area area{image + data_offset, image_size - data_offset, 0, 0, nullptr};
    sink_state = SinkState{};
    report_set_sink(core_line, &sink_state);
    const bool ok = read_text(&area, read, ctx, shown) && check_types(&area);
    report_set_sink(nullptr, nullptr);
    forget_names(area);
    if (!ok) return false;

    // The end marker, then the fill up to the end of the data area, which
    // the CRC covers too; the flags byte of a pair lies outside it.
    area.data[area.used] = '\0';
    memset(area.data + area.used + 1, layout.fill, area.size - area.used - 1);
    if (layout.redundant) image[ENV_FLAGS_OFFSET] = layout.flags;
    put_le32(image + ENV_CRC_OFFSET, crc32(0, area.data, area.size));
    return true;
}
