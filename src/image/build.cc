// SPDX-License-Identifier: MIT
// The image of name=value text, built in memory: the lines read one by
// one straight into the data area, the end marker, the values checked
// against their types, then the fill and the CRC.  And its output, to
// standard output or through the storage code's replacement of a file.
//
// Like the tools, this carries no C++ run time: C library calls, fixed
// tables, no exceptions.
#include "build.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "env/image.h"
#include "env/walk.h"
#include "flags/flags.h"
#include "report/report.h"
#include "storage/io.h"
#include "storage/replace.h"
#include "storage/signals.h"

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
    fail("kvimage: line %llu: the environment does not fit in the %zu-byte data area", number, a.size);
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
        fail("kvimage: line %llu: NUL byte in the line", number);
        return false;
    }
    if (done.equals < 0) {
        fail("kvimage: line %llu: not a name=value line", number);
        return false;
    }
    if (done.equals == 0) {
        fail("kvimage: line %llu: empty variable name", number);
        return false;
    }
    uint8_t* entry = a->data + a->used;
    const uint32_t name_len = uint32_t(done.equals);
    uint32_t slot = 0;
    if (const Entry* first = enter_name(*a, entry, name_len, a->count, &slot)) {
        fail("kvimage: line %llu: \"%.*s\" already defined on line %llu", number, int(name_len),
             reinterpret_cast<const char*>(entry), first->line);
        return false;
    }
    entries[a->count++] = Entry{uint32_t(a->used), name_len, slot, number};
    entry[done.length] = '\0';
    a->used += size_t(done.length) + 1;
    return true;
}

bool read_text(Area* a, TextReader read, void* ctx, const char* shown) {
    static uint8_t chunk[65536];
    Line line;
    for (;;) {
        ssize_t n = read(ctx, chunk, sizeof(chunk));
        if (n < 0) {
            fail_errno("kvimage: read error on %s", shown);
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

// The lines that the flags code says while it looks up a type (a type
// letter it does not know), kept to be said with the input line they are
// about: the report layer's sink cannot print them itself.
struct FlagsLines {
    char* text = nullptr;  // the lines, each with its newline
    size_t used = 0;
    size_t size = 0;
};

void keep_flags_line(void* ctx, int /*to_stdout*/, const char* line) {
    FlagsLines* kept = static_cast<FlagsLines*>(ctx);
    const size_t n = strlen(line);
    if (kept->used + n + 2 > kept->size) {
        const size_t size = (kept->used + n + 2) * 2;
        char* grown = static_cast<char*>(realloc(kept->text, size));
        if (!grown) return;
        kept->text = grown;
        kept->size = size;
    }
    memcpy(kept->text + kept->used, line, n);
    kept->used += n;
    kept->text[kept->used++] = '\n';
    kept->text[kept->used] = '\0';
}

// The type of `name`, as kvput takes it; what the flags code says about
// it goes to standard error, led by the input's `line`.
VarType type_of(const char* name, const FlagsSource& src, unsigned long long line) {
    FlagsLines kept;
    VarType type;
    {
        ReportScope scope(keep_flags_line, &kept);
        type = get_var_type(name, src);
    }
    for (char* p = kept.text; p && *p;) {
        char* nl = strchr(p, '\n');
        *nl = '\0';
        warning("kvimage: line %llu: %s", line, p);
        p = nl + 1;
    }
    free(kept.text);
    return type;
}

// Every value against its type, from the input's `.flags` (wherever it
// stands: the data area, its end marker written, is looked up as the
// store looks it up) or the built-in list.  No access rule applies: the
// factory image is where read-only and write-once variables come from.
bool check_types(const Area& a) {
    WalkResult walked;
    const FlagsSource src{env_lookup(reinterpret_cast<const char*>(a.data), a.size, ".flags", &walked), false};
    for (size_t i = 0; i < a.count; i++) {
        const Entry& e = entries[i];
        char* name = reinterpret_cast<char*>(a.data + e.offset);
        const char* value = name + e.name_len + 1;
        name[e.name_len] = '\0';
        const VarType type = type_of(name, src, e.line);
        const bool ok = validate_value(value, type) == 0;
        if (!ok)
            fail("kvimage: line %llu: value \"%s\" of \"%s\" refused by its type (%s)", e.line, value, name,
                 type_name(type));
        name[e.name_len] = '=';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

ssize_t read_descriptor(void* ctx, void* buf, size_t n) { return read_some(*static_cast<int*>(ctx), buf, n); }

bool build_image(uint8_t* image, size_t image_size, const ImageLayout& layout, TextReader read,
                 void* ctx, const char* shown) {
    const size_t data_offset = env_data_offset(layout.redundant);
    if (image_size < 6 || image_size > ENV_IMAGE_SIZE) return false;
    Area area{image + data_offset, image_size - data_offset, 0, 0};
    bool ok = read_text(&area, read, ctx, shown);
    if (ok) {
        area.data[area.used] = '\0';  // the end marker
        ok = check_types(area);
    }
    forget_names(area);
    if (!ok) return false;

    // The fill up to the end of the data area, which the CRC covers too;
    // the flags byte of a pair lies outside it.
    memset(area.data + area.used + 1, layout.fill, area.size - area.used - 1);
    if (layout.redundant) image[ENV_FLAGS_OFFSET] = layout.flags;
    seal_image(image, layout.redundant, image_size);
    return true;
}

bool write_image(const char* output, const uint8_t* image, size_t size, unsigned closed) {
    if (strcmp(output, "-") == 0) {
        // A standard output that was closed at the start is written as
        // such: the image must not vanish into the /dev/null put in its
        // place.
        const int fd = closed & (1u << STDOUT_FILENO) ? -1 : STDOUT_FILENO;
        if (write_full(fd, image, size) == size) return true;
        if (errno == 0) errno = EIO;  // a write of 0 bytes
        fail_errno("kvimage: cannot write standard output");
        return false;
    }
    int failed;
    {
        // No ending signal leaves the temporary file behind.
        HeldSignals held{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
        failed = replace_whole_file(output, image, size, 0666, ".kvimage-");
    }
    if (failed == WHOLE_NOT_CREATED) {
        const char* dir;
        const size_t dir_len = directory_of(output, &dir);
        fail_errno("kvimage: cannot create a file in %.*s", int(dir_len), dir);
    } else if (failed) {
        fail_errno("kvimage: cannot write %s", output);
    }
    return failed == 0;
}
