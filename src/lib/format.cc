// SPDX-License-Identifier: MIT
// The export formats and the diff of two data areas (see format.h).
#include "format.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "env/walk.h"
#include "json.h"
#include "kvstore.h"
#include "report/report.h"
#include "storage/io.h"

// kvs_export hands its format on as it is.
static_assert(int(KVS_EXPORT_SHELL) == int(KVS_FORMAT_SHELL) && int(KVS_EXPORT_JSON) == int(KVS_FORMAT_JSON) &&
              int(KVS_EXPORT_NUL) == int(KVS_FORMAT_NUL));

namespace {

using kvs_json::hex_digits;
using kvs_json::utf8_length;

// Buffered output to a descriptor: every byte or none after the first
// failed write, whose error is kept.
class Out {
public:
    // The descriptor is borrowed and not closed here. There is no destructor that writes, so
    // finish() must be called or the buffered tail is lost.
    explicit Out(int fd) : fd_(fd) {}
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    void put(const char* p, size_t n) {
        if (err_) return;
        // len_ never exceeds the buffer size, so the subtraction cannot wrap. With 8000 bytes held
        // and 500 to add, 192 are free: the 8000 are sent and the 500 go to the start of the
        // buffer.
        if (n > sizeof(buf_) - len_) {
            flush();
            // A piece as large as the buffer is sent directly. The flush before it keeps the bytes
            // in order.
            if (n >= sizeof(buf_)) {
                send(p, n);
                return;
            }
        }
        memcpy(buf_ + len_, p, n);
        len_ += n;
    }
    void put(std::string_view s) { put(s.data(), s.size()); }
    void put(char c) { put(&c, 1); }

    // Writes what is buffered; 0 or the first failed write's -errno.
    int finish() {
        flush();
        return err_;
    }

private:
    void flush() {
        if (len_) send(buf_, len_);
        // Emptied even when the write failed, so put() has room for its memcpy() and nothing is
        // sent twice.
        len_ = 0;
    }
    void send(const char* p, size_t n) {
        if (err_) return;
        // A short count with errno at 0 still has to be an error, hence -EIO.
        if (write_full(fd_, p, n) != n) err_ = errno ? -errno : -EIO;
    }

    int fd_;
    // 0 or a negative errno. Once set it stays, and put() and send() do nothing more.
    int err_ = 0;
    size_t len_ = 0;
    char buf_[8192];
};

// A variable of an area: its name, its value and its place in the area.
struct Var {
    // Views into the caller's area, not copies: the area must outlive the Var.
    std::string_view name, value;
    // The position among the entries that hold a '=', counted from 0.
    size_t order;
};

// The first definitions of an area, sorted by name.
class Vars {
public:
    Vars() = default;
    // Not copied, since two objects would free the same array.
    Vars(const Vars&) = delete;
    Vars& operator=(const Vars&) = delete;
    ~Vars() { free(v_); }

    // 0, -EBADMSG for an area without its end marker, -EINVAL for none,
    // -ENOMEM.
    int load(const char* area, size_t size) {
        if (!area) return -EINVAL;
        size_t count = 0;
        auto counting = [&](std::string_view entry) {
            if (entry.find('=') != std::string_view::npos) count++;
            return false;
        };
        if (env_walk(area, size, counting) != WALK_END) return -EBADMSG;
        v_ = static_cast<Var*>(malloc(sizeof(Var) * (count ? count : 1)));
        if (!v_) return -ENOMEM;
        env_walk(area, size, [&](std::string_view entry) {
            size_t eq = entry.find('=');
            if (eq != std::string_view::npos) {
                // (No substr: its range check may throw, and the library
                // carries no C++ run time.)
                v_[n_] = Var{std::string_view(entry.data(), eq),
                             std::string_view(entry.data() + eq + 1, entry.size() - eq - 1), n_};
                n_++;
            }
            return false;
        });
        // By name, then by place: the first of each run of one name is
        // its first definition, and the rest go.
        // (string_view compares bytes as unsigned char, as memcmp does.)
        std::sort(v_, v_ + n_, [](const Var& a, const Var& b) {
            return a.name != b.name ? a.name < b.name : a.order < b.order;
        });
        n_ = size_t(std::unique(v_, v_ + n_, [](const Var& a, const Var& b) { return a.name == b.name; }) - v_);
        return 0;
    }

