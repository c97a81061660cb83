// kvimage: the factory environment image, made on the build host from
// name=value lines (what kvshow prints).
//
// The whole image is built in memory (build.cc) and checked before any
// file is made: a refused input leaves no output, and the output is
// replaced in one rename.  Like the tool on the device, this carries no
// C++ run time: C library calls, fixed buffers, no exceptions.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

[[noreturn]] void usage_exit(int status) {
    fputs(USAGE, status == 0 ? stdout : stderr);
    fflush(stdout);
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

ssize_t read_fd(void* ctx, void* buf, size_t n) {
    return read(*static_cast<int*>(ctx), buf, n);
}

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
            complain("kvimage: cannot open %s: %s", shown, strerror(errno));
            return false;
        }
    } else if (!(closed_at_start & (1u << STDIN_FILENO))) {
        fd = STDIN_FILENO;
    }
    ImageLayout layout;
    layout.redundant = o.redundant;
    layout.flags = o.flags;
    layout.fill = o.fill;
    const bool ok = build_image(image, sizeof(image), layout, read_fd, &fd, shown);
    if (!from_stdin) close(fd);
    return ok;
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

// A standard output that was closed at the start is written as such: the
// image must not vanish into the /dev/null put in its place.
bool write_stdout_image() {
    const int fd = closed_at_start & (1u << STDOUT_FILENO) ? -1 : STDOUT_FILENO;
    if (write_all(fd, image, sizeof(image)) == 0) return true;
    complain("kvimage: cannot write standard output: %s", strerror(errno));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!standard_streams_open(&closed_at_start)) return EXIT_FAILURE;
    // A file size limit below the image makes the write fail (EFBIG) and
    // say so, instead of ending the process without a word.
    signal(SIGXFSZ, SIG_IGN);
    const Options o = parse_options(argc, argv);
    const mode_t mask = umask(0);
    umask(mask);

    if (!build_from_input(o)) return EXIT_FAILURE;
    const bool ok = strcmp(o.output, "-") == 0 ? write_stdout_image() : write_file_image(o.output, mask);
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
