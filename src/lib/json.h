// SPDX-License-Identifier: MIT
// The one JSON string escape of libkvstore and the kvstore command: the
// export's names and values (format.cc) and the device paths and messages
// of `kvstore status --json`.  Inline code over a sink of the caller's, so
// that the command, which links nothing of the library but its public
// calls, writes exactly what the export writes.
//
// '"' and '\' are written as \" and \\; backspace, form feed, newline,
// carriage return and tab as \b \f \n \r \t; every other control byte
// (0x00-0x1f, 0x7f) as \u00XX; valid UTF-8 as it is.  A byte that is not
// part of a valid UTF-8 sequence (a stray continuation byte, a truncated
// or overlong sequence, an encoded surrogate, beyond U+10FFFF) is written
// as the lone low surrogate \udcXX, U+DC80 + (byte - 0x80): Python's
// "surrogateescape", so that every stored byte comes back.
#pragma once

#include <stddef.h>

namespace kvs_json {

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), or
// 0 when its first byte begins none: stray continuation bytes, overlong
// forms, surrogates, code points beyond U+10FFFF, and truncated sequences.
inline size_t utf8_length(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
        return i < n && s[i] >= lo && s[i] <= hi;
    };
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c == 0xe0) return cont(1, 0xa0) && cont(2) ? 3 : 0;
    if (c == 0xed) return cont(1, 0x80, 0x9f) && cont(2) ? 3 : 0;
    if (c >= 0xe1 && c <= 0xef) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xf0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xf4) return cont(1, 0x80, 0x8f) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

constexpr char hex_digits[] = "0123456789abcdef";

// The inside of a JSON string of the `n` bytes at `text`, without its
// quotes, handed to `put(const char*, size_t)` in pieces.
template <class Put>
void escape(Put&& put, const char* text, size_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        const char* short_form = nullptr;
        switch (c) {
        case '"': short_form = "\\\""; break;
        case '\\': short_form = "\\\\"; break;
        case '\b': short_form = "\\b"; break;
        case '\f': short_form = "\\f"; break;
        case '\n': short_form = "\\n"; break;
        case '\r': short_form = "\\r"; break;
        case '\t': short_form = "\\t"; break;
        default: break;
        }
        if (short_form) {
            put(short_form, 2);
            i++;
        } else if (c < 0x20 || c == 0x7f) {
            const char e[6] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 15]};
            put(e, 6);
            i++;
        } else if (c < 0x80) {
            // A run of plain bytes at once.
            size_t j = i + 1;
            while (j < n && p[j] >= 0x20 && p[j] < 0x7f && p[j] != '"' && p[j] != '\\') j++;
            put(text + i, j - i);
            i = j;
        } else if (size_t len = utf8_length(p + i, n - i)) {
            put(text + i, len);
            i += len;
        } else {
            // U+DC80 + (byte - 0x80) is U+DC00 + byte.
            const char e[6] = {'\\', 'u', 'd', 'c', hex_digits[c >> 4], hex_digits[c & 15]};
            put(e, 6);
            i++;
        }
    }
}

}  // namespace kvs_json