    // Back into the order of the area.
    void by_order() {
        // Orders are unique, so there are no ties; the gaps left by dropped duplicates do no harm.
        std::sort(v_, v_ + n_, [](const Var& a, const Var& b) { return a.order < b.order; });
    }

    const Var* begin() const { return v_; }
    const Var* end() const { return v_ + n_; }
    size_t size() const { return n_; }
    const Var& operator[](size_t i) const { return v_[i]; }

private:
    // Owned, freed by the destructor. load() sets it without freeing an earlier array, so call it
    // once per object.
    Var* v_ = nullptr;
    size_t n_ = 0;
};

// The C-style escape of format.h, appended to `out`.
template <class Sink>
void put_escaped(Sink& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    auto hex = [&](unsigned char b) {
        const char e[4] = {'\\', 'x', hex_digits[b >> 4], hex_digits[b & 15]};
        out.put(e, 4);
    };
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        // The backslash itself is escaped, so a literal \n in the text cannot be confused with an
        // escaped line feed.
        if (c == '\\') {
            out.put("\\\\", 2);
        } else if (c == '\n') {
            out.put("\\n", 2);
        } else if (c == '\t') {
            out.put("\\t", 2);
        } else if (c == '\r') {
            out.put("\\r", 2);
        } else if (c < 0x20 || c == 0x7f) {
            hex(c);
        } else if (c >= 0x80) {
            const size_t len = utf8_length(p + i, n - i);
            if (len == 0) {
                hex(c);
            } else if (c == 0xc2 && p[i + 1] < 0xa0) {  // a C1 control
                // U+0080 to U+009F are valid UTF-8 but control characters to a terminal, so both
                // bytes are written in hex: \xc2\x85 for U+0085. Reading p[i + 1] is within
                // bounds, as len is 2 here.
                hex(p[i]);
                hex(p[i + 1]);
                i += 2;
                continue;
            } else {
                out.put(s.data() + i, len);
                i += len;
                continue;
            }
        } else {
            // A run of plain bytes at once.
            size_t j = i + 1;
            while (j < n && p[j] >= 0x20 && p[j] < 0x7f && p[j] != '\\') j++;
            out.put(s.data() + i, j - i);
            i = j;
            continue;
        }
        // Reached by the branches that used up one byte; the others have moved i themselves and
        // continue.
        i++;
    }
}

// A growing buffer for one escaped name (of a warning).
class Text {
public:
    Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text() { free(p_); }
    // The same signature as the put() of Out, which is all that put_escaped() asks of its sink.
    void put(const char* p, size_t n) {
        if (failed_) return;
        // The extra byte is for the NUL. From empty, 5 bytes allocate 6; 4 more need 10, and
        // doubling gives 12.
        if (len_ + n + 1 > cap_) {
            size_t cap = std::max(cap_ * 2, len_ + n + 1);
            char* q = static_cast<char*>(realloc(p_, cap));
            // A failed realloc() leaves the old block valid, so p_ is kept for the destructor.
            // c_str() then returns an empty string rather than part of a name.
            if (!q) {
                failed_ = true;
                return;
            }
            p_ = q;
            cap_ = cap;
        }
        memcpy(p_ + len_, p, n);
        len_ += n;
        p_[len_] = '\0';
    }
    const char* c_str() const { return failed_ || !p_ ? "" : p_; }

private:
    char* p_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    bool failed_ = false;
};

// Written as ASCII ranges, because isalpha() depends on the locale.
bool identifier_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool identifier_char(char c) { return identifier_start(c) || (c >= '0' && c <= '9'); }

bool is_identifier(std::string_view s) {
    if (s.empty() || !identifier_start(s[0])) return false;
    return std::all_of(s.begin() + 1, s.end(), identifier_char);
}

