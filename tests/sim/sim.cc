// Simulated flash devices behind the platform seam.
#include "sim/sim.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <mtd/ubi-user.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>

namespace sim {

namespace {

SimWorld* g_world = nullptr;
SysOps g_table;

// Keeps errno across the bookkeeping that follows a call.
struct SaveErrno {
    int saved = errno;
    ~SaveErrno() { errno = saved; }
};

std::string hex(int64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, v < 0 ? "-0x%llx" : "0x%llx",
             static_cast<unsigned long long>(v < 0 ? -v : v));
    return buf;
}

Call call_of(unsigned long request) {
    switch (request) {
    case MEMGETINFO: return Call::MemGetInfo;
    case MEMGETBADBLOCK: return Call::MemGetBadBlock;
    case MEMERASE: return Call::MemErase;
    case MEMISLOCKED: return Call::MemIsLocked;
    case MEMLOCK: return Call::MemLock;
    case MEMUNLOCK: return Call::MemUnlock;
    case UBI_IOCEBISMAP: return Call::UbiEbIsMap;
    case UBI_IOCVOLUP: return Call::UbiVolUp;
    case BLKGETSIZE64: return Call::BlkGetSize64;
    case BLKROGET: return Call::BlkRoGet;
    default: return Call::IoctlOther;
    }
}

bool is_ioctl(Call c) { return c >= Call::MemGetInfo; }

bool matches(Call want, Call got) {
    return want == Call::Any || want == got || (want == Call::Ioctl && is_ioctl(got));
}

bool is_erase_record(Call c) {
    return c == Call::MemErase || c == Call::MemIsLocked || c == Call::MemLock ||
           c == Call::MemUnlock;
}

// Device ranges are checked in 64 bits so that no record wraps around.
bool in_range(const Device& d, uint64_t offset, uint64_t length) {
    return offset <= d.size() && length <= d.size() - offset;
}

uint64_t blocks_of(uint64_t size, uint32_t unit) { return unit ? (size + unit - 1) / unit : 0; }

// ---------------------------------------------------------------------------
// Real paths and contents for the volatile cache, straight from the C
// library (nothing of this is logged).

// The path that a real descriptor stands for now; "" once it has none.
std::string fd_real_path(int fd) {
    char link[64], buf[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string s(buf, size_t(n));
    const std::string deleted = " (deleted)";
    if (s.size() >= deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
        return "";
    return s;
}

// The real directory that (dirfd, name) lies in, and the name in it.
bool real_place(int dirfd, const char* name, std::string* dir, std::string* base) {
    std::string n = name ? name : "";
    std::string part;
    size_t slash = n.rfind('/');
    if (slash != std::string::npos) {
        part = slash == 0 ? "/" : n.substr(0, slash);
        *base = n.substr(slash + 1);
    } else {
        *base = n;
    }
    if (base->empty() || *base == "." || *base == "..") return false;
    std::string from;
    if (!part.empty() && part[0] == '/') {
        from = part;
    } else {
        std::string at;
        if (dirfd == AT_FDCWD) {
            char cwd[PATH_MAX];
            if (!::getcwd(cwd, sizeof cwd)) return false;
            at = cwd;
        } else {
            at = fd_real_path(dirfd);
        }
        if (at.empty()) return false;
        from = part.empty() ? at : at + "/" + part;
    }
    char* r = ::realpath(from.c_str(), nullptr);
    if (!r) return false;
    *dir = r;
    free(r);
    return true;
}

Bytes read_path(const std::string& path) {
    Bytes out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    uint8_t buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

// Puts `bytes` into a new file at `path` (nothing may be there).
void create_path(const std::string& path, const Bytes& bytes, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("crash: cannot create " + path);
    ::fchmod(fd, mode);
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("crash: cannot write " + path);
        done += size_t(n);
    }
    ::close(fd);
}

// ---------------------------------------------------------------------------
// SPI NOR block protection, as the kernel's spi-nor core computes it from
// the status register (three BP bits, TB, 64 KiB minimum).

constexpr uint64_t BP_UNIT = 0x10000;
constexpr uint8_t BP_MASK = 7;

int ilog2(uint64_t v) { return 63 - __builtin_clzll(v); }

// The protected range of a BP/TB state.
void bp_range(const Device& d, uint8_t bp, bool tb, uint64_t* offs, uint64_t* len) {
    if (!bp) {
        *offs = *len = 0;
        return;
    }
    *len = std::min<uint64_t>(BP_UNIT << (bp - 1), d.size());
    *offs = tb ? 0 : d.size() - *len;
}

// Whether [ofs, ofs+len) lies wholly inside (locked) or wholly outside the
// protected range; an empty range is both.
bool bp_check(const Device& d, uint8_t bp, bool tb, uint64_t ofs, uint64_t len, bool locked) {
    if (!len) return true;
    uint64_t lo, n;
    bp_range(d, bp, tb, &lo, &n);
    if (locked) return ofs + len <= lo + n && ofs >= lo;
    return ofs >= lo + n || ofs + len <= lo;
}

// MEMLOCK and MEMUNLOCK: 0 or a negative errno; the state may change even
// where the range asked for is not what becomes protected.  Only a status
// register that has to change is written; every lock sets SRP0, a full
// unlock clears it, and while it is set the write-protect pin holds the
// register (the write is ignored, and spi-nor's read-back answers EIO).
int bp_change(Device& d, uint64_t ofs, uint64_t len, bool lock) {
    const uint64_t size = d.size();
    bool can_top = true, can_bottom = true;
    uint64_t keep;
    if (lock) {
        if (bp_check(d, d.bp, d.tb, ofs, len, true)) return 0;
        if (!bp_check(d, d.bp, d.tb, 0, ofs, true)) can_bottom = false;
        if (!bp_check(d, d.bp, d.tb, ofs + len, size - (ofs + len), true)) can_top = false;
        if (!can_bottom && !can_top) return -EINVAL;
        keep = can_top ? size - ofs : ofs + len;
    } else {
        if (bp_check(d, d.bp, d.tb, ofs, len, false)) return 0;
        if (!bp_check(d, d.bp, d.tb, 0, ofs, false)) can_top = false;
        if (!bp_check(d, d.bp, d.tb, ofs + len, size - (ofs + len), false)) can_bottom = false;
        if (!can_bottom && !can_top) return -EINVAL;
        keep = can_top ? size - (ofs + len) : ofs;
    }
    int val;
    if (lock && keep == size) {
        val = BP_MASK;
    } else if (keep == 0) {
        val = 0;
    } else {
        val = ilog2(keep) - ilog2(BP_UNIT) + 1;
        if (val < 0 || val > BP_MASK || (lock && val == 0)) return -EINVAL;
    }
    const bool tb = !can_top;
    const bool srp0 = lock || (keep != 0 && d.srp0);
    if (val == d.bp && tb == d.tb && srp0 == d.srp0) return 0;
    // Never protect less (lock) or more (unlock) than before.
    if (lock ? val < d.bp : val > d.bp) return -EINVAL;
    if (d.srp0 && d.wp_pin) return -EIO;
    d.bp = uint8_t(val);
    d.tb = tb;
    d.srp0 = srp0;
    return 0;
}

}  // namespace

bool Device::bp_protected(uint64_t offset, uint64_t length) const {
    return block_protect && !bp_check(*this, bp, tb, offset, length, false);
}

namespace {

// ---------------------------------------------------------------------------
// Device rules.  Each returns a count (or 0/1) or a negative errno.

// Whether `length` bytes at `offset` lie inside the device, as the MTD core
// checks an erase or lock record: the start must lie before the end.
bool record_in_range(const Device& d, uint64_t offset, uint64_t length) {
    return offset < d.size() && length <= d.size() - offset;
}

// gluebi: an erase needs a start and a length on the page grid (EINVAL),
// and erases whole LEBs: as many as whole LEBs fit into the length (at
// least one), from the LEB that holds the start, whatever the length
// leaves over.  Each LEB goes at once (UBI unmaps it): a power cut leaves
// the LEBs before its byte count erased and the rest as they were.
int64_t gluebi_erase(Device& d, uint64_t start, uint64_t len, int64_t limit) {
    if (start % d.write_size || len % d.write_size) return -EINVAL;
    const uint64_t first = start / d.erase_size;
    const uint64_t count = std::max<uint64_t>(1, len / d.erase_size);
    const uint64_t leb_bytes = count * d.erase_size;
    const uint64_t k = limit < 0 ? leb_bytes : std::min<uint64_t>(leb_bytes, limit);
    for (uint64_t l = first; l < first + k / d.erase_size && l < d.size() / d.erase_size; ++l) {
        std::fill_n(d.data.begin() + l * d.erase_size, d.erase_size, 0xFF);
        for (uint64_t p = l * d.erase_size / d.write_size; p < (l + 1) * d.erase_size / d.write_size; ++p)
            d.damaged[p] = false;
    }
    return 0;
}

// MTD, all types: a record must start inside the device and stay inside
// it (EINVAL); a length of 0 erases nothing and succeeds.  An erase must
// start on an erase-block boundary and cover whole erase blocks (EINVAL;
// gluebi has rules of its own); a locked block refuses it (EROFS), a bad
// one fails it (EIO), both before anything changes.  Erased cells read
// 0xFF; a NAND page becomes programmable again.
int64_t mtd_erase(Device& d, uint64_t start, uint64_t len, int64_t limit) {
    if (!record_in_range(d, start, len)) return -EINVAL;
    if (len == 0) return 0;
    if (d.is_gluebi()) return gluebi_erase(d, start, len, limit);
    if (start % d.erase_size || len % d.erase_size) return -EINVAL;
    if (d.any_locked(start, len)) return -EROFS;
    // SPI NOR: an erase of the whole chip is the chip-erase command, which
    // the chip ignores altogether while any sector is protected.
    if (d.block_protect && d.bp && start == 0 && len == d.size()) return 0;
    for (uint64_t b = start / d.erase_size; b < (start + len) / d.erase_size; ++b)
        if (d.bad[b]) return -EIO;
    uint64_t k = limit < 0 ? len : std::min<uint64_t>(len, limit);
    // SPI NOR: a protected sector keeps its content, and nobody is told.
    for (uint64_t b = start; b < start + k; b += d.erase_size)
        if (!d.bp_protected(b, d.erase_size))
            std::fill_n(d.data.begin() + b, std::min<uint64_t>(d.erase_size, start + k - b), 0xFF);
    if (d.is_nand())
        for (uint64_t p = start / d.write_size; p < (start + k) / d.write_size; ++p)
            d.programmed[p] = false;
    return 0;
}

// What a power cut can tear of a write of `n` bytes at `pos`: on DataFlash
// the whole pages touched, elsewhere the bytes asked for.
int64_t write_span(const Device& d, uint64_t pos, uint64_t n) {
    if (d.kind != Kind::Mtd || d.mtd_type != MTD_DATAFLASH || pos >= d.size() || n == 0)
        return static_cast<int64_t>(n);
    n = std::min<uint64_t>(n, d.size() - pos);
    const uint64_t page = d.write_size;
    return static_cast<int64_t>(std::min<uint64_t>((pos + n + page - 1) / page * page, d.size()) -
                                pos / page * page);
}

// And of an erase: gluebi erases whole LEBs, at least one.
int64_t erase_span(const Device& d, uint64_t len) {
    if (!d.is_gluebi() || len == 0) return static_cast<int64_t>(len);
    return static_cast<int64_t>(std::max<uint64_t>(1, len / d.erase_size) * d.erase_size);
}

bool uniform(const uint8_t* p, uint64_t n) {
    return std::all_of(p, p + n, [&](uint8_t b) { return b == p[0]; });
}

// DataFlash: the driver loads every page the write touches into the
// chip's buffer, puts the bytes in, and has the chip program the buffer
// back with its built-in page erase, so no erase is needed and the bytes
// of the page that were not written keep their value.  A power cut
// (`torn` set) stops that in the page where the first `limit` bytes of
// the touched pages end, counted from the first page's start: the pages
// before hold their new content, that page the first bytes of its new
// content and erased cells behind them (the built-in erase has cleared
// the whole page before the program; that is also the harsher of the
// states the chip can be left in, as the old bytes behind are lost too),
// the pages after it their old content.  The count returned is that of
// the bytes asked for that were programmed.
int64_t dataflash_write(Device& d, uint64_t pos, const uint8_t* buf, uint64_t n, int64_t limit,
                        bool torn) {
    if (!torn) {
        uint64_t k = limit < 0 ? n : std::min<uint64_t>(n, limit);
        std::copy_n(buf, k, d.data.begin() + pos);
        return static_cast<int64_t>(k);
    }
    const uint64_t page = d.write_size;
    const uint64_t from = pos / page * page;
    const uint64_t to = std::min<uint64_t>((pos + n + page - 1) / page * page, d.size());
    const uint64_t end = std::min<uint64_t>(to, from + static_cast<uint64_t>(limit));
    Bytes pages = d.get(from, to - from);
    std::copy_n(buf, n, pages.begin() + (pos - from));
    std::copy(pages.begin(), pages.begin() + (end - from), d.data.begin() + from);
    const uint64_t page_end = std::min<uint64_t>(to, (end - from) / page * page + page + from);
    if (end < to) std::fill(d.data.begin() + end, d.data.begin() + page_end, 0xFF);
    return static_cast<int64_t>(end > pos ? std::min<uint64_t>(n, end - pos) : 0);
}

// MTD write at `pos`.  A write that starts at the end of the device fails
// with ENOSPC; one that runs past the end is cut short there (the MTD
// character driver does both).  A locked block refuses it (EROFS).
//  - NOR and every type but NAND, DataFlash and gluebi: programming only
//    clears bits, the new content is old AND written.
//  - DataFlash: whole pages are rewritten (dataflash_write above).
//  - NAND: a write must start on a page boundary and cover whole pages
//    (EINVAL); a page must be erased before it is programmed again (EIO);
//    a bad block cannot be written (EIO).
//  - gluebi: a write must start on a page boundary and cover whole pages
//    (EINVAL).  A page programmed again without an erase takes the AND of
//    both, and succeeds; unless the page was erased (all 0xFF) or the AND
//    leaves it unchanged or uniform (its ECC then still matches), it fails
//    its ECC from then on (`damaged`, see dev_read).
int64_t mtd_write(Device& d, uint64_t pos, const uint8_t* buf, uint64_t n, int64_t limit, bool torn) {
    if (pos >= d.size()) return -ENOSPC;
    n = std::min<uint64_t>(n, d.size() - pos);
    if (n == 0) return 0;
    if (d.any_locked(pos, n)) return -EROFS;
    if (d.mtd_type == MTD_DATAFLASH) return dataflash_write(d, pos, buf, n, limit, torn);
    if (d.is_gluebi()) {
        if (pos % d.write_size || n % d.write_size) return -EINVAL;
        uint64_t k = limit < 0 ? n : std::min<uint64_t>(n, limit);
        for (uint64_t p = pos; p < pos + k; p += d.write_size) {
            const uint64_t m = std::min<uint64_t>(d.write_size, pos + k - p);
            uint8_t* cells = d.data.data() + p;
            const bool erased = std::all_of(cells, cells + d.write_size, [](uint8_t b) { return b == 0xFF; });
            const Bytes old(cells, cells + d.write_size);
            for (uint64_t i = 0; i < m; ++i) cells[i] &= buf[p - pos + i];
            if (!erased && !std::equal(old.begin(), old.end(), cells) && !uniform(cells, d.write_size))
                d.damaged[p / d.write_size] = true;
        }
        return static_cast<int64_t>(k);
    }
    if (d.is_nand()) {
        if (pos % d.write_size || n % d.write_size) return -EINVAL;
        for (uint64_t b = pos / d.erase_size; b <= (pos + n - 1) / d.erase_size; ++b)
            if (d.bad[b]) return -EIO;
        for (uint64_t p = pos / d.write_size; p < (pos + n) / d.write_size; ++p)
            if (d.programmed[p]) return -EIO;
    }
    uint64_t k = limit < 0 ? n : std::min<uint64_t>(n, limit);
    for (uint64_t i = 0; i < k; ++i) {
        if (d.block_protect && d.bp_protected(pos + i, 1)) continue;  // ignored by the chip
        d.data[pos + i] &= buf[i];
    }
    if (d.is_nand() && k)
        for (uint64_t p = pos / d.write_size; p <= (pos + k - 1) / d.write_size; ++p)
            d.programmed[p] = true;
    return static_cast<int64_t>(k);
}

// UBI volume write: only inside an update started with UBI_IOCVOLUP
// (EPERM otherwise, as without direct-write support).  The data goes after
// what the update has received so far, whatever the file position; the
// writes must add up to exactly the announced count, a write beyond it
// fails with EINVAL.  The last byte ends the update and clears its marker.
int64_t ubi_write(Device& d, const uint8_t* buf, uint64_t n, int64_t limit) {
    if (!d.updating) return -EPERM;
    if (static_cast<int64_t>(n) > d.update_bytes - d.update_received) return -EINVAL;
    uint64_t k = limit < 0 ? n : std::min<uint64_t>(n, limit);
    uint64_t at = d.update_received;
    std::copy_n(buf, k, d.data.begin() + at);
    if (k)
        for (uint64_t l = at / d.leb_size; l <= (at + k - 1) / d.leb_size; ++l) d.mapped[l] = true;
    d.update_received += k;
    if (d.update_received == d.update_bytes) {
        d.updating = false;
        d.update_fd = -1;
        d.update_marker = false;
    }
    return static_cast<int64_t>(k);
}

// Block device write at `pos`: bytes replaced; ENOSPC at the end, cut short
// past it.
int64_t block_write(Device& d, uint64_t pos, const uint8_t* buf, uint64_t n, int64_t limit) {
    if (d.is_read_only()) return -EPERM;
    if (pos >= d.size()) return -ENOSPC;
    n = std::min<uint64_t>(n, d.size() - pos);
    uint64_t k = limit < 0 ? n : std::min<uint64_t>(n, limit);
    std::copy_n(buf, k, d.data.begin() + pos);
    return static_cast<int64_t>(k);
}

// Reads, all kinds: from the position up to the device (or volume) size,
// then 0.  A UBI volume refuses reads while it is being updated (EBUSY) and
// after an update that never finished (EBADF: the volume is damaged).
// gluebi reads LEB by LEB, and the part of a LEB that holds a page failing
// its ECC fails whole: the read ends before that part, and the MTD
// character driver returns what came before it, without an error (0 bytes
// when the read starts there).
int64_t dev_read(Device& d, uint64_t pos, uint8_t* buf, uint64_t n, int64_t limit) {
    if (d.kind == Kind::Ubi) {
        if (d.updating) return -EBUSY;
        if (d.update_marker) return -EBADF;
    }
    if (pos >= d.size()) return 0;
    n = std::min<uint64_t>(n, d.size() - pos);
    if (d.is_gluebi()) {
        for (uint64_t part = pos; part < pos + n; part = (part / d.erase_size + 1) * d.erase_size) {
            const uint64_t part_end = std::min<uint64_t>(pos + n, (part / d.erase_size + 1) * d.erase_size);
            bool fails = false;
            for (uint64_t p = part / d.write_size; p <= (part_end - 1) / d.write_size; ++p)
                fails = fails || d.damaged[p];
            if (fails) {
                n = part - pos;
                break;
            }
        }
    }
    uint64_t k = limit < 0 ? n : std::min<uint64_t>(n, limit);
    std::copy_n(d.data.begin() + pos, k, buf);
    return static_cast<int64_t>(k);
}

}  // namespace

// ---------------------------------------------------------------------------
// Device helpers

void Device::put(uint64_t offset, const Bytes& bytes) {
    if (!in_range(*this, offset, bytes.size())) throw std::out_of_range("Device::put " + path);
    std::copy(bytes.begin(), bytes.end(), data.begin() + offset);
    if (bytes.empty()) return;
    uint64_t last = offset + bytes.size() - 1;
    if (is_nand())
        for (uint64_t p = offset / write_size; p <= last / write_size; ++p) programmed[p] = true;
    if (kind == Kind::Ubi)
        for (uint64_t l = offset / leb_size; l <= last / leb_size; ++l) mapped[l] = true;
}

void Device::fill(uint64_t offset, uint64_t length, uint8_t value) {
    put(offset, Bytes(length, value));
}

Bytes Device::get(uint64_t offset, uint64_t length) const {
    if (!in_range(*this, offset, length)) throw std::out_of_range("Device::get " + path);
    return Bytes(data.begin() + offset, data.begin() + offset + length);
}

void Device::set_bad(uint64_t offset, bool is_bad) { bad.at(offset / erase_size) = is_bad; }

void Device::set_locked(uint64_t offset, uint64_t length, bool is_locked) {
    if (length == 0) return;
    for (uint64_t b = offset / erase_size; b <= (offset + length - 1) / erase_size; ++b)
        locked.at(b) = is_locked;
}

bool Device::any_locked(uint64_t offset, uint64_t length) const {
    if (length == 0 || locked.empty()) return false;
    for (uint64_t b = offset / erase_size; b <= (offset + length - 1) / erase_size; ++b)
        if (locked.at(b)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Log

std::string errno_name(int err) {
    if (err == ENOTSUPP_KERNEL) return "ENOTSUPP";
    const char* name = strerrorname_np(err);
    return name ? name : "E" + std::to_string(err);
}

std::string LogEntry::str(bool with_path) const {
    std::string s;
    bool inline_path = false;
    auto range = [&] { return " " + hex(offset) + "+" + hex(length); };
    switch (call) {
    case Call::Open: {
        int acc = flags & O_ACCMODE;
        s = std::string("open ") + (acc == O_RDONLY ? "ro" : acc == O_WRONLY ? "wo" : "rw");
        if (flags & O_PATH) s = "open path";
        if (flags & O_DIRECTORY) s += " dir";
        break;
    }
    case Call::Create: s = "create " + path; inline_path = true; break;
    case Call::Fcntl: s = "fcntl"; break;
    case Call::Readlink: s = "readlink " + path; inline_path = true; break;
    case Call::Close: s = "close"; break;
    case Call::Read: s = "read" + range(); break;
    case Call::Write: s = "write" + range(); break;
    case Call::Lseek: s = "seek " + hex(offset); break;
    case Call::Fstat: s = "fstat"; break;
    case Call::Fsync: s = "fsync"; break;
    case Call::Ftruncate: s = "ftruncate " + hex(length); break;
    case Call::Rename: s = "rename " + path + " " + path2; inline_path = true; break;
    case Call::Unlink: s = "unlink " + path; inline_path = true; break;
    case Call::Opendir: s = "opendir " + path; inline_path = true; break;
    case Call::Readdir: s = "readdir"; break;
    case Call::Closedir: s = "closedir"; break;
    case Call::MemGetInfo: s = "getinfo"; break;
    case Call::MemGetBadBlock: s = "badblock? " + hex(offset); break;
    case Call::MemErase: s = "erase" + range(); break;
    case Call::MemIsLocked: s = "islocked" + range(); break;
    case Call::MemLock: s = "lock" + range(); break;
    case Call::MemUnlock: s = "unlock" + range(); break;
    case Call::UbiEbIsMap: s = "ebismap " + std::to_string(offset); break;
    case Call::UbiVolUp: s = "volup " + hex(length); break;
    case Call::BlkGetSize64: s = "blksize"; break;
    case Call::BlkRoGet: s = "blkroget"; break;
    case Call::IoctlOther: s = "ioctl " + hex(offset); break;
    case Call::Any:
    case Call::Ioctl: s = "?"; break;
    }
    if (result < 0) {
        s += " !" + errno_name(err);
    } else if ((call == Call::Read || call == Call::Write) && result != length) {
        s += " =" + hex(result);
    } else if ((call == Call::MemGetBadBlock || call == Call::MemIsLocked ||
                call == Call::UbiEbIsMap) && result != 0) {
        s += " =" + std::to_string(result);
    }
    if (with_path && !inline_path) s = path + ": " + s;
    return s;
}

Lines SimWorld::render(const std::string& path) const {
    Lines out;
    for (const LogEntry& e : log_)
        if (path.empty() || e.path == path || e.path2 == path) out.push_back(e.str(path.empty()));
    return out;
}

Lines SimWorld::mutations(const std::string& path) const {
    Lines out;
    for (const LogEntry& e : log_) {
        switch (e.call) {
        case Call::Write: case Call::MemErase: case Call::Rename: case Call::Unlink:
        case Call::Create: case Call::Ftruncate: case Call::UbiVolUp:
        case Call::MemLock: case Call::MemUnlock:
        case Call::MemGetBadBlock: case Call::MemIsLocked:
            if (path.empty() || e.path == path || e.path2 == path)
                out.push_back(e.str(path.empty()));
            break;
        default: break;
        }
    }
    return out;
}

int SimWorld::count(Call call, const std::string& path) const {
    return static_cast<int>(std::count_if(log_.begin(), log_.end(), [&](const LogEntry& e) {
        return matches(call, e.call) && (path.empty() || e.path == path || e.path2 == path);
    }));
}

int SimWorld::mutation_count() const {
    return static_cast<int>(
        std::count_if(log_.begin(), log_.end(), [](const LogEntry& e) { return e.mutation; }));
}

// ---------------------------------------------------------------------------
// World set-up

SimWorld::SimWorld() = default;

SimWorld::~SimWorld() {
    uninstall();
    for (auto& [fd, path] : real_fds_) linux_sys_ops.close(fd);
    for (auto& [dir, path] : dirs_) linux_sys_ops.closedir(dir);
}

Device& SimWorld::add_mtd(const std::string& path, uint8_t type, uint32_t size,
                          uint32_t erase_size, uint32_t write_size) {
    // Pages matter to NAND, gluebi and DataFlash: there they must tile the
    // erase blocks; the DataFlash driver shows one page as both.
    const bool paged = type == MTD_NANDFLASH || type == MTD_UBIVOLUME || type == MTD_DATAFLASH;
    if (!erase_size || !write_size || size % erase_size || (paged && erase_size % write_size) ||
        (type == MTD_DATAFLASH && erase_size != write_size))
        throw std::invalid_argument("add_mtd " + path + ": inconsistent geometry");
    auto d = std::make_unique<Device>();
    d->kind = Kind::Mtd;
    d->path = path;
    d->data.assign(size, 0xFF);
    d->mtd_type = type;
    d->erase_size = erase_size;
    d->write_size = write_size;
    d->bad.assign(size / erase_size, false);
    d->locked.assign(size / erase_size, false);
    // The DataFlash and gluebi drivers have no lock calls at all.
    d->locks_supported = type != MTD_DATAFLASH && type != MTD_UBIVOLUME;
    d->programmed.assign(type == MTD_NANDFLASH ? size / write_size : 0, false);
    d->damaged.assign(type == MTD_UBIVOLUME ? blocks_of(size, write_size) : 0, false);
    Device& ref = *d;
    devices_[path] = std::move(d);
    return ref;
}

Device& SimWorld::add_ubi(const std::string& path, uint64_t size, uint32_t leb_size) {
    if (!leb_size) throw std::invalid_argument("add_ubi " + path + ": LEB size 0");
    auto d = std::make_unique<Device>();
    d->kind = Kind::Ubi;
    d->path = path;
    d->data.assign(size, 0xFF);
    d->leb_size = leb_size;
    d->mapped.assign(blocks_of(size, leb_size), false);
    Device& ref = *d;
    devices_[path] = std::move(d);
    return ref;
}

Device& SimWorld::add_block(const std::string& path, uint64_t size) {
    auto d = std::make_unique<Device>();
    d->kind = Kind::Block;
    d->path = path;
    d->data.assign(size, 0);
    Device& ref = *d;
    devices_[path] = std::move(d);
    return ref;
}

Device& SimWorld::device(const std::string& path) {
    auto it = devices_.find(path);
    if (it == devices_.end()) throw std::out_of_range("no simulated device " + path);
    return *it->second;
}

Device* SimWorld::find(const char* path) {
    if (!path) return nullptr;
    auto it = devices_.find(path);
    return it == devices_.end() ? nullptr : it->second.get();
}

int SimWorld::fd_flags(int fd) const {
    if (auto it = fds_.find(fd); it != fds_.end()) return it->second.accmode;
    if (auto it = real_flags_.find(fd); it != real_flags_.end()) return it->second;
    return 0;
}

std::string SimWorld::fd_path(int fd) const {
    if (auto it = fds_.find(fd); it != fds_.end()) return it->second.dev->path;
    if (auto it = real_fds_.find(fd); it != real_fds_.end()) return it->second;
    return "fd " + std::to_string(fd);
}

void SimWorld::set_sysfs_root(const std::string& root) {
    sysfs_root_ = root;
    if (g_world == this) g_table.ubi_sysfs_root = sysfs_root_.c_str();
}

void SimWorld::set_block_sysfs_root(const std::string& root) {
    block_sysfs_root_ = root;
    if (g_world == this) g_table.block_sysfs_root = block_sysfs_root_.c_str();
}

bool Device::is_read_only() const {
    if (read_only) return true;
    if (force_ro.empty()) return false;
    std::ifstream attr(force_ro);
    return attr.get() == '1';
}

void SimWorld::fail(const Fault& fault) { faults_.push_back({fault, 0}); }
void SimWorld::clear_faults() { faults_.clear(); }

void SimWorld::power_cut(int nth, int64_t torn) {
    cut_at_ = nth;
    cut_seen_ = 0;
    cut_torn_ = torn;
}

void SimWorld::reboot() {
    power_off_ = false;
    cut_at_ = 0;
    for (auto& [path, d] : devices_) {
        d->updating = false;  // the marker, if set, stays: the volume is damaged
        d->update_fd = -1;
    }
    fds_.clear();
    for (auto& [fd, path] : real_fds_) linux_sys_ops.close(fd);
    real_fds_.clear();
    real_flags_.clear();
    for (auto& [dir, path] : dirs_) linux_sys_ops.closedir(dir);
    dirs_.clear();
    cache_clear();
}

// ---------------------------------------------------------------------------
// The volatile cache

namespace {

// A volatile write or truncation, applied to a content.
template <class Op>
void apply_data(Bytes& content, const Op& op) {
    if (op.kind == Op::Truncate) {
        content.resize(size_t(op.offset), 0);
        return;
    }
    const size_t end = size_t(op.offset) + op.bytes.size();
    if (content.size() < end) content.resize(end, 0);
    std::copy(op.bytes.begin(), op.bytes.end(), content.begin() + op.offset);
}

}  // namespace

// The inode of a real regular file, known from here on.
int SimWorld::cache_inode(const struct stat& st, const std::string& live) {
    auto key = std::make_pair(st.st_dev, st.st_ino);
    if (auto it = inode_ids_.find(key); it != inode_ids_.end()) {
        if (!live.empty() && inodes_[it->second].live.empty()) inodes_[it->second].live = live;
        return it->second;
    }
    int id = static_cast<int>(inodes_.size());
    inodes_.push_back({false, {}, mode_t(st.st_mode & 07777), live});
    inode_ids_[key] = id;
    return id;
}

// The inode of a real descriptor, or -1 for anything but a regular file.
// Before a change its content is kept as it is (through the descriptor's
// own link, which also reaches a file that has lost its name).
int SimWorld::cache_fd_inode(int fd, bool for_change) {
    struct stat st;
    if (::fstat(fd, &st) || !S_ISREG(st.st_mode)) return -1;
    int id = cache_inode(st, fd_real_path(fd));
    if (for_change && !inodes_[id].has_base) {
        inodes_[id].base = read_path("/proc/self/fd/" + std::to_string(fd));
        inodes_[id].has_base = true;
    }
    return id;
}

// Keeps a file's content before it loses its name.
void SimWorld::cache_base(int inode, const std::string& path) {
    if (inodes_[inode].has_base) return;
    inodes_[inode].base = read_path(path);
    inodes_[inode].has_base = true;
}

// The regular files of a directory before its first volatile change.
void SimWorld::cache_dir(const std::string& dir) {
    if (dir_base_.count(dir)) return;
    std::map<std::string, int>& names = dir_base_[dir];
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names[e->d_name] = cache_inode(st, dir + "/" + e->d_name);
    }
    ::closedir(d);
}

// The regular file that a directory entry names now, or -1.
int SimWorld::cache_entry_inode(const std::string& dir, const std::string& name) {
    struct stat st;
    const std::string path = dir + "/" + name;
    if (::lstat(path.c_str(), &st) || !S_ISREG(st.st_mode)) return -1;
    return cache_inode(st, path);
}

void SimWorld::cache_clear() {
    cache_.clear();
    inodes_.clear();
    inode_ids_.clear();
    dir_base_.clear();
    block_base_.clear();
}

// An open of a real file: one that creates it changes its directory, one
// that truncates it changes its content.
SimWorld::PendingOpen SimWorld::cache_before_open(int dirfd, const char* name, int flags) {
    PendingOpen p;
    if ((flags & (O_PATH | O_DIRECTORY)) || !(flags & (O_CREAT | O_TRUNC))) return p;
    if (!real_place(dirfd, name, &p.dir, &p.name)) return p;
    struct stat st;
    const std::string path = p.dir + "/" + p.name;
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (!exists && (flags & O_CREAT)) {
        cache_dir(p.dir);
        p.create = true;
    } else if (exists && S_ISREG(st.st_mode) && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
        cache_base(cache_inode(st, path), path);
        p.truncate = true;
    }
    return p;
}

void SimWorld::cache_opened(const PendingOpen& p, int fd) {
    struct stat st;
    if ((!p.create && !p.truncate) || ::fstat(fd, &st) || !S_ISREG(st.st_mode)) return;
    const std::string path = p.dir + "/" + p.name;
    if (p.create) {
        inode_ids_.erase(std::make_pair(st.st_dev, st.st_ino));  // a number used again
        int id = cache_inode(st, path);
        inodes_[id].has_base = true;  // nothing of it is on the medium yet
        cache_.push_back({.kind = CachedOp::Create, .inode = id, .dir = p.dir, .name = p.name,
                          .what = "create " + path});
    } else {
        cache_changed(cache_inode(st, path), fd, 0, nullptr, 0, true);
    }
}

// Before a write or truncation of a real descriptor: its file's inode
// (its content kept), or -1.
int SimWorld::cache_before_change(int fd) { return cache_fd_inode(fd, true); }

void SimWorld::cache_changed(int inode, int fd, int64_t offset, const void* buf, int64_t n, bool truncate) {
    if (inode < 0) return;
    const std::string path = fd_real_path(fd);
    CachedOp op{.kind = truncate ? CachedOp::Truncate : CachedOp::Write, .inode = inode, .offset = offset};
    if (truncate) {
        op.what = "truncate " + path + " " + hex(offset);
    } else {
        if (n <= 0) return;
        op.bytes.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + n);
        op.what = "write " + path + " " + hex(offset) + "+" + hex(n);
    }
    cache_.push_back(std::move(op));
}

// A sync of a real descriptor: of a file, its writes and truncations
// reach the medium; of a directory, its entry changes (a rename counts
// as a change of the directory it enters).
void SimWorld::cache_synced(int fd) {
    struct stat st;
    if (::fstat(fd, &st)) return;
    if (S_ISREG(st.st_mode)) {
        auto it = inode_ids_.find(std::make_pair(st.st_dev, st.st_ino));
        if (it == inode_ids_.end()) return;
        for (CachedOp& op : cache_)
            if (!op.synced && op.inode == it->second &&
                (op.kind == CachedOp::Write || op.kind == CachedOp::Truncate)) {
                apply_data(inodes_[op.inode].base, op);
                op.synced = true;
                op.bytes.clear();
            }
    } else if (S_ISDIR(st.st_mode)) {
        const std::string dir = fd_real_path(fd);
        for (CachedOp& op : cache_) {
            if (op.synced || op.kind == CachedOp::Write || op.kind == CachedOp::Truncate) continue;
            if ((op.kind == CachedOp::Rename ? op.dir2 : op.dir) != dir) continue;
            std::map<std::string, int>& in = dir_base_[op.dir];
            switch (op.kind) {
            case CachedOp::Create: in[op.name] = op.inode; break;
            case CachedOp::Unlink: in.erase(op.name); break;
            case CachedOp::Rename:
                if (auto e = in.find(op.name); e != in.end() && e->second == op.inode) in.erase(e);
                dir_base_[op.dir2][op.name2] = op.inode;
                break;
            default: break;
            }
            op.synced = true;
        }
    }
}

void SimWorld::cache_block_write(Device& d, uint64_t pos, const uint8_t* buf, int64_t n) {
    if (n <= 0) return;
    cache_.push_back({.kind = CachedOp::Write, .block = &d, .offset = static_cast<int64_t>(pos),
                      .bytes = Bytes(buf, buf + n), .what = d.path + ": write " + hex(int64_t(pos)) + "+" + hex(n)});
}

void SimWorld::cache_block_synced(Device& d) {
    auto it = block_base_.find(&d);
    if (it == block_base_.end()) return;
    for (CachedOp& op : cache_)
        if (!op.synced && op.block == &d) {
            apply_data(it->second, op);
            op.synced = true;
            op.bytes.clear();
        }
}

// Before a rename (`name2` set) or an unlink of a real regular file: its
// directories as they were, and the content of a file that loses its name.
SimWorld::PendingEntry SimWorld::cache_before_entry(int dirfd, const char* name, int dirfd2, const char* name2) {
    PendingEntry p;
    if (!real_place(dirfd, name, &p.dir, &p.name)) return p;
    if (name2 && !real_place(dirfd2, name2, &p.dir2, &p.name2)) return p;
    cache_dir(p.dir);
    p.inode = cache_entry_inode(p.dir, p.name);
    if (p.inode < 0) return p;  // only regular files are followed
    if (name2) {
        cache_dir(p.dir2);
        p.replaced = cache_entry_inode(p.dir2, p.name2);
        if (p.replaced == p.inode) p.replaced = -1;
        if (p.replaced >= 0) cache_base(p.replaced, p.dir2 + "/" + p.name2);
    } else {
        cache_base(p.inode, p.dir + "/" + p.name);
    }
    p.cached = true;
    return p;
}

void SimWorld::cache_entry_changed(const PendingEntry& p) {
    if (!p.cached) return;
    const std::string from = p.dir + "/" + p.name;
    if (p.dir2.empty()) {
        inodes_[p.inode].live.clear();
        cache_.push_back({.kind = CachedOp::Unlink, .inode = p.inode, .dir = p.dir, .name = p.name,
                          .what = "unlink " + from});
        return;
    }
    const std::string to = p.dir2 + "/" + p.name2;
    inodes_[p.inode].live = to;
    if (p.replaced >= 0) inodes_[p.replaced].live.clear();
    cache_.push_back({.kind = CachedOp::Rename, .inode = p.inode, .dir = p.dir, .name = p.name, .dir2 = p.dir2,
                      .name2 = p.name2, .what = "rename " + from + " " + to});
}

Lines SimWorld::volatile_ops() const {
    Lines out;
    for (const CachedOp& op : cache_)
        if (!op.synced) out.push_back(op.what);
    return out;
}

void SimWorld::crash(const std::vector<bool>& keep) {
    std::vector<bool> kept(cache_.size(), true);
    size_t n = 0;
    for (size_t i = 0; i < cache_.size(); ++i) {
        if (cache_[i].synced) continue;
        if (n >= keep.size()) throw std::invalid_argument("crash: fewer entries than volatile ops");
        kept[i] = keep[n++];
    }
    if (n != keep.size()) throw std::invalid_argument("crash: more entries than volatile ops");

    // Block devices: what was synced, and the writes kept.
    for (auto& [dev, base] : block_base_) {
        dev->data = base;
        for (size_t i = 0; i < cache_.size(); ++i)
            if (cache_[i].block == dev && !cache_[i].synced && kept[i]) apply_data(dev->data, cache_[i]);
    }

    // Directories: the entries before the first change, and the changes
    // kept, among the names that the changes touched.
    std::map<std::string, std::map<std::string, int>> entries = dir_base_;
    std::map<std::string, std::set<std::string>> touched;
    for (size_t i = 0; i < cache_.size(); ++i) {
        const CachedOp& op = cache_[i];
        if (op.kind == CachedOp::Write || op.kind == CachedOp::Truncate) continue;
        touched[op.dir].insert(op.name);
        if (op.kind == CachedOp::Rename) touched[op.dir2].insert(op.name2);
        if (op.synced || !kept[i]) continue;  // a synced change is in the base already
        std::map<std::string, int>& in = entries[op.dir];
        switch (op.kind) {
        case CachedOp::Create: in[op.name] = op.inode; break;
        case CachedOp::Unlink: in.erase(op.name); break;
        case CachedOp::Rename:
            if (auto it = in.find(op.name); it != in.end() && it->second == op.inode) in.erase(it);
            entries[op.dir2][op.name2] = op.inode;
            break;
        default: break;
        }
    }

    // The content of every file that the crash state names, or that had
    // volatile writes where it still lies: read before anything changes.
    std::map<int, Bytes> content;
    auto content_of = [&](int id) -> Bytes& {
        auto it = content.find(id);
        if (it != content.end()) return it->second;
        Bytes c = inodes_[id].has_base ? inodes_[id].base : read_path(inodes_[id].live);
        for (size_t i = 0; i < cache_.size(); ++i) {
            const CachedOp& op = cache_[i];
            if (op.inode == id && !op.synced && kept[i] &&
                (op.kind == CachedOp::Write || op.kind == CachedOp::Truncate))
                apply_data(c, op);
        }
        return content[id] = std::move(c);
    };
    std::vector<std::pair<std::string, int>> files;  // path, inode
    for (const auto& [dir, names] : touched)
        for (const std::string& name : names)
            if (auto it = entries[dir].find(name); it != entries[dir].end()) {
                content_of(it->second);
                files.emplace_back(dir + "/" + name, it->second);
            }
    std::set<int> written;
    for (const CachedOp& op : cache_)
        if (!op.synced && op.inode >= 0 && (op.kind == CachedOp::Write || op.kind == CachedOp::Truncate))
            written.insert(op.inode);
    std::vector<std::pair<std::string, int>> in_place;
    for (int id : written) {
        const std::string& live = inodes_[id].live;
        if (live.empty()) continue;
        const size_t slash = live.rfind('/');
        auto t = touched.find(live.substr(0, slash));
        if (t != touched.end() && t->second.count(live.substr(slash + 1))) continue;
        content_of(id);
        in_place.emplace_back(live, id);
    }

    for (const auto& [dir, names] : touched)
        for (const std::string& name : names) {
            struct stat st;
            const std::string path = dir + "/" + name;
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
        }
    for (const auto& [path, id] : files) create_path(path, content[id], inodes_[id].mode);
    for (const auto& [path, id] : in_place) {
        ::unlink(path.c_str());
        create_path(path, content[id], inodes_[id].mode);
    }
    reboot();
}

std::vector<std::vector<bool>> crash_states(size_t n, size_t sample) {
    std::vector<std::vector<bool>> states;
    if (n <= 12) {
        for (uint64_t mask = 0; mask < (uint64_t(1) << n); ++mask) {
            std::vector<bool> s(n);
            for (size_t i = 0; i < n; ++i) s[i] = mask >> i & 1;
            states.push_back(std::move(s));
        }
        return states;
    }
    std::set<std::vector<bool>> seen;
    for (size_t k = 0; k <= n; ++k) {
        std::vector<bool> s(n);
        for (size_t i = 0; i < k; ++i) s[i] = true;
        seen.insert(s);
        states.push_back(std::move(s));
    }
    std::mt19937_64 random(0x6b7673746f7265);  // fixed: the same states on every run
    for (size_t tries = 0; states.size() < n + 1 + sample && tries < 100 * sample; ++tries) {
        std::vector<bool> s(n);
        for (size_t i = 0; i < n; ++i) s[i] = random() & 1;
        if (seen.insert(s).second) states.push_back(std::move(s));
    }
    return states;
}

// ---------------------------------------------------------------------------
// Admission of a call: power, faults, power cut

SimWorld::Gate SimWorld::admit(Call call, const std::string& path, bool mutating) {
    Gate g;
    if (power_off_) {
        g.proceed = false;
        g.err = EIO;
        return g;
    }
    bool fired = false;
    Fault hit;
    for (auto it = faults_.begin(); it != faults_.end();) {
        if (matches(it->fault.call, call) &&
            (it->fault.path.empty() || it->fault.path == path) && ++it->seen == it->fault.nth) {
            if (!fired) hit = it->fault;
            fired = true;
            it = faults_.erase(it);
        } else {
            ++it;
        }
    }
    if (fired) {
        if (hit.short_count >= 0 && (call == Call::Read || call == Call::Write)) {
            g.limit = hit.short_count;
        } else {
            g.proceed = false;
            g.err = hit.err;
            return g;
        }
    }
    if (mutating) {
        g.mutation = true;
        if (cut_at_ > 0 && ++cut_seen_ == cut_at_) {
            cut_at_ = 0;
            power_off_ = true;
            if (cut_torn_ >= 0) {
                g.torn = true;
                g.limit = g.limit < 0 ? cut_torn_ : std::min(g.limit, cut_torn_);
            }
        }
    }
    return g;
}

void SimWorld::record(LogEntry e, const Gate& gate) {
    SaveErrno keep;
    e.mutation = gate.mutation;
    if (e.result < 0) e.err = keep.saved;
    log_.push_back(std::move(e));
}

// Sets errno from a negative device answer and returns -1, or passes the
// count through.
static int64_t answer(int64_t r) {
    if (r < 0) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
}

static int64_t refuse(int err) {
    errno = err;
    return -1;
}

// ---------------------------------------------------------------------------
// The calls

int SimWorld::do_open(const char* path, int flags, mode_t mode) {
    return open_path(path ? path : "", AT_FDCWD, path, flags, mode);
}

int SimWorld::do_openat(int dirfd, const char* name, int flags, mode_t mode) {
    return open_path(at_path(dirfd, name), dirfd, name, flags, mode);
}

// A path relative to a descriptor, as the log shows it: the directory's
// path and the name joined ("." and "" name the directory itself).
std::string SimWorld::at_path(int dirfd, const char* name) const {
    std::string n = name ? name : "";
    if (dirfd == AT_FDCWD || (!n.empty() && n[0] == '/')) return n;
    std::string dir = fd_path(dirfd);
    if (n.empty() || n == ".") return dir;
    return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + n;
}

// Opens on a registered path act on the simulated device; an open that
// creates a file is a mutation (a power cut can stop it).
int SimWorld::open_path(const std::string& path, int dirfd, const char* name, int flags, mode_t mode) {
    Device* d = find(path.c_str());
    const bool creates = flags & O_CREAT;
    LogEntry e{.call = creates ? Call::Create : Call::Open, .simulated = d != nullptr, .path = path,
               .flags = flags};
    Gate g = admit(e.call, e.path, creates);
    int fd;
    if (!g.proceed || g.torn) {
        fd = static_cast<int>(refuse(g.proceed ? EIO : g.err));
    } else if (!d) {
        const PendingOpen pending = cache_before_open(dirfd, name, flags);
        fd = dirfd == AT_FDCWD ? linux_sys_ops.open(name, flags, mode)
                               : linux_sys_ops.openat(dirfd, name, flags, mode);
        if (fd >= 0) {
            real_fds_[fd] = path;
            real_flags_[fd] = flags;
            SaveErrno keep;
            cache_opened(pending, fd);
        }
    } else if (d->open_errno) {
        fd = static_cast<int>(refuse(d->open_errno));
    } else if (flags & O_DIRECTORY) {
        fd = static_cast<int>(refuse(ENOTDIR));
    } else {
        fd = next_fd_++;
        fds_[fd] = OpenFile{d, flags & O_PATH ? O_PATH : flags & O_ACCMODE, 0};
    }
    e.result = fd;
    record(e, g);
    return fd;
}

int SimWorld::do_close(int fd) {
    auto it = fds_.find(fd);
    LogEntry e{.call = Call::Close, .simulated = it != fds_.end(), .path = fd_path(fd), .flags = fd_flags(fd)};
    Gate g = admit(Call::Close, e.path, false);
    int r;
    if (!g.proceed) {
        r = static_cast<int>(refuse(g.err));
    } else if (it == fds_.end()) {
        r = linux_sys_ops.close(fd);
        real_fds_.erase(fd);  // released even when close reports an error
        real_flags_.erase(fd);
    } else {
        // UBI: closing before the last byte of an update leaves the volume
        // damaged (its update marker stays set).
        Device* d = it->second.dev;
        if (d->updating && d->update_fd == fd) {
            d->updating = false;
            d->update_fd = -1;
        }
        fds_.erase(it);
        r = 0;
    }
    e.result = r;
    record(e, g);
    return r;
}

ssize_t SimWorld::do_read(int fd, void* buf, size_t count) {
    auto it = fds_.find(fd);
    bool simulated = it != fds_.end();
    LogEntry e{.call = Call::Read, .simulated = simulated, .path = fd_path(fd),
               .offset = simulated ? it->second.pos : linux_sys_ops.lseek(fd, 0, SEEK_CUR),
               .length = static_cast<int64_t>(count)};
    Gate g = admit(Call::Read, e.path, false);
    int64_t r;
    if (!g.proceed) {
        r = refuse(g.err);
    } else if (!simulated) {
        r = linux_sys_ops.read(fd, buf, g.limit < 0 ? count : std::min<size_t>(count, g.limit));
    } else if (it->second.accmode == O_WRONLY) {
        r = refuse(EBADF);
    } else {
        OpenFile& f = it->second;
        r = answer(dev_read(*f.dev, f.pos, static_cast<uint8_t*>(buf), count, g.limit));
        if (r > 0) f.pos += r;
    }
    e.result = r;
    record(e, g);
    return r;
}

ssize_t SimWorld::do_write(int fd, const void* buf, size_t count) {
    auto it = fds_.find(fd);
    bool simulated = it != fds_.end();
    LogEntry e{.call = Call::Write, .simulated = simulated, .path = fd_path(fd),
               .offset = simulated ? it->second.pos : linux_sys_ops.lseek(fd, 0, SEEK_CUR),
               .length = static_cast<int64_t>(count), .span = static_cast<int64_t>(count)};
    Gate g = admit(Call::Write, e.path, true);
    int64_t r = -1;
    if (!g.proceed) {
        r = refuse(g.err);
    } else if (!simulated) {
        const int inode = cache_before_change(fd);
        r = linux_sys_ops.write(fd, buf, g.limit < 0 ? count : std::min<size_t>(count, g.limit));
        SaveErrno keep;
        cache_changed(inode, fd, e.offset, buf, r, false);
    } else if (it->second.accmode == O_RDONLY) {
        r = refuse(EBADF);
    } else {
        OpenFile& f = it->second;
        Device& d = *f.dev;
        const uint8_t* p = static_cast<const uint8_t*>(buf);
        e.span = write_span(d, f.pos, count);
        switch (d.kind) {
        case Kind::Mtd: r = answer(mtd_write(d, f.pos, p, count, g.limit, g.torn)); break;
        case Kind::Ubi: r = answer(ubi_write(d, p, count, g.limit)); break;
        case Kind::Block:
            if (!block_base_.count(&d)) block_base_[&d] = d.data;
            r = answer(block_write(d, f.pos, p, count, g.limit));
            cache_block_write(d, f.pos, p, r);
            break;
        }
        if (r > 0 && d.kind != Kind::Ubi) f.pos += r;
    }
    if (g.torn) r = refuse(EIO);
    e.result = r;
    record(e, g);
    return r;
}

// Seeks, all kinds: the new position must lie within 0..size (EINVAL
// otherwise), as the MTD, UBI and block drivers demand.
int64_t SimWorld::do_lseek(int fd, int64_t offset, int whence) {
    auto it = fds_.find(fd);
    bool simulated = it != fds_.end();
    LogEntry e{.call = Call::Lseek, .simulated = simulated, .path = fd_path(fd), .offset = offset};
    Gate g = admit(Call::Lseek, e.path, false);
    int64_t r;
    if (!g.proceed) {
        r = refuse(g.err);
    } else if (!simulated) {
        r = linux_sys_ops.lseek(fd, offset, whence);
    } else {
        OpenFile& f = it->second;
        int64_t base = whence == SEEK_SET ? 0
                       : whence == SEEK_CUR ? f.pos
                       : whence == SEEK_END ? static_cast<int64_t>(f.dev->size())
                                            : -1;
        int64_t to = base + offset;
        if (base < 0 || to < 0 || to > static_cast<int64_t>(f.dev->size())) {
            r = refuse(EINVAL);
        } else {
            f.pos = to;
            r = to;
        }
    }
    if (r >= 0) e.offset = r;
    e.result = r;
    record(e, g);
    return r;
}

// fstat: MTD devices and UBI volumes are character devices, block devices
// are block devices; both report size 0, as device nodes do.
int SimWorld::do_fstat(int fd, struct stat* st) {
    auto it = fds_.find(fd);
    bool simulated = it != fds_.end();
    LogEntry e{.call = Call::Fstat, .simulated = simulated, .path = fd_path(fd), .flags = fd_flags(fd)};
    Gate g = admit(Call::Fstat, e.path, false);
    int r;
    if (!g.proceed) {
        r = static_cast<int>(refuse(g.err));
    } else if (!simulated) {
        r = linux_sys_ops.fstat(fd, st);
    } else {
        const Device& d = *it->second.dev;
        memset(st, 0, sizeof *st);
        bool block = d.kind == Kind::Block;
        st->st_mode = (block ? S_IFBLK : S_IFCHR) | 0660;
        st->st_rdev = block && d.rdev ? d.rdev : makedev(d.kind == Kind::Mtd ? 90 : block ? 8 : 250, 0);
        st->st_nlink = 1;
        st->st_blksize = 4096;
        r = 0;
    }
    e.result = r;
    record(e, g);
    return r;
}

// fsync: the MTD character driver has none (EINVAL); UBI volumes and block
// devices sync.
int SimWorld::do_fsync(int fd) {
    auto it = fds_.find(fd);
    bool simulated = it != fds_.end();
    LogEntry e{.call = Call::Fsync, .simulated = simulated, .path = fd_path(fd)};
    Gate g = admit(Call::Fsync, e.path, false);
    int r;
    if (!g.proceed)
        r = static_cast<int>(refuse(g.err));
    else if (!simulated)
        r = linux_sys_ops.fsync(fd);
    else
        r = it->second.dev->kind == Kind::Mtd ? static_cast<int>(refuse(EINVAL)) : 0;
    if (r == 0 && !simulated) cache_synced(fd);
    if (r == 0 && simulated && it->second.dev->kind == Kind::Block) cache_block_synced(*it->second.dev);
    e.result = r;
    record(e, g);
    return r;
}

// ftruncate: device nodes cannot be truncated (EINVAL).  A real file's
// truncation is a mutating op; torn by the power cut, it does not happen.
int SimWorld::do_ftruncate(int fd, int64_t length) {
    auto it = fds_.find(fd);
    bool simulated = it != fds_.end();
    LogEntry e{.call = Call::Ftruncate, .simulated = simulated, .path = fd_path(fd),
               .length = length};
    Gate g = admit(Call::Ftruncate, e.path, true);
    int r;
    if (!g.proceed)
        r = static_cast<int>(refuse(g.err));
    else if (g.torn)
        r = static_cast<int>(refuse(EIO));
    else if (!simulated) {
        const int inode = cache_before_change(fd);
        r = linux_sys_ops.ftruncate(fd, length);
        SaveErrno keep;
        if (r == 0) cache_changed(inode, fd, length, nullptr, 0, true);
    } else
        r = static_cast<int>(refuse(EINVAL));
    e.result = r;
    record(e, g);
    return r;
}

int SimWorld::do_ioctl(int fd, unsigned long request, void* arg) {
    auto it = fds_.find(fd);
    bool simulated = it != fds_.end();
    Call call = call_of(request);
    LogEntry e{.call = call, .simulated = simulated, .path = fd_path(fd)};
    if (arg && is_erase_record(call)) {
        auto* rec = static_cast<const erase_info_user*>(arg);
        e.offset = rec->start;
        e.length = rec->length;
        if (call == Call::MemErase) e.span = simulated ? erase_span(*it->second.dev, rec->length) : rec->length;
    } else if (arg && call == Call::MemGetBadBlock) {
        e.offset = *static_cast<const int64_t*>(arg);
    } else if (arg && call == Call::UbiEbIsMap) {
        e.offset = *static_cast<const int32_t*>(arg);
    } else if (arg && call == Call::UbiVolUp) {
        e.length = *static_cast<const int64_t*>(arg);
    } else if (call == Call::IoctlOther) {
        e.offset = static_cast<int64_t>(request);
    }
    bool mutating = call == Call::MemErase || call == Call::UbiVolUp;
    Gate g = admit(call, e.path, mutating);
    int r;
    if (!g.proceed) {
        r = static_cast<int>(refuse(g.err));
    } else if (!simulated) {
        // A torn erase or volume update on a real device does not happen.
        r = g.torn ? static_cast<int>(refuse(EIO)) : linux_sys_ops.ioctl(fd, request, arg);
    } else {
        r = sim_ioctl(fd, it->second, call, arg, g);
    }
    if (g.torn) r = static_cast<int>(refuse(EIO));
    e.result = r;
    record(e, g);
    return r;
}

int SimWorld::sim_ioctl(int fd, OpenFile& f, Call call, void* arg, const Gate& g) {
    Device& d = *f.dev;
    if (!arg && call != Call::IoctlOther) return static_cast<int>(refuse(EFAULT));
    switch (d.kind) {
    case Kind::Mtd: {
        auto* rec = static_cast<erase_info_user*>(arg);
        // Erase and the lock changes need a descriptor open for writing.
        if ((call == Call::MemErase || call == Call::MemLock || call == Call::MemUnlock) &&
            f.accmode == O_RDONLY)
            return static_cast<int>(refuse(EPERM));
        switch (call) {
        case Call::MemGetInfo: {
            if (d.getinfo_errno) return static_cast<int>(refuse(d.getinfo_errno));
            auto* info = static_cast<mtd_info_user*>(arg);
            memset(info, 0, sizeof *info);
            info->type = d.mtd_type;
            info->flags = d.mtd_type == MTD_NORFLASH ? MTD_CAP_NORFLASH
                          : d.mtd_type == MTD_NANDFLASH ? MTD_CAP_NANDFLASH
                                                        : MTD_WRITEABLE;
            info->size = static_cast<uint32_t>(d.size());
            info->erasesize = d.erase_size;
            info->writesize = d.write_size;
            info->oobsize = d.is_nand() ? 64 : 0;
            return 0;
        }
        // Bad-block query: 1 for a bad block, 0 for a good one (every
        // block of a flash without bad-block marks is good); EINVAL for an
        // offset outside the device.
        case Call::MemGetBadBlock: {
            int64_t ofs = *static_cast<const int64_t*>(arg);
            if (ofs < 0 || static_cast<uint64_t>(ofs) >= d.size())
                return static_cast<int>(refuse(EINVAL));
            return d.bad[ofs / d.erase_size] ? 1 : 0;
        }
        case Call::MemErase:
            return static_cast<int>(answer(mtd_erase(d, rec->start, rec->length, g.limit)));
        // Locks are kept per erase block.  MEMISLOCKED answers 1 when any
        // block of the range is locked.  Without lock support the kernel
        // answers EOPNOTSUPP to the query, and to the changes 524 (NAND)
        // or EOPNOTSUPP (a driver without lock calls).  With SPI NOR block
        // protection, MEMISLOCKED answers 1 only when the whole range is
        // protected.  The MTD core checks the record first (EINVAL) and
        // answers a length of 0 with 0.
        case Call::MemIsLocked:
            if (!d.locks_supported) return static_cast<int>(refuse(EOPNOTSUPP));
            if (!record_in_range(d, rec->start, rec->length)) return static_cast<int>(refuse(EINVAL));
            if (rec->length == 0) return 0;
            if (d.block_protect) return d.bp && bp_check(d, d.bp, d.tb, rec->start, rec->length, true) ? 1 : 0;
            return d.any_locked(rec->start, rec->length) ? 1 : 0;
        case Call::MemLock:
        case Call::MemUnlock:
            if (!d.locks_supported)
                return static_cast<int>(refuse(d.is_nand() ? ENOTSUPP_KERNEL : EOPNOTSUPP));
            if (!record_in_range(d, rec->start, rec->length)) return static_cast<int>(refuse(EINVAL));
            if (rec->length == 0) return 0;
            if (d.block_protect)
                return static_cast<int>(answer(bp_change(d, rec->start, rec->length, call == Call::MemLock)));
            d.set_locked(rec->start, rec->length, call == Call::MemLock);
            return 0;
        default: return static_cast<int>(refuse(ENOTTY));
        }
    }
    case Kind::Ubi:
        switch (call) {
        // LEB mapping query: 1 if the LEB holds data written since the last
        // update, else 0; EINVAL for a LEB number outside the volume.
        case Call::UbiEbIsMap: {
            if (d.ebismap_errno) return static_cast<int>(refuse(d.ebismap_errno));
            int32_t lnum = *static_cast<const int32_t*>(arg);
            if (lnum < 0 || static_cast<size_t>(lnum) >= d.mapped.size())
                return static_cast<int>(refuse(EINVAL));
            return d.mapped[lnum] ? 1 : 0;
        }
        // Volume update of n bytes: more than the volume holds fails with
        // ENOSPC (a read-only descriptor with EROFS).  The volume is wiped
        // (all 0xFF, no LEB mapped) and, for n > 0, then takes exactly n
        // bytes of writes; until the last one arrives its marker stays set.
        // An op torn by the power cut does not happen at all.
        case Call::UbiVolUp: {
            if (g.torn) return static_cast<int>(refuse(EIO));
            int64_t n = *static_cast<const int64_t*>(arg);
            if (f.accmode == O_RDONLY) return static_cast<int>(refuse(EROFS));
            if (n < 0 || static_cast<uint64_t>(n) > d.size()) return static_cast<int>(refuse(ENOSPC));
            std::fill(d.data.begin(), d.data.end(), 0xFF);
            std::fill(d.mapped.begin(), d.mapped.end(), false);
            d.update_bytes = n;
            d.update_received = 0;
            d.updating = n > 0;
            d.update_marker = n > 0;
            d.update_fd = n > 0 ? fd : -1;
            return 0;
        }
        default: return static_cast<int>(refuse(ENOTTY));
        }
    case Kind::Block:
        if (call == Call::BlkGetSize64) {
            *static_cast<uint64_t*>(arg) = d.size();
            return 0;
        }
        if (call == Call::BlkRoGet) {
            *static_cast<int*>(arg) = d.is_read_only() ? 1 : 0;
            return 0;
        }
        return static_cast<int>(refuse(ENOTTY));
    }
    return static_cast<int>(refuse(ENOTTY));
}

// fcntl: the descriptor's status flags; a simulated device keeps none.
int SimWorld::do_fcntl(int fd, int cmd, int arg) {
    auto it = fds_.find(fd);
    bool simulated = it != fds_.end();
    LogEntry e{.call = Call::Fcntl, .simulated = simulated, .path = fd_path(fd), .flags = fd_flags(fd)};
    Gate g = admit(Call::Fcntl, e.path, false);
    int r;
    if (!g.proceed)
        r = static_cast<int>(refuse(g.err));
    else if (!simulated) {
        r = linux_sys_ops.fcntl(fd, cmd, arg);
        // A duplicate stands for the same file.
        if (r >= 0 && cmd == F_DUPFD_CLOEXEC) {
            real_fds_[r] = e.path;
            real_flags_[r] = e.flags;
        }
    } else if (cmd == F_GETFL)
        r = it->second.accmode;
    else
        r = cmd == F_SETFL ? 0 : static_cast<int>(refuse(EINVAL));
    e.result = r;
    record(e, g);
    return r;
}

// readlink, rename, unlink, opendir and its kin always act on the real
// file system; only the opens know the simulated paths.
ssize_t SimWorld::do_readlinkat(int dirfd, const char* name, char* buf, size_t size) {
    LogEntry e{.call = Call::Readlink, .path = at_path(dirfd, name)};
    Gate g = admit(Call::Readlink, e.path, false);
    ssize_t r;
    if (!g.proceed)
        r = refuse(g.err);
    else
        r = linux_sys_ops.readlinkat(dirfd, name, buf, size);
    e.result = r;
    record(e, g);
    return r;
}

int SimWorld::do_renameat(int from_dir, const char* from, int to_dir, const char* to) {
    LogEntry e{.call = Call::Rename, .path = at_path(from_dir, from), .path2 = at_path(to_dir, to)};
    Gate g = admit(Call::Rename, e.path, true);
    int r;
    if (!g.proceed || g.torn)
        r = static_cast<int>(refuse(g.proceed ? EIO : g.err));
    else {
        const PendingEntry pending = cache_before_entry(from_dir, from, to_dir, to);
        r = linux_sys_ops.renameat(from_dir, from, to_dir, to);
        SaveErrno keep;
        if (r == 0) cache_entry_changed(pending);
    }
    e.result = r;
    record(e, g);
    return r;
}

int SimWorld::do_unlinkat(int dirfd, const char* name, int flags) {
    LogEntry e{.call = Call::Unlink, .path = at_path(dirfd, name)};
    Gate g = admit(Call::Unlink, e.path, true);
    int r;
    if (!g.proceed || g.torn)
        r = static_cast<int>(refuse(g.proceed ? EIO : g.err));
    else {
        const PendingEntry pending =
            flags & AT_REMOVEDIR ? PendingEntry{} : cache_before_entry(dirfd, name, -1, nullptr);
        r = linux_sys_ops.unlinkat(dirfd, name, flags);
        SaveErrno keep;
        if (r == 0) cache_entry_changed(pending);
    }
    e.result = r;
    record(e, g);
    return r;
}

DIR* SimWorld::do_opendir(const char* path) {
    LogEntry e{.call = Call::Opendir, .path = path ? path : ""};
    Gate g = admit(Call::Opendir, e.path, false);
    DIR* r = nullptr;
    if (!g.proceed) {
        refuse(g.err);
    } else {
        r = linux_sys_ops.opendir(path);
        if (r) dirs_[r] = path;
    }
    e.result = r ? 0 : -1;
    record(e, g);
    return r;
}

// fdopendir: the stream takes over a real directory descriptor.
DIR* SimWorld::do_fdopendir(int fd) {
    LogEntry e{.call = Call::Opendir, .path = fd_path(fd), .flags = fd_flags(fd)};
    Gate g = admit(Call::Opendir, e.path, false);
    DIR* r = nullptr;
    if (!g.proceed) {
        refuse(g.err);
    } else if ((r = linux_sys_ops.fdopendir(fd))) {
        dirs_[r] = e.path;
        real_fds_.erase(fd);
        real_flags_.erase(fd);
    }
    e.result = r ? 0 : -1;
    record(e, g);
    return r;
}

struct dirent* SimWorld::do_readdir(DIR* dir) {
    auto it = dirs_.find(dir);
    LogEntry e{.call = Call::Readdir, .path = it != dirs_.end() ? it->second : "dir"};
    Gate g = admit(Call::Readdir, e.path, false);
    struct dirent* r = nullptr;
    if (!g.proceed)
        refuse(g.err);
    else
        r = linux_sys_ops.readdir(dir);
    // The end of the directory is no failure.
    e.result = r || g.proceed ? 0 : -1;
    record(e, g);
    return r;
}

int SimWorld::do_closedir(DIR* dir) {
    auto it = dirs_.find(dir);
    LogEntry e{.call = Call::Closedir, .path = it != dirs_.end() ? it->second : "dir"};
    Gate g = admit(Call::Closedir, e.path, false);
    int r;
    if (!g.proceed) {
        r = static_cast<int>(refuse(g.err));
    } else {
        r = linux_sys_ops.closedir(dir);
        dirs_.erase(dir);
    }
    e.result = r;
    record(e, g);
    return r;
}

// ---------------------------------------------------------------------------
// The table

struct Seam {
    static int open(const char* p, int f, mode_t m) { return g_world->do_open(p, f, m); }
    static int close(int fd) { return g_world->do_close(fd); }
    static ssize_t read(int fd, void* b, size_t n) { return g_world->do_read(fd, b, n); }
    static ssize_t write(int fd, const void* b, size_t n) { return g_world->do_write(fd, b, n); }
    static int64_t lseek(int fd, int64_t o, int w) { return g_world->do_lseek(fd, o, w); }
    static int fstat(int fd, struct stat* st) { return g_world->do_fstat(fd, st); }
    static int fsync(int fd) { return g_world->do_fsync(fd); }
    static int ftruncate(int fd, int64_t n) { return g_world->do_ftruncate(fd, n); }
    static int ioctl(int fd, unsigned long r, void* a) { return g_world->do_ioctl(fd, r, a); }
    static int openat(int d, const char* p, int f, mode_t m) { return g_world->do_openat(d, p, f, m); }
    static int fcntl(int fd, int c, int a) { return g_world->do_fcntl(fd, c, a); }
    static ssize_t readlinkat(int d, const char* p, char* b, size_t n) {
        return g_world->do_readlinkat(d, p, b, n);
    }
    static int renameat(int a, const char* p, int b, const char* q) { return g_world->do_renameat(a, p, b, q); }
    static int unlinkat(int d, const char* p, int f) { return g_world->do_unlinkat(d, p, f); }
    static DIR* opendir(const char* p) { return g_world->do_opendir(p); }
    static DIR* fdopendir(int fd) { return g_world->do_fdopendir(fd); }
    static struct dirent* readdir(DIR* d) { return g_world->do_readdir(d); }
    static int closedir(DIR* d) { return g_world->do_closedir(d); }
};

void SimWorld::install() {
    // Starting from the real table keeps any entry added later working
    // (unlogged) until the world learns about it.
    g_table = linux_sys_ops;
    g_table.open = Seam::open;
    g_table.close = Seam::close;
    g_table.read = Seam::read;
    g_table.write = Seam::write;
    g_table.lseek = Seam::lseek;
    g_table.fstat = Seam::fstat;
    g_table.fsync = Seam::fsync;
    g_table.ftruncate = Seam::ftruncate;
    g_table.ioctl = Seam::ioctl;
    g_table.openat = Seam::openat;
    g_table.fcntl = Seam::fcntl;
    g_table.readlinkat = Seam::readlinkat;
    g_table.renameat = Seam::renameat;
    g_table.unlinkat = Seam::unlinkat;
    g_table.opendir = Seam::opendir;
    g_table.fdopendir = Seam::fdopendir;
    g_table.readdir = Seam::readdir;
    g_table.closedir = Seam::closedir;
    g_table.ubi_sysfs_root = sysfs_root_.c_str();
    g_table.block_sysfs_root = block_sysfs_root_.c_str();
    g_world = this;
    sys = &g_table;
}

void SimWorld::uninstall() {
    if (g_world != this) return;
    g_world = nullptr;
    sys = &linux_sys_ops;
}

// ---------------------------------------------------------------------------
// Real files and fixture trees

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

UbiSysfs::UbiSysfs() {
    std::string v = dir_ / "version";
    std::ofstream(v) << "1\n";
}

void UbiSysfs::add_volume(int dev, int vol, const std::string& name) {
    std::string device = "ubi" + std::to_string(dev);
    std::filesystem::create_directories(dir_ / device);
    add_entry(device + "_" + std::to_string(vol), (name + "\n").c_str());
}

void UbiSysfs::add_entry(const std::string& entry, const char* name_contents) {
    std::filesystem::create_directories(dir_ / entry);
    if (name_contents) std::ofstream(dir_ / entry + "/name") << name_contents;
}

}  // namespace sim
