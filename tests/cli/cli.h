// Running the real executable: its standard output, standard error and
// exit status, under either name.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

// The kvshow executable under test: $KVSTORE_TOOL, or the build tree's.
std::string tool_path();

// Runs the tool started as `argv0` (a name or a path; a link named so is
// made beside the tool when needed) with `args`, feeding `input` on its
// standard input.  $KVSTORE_EMULATOR, when set, is a command that the tool
// runs under (qemu user emulation for cross builds).
RunResult run_tool(const std::string& argv0, const std::vector<std::string>& args,
                   const std::string& input = "");

// A fresh directory that is removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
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

// A loop block device over a file, detached at the end.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& backing_file);
    ~LoopDevice();
    bool ok() const { return !dev_.empty(); }
    const std::string& path() const { return dev_; }

private:
    std::string dev_;
};
