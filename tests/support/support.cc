#include "support/support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "env/image.h"

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = fs::temp_directory_path() / "kvstore-test-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) {
        chmod(path_.c_str(), 0700);
        fs::remove_all(path_, ec);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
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
    if (entries.empty()) image[pos] = '\0';
    if (redundant) image[4] = char(flags);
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

