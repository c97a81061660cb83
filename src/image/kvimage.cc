// SPDX-License-Identifier: MIT
// kvimage: the factory environment image, made on the build host from
// name=value lines (what kvshow prints).
//
// The whole image is built in memory (build.cc) and checked before any
// file is made: a refused input leaves no output, and the output is
// replaced in one rename by the storage code.  Like the tool on the
// device, this carries no C++ run time: C library calls, fixed buffers,
// no exceptions.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "env/image.h"
#include "build.h"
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

// The image being built.
uint8_t image[ENV_IMAGE_SIZE];

// Which of the standard descriptors were closed when kvimage started.
unsigned closed_at_start = 0;

// -h asks for the text: it is the command's result, on standard output.
// After a bad option it is a diagnostic.
[[noreturn]] void usage_exit(int status) {
    if (status == 0)
        fputs(USAGE, stdout);
    else
        report_text(USAGE);
    exit(status);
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

// The image of the input; false when it was refused or could not be
// read.  A standard input that was closed at the start is read as such:
// the /dev/null put in its place would give an empty environment.
bool build_from_input(const Options& o) {
    const bool from_stdin = !o.input || strcmp(o.input, "-") == 0;
    const char* shown = from_stdin ? "standard input" : o.input;
    int fd = -1;
    if (!from_stdin) {
        fd = open(o.input, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail_errno("kvimage: cannot open %s", shown);
            return false;
        }
    } else if (!(closed_at_start & (1u << STDIN_FILENO))) {
        fd = STDIN_FILENO;
    }
    ImageLayout layout;
    layout.redundant = o.redundant;
    layout.flags = o.flags;
    layout.fill = o.fill;
    const bool ok = build_image(image, sizeof(image), layout, read_descriptor, &fd, shown);
    if (!from_stdin) close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (!standard_streams_open(&closed_at_start)) return EXIT_FAILURE;
    // A file size limit below the image makes the write fail (EFBIG) and
    // say so, instead of ending the process without a word.
    signal(SIGXFSZ, SIG_IGN);
    const Options o = parse_options(argc, argv);
    if (!build_from_input(o)) return EXIT_FAILURE;
    return write_image(o.output, image, sizeof(image), closed_at_start) ? EXIT_SUCCESS : EXIT_FAILURE;
}
