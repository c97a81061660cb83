// SPDX-License-Identifier: MIT
// Storage layouts on the simulated devices, shared by the power-cut tests,
// the fault-injection tests and the fuzz targets.
//
// A Layout is one way of keeping the environment: a single copy or a pair,
// on NOR, NAND, DataFlash, UBI (as a volume or as an MTD device through
// gluebi), block devices or plain files, each with the
// line of the configuration file that names it.  A Rig builds the devices of
// a layout in a fresh SimWorld, writes the configuration file and the plain
// files into a fresh directory, and puts images into the copies' places the
// way the device would hold them (NAND bad blocks stepped over).
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "env/config.h"
#include "env/image.h"
#include "env/store.h"
#include "support/store.h"
#include "sim/sim.h"

namespace harness {

using sim::Bytes;

// Gluebi: a UBI volume seen as an MTD device (type 7).
enum class Medium { Nor, Nand, DataFlash, Ubi, Gluebi, Block, File };

struct Copy {
    Medium medium;
    std::string path;        // device node, or the file's name in the data directory
    uint64_t size;           // device size; a plain file is created this large
    uint32_t erase;          // MTD erase-block size, UBI LEB size (0 for the rest)
    uint32_t page;           // MTD write size
    int64_t offset;          // where the copy's range starts (after probing)
    uint64_t range;          // length of the range: sectors x erase-block size
    std::string fields;      // configuration fields behind the path
    std::vector<uint64_t> bad = {};  // NAND: offsets of bad blocks
    bool locked = false;             // MTD: the range starts locked
    std::string config_path = {};    // the configured path when it is not `path`
};

struct Layout {
    const char* name;
    std::vector<Copy> copies;  // one, or two for a pair
    // An interrupted write always leaves the environment of before or of
    // after the command: a pair, or a plain file replaced by rename.
    bool atomic;
    bool pair() const { return copies.size() == 2; }
};

// Every write path of the tool.  The bytes of a device outside the copies'
// ranges hold a pattern that no write may change.
inline const std::vector<Layout>& write_paths() {
    using M = Medium;
    static const std::vector<Layout> paths = {
        {"NOR pair, two devices",
         {{M::Nor, "/dev/mtd0", 0x60000, 0x20000, 1, 0x20000, 0x20000, "0x20000 0x20000 0x20000 1"},
          {M::Nor, "/dev/mtd1", 0x40000, 0x20000, 1, 0, 0x20000, "0 0x20000 0x20000 1"}},
         true},
        {"NOR pair in one device, locked 64 KiB sectors",
         {{M::Nor, "/dev/mtd0", 0x80000, 0x10000, 1, 0, 0x20000, "0 0x20000 0x10000 2", {}, true},
          {M::Nor, "/dev/mtd0", 0x80000, 0x10000, 1, 0x40000, 0x20000, "0x40000 0x20000 0x10000 2",
           {}, true}},
         true},
        {"NOR pair, 256 KiB erase blocks read back",
         {{M::Nor, "/dev/mtd0", 0x80000, 0x40000, 1, 0, 0x40000, "0 0x20000 0x40000 1"},
          {M::Nor, "/dev/mtd0", 0x80000, 0x40000, 1, 0x40000, 0x40000, "0x40000 0x20000 0x40000 1"}},
         true},
        // 512-byte pages, each its own erase block, as the driver shows them.
        {"DataFlash pair",
         {{M::DataFlash, "/dev/mtd0", 0x40000, 0x200, 0x200, 0, 0x20000, "0 0x20000"},
          {M::DataFlash, "/dev/mtd1", 0x40000, 0x200, 0x200, 0x20000, 0x20000, "0x20000 0x20000"}},
         true},
        {"NAND pair",
         {{M::Nand, "/dev/mtd0", 0x80000, 0x20000, 2048, 0, 0x40000, "0 0x20000 0x20000 2"},
          {M::Nand, "/dev/mtd1", 0x80000, 0x20000, 2048, 0x40000, 0x40000,
           "0x40000 0x20000 0x20000 2"}},
         true},
        {"NAND pair with bad blocks",
         {{M::Nand, "/dev/mtd0", 0x80000, 0x20000, 2048, 0, 0x60000, "0 0x20000 0x20000 3", {0}},
          {M::Nand, "/dev/mtd1", 0x80000, 0x20000, 2048, 0x20000, 0x60000,
           "0x20000 0x20000 0x20000 3", {0x20000, 0x40000}}},
         true},
        {"NAND pair, 16 KiB blocks, bad blocks inside the copies",
         {{M::Nand, "/dev/mtd0", 0x40000, 0x4000, 512, 0, 0x28000, "0 0x20000 0x4000 10", {0x8000}},
          {M::Nand, "/dev/mtd1", 0x40000, 0x4000, 512, 0x10000, 0x28000,
           "0x10000 0x20000 0x4000 10", {0x1c000, 0x20000}}},
         true},
        {"UBI pair",
         {{M::Ubi, "/dev/ubi0_0", 0x3e000, 0x1f000, 1, 0, 0x3e000, "0 0x20000 0x20000"},
          {M::Ubi, "/dev/ubi0_1", 0x3e000, 0x1f000, 1, 0, 0x3e000, "0 0x20000 0x20000"}},
         true},
        {"plain-file pair",
         {{M::File, "env0", 0x20000, 0, 1, 0, 0x20000, "0 0x20000"},
          {M::File, "env1", 0x20000, 0, 1, 0, 0x20000, "0 0x20000"}},
         true},
        {"block-device pair, one offset from the end",
         {{M::Block, "/dev/mmcblk0p1", 0x100000, 0, 1, 0x40000, 0x20000, "0x40000 0x20000"},
          {M::Block, "/dev/mmcblk0p2", 0x100000, 0, 1, 0xe0000, 0x20000, "-0x20000 0x20000"}},
         true},
        {"single NOR",
         {{M::Nor, "/dev/mtd0", 0x60000, 0x20000, 1, 0x20000, 0x20000, "0x20000 0x20000 0x20000"}},
         false},
        {"single NOR, locked 64 KiB sectors",
         {{M::Nor, "/dev/mtd0", 0x80000, 0x10000, 1, 0x20000, 0x20000, "0x20000 0x20000 0x10000 2", {}, true}},
         false},
        {"single NAND",
         {{M::Nand, "/dev/mtd0", 0x80000, 0x20000, 2048, 0, 0x40000, "0 0x20000 0x20000 2"}},
         false},
        {"single UBI",
         {{M::Ubi, "/dev/ubi0_0", 0x3e000, 0x1f000, 1, 0, 0x3e000, "0 0x20000 0x20000"}},
         false},
        {"single UBI named by volume",
         {{M::Ubi, "/dev/ubi0_1", 0x3e000, 0x1f000, 1, 0, 0x3e000, "0 0x20000 0x20000", {}, false,
           "/dev/ubi0:env"}},
         false},
        {"single block device",
         {{M::Block, "/dev/mmcblk0p1", 0x100000, 0, 1, 0x80000, 0x20000, "0x80000 0x20000"}},
         false},
        {"single plain file",
         {{M::File, "env", 0x20000, 0, 1, 0, 0x20000, "0 0x20000"}},
         true},
        {"single plain file with data around the copy",
         {{M::File, "env", 0x60000, 0, 1, 0x20000, 0x20000, "0x20000 0x20000"}},
         true},
        // 528-byte pages: each copy ends inside its 249th page, and the
        // obsolete mark rewrites the first page of the loaded copy; a page
        // of other data lies between the copies.
        {"DataFlash pair in one device, 528-byte pages",
         {{M::DataFlash, "/dev/mtd0", 528 * 1024, 528, 528, 0, 528 * 249, "0 0x20000"},
          {M::DataFlash, "/dev/mtd0", 528 * 1024, 528, 528, 528 * 250, 528 * 249, "0x203a0 0x20000"}},
         true},
        // LEBs of 129024 bytes (63 pages of 2048): each copy's range is two
        // LEBs, read back and erased whole.
        {"UBI volumes as MTD devices, pair",
         {{M::Gluebi, "/dev/mtd0", 0x1f800 * 4, 0x1f800, 2048, 0x3f000, 0x3f000, "0x3f000 0x20000 0x1f800 2"},
          {M::Gluebi, "/dev/mtd1", 0x1f800 * 2, 0x1f800, 2048, 0, 0x3f000, "0 0x20000 0x1f800 2"}},
         true},
        {"single UBI volume as MTD device",
         {{M::Gluebi, "/dev/mtd0", 0x1f800 * 3, 0x1f800, 2048, 0, 0x3f000, "0 0x20000"}},
         false},
    };
    return paths;
}

// The write path of that name.
inline const Layout& layout(const char* name) {
    for (const Layout& l : write_paths())
        if (strcmp(l.name, name) == 0) return l;
    throw std::invalid_argument(name);
}

// A stored copy: CRC, the flags byte of a pair, the entries and the end
// marker; the bytes behind it are not erased flash but a pattern of their
// own (they belong to the data area and its CRC), so that a write torn
// anywhere leaves a copy that differs from both the old and the new one.
inline Bytes stored_image(const std::vector<std::string>& entries, bool pair, uint8_t flags,
                          uint8_t seed) {
    Bytes b(ENV_IMAGE_SIZE);
    const size_t data = pair ? 5 : 4;
    size_t at = data;
    for (const std::string& e : entries) {
        memcpy(b.data() + at, e.data(), e.size());
        at += e.size();
        b[at++] = 0;
    }
    b[at++] = 0;
    for (; at < b.size(); ++at) b[at] = uint8_t(at * 13 + seed);
    if (pair) b[4] = flags;
    put_le32(b.data(), crc32(0, b.data() + data, b.size() - data));
    return b;
}

// The command of the power-cut and fault tests, kvput bootdelay 5, and the
// environments around it.
inline const std::vector<std::string> BEFORE = {"bootcmd=run distro_boot", "bootdelay=3",
                                                "ipaddr=10.0.0.2", "ethaddr=00:11:22:33:44:55",
                                                "serial#=A1234"};
inline const std::vector<std::string> AFTER = {"bootcmd=run distro_boot", "ipaddr=10.0.0.2",
                                               "ethaddr=00:11:22:33:44:55", "serial#=A1234",
                                               "bootdelay=5"};
// What the other copy of a pair held before the loaded one was written.
inline const std::vector<std::string> STALE = {"bootcmd=run distro_boot", "bootdelay=1",
                                               "generation=older"};

// The copies of a layout before the command.
struct Start {
    const char* name;
    bool boolean;          // a starting state of a NOR or DataFlash pair
    int current;           // the copy that holds BEFORE
    uint8_t flags_current, flags_other;
    bool other_blank;      // the other copy was never written
};

inline bool boolean_scheme(const Layout& l) {
    return l.copies[0].medium == Medium::Nor || l.copies[0].medium == Medium::DataFlash;
}

// The starting states worth trying on a layout; `all` adds those that
// differ only in the flags bytes.
inline std::vector<Start> starts_for(const Layout& l, bool all) {
    static const Start pair_starts[] = {
        {"copy 0 active", true, 0, 1, 0, false},
        {"copy 1 active", true, 1, 1, 0, false},
        {"copy 1 never written", true, 0, 1, 0, true},
        {"counter wraps 255 to 0", false, 0, 255, 254, false},
        {"copy 1 newer", false, 1, 7, 6, false},
        {"copy 1 never written", false, 0, 3, 0, true},
    };
    if (!l.pair()) return {{"one copy", false, 0, 0, 0, false}};
    std::vector<Start> out;
    for (const Start& s : pair_starts)
        if (s.boolean == boolean_scheme(l) && (all || s.boolean || out.empty()))
            if (all || !s.other_blank) out.push_back(s);
    return out;
}

// The pattern that stands outside the copies' ranges, at every offset of
// the largest device.
constexpr uint64_t PATTERN_SIZE = 0x100000;
inline const uint8_t* pattern() {
    static const Bytes bytes = [] {
        Bytes b(PATTERN_SIZE);
        for (uint64_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 3);
        return b;
    }();
    return bytes.data();
}

// The devices and files of one layout, in a world of their own.
class Rig {
public:
    explicit Rig(const Layout& layout) : layout_(layout) {
        std::filesystem::create_directory(data_dir());
        bool by_name = false;
        for (const Copy& c : layout.copies) {
            if (c.size > PATTERN_SIZE) throw std::invalid_argument(c.path + " is larger than the pattern");
            if (!c.config_path.empty()) by_name = true;
            if (c.medium == Medium::File) {
                write_file(file_path(c), pattern(), c.size, 0600);
                continue;
            }
            if (has_device(c.path)) continue;
            sim::Device* d = nullptr;
            switch (c.medium) {
            case Medium::Nor: d = &world.add_mtd(c.path, MTD_NORFLASH, uint32_t(c.size), c.erase, c.page); break;
            case Medium::Nand: d = &world.add_mtd(c.path, MTD_NANDFLASH, uint32_t(c.size), c.erase, c.page); break;
            case Medium::DataFlash:
                d = &world.add_mtd(c.path, MTD_DATAFLASH, uint32_t(c.size), c.erase, c.page);
                break;
            case Medium::Ubi: d = &world.add_ubi(c.path, c.size, c.erase); break;
            case Medium::Gluebi:
                d = &world.add_mtd(c.path, MTD_UBIVOLUME, uint32_t(c.size), c.erase, c.page);
                break;
            case Medium::Block: d = &world.add_block(c.path, c.size); break;
            case Medium::File: break;
            }
            devices_.push_back(c.path);
            // The pattern outside every range of this device (a UBI volume is
            // rewritten whole: it has no outside).
            if (c.medium != Medium::Ubi)
                for (auto [from, to] : outside(c.path, d->size()))
                    memcpy(d->data.data() + from, pattern() + from, to - from);
        }
        for (const Copy& c : layout.copies) {
            sim::Device* d = c.medium == Medium::File ? nullptr : &world.device(c.path);
            for (uint64_t b : c.bad) d->set_bad(b);
            if (c.locked) d->set_locked(uint64_t(c.offset), c.range);
        }
        if (by_name) {
            sysfs_ = std::make_unique<sim::UbiSysfs>();
            sysfs_->add_volume(0, 0, "rootfs");
            sysfs_->add_volume(0, 1, "env");
            world.set_sysfs_root(sysfs_->root());
            // The UBI device node that an unresolved name leaves: no volume.
            world.add_ubi("/dev/ubi0", 0x3e000).ebismap_errno = ENOTTY;
        }
        for (const std::string& path : devices_) pristine_.emplace_back(path, world.device(path));
        std::string text = "# device offset envsize [erasesize [sectors]]\n";
        for (const Copy& c : layout.copies) text += configured_path(c) + " " + c.fields + "\n";
        write_file(config_, text);
        opts_ = EnvOptions{config_.c_str(), nullptr};
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    sim::SimWorld world;

    const Layout& layout() const { return layout_; }
    const EnvOptions* opts() const { return &opts_; }
    std::string root() const { return dir_.path(); }
    std::string data_dir() const { return dir_ / "data"; }
    std::string file_path(const Copy& c) const { return data_dir() + "/" + c.path; }
    std::string configured_path(const Copy& c) const {
        if (!c.config_path.empty()) return c.config_path;
        return c.medium == Medium::File ? file_path(c) : c.path;
    }
    // The path the store works with once it has probed the copy.
    std::string device_path(int copy) const {
        const Copy& c = layout_.copies[copy];
        return c.medium == Medium::File ? file_path(c) : c.path;
    }
    std::string sysfs_root() const { return sysfs_ ? sysfs_->root() : std::string(); }

    // Puts `image` where copy `n` lives, bypassing every device rule.
    void store(int n, const Bytes& image) {
        const Copy& c = layout_.copies[n];
        if (c.medium == Medium::File) {
            Bytes f = read_bytes(file_path(c));
            std::copy(image.begin(), image.end(), f.begin() + c.offset);
            write_file(file_path(c), f);
            return;
        }
        sim::Device& d = world.device(c.path);
        if (c.medium == Medium::Ubi) {
            d.put(0, image);
            return;
        }
        if (c.medium != Medium::Nand) {
            d.put(uint64_t(c.offset), image);
            return;
        }
        uint64_t at = uint64_t(c.offset);
        for (size_t done = 0; done < image.size(); at += c.erase) {
            if (d.bad[at / c.erase]) continue;
            size_t n_bytes = std::min<size_t>(c.erase, image.size() - done);
            d.put(at, Bytes(image.begin() + done, image.begin() + done + n_bytes));
            done += n_bytes;
        }
    }

    // The bytes of copy `n` as stored (the good blocks on NAND).
    Bytes fetch(int n) {
        const Copy& c = layout_.copies[n];
        if (c.medium == Medium::File) {
            Bytes f = read_bytes(file_path(c));
            if (f.size() < uint64_t(c.offset) + ENV_IMAGE_SIZE) return {};
            return Bytes(f.begin() + c.offset, f.begin() + c.offset + ENV_IMAGE_SIZE);
        }
        sim::Device& d = world.device(c.path);
        if (c.medium == Medium::Ubi) return d.get(0, ENV_IMAGE_SIZE);
        if (c.medium != Medium::Nand) return d.get(uint64_t(c.offset), ENV_IMAGE_SIZE);
        Bytes out;
        for (uint64_t at = uint64_t(c.offset); out.size() < ENV_IMAGE_SIZE && at < d.size(); at += c.erase) {
            if (d.bad[at / c.erase]) continue;
            Bytes b = d.get(at, std::min<uint64_t>(c.erase, ENV_IMAGE_SIZE - out.size()));
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }

    // Whether every byte outside the copies' ranges still holds its pattern;
    // the first offending place otherwise, in `where`.
    bool outside_intact(std::string* where) {
        for (const std::string& path : devices_) {
            const sim::Device& d = world.device(path);
            if (d.kind == sim::Kind::Ubi) continue;
            for (auto [from, to] : outside(path, d.size()))
                if (!same_as_pattern(d.data.data(), from, to, path, where)) return false;
        }
        for (const Copy& c : layout_.copies) {
            if (c.medium != Medium::File) continue;
            Bytes f = read_bytes(file_path(c));
            if (f.size() != c.size) {
                *where = file_path(c) + " is " + std::to_string(f.size()) + " bytes";
                return false;
            }
            if (!same_as_pattern(f.data(), 0, uint64_t(c.offset), file_path(c), where) ||
                !same_as_pattern(f.data(), uint64_t(c.offset) + c.range, f.size(), file_path(c), where))
                return false;
        }
        return true;
    }

    // The names in the data directory.
    std::vector<std::string> data_files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(data_dir()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> expected_files() const {
        std::vector<std::string> names;
        for (const Copy& c : layout_.copies)
            if (c.medium == Medium::File) names.push_back(c.path);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Everything back as the constructor left it, for the next run in the
    // same rig: devices, plain files (and nothing else in their directory),
    // descriptors, log.
    void reset() {
        world.reboot();
        world.clear_faults();
        world.clear_log();
        for (auto& [path, device] : pristine_) world.device(path) = device;
        for (const auto& e : std::filesystem::directory_iterator(data_dir()))
            std::filesystem::remove_all(e.path());
        for (const Copy& c : layout_.copies)
            if (c.medium == Medium::File) write_file(file_path(c), pattern(), c.size, 0600);
    }

    // Stores the copies of a starting state.
    void prepare(const Start& s) {
        bool pair = layout_.pair();
        store(s.current, cached_image(BEFORE, pair, s.flags_current, 1));
        if (pair && !s.other_blank) store(1 - s.current, cached_image(STALE, pair, s.flags_other, 2));
    }

private:
    // The starting images are built once: their CRCs are the costly part.
    static const Bytes& cached_image(const std::vector<std::string>& entries, bool pair,
                                     uint8_t flags, uint8_t seed) {
        struct Made {
            const std::vector<std::string>* entries;
            bool pair;
            uint8_t flags, seed;
            Bytes image;
        };
        static std::vector<Made> made;
        for (const Made& m : made)
            if (m.entries == &entries && m.pair == pair && m.flags == flags && m.seed == seed)
                return m.image;
        made.push_back({&entries, pair, flags, seed, stored_image(entries, pair, flags, seed)});
        return made.back().image;
    }

    bool has_device(const std::string& path) const {
        return std::find(devices_.begin(), devices_.end(), path) != devices_.end();
    }
    // The stretches of a device that lie outside every copy's range.
    std::vector<std::pair<uint64_t, uint64_t>> outside(const std::string& path, uint64_t size) const {
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (const Copy& c : layout_.copies)
            if (c.path == path) ranges.emplace_back(uint64_t(c.offset), uint64_t(c.offset) + c.range);
        std::sort(ranges.begin(), ranges.end());
        std::vector<std::pair<uint64_t, uint64_t>> gaps;
        uint64_t at = 0;
        for (auto [from, to] : ranges) {
            if (from > at) gaps.emplace_back(at, from);
            at = std::max(at, to);
        }
        if (at < size) gaps.emplace_back(at, size);
        return gaps;
    }
    static bool same_as_pattern(const uint8_t* bytes, uint64_t from, uint64_t to,
                                const std::string& what, std::string* where) {
        if (from >= to) return true;
        if (memcmp(bytes + from, pattern() + from, to - from) == 0) return true;
        uint64_t at = from;
        while (bytes[at] == pattern()[at]) ++at;
        *where = what + " at " + std::to_string(at);
        return false;
    }

    const Layout& layout_;
    sim::TempDir dir_;
    std::string config_ = dir_ / "kvstore.config";
    EnvOptions opts_{};
    std::unique_ptr<sim::UbiSysfs> sysfs_;
    std::vector<std::string> devices_;
    std::vector<std::pair<std::string, sim::Device>> pristine_;
};

// Everything written to standard output and standard error while it
// lives, read back by finish().  Nothing may be asserted meanwhile: the
// test framework's own reports would be caught too.
class Capture {
public:
    Capture() {
        fflush(stdout);
        fflush(stderr);
        fd_ = memfd_create("kvstore-output", MFD_CLOEXEC);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        dup2(fd_, 1);
        dup2(fd_, 2);
    }
    ~Capture() { finish(); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::string finish() {
        if (fd_ < 0) return text_;
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        char buf[4096];
        off_t at = 0;
        for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) text_.append(buf, size_t(n));
        close(fd_);
        fd_ = -1;
        return text_;
    }

private:
    int fd_ = -1;
    int saved_out_ = -1;
    int saved_err_ = -1;
    std::string text_;
};

// The lines of a captured text.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return out;
}

// kvput NAME VALUE, on a store of its own.
inline int kvput(const EnvOptions* opts, const char* name, const char* value) {
    EnvStore store(*opts);
    return kvstore_put(&store, name, &value, 1);
}

// What a fresh load finds.
struct Found {
    int rc = 0;
    Bytes data;         // the data area in memory
    int current = 0;    // the copy taken
    int dirty = 0;      // set by the load: copies disagree or a CRC failed
};

inline Found load_fresh(const EnvOptions* opts) {
    EnvStore store;
    Found f;
    f.rc = load_store(&store, opts);
    if (f.rc == 0) {
        const auto* p = reinterpret_cast<const uint8_t*>(store.state.data);
        f.data.assign(p, p + store.state.ENV_SIZE);
        f.current = store.state.dev_current;
        f.dirty = store.state.dirty;
    }
    return f;
}

// The command, uninterrupted, on a prepared rig whose world is installed:
// what a fresh load finds before and after it, its status, its calls (the
// log holds them alone) and what it printed.
struct CleanRun {
    Found before, after;
    int rc = 0;
    std::vector<sim::LogEntry> log;
    std::string out;
};

inline CleanRun clean_run(Rig& rig) {
    CleanRun r;
    {
        Capture capture;
        r.before = load_fresh(rig.opts());
        rig.world.clear_log();
        r.rc = kvput(rig.opts(), "bootdelay", "5");
        r.log = rig.world.log();
        r.out = capture.finish();
    }
    Capture quiet;
    r.after = load_fresh(rig.opts());
    return r;
}

// The data area of a stored image.
inline Bytes data_area(const Bytes& image, bool pair) {
    return Bytes(image.begin() + (pair ? 5 : 4), image.end());
}

// Whether a loaded data area is the built-in default environment (the
// rest of the area stays as read, so only its start counts).
inline bool is_default(const Bytes& data) {
    return data.size() >= default_environment.size() &&
           memcmp(data.data(), default_environment.data(), default_environment.size()) == 0;
}

}  // namespace harness
