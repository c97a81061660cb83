// SPDX-License-Identifier: MIT
#include "support/support.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "env/image.h"

namespace fs = std::filesystem;

// Does real file work, builds and checks environment images, and runs code in forked children, all
// as helpers for the tests. The image functions share one layout: a little-endian CRC in bytes 0
// to 3, a flags byte at 4 for a pair only, then the data area, so they must agree on its start.
// The child-process helpers reap their child before returning, and a fork that fails gives the
// negative answer.
TempDir::TempDir() {
    std::string tmpl = fs::temp_directory_path() / "kvstore-test-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    // An empty path_ marks a failed mkdtemp, and the destructor then removes nothing.
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) {
        // A test may have taken away its own access to the directory; without owner rights,
        // remove_all could not list or empty it.
        chmod(path_.c_str(), 0700);
        fs::remove_all(path_, ec);
    }
}

std::string read_file(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop, so what was read so far is kept.
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    const std::string content = read_file(path);
    return std::vector<uint8_t>(content.begin(), content.end());
}

void write_file(const std::string& path, const void* bytes, size_t size, mode_t mode) {
    // O_EXCL tells a new file from an existing one, so that fchmod touches only files made here.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
        ::fchmod(fd, mode);
    } else if (errno == EEXIST) {
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + strerror(errno));
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path);
        }
        done += size_t(n);
    }
    // Some file systems report a failed write only at close.
    if (::close(fd)) throw std::runtime_error("cannot write " + path + ": " + strerror(errno));
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
    write_file(path, bytes.data(), bytes.size(), mode);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode) {
    write_file(path, bytes.data(), bytes.size(), mode);
}

std::string make_image(const std::vector<std::string>& entries, bool redundant, uint8_t flags) {
    std::string image(ENV_IMAGE_SIZE, '\xff');
    size_t data = redundant ? 5 : 4;
    size_t pos = data;
    for (const auto& e : entries) {
        image.replace(pos, e.size(), e);
        pos += e.size();
        image[pos++] = '\0';
    }
    image[pos++] = '\0';
    // An empty environment ends in two NULs: for a single copy, bytes 4 and 5 are zero and 0xFF
    // starts at 6.
    if (entries.empty()) image[pos] = '\0';
    if (redundant) image[4] = char(flags);
    // The CRC leaves out the flags byte, so a pair's flag can change without making the CRC wrong.
    uint32_t crc = crc32(0, reinterpret_cast<const uint8_t*>(image.data()) + data,
                         ENV_IMAGE_SIZE - data);
    put_le32(reinterpret_cast<uint8_t*>(image.data()), crc);
    return image;
}

std::vector<std::string> image_entries(const std::string& image, bool redundant) {
    std::vector<std::string> out;
    size_t pos = redundant ? 5 : 4;
    while (pos < image.size() && image[pos] != '\0') {
        size_t nul = image.find('\0', pos);
        // A last entry with no NUL is dropped, not returned cut short.
        if (nul == std::string::npos) break;
        out.push_back(image.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return out;
}

bool image_crc_valid(const std::string& image, bool redundant) {
    size_t data = redundant ? 5 : 4;
    if (image.size() < ENV_IMAGE_SIZE) return false;
    uint32_t crc = crc32(0, reinterpret_cast<const uint8_t*>(image.data()) + data,
                         ENV_IMAGE_SIZE - data);
    return crc == get_le32(reinterpret_cast<const uint8_t*>(image.data()));
}


std::optional<int> returns_within(int seconds, const std::function<int()>& call) {
    int fds[2];
    if (pipe(fds)) return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        const int result = call();
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(write(fds[1], &result, sizeof(result)) == ssize_t(sizeof(result)) ? 0 : 1);
    }
    // With the parent's write end closed, a child that dies without answering gives end of file at
    // once, not a wait for the timeout.
    close(fds[1]);
    std::optional<int> answer;
    struct pollfd p = {fds[0], POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, seconds * 1000)) < 0 && errno == EINTR) {
    }
    int result;
    if (ready > 0 && read(fds[0], &result, sizeof(result)) == ssize_t(sizeof(result))) answer = result;
    else kill(pid, SIGKILL);
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return answer;
}

bool user_can_access(uid_t user, std::initializer_list<std::pair<std::string, int>> paths) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The user goes last: once setuid has given up root, the groups could no longer be
        // changed.
        if (setgroups(0, nullptr) || setgid(user) || setuid(user)) _exit(2);
        for (const auto& [path, mode] : paths)
            if (access(path.c_str(), mode) != 0) _exit(1);
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