// Whether `prefix` + `name` is a shell identifier, `prefix` being one or
// empty.
bool shell_name(std::string_view prefix, std::string_view name) {
    if (prefix.empty()) return is_identifier(name);
    // Behind a prefix the name may begin with a digit, since it no longer starts the identifier:
    // "KV_" and "1st" give KV_1st, while "1st" alone is refused.
    return std::all_of(name.begin(), name.end(), identifier_char);
}

void put_shell(Out& out, std::string_view prefix, const Var& v) {
    out.put(prefix);
    out.put(v.name);
    out.put("='", 2);
    std::string_view rest = v.value;
    // Inside single quotes the shell gives no character a meaning but the quote itself. Each one
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    for (size_t q; (q = rest.find('\'')) != std::string_view::npos; rest.remove_prefix(q + 1)) {
        out.put(rest.data(), q);
        out.put("'\\''", 4);
    }
    out.put(rest);
    out.put("'\n", 2);
}

// A JSON string of `prefix` + `s` (json.h).
void put_json_string(Out& out, std::string_view prefix, std::string_view s) {
    out.put('"');
    out.put(prefix);  // an identifier: nothing to escape
    kvs_json::escape([&](const char* p, size_t n) { out.put(p, n); }, s.data(), s.size());
    out.put('"');
}

}  // namespace

// Returns 0 or a negative errno. Format, prefix and area are checked before the first byte is
// written; after that only a failed write can make it fail.
int kvs_format_export(const char* area, size_t size, int format, const char* prefix, int fd) {
    if (format != KVS_EXPORT_SHELL && format != KVS_EXPORT_JSON && format != KVS_EXPORT_NUL) return -EINVAL;
    const std::string_view pre = prefix ? prefix : "";
    if (!pre.empty() && !is_identifier(pre)) return -EINVAL;
    Vars vars;
    if (int rc = vars.load(area, size)) return rc;
    // load() leaves the variables sorted by name; the export keeps the order of the area.
    vars.by_order();

    Out out(fd);
    switch (format) {
    case KVS_EXPORT_SHELL:
        for (const Var& v : vars) {
            if (shell_name(pre, v.name)) {
                put_shell(out, pre, v);
                continue;
            }
            // A skipped name does not change the result, the rest is still exported. It is escaped
            // because it may hold control bytes, which would otherwise reach the terminal.
            Text name;
            put_escaped(name, v.name);
            warning("Warning: skipping %s: not a shell name", name.c_str());
        }
        break;
    case KVS_EXPORT_JSON: {
        out.put('{');
        bool first = true;
        for (const Var& v : vars) {
            if (!first) out.put(',');
            first = false;
            put_json_string(out, pre, v.name);
            out.put(':');
            // The prefix goes on names only. An area without variables comes out as {}.
            put_json_string(out, "", v.value);
        }
        out.put("}\n", 2);
        break;
    }
    case KVS_EXPORT_NUL:
        for (const Var& v : vars) {
            out.put(pre);
            out.put(v.name);
            out.put('=');
            out.put(v.value);
            // The NUL ends each record, so values need no quoting and may hold line feeds.
            out.put('\0');
        }
        break;
    }
    return out.finish();
}

int kvs_format_diff(const char* current, size_t current_size, const char* other, size_t other_size, int fd) {
    Vars now, before;
    if (int rc = now.load(current, current_size)) return rc;
    if (int rc = before.load(other, other_size)) return rc;

    Out out(fd);
    auto line = [&](char sign, const Var& v) {
        out.put(sign);
        put_escaped(out, v.name);
        out.put('=');
        put_escaped(out, v.value);
        out.put('\n');
    };
    size_t i = 0, j = 0;
    while (i < now.size() || j < before.size()) {
        if (j == before.size() || (i < now.size() && now[i].name < before[j].name)) {
            line('+', now[i++]);
        } else if (i == now.size() || before[j].name < now[i].name) {
            line('-', before[j++]);
        } else {
            if (now[i].value != before[j].value) {
                line('-', before[j]);
                line('+', now[i]);
            }
            i++;
            j++;
        }
    }
    return out.finish();
}
