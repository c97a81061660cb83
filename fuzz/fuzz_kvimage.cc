// SPDX-License-Identifier: MIT
// Fuzz target: kvimage's text, read into an image.
//
// Input: byte 0 the layout (bit 0 a pair, bit 1 a fill of 0xFF, the rest
// the size of the reads: 1 to 63 bytes, or as much as is asked), byte 1
// the size of the image (6 + the byte; 255 the device's 131072 bytes),
// then the text.  The small images put the edges of a full data area
// within reach of inputs of a few bytes.  The image is a heap block of
// exactly its size, so that a write past it is caught.
//
// The text is built twice, read in one piece and in reads of the size
// the input gives, and read once more the simple way below: its lines
// split at each LF, one CR dropped before it, comments and empty lines
// skipped, each entry checked in turn (its room first, then a NUL, the
// '=', its name), then every value against its type.
//
// Properties: the image is taken exactly when the simple reading takes
// it, whatever the reads; a taken image holds the CRC of its data area,
// the flags byte of a pair, the lines that are entries in their order,
// each with its NUL, the end marker within the area and the fill behind
// it; both reads give the same image.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "env/image.h"
#include "flags/flags.h"
#include "fuzz_common.h"
#include "image/build.h"
#include "support/crc32_reference.h"

namespace {

struct Text {
    const uint8_t* data;
    size_t size;
    size_t piece;  // the most one read gives
};

ssize_t read_text(void* ctx, void* buf, size_t n) {
    Text* t = static_cast<Text*>(ctx);
    size_t k = n < t->piece ? n : t->piece;
    if (k > t->size) k = t->size;
    memcpy(buf, t->data, k);
    t->data += k;
    t->size -= k;
    return ssize_t(k);
}

// The lines that become entries, or none when the text is refused.
bool simple_reading(const std::string& text, size_t area, std::vector<std::string>* entries) {
    std::set<std::string> names;
    std::string flags;
    bool have_flags = false;
    size_t used = 0;
    for (size_t at = 0; at < text.size();) {
        size_t lf = text.find('\n', at);
        const bool had_lf = lf != std::string::npos;
        std::string line = text.substr(at, had_lf ? lf - at : std::string::npos);
        at = had_lf ? lf + 1 : text.size();
        if (!line.empty() && line[0] == '#') continue;
        if (had_lf && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (used + line.size() + 1 + 1 > area) return false;  // the entry, its NUL, the end marker
        if (line.find('\0') != std::string::npos) return false;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        const std::string name = line.substr(0, eq);
        if (!names.insert(name).second) return false;
        if (name == ".flags") {
            flags = line.substr(eq + 1);
            have_flags = true;
        }
        entries->push_back(line);
        used += line.size() + 1;
    }
    const FlagsSource src{have_flags ? flags.c_str() : nullptr, false};
    for (const std::string& e : *entries) {
        const size_t eq = e.find('=');
        if (validate_type(e.substr(0, eq).c_str(), e.c_str() + eq + 1, src) != 0) return false;
    }
    return true;
}

struct Built {
    bool ok = false;
    std::string image;
};

Built build(const ImageLayout& layout, size_t image_size, const uint8_t* text, size_t size,
            size_t piece) {
    uint8_t* image = static_cast<uint8_t*>(malloc(image_size));
    if (!image) abort();
    memset(image, 0xA5, image_size);
    Text t{text, size, piece};
    Built b;
    {
        fuzz::Quiet quiet;
        b.ok = build_image(image, image_size, layout, read_text, &t, "the text");
    }
    b.image.assign(reinterpret_cast<const char*>(image), image_size);
    free(image);
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_reports();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    ImageLayout layout;
    layout.redundant = data[0] & 1;
    layout.fill = data[0] & 2 ? 0xFF : 0x00;
    layout.flags = uint8_t(data[0] * 7);
    const size_t piece = data[0] >> 2 == 63 ? SIZE_MAX : 1 + (data[0] >> 2);
    const size_t image_size = data[1] == 255 ? ENV_IMAGE_SIZE : 6 + size_t(data[1]);
    const uint8_t* text = data + 2;
    const size_t text_size = size - 2;

    const Built whole = build(layout, image_size, text, text_size, SIZE_MAX);
    const Built pieces = build(layout, image_size, text, text_size, piece);
    if (whole.ok != pieces.ok || (whole.ok && whole.image != pieces.image))
        fuzz::broken("the image depends on how the text is read");

    const size_t start = layout.redundant ? 5 : 4;
    const size_t area = image_size - start;
    std::vector<std::string> entries;
    bool simple_ok;
    {
        fuzz::Quiet quiet;
        simple_ok = simple_reading(std::string(reinterpret_cast<const char*>(text), text_size), area,
                                   &entries);
    }
    if (whole.ok != simple_ok)
        fuzz::broken("the text is %s, and read the simple way it is %s", whole.ok ? "taken" : "refused",
                     simple_ok ? "taken" : "refused");
    if (!whole.ok) return 0;

    const auto* image = reinterpret_cast<const uint8_t*>(whole.image.data());
    if (get_le32(image) != crc32_reference(0, image + start, area))
        fuzz::broken("the CRC word does not match the data area");
    if (layout.redundant && image[4] != layout.flags) fuzz::broken("the flags byte is %u", image[4]);
    size_t at = start;
    for (const std::string& e : entries) {
        if (whole.image.size() - at < e.size() + 1 || whole.image.compare(at, e.size(), e) != 0 ||
            image[at + e.size()] != 0)
            fuzz::broken("entry \"%.40s\" is not at byte %zu with its NUL", e.c_str(), at);
        at += e.size() + 1;
    }
    if (at >= whole.image.size() || image[at] != 0)
        fuzz::broken("no end marker within the data area behind the entries");
    for (size_t i = at + 1; i < whole.image.size(); i++)
        if (image[i] != layout.fill) fuzz::broken("byte %zu is %u, not the fill", i, image[i]);
    return 0;
}
