// SPDX-License-Identifier: MIT
// The environment as other programs read it: `kvstore export` (for a
// shell, a JSON reader or xargs -0) and `kvstore diff` (what a write
// changed).  Pure functions of a data area: no device, no lock, no handle.
//
// `area` is a data area as stored: NUL-terminated name=value entries
// ended by an empty entry, bounded by `size` bytes.  An area without its
// end marker inside the bound is damaged: nothing is written and the
// result is -EBADMSG.
//
// What counts as a variable, in every format and in the diff:
//  - a variable's name is its entry up to the first '=', its value the
//    rest (which may hold further '=');
//  - where a name repeats, the first definition counts and the later ones
//    are left out, as every lookup of the store finds the first;
//  - an entry without '=' defines nothing (no lookup finds it): it is left
//    out silently.
//
// Output goes to `fd` in full (again after EINTR, on behind a short
// write).  A failed write stops the output and is the result (-EPIPE when
// the reader went away and SIGPIPE is ignored; otherwise the signal ends
// the process, as for any writer).  The only other thing printed is the
// shell format's warning, through the report layer.
//
// The escape of the diff and of names in warnings ("C-style"): a
// backslash is "\\", newline "\n", tab "\t", carriage return "\r"; every
// other control byte (0x00-0x1f, 0x7f), every byte that is not part of a
// valid UTF-8 sequence, and each byte of the UTF-8 encoding of a C1
// control (U+0080-U+009F) is "\xHH" with exactly two lowercase hex
// digits.  Valid UTF-8 is kept as it is.  The escape can be undone: every
// backslash starts one of these escapes, and nothing else is changed.
#pragma once

#include <stddef.h>

enum KvsExportFormat {
    // One `PREFIXname='value'` line per variable, for `. FILE` in any
    // POSIX shell (bash, dash, busybox sh): the value in single quotes,
    // each ' in it written as '\'' and every other byte kept as it is
    // (newlines, backslashes, $, `, bytes that are not UTF-8), so that
    // sourcing sets exactly the stored value.  A name that is not a shell
    // identifier once the prefix is put before it ([A-Za-z_][A-Za-z0-9_]*
    // for the whole) is left out, never changed, with
    //   Warning: skipping NAME: not a shell name
    // on the report layer, NAME in the escape above.  Without a prefix,
    // sourcing the output sets whatever the environment names: PATH, IFS,
    // LD_PRELOAD, PS4 and the like, and a read-only variable of the
    // shell (UID in bash, say) can end a POSIX shell's `.`.  The command's
    // `--prefix P` is there for that: every name then begins with P.
    KVS_EXPORT_SHELL = 0,
    // One JSON object (RFC 8259) on one line, then a newline:
    // {"name":"value",...} in the order of the environment.  In names and
    // values '"' and '\' are escaped as \" and \\, newline, tab, carriage
    // return, backspace and form feed as \n \t \r \b \f, every other
    // control byte (0x00-0x1f, 0x7f) as \u00XX; valid UTF-8 is written as
    // it is.  A byte that is not part of a valid UTF-8 sequence (a stray
    // continuation byte, a truncated or overlong sequence, an encoded
    // surrogate, beyond U+10FFFF) is written as the lone low surrogate
    // \udcXX, U+DC80 + (byte - 0x80): the mapping of Python's
    // "surrogateescape", so no information is lost and no stored byte can
    // be taken for a character.  In Python,
    //   json.loads(text)[k].encode("utf-8", "surrogateescape")
    // gives the stored bytes back exactly.  (A reader that refuses lone
    // surrogates refuses such a value; one that is all UTF-8 never has
    // one.)
    KVS_EXPORT_JSON = 1,
    // `PREFIXname=value` ended by a NUL per variable, for xargs -0 (or
    // `env -0`-style readers); bytes as stored.
    KVS_EXPORT_NUL = 2,
};

// Writes the variables of `area` (first definitions, in the order of the
// environment) in `format` to `fd`.  `prefix` (null or "" for none) goes
// before every name in every format; it must itself begin a shell
// identifier ([A-Za-z_][A-Za-z0-9_]*), or the result is -EINVAL with
// nothing written.  An unknown format is -EINVAL too.  0, or a negative
// errno: -EBADMSG (damaged area), -EINVAL, -ENOMEM, or the failed write's.
int kvs_format_export(const char* area, size_t size, int format, const char* prefix, int fd);

// What `current` has against `other` (the other copy of a pair: the
// environment before the last write), one line per change:
//   -name=old   a name of `other` that `current` does not have
//   +name=new   a name of `current` that `other` does not have
// and a changed value as both, the `-` line first.  First definitions
// on both sides; names in bytewise order (shorter first where one begins
// the other); names and values in the escape above, so that each change
// is exactly one line (a name holds no '=', so the first '=' of a line
// ends the name).  Equal areas write nothing.  0, or a negative errno:
// -EBADMSG when either area is damaged (nothing written), -ENOMEM, or
// the failed write's.
int kvs_format_diff(const char* current, size_t current_size, const char* other, size_t other_size, int fd);
