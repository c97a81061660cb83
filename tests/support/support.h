// Files, temporary directories and environment images for the tests.
#pragma once

#include <stdint.h>

#include <string>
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

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Builds a 131072-byte image: CRC, flags byte for a pair, the entries each
// NUL-terminated, the end marker, the rest 0xFF (erased flash).
std::string make_image(const std::vector<std::string>& entries, bool redundant = false,
                       uint8_t flags = 1);
// The entries of an image's data area, up to its end marker.
std::vector<std::string> image_entries(const std::string& image, bool redundant = false);
// Whether the stored CRC of an image matches its data area.
bool image_crc_valid(const std::string& image, bool redundant = false);
