// SPDX-License-Identifier: MIT
// Files, temporary directories and environment images for the tests.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A fresh directory that is removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Real files, through the C library alone: a simulated world installed
// in the seam neither logs, fails nor caches any of it.
//
// The whole content of the file at `path`: "" (or what came before the
// failing read) when it cannot be read.  Never throws: the simulated
// world reads files while the store's calls go through it.
std::string read_file(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);
// Makes the file at `path` hold exactly `size` bytes from `bytes`: a new
// file gets `mode` (whatever the umask), an existing one is emptied first
// and keeps its own.  Throws std::runtime_error when that fails.
void write_file(const std::string& path, const void* bytes, size_t size, mode_t mode = 0644);
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode = 0644);

// Builds a 131072-byte image: CRC, flags byte for a pair, the entries each
// NUL-terminated, the end marker, the rest 0xFF (erased flash).
std::string make_image(const std::vector<std::string>& entries, bool redundant = false,
                       uint8_t flags = 1);
// The entries of an image's data area, up to its end marker.
std::vector<std::string> image_entries(const std::string& image, bool redundant = false);
// Whether the stored CRC of an image matches its data area.
bool image_crc_valid(const std::string& image, bool redundant = false);

// Runs `call` in a child process made by fork, and what it returned; none
// when it has not returned within `seconds` (the child is killed then) or
// the child did not get to say.  For a call that a fault would keep
// waiting for ever: the test says so by name, at once, and not at its
// time limit.  The child stands for this process as it is, its
// descriptors and locks included, and leaves by _exit.
std::optional<int> returns_within(int seconds, const std::function<int()>& call);

// Whether `user` (in the group of the same number, with no other groups)
// may use each path in the way given (access(2)'s R_OK, X_OK...): where a
// test's folder lies under one that only root may enter, a test that runs
// as another user cannot be made.  Needs root.
bool user_can_access(uid_t user, std::initializer_list<std::pair<std::string, int>> paths);
// The same for searching `dir`.
inline bool user_can_enter(uid_t user, const std::string& dir) { return user_can_access(user, {{dir, X_OK}}); }
