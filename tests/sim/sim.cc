// SPDX-License-Identifier: MIT
// Simulated flash devices behind the platform seam: the world, its log,
// the admission of each call (power, faults, power cut), the calls
// themselves and the table that `sys` points at.  The rules of each kind
// of device are in sim_mtd.cc, sim_ubi.cc and sim_block.cc, the volatile
// cache in sim_cache.cc.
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
#include <stdexcept>

#ifndef KVSTORE_SIM_WITHOUT_GTEST
#include <gtest/gtest.h>
#endif

#include "sim/rules.h"

namespace sim {

// The sign is printed apart from the magnitude, so a negative offset reads as "-0x200" and not as
// a 16-digit two's complement number. The longest result is a sign, "0x" and 16 digits, which fits
// the buffer.
std::string hex(int64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, v < 0 ? "-0x%llx" : "0x%llx",
             static_cast<unsigned long long>(v < 0 ? -v : v));
    return buf;
}

namespace {

// The world that the table's functions forward to, or null when none is installed. It is not
// owned: install() sets it, and uninstall() clears it, which the destructor also calls.
SimWorld* g_world = nullptr;
// It has static storage because `sys` points at it while a world is installed. Only one world can
// be active at a time, since they would all share this table.
SysOps g_table;

// Keeps errno across the bookkeeping that follows a call.
struct SaveErrno {
    // errno is captured when the object is made, so it has to be declared straight after the call
    // whose errno counts, before anything else can change it. The destructor puts the value back
    // on every way out of the scope.
    int saved = errno;
    ~SaveErrno() { errno = saved; }
};

// Translates a request number into the name that faults, counts and the log use. A request without
// a case becomes IoctlOther, and do_ioctl then logs the raw number in the offset field so that it
// can still be told apart.
Call call_of(unsigned long request) {
    switch (request) {
    case MEMGETINFO: return Call::MemGetInfo;
    case MEMGETBADBLOCK: return Call::MemGetBadBlock;
    case MEMERASE: return Call::MemErase;
    case MEMISLOCKED: return Call::MemIsLocked;
    case MEMLOCK: return Call::MemLock;
    case MEMUNLOCK: return Call::MemUnlock;
    case MEMREAD: return Call::MemRead;
    case ECCGETSTATS: return Call::EccGetStats;
    case UBI_IOCEBISMAP: return Call::UbiEbIsMap;
    case UBI_IOCVOLUP: return Call::UbiVolUp;
    case BLKGETSIZE64: return Call::BlkGetSize64;
    case BLKROGET: return Call::BlkRoGet;
    default: return Call::IoctlOther;
    }
}

// Depends on the order of the enumerators in Call: whatever compares at or above MemGetInfo counts
// as an ioctl. A call of another sort placed there would start to match faults and counts set on
// Call::Ioctl.
bool is_ioctl(Call c) { return c >= Call::MemGetInfo; }

// The wildcards work only on the `want` side: Any takes every call, and Ioctl takes the whole
// group that is_ioctl() accepts. Swapping the arguments would make a wildcard match nothing but
// itself.
bool matches(Call want, Call got) {
    return want == Call::Any || want == got || (want == Call::Ioctl && is_ioctl(got));
}

// The four requests whose argument is an erase_info_user record. do_ioctl casts the argument on
// the strength of this answer, so a request with another argument type must not be added here.
bool is_erase_record(Call c) {
    return c == Call::MemErase || c == Call::MemIsLocked || c == Call::MemLock ||
           c == Call::MemUnlock;
}

// Device ranges are checked in 64 bits so that no record wraps around.
bool in_range(const Device& d, uint64_t offset, uint64_t length) {
    // The offset is tested first so that the subtraction cannot go below zero, while offset +
    // length could wrap for a huge length. With size 0x1000 and offset 0xff0, a length of 0x10
    // passes and 0x20 does not. Offset equal to the size passes with length 0.
    return offset <= d.size() && length <= d.size() - offset;
}

// Rounds up, so a partial last unit gets an entry of its own: size 10 with unit 4 gives 3. A unit
// of 0 gives 0 instead of dividing by it.
uint64_t blocks_of(uint64_t size, uint32_t unit) { return unit ? (size + unit - 1) / unit : 0; }

// Reads, all kinds: from the position up to the device (or volume) size,
// then 0.  A UBI volume refuses reads while it is being updated (EBUSY) and
// after an update that never finished (EBADF: the volume is damaged).
// gluebi reads LEB by LEB, and the part of a LEB that holds a page failing
// its ECC fails whole: the read ends before that part, and the MTD
// character driver returns what came before it, without an error (0 bytes
// when the read starts there).  An MTD cell in `misread` comes back with
// its bits flipped.
int64_t dev_read(Device& d, uint64_t pos, uint8_t* buf, uint64_t n, int64_t limit) {
    if (d.kind == Kind::Ubi) {
        if (d.updating) return -EBUSY;
        if (d.update_marker) return -EBADF;
    }
    if (pos >= d.size()) return 0;
    n = std::min<uint64_t>(n, d.size() - pos);
    if (d.is_gluebi()) {
        // Each step goes to the start of the next LEB, so only the first part can begin inside
        // one. With LEBs of 0x1000 and pages of 0x200, a read of 0x1000 at 0x1800 is checked as
        // 0x1800..0x2000 (pages 12 to 15) and 0x2000..0x2800 (pages 16 to 19). If page 18 is
        // damaged, n becomes 0x800.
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
    // The limit of an injected short read is applied last, after the device size and damaged pages
    // have cut the length. A negative limit means that there is none.
    uint64_t k = limit < 0 ? n : std::min<uint64_t>(n, limit);
    std::copy_n(d.data.begin() + pos, k, buf);
    // ECC is charged for the k bytes really delivered, not for those asked for. With null stats
    // only the device's own counters change.
    if (d.is_nand() && k) nand_ecc(d, pos, k, nullptr);
    // The flips are applied to the caller's buffer alone, so the stored data stays as it was and
    // the same cell misreads again on the next read. The map is ordered by byte offset, which lets
    // lower_bound skip the cells before the read.
    if (d.kind == Kind::Mtd)
        for (auto it = d.misread.lower_bound(pos); it != d.misread.end() && it->first < pos + k; ++it)
            buf[it->first - pos] ^= it->second;
    return static_cast<int64_t>(k);
}

}  // namespace


// ---------------------------------------------------------------------------
// Device helpers

void Device::put(uint64_t offset, const Bytes& bytes) {
    // Places bytes directly, without the write rules of the device kind, the admission of calls or
    // the log. The range is checked before the first byte is copied, so a throw leaves the device
    // unchanged.
    if (!in_range(*this, offset, bytes.size())) throw std::out_of_range("Device::put " + path);
    std::copy(bytes.begin(), bytes.end(), data.begin() + offset);
    // Without this return an empty put at offset 0 would make `last` wrap to the largest 64-bit
    // value, and the loops below would run far past their vectors.
    if (bytes.empty()) return;
    uint64_t last = offset + bytes.size() - 1;
    // A page that is touched only in part counts as programmed. With pages of 0x800, 0x200 bytes
    // at 0x700 end at 0x8ff, so pages 0 and 1 are both marked. LEBs are marked as mapped in the
    // same way below.
    if (is_nand())
        for (uint64_t p = offset / write_size; p <= last / write_size; ++p) programmed[p] = true;
    if (kind == Kind::Ubi)
        for (uint64_t l = offset / leb_size; l <= last / leb_size; ++l) mapped[l] = true;
}

// Goes through put(), so the range counts as programmed or mapped even when the value is 0xFF.
void Device::fill(uint64_t offset, uint64_t length, uint8_t value) {
    put(offset, Bytes(length, value));
}

// Returns a copy of the stored bytes as they are: no flips from `misread`, no ECC counting, and no
// refusal during a volume update. A test can therefore compare contents without disturbing the
// device.
Bytes Device::get(uint64_t offset, uint64_t length) const {
    if (!in_range(*this, offset, length)) throw std::out_of_range("Device::get " + path);
    return Bytes(data.begin() + offset, data.begin() + offset + length);
}

// ---------------------------------------------------------------------------
// Log

std::string errno_name(int err) {
    // This value is internal to the kernel and has no name in the C library, so it is handled
    // before the lookup. Other numbers that the library cannot name come out as "E" and the
    // number, such as "E999".
    if (err == ENOTSUPP_KERNEL) return "ENOTSUPP";
    const char* name = strerrorname_np(err);
    return name ? name : "E" + std::to_string(err);
}

// Builds the call with its arguments, then adds a suffix only where the outcome is worth telling:
// " !EIO" for a failure, " =0x200" for a short transfer. The descriptor that a successful open
// returns is not shown, so expected lines do not depend on descriptor numbers.
std::string LogEntry::str(bool with_path) const {
    std::string s;
    bool inline_path = false;
    auto range = [&] { return " " + hex(offset) + "+" + hex(length); };
    switch (call) {
    case Call::Open: {
        int acc = flags & O_ACCMODE;
        s = std::string("open ") + (acc == O_RDONLY ? "ro" : acc == O_WRONLY ? "wo" : "rw");
        // O_PATH replaces the access mode in the text, because such a descriptor has none of its
        // own. The order matters: O_DIRECTORY is appended afterwards, giving "open path dir".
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
    case Call::MemRead: s = "memread" + range(); break;
    case Call::EccGetStats: s = "eccstats"; break;
    case Call::UbiEbIsMap: s = "ebismap " + std::to_string(offset); break;
    case Call::UbiVolUp: s = "volup " + hex(length); break;
    case Call::BlkGetSize64: s = "blksize"; break;
    case Call::BlkRoGet: s = "blkroget"; break;
    case Call::IoctlOther: s = "ioctl " + hex(offset); break;
    case Call::Any:
    case Call::Ioctl: s = "?"; break;
    }
    // A failure hides any count. Otherwise a read or write shows its result only when it differs
    // from the length asked for, as in "write 0x0+0x800 =0x200", and the yes/no queries only when
    // the answer is not 0, as in "badblock? 0x20000 =1".
    if (result < 0) {
        s += " !" + errno_name(err);
    } else if ((call == Call::Read || call == Call::Write) && result != length) {
        s += " =" + hex(result);
    } else if ((call == Call::MemGetBadBlock || call == Call::MemIsLocked ||
                call == Call::UbiEbIsMap) && result != 0) {
        s += " =" + std::to_string(result);
    }
    // Calls that already have their path in the text are marked inline_path, so that the path is
    // not given twice.
    if (with_path && !inline_path) s = path + ": " + s;
    return s;
}

// An empty path selects the whole log and prefixes each line with its path; a given path selects
// its own entries and drops the prefix. A rename is found under its old and its new name.
Lines SimWorld::render(const std::string& path) const {
    Lines out;
    for (const LogEntry& e : log_)
        if (path.empty() || e.path == path || e.path2 == path) out.push_back(e.str(path.empty()));
    return out;
}

// This selection is wider than LogEntry::mutation: lock, unlock, bad-block and lock-state calls
// are listed as well, although admission does not treat them as mutating. Its size can therefore
// differ from mutation_count(). Refused calls are listed too, with their error.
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

// Counts the operations that got as far as the power-cut counter; those refused by a fault or by
// lost power are left out, because admit() returns before it sets the flag. For a run logged from
// its start, the values 1 to this count are the `nth` that power_cut() can hit.
int SimWorld::mutation_count() const {
    return static_cast<int>(
        std::count_if(log_.begin(), log_.end(), [](const LogEntry& e) { return e.mutation; }));
}

// ---------------------------------------------------------------------------
// World set-up

SimWorld::SimWorld() = default;

// Uninstalling comes first, so that `sys` no longer leads to a world that is being torn down. The
// remaining descriptors and streams are then closed through the real table, past the gate and the
// log.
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
    // Zero units are tested before they are used as divisors. The size must be a whole number of
    // erase blocks because `bad` and `locked` hold one entry for each block: 0x20000 with blocks
    // of 0x4000 gives 8 entries, while 0x21000 is refused.
    if (!erase_size || !write_size || size % erase_size || (paged && erase_size % write_size) ||
        (type == MTD_DATAFLASH && erase_size != write_size))
        throw std::invalid_argument("add_mtd " + path + ": inconsistent geometry");
    // The device lives on the heap behind a unique_ptr, so the returned reference stays valid as
    // more devices are added. Adding the same path again destroys the earlier device, and no
    // reference or open descriptor to it may be used after that.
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
    // The page vectors are filled only for the types whose rules look at them and stay empty for
    // the rest. Code that indexes them must check the type first, as put() and dev_read() do.
    d->programmed.assign(type == MTD_NANDFLASH ? size / write_size : 0, false);
    d->flips.assign(type == MTD_NANDFLASH ? size / write_size : 0, 0);
    d->uncorrectable.assign(type == MTD_NANDFLASH ? size / write_size : 0, false);
    d->damaged.assign(type == MTD_UBIVOLUME ? blocks_of(size, write_size) : 0, false);
    Device& ref = *d;
    devices_[path] = std::move(d);
    return ref;
}

// The volume size need not be a multiple of the LEB size: 0x2800 bytes with LEBs of 0x1000 get
// three `mapped` entries, the last for a partial LEB. The content starts as 0xFF with nothing
// mapped.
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

// A block device starts as zeros, unlike the flash kinds, which start as 0xFF.
Device& SimWorld::add_block(const std::string& path, uint64_t size) {
    auto d = std::make_unique<Device>();
    d->kind = Kind::Block;
    d->path = path;
    d->data.assign(size, 0);
    Device& ref = *d;
    devices_[path] = std::move(d);
    return ref;
}

// An unknown path throws here, as a mistake in the test. find() returns null instead, because on
// an open it simply means that the path belongs to the real file system.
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

// A simulated descriptor yields its access mode (or O_PATH), a real one the full flags it was
// opened with. An unknown descriptor yields 0, which looks the same as O_RDONLY.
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

// Assigning the string can move its buffer, and the table holds a bare pointer into it, so the
// pointer has to be refreshed while this world is installed. Otherwise install() picks it up. The
// two setters below do the same.
void SimWorld::set_sysfs_root(const std::string& root) {
    sysfs_root_ = root;
    if (g_world == this) g_table.ubi_sysfs_root = sysfs_root_.c_str();
}

void SimWorld::set_mtd_sysfs_root(const std::string& root) {
    mtd_sysfs_root_ = root;
    if (g_world == this) g_table.mtd_sysfs_root = mtd_sysfs_root_.c_str();
}

void SimWorld::set_block_sysfs_root(const std::string& root) {
    block_sysfs_root_ = root;
    if (g_world == this) g_table.block_sysfs_root = block_sysfs_root_.c_str();
}

// The second member counts the matching calls seen so far. It starts at 0 here, so `nth` is
// counted from this moment and not from the start of the log.
void SimWorld::fail(const Fault& fault) { faults_.push_back({fault, 0}); }
void SimWorld::clear_faults() { faults_.clear(); }

// Mutating calls are counted from here on, and nth = 0 disarms the cut. With `torn` negative the
// chosen operation completes and the power fails after it; with 0 or more, that many bytes at most
// are applied and the call itself fails.
void SimWorld::power_cut(int nth, int64_t torn) {
    cut_at_ = nth;
    cut_seen_ = 0;
    cut_torn_ = torn;
}

// Models what a restart loses: descriptors, streams, running updates and the cache state. Pending
// faults and the log are kept, and next_fd_ is not reset, so an old simulated descriptor number is
// not given out again.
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
    end_reads_.clear();
    for (auto& [dir, path] : dirs_) linux_sys_ops.closedir(dir);
    dirs_.clear();
    cache_clear();
}

// ---------------------------------------------------------------------------
// Admission of a call: power, faults, power cut

SimWorld::Gate SimWorld::admit(Call call, const std::string& path, bool mutating) {
    // Decides the fate of a call before anything is touched. The order is power, then faults, then
    // the power cut, and each do_ method must obey the result: `proceed` and `err` for a refusal,
    // `limit` for a partial transfer, `torn` for an operation interrupted by the cut.
    Gate g;
    // Returning here also means that calls made without power do not advance the fault counters.
    if (power_off_) {
        g.proceed = false;
        g.err = EIO;
        return g;
    }
    bool fired = false;
    Fault hit;
    // Every matching fault counts the call, even after another has fired, so that their numbering
    // stays independent. With nth = 3 two matching calls pass, and the third fires and removes the
    // fault. If several fire on one call, the first one added decides and the others are used up.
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
        // A short count has a meaning only for reads and writes; on another call the fault refuses
        // it with its errno. That return also skips the block below, so a refused operation is
        // neither flagged as a mutation nor counted towards the power cut.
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
            // This affects the calls that follow. The present one still goes ahead, in full or up
            // to the torn limit, because the power check above has already been passed.
            power_off_ = true;
            if (cut_torn_ >= 0) {
                g.torn = true;
                // A short write and a cut can fall on the same call, and then the smaller limit
                // holds: a short count of 512 and a cut after 100 bytes apply 100.
                g.limit = g.limit < 0 ? cut_torn_ : std::min(g.limit, cut_torn_);
            }
        }
    }
    return g;
}

// Must run while errno still belongs to the call. The value is saved first because growing the log
// may change it, goes into the entry only for a negative result, and is restored for the caller on
// return.
void SimWorld::record(LogEntry e, const Gate& gate) {
    SaveErrno keep;
    e.mutation = gate.mutation;
    if (e.result < 0) e.err = keep.saved;
    log_.push_back(std::move(e));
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
    // An absolute name ignores the directory, as the kernel does. "/tmp/d" and "x" give
    // "/tmp/d/x", and the separator is left out when the directory already ends in one, so "/"
    // gives "/x".
    std::string n = name ? name : "";
    if (dirfd == AT_FDCWD || (!n.empty() && n[0] == '/')) return n;
    std::string dir = fd_path(dirfd);
    if (n.empty() || n == ".") return dir;
    return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + n;
}

// Opens on a registered path act on the simulated device; an open that
// creates a file is a mutation (a power cut can stop it).
int SimWorld::open_path(const std::string& path, int dirfd, const char* name, int flags, mode_t mode) {
    // The lookup compares the text of the path, so a registered device is met only under the exact
    // spelling it was added with. A symbolic link or an extra ".." leads to the real file system.
    Device* d = find(path.c_str());
    const bool creates = flags & O_CREAT;
    LogEntry e{.call = creates ? Call::Create : Call::Open, .simulated = d != nullptr, .path = path,
               .flags = flags};
    Gate g = admit(e.call, e.path, creates);
    int fd;
    // Creating a file cannot be half done, so a torn create does not happen at all, whatever the
    // torn length, and reports EIO.
    if (!g.proceed || g.torn) {
        fd = static_cast<int>(refuse(g.proceed ? EIO : g.err));
    } else if (!d) {
        // The cache is consulted before the open and completed after it, because an open with
        // O_CREAT or O_TRUNC can change the file that it would have to look at.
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
        // This number comes from a counter and means nothing to the kernel. It works only through
        // the table, where each call looks in fds_ before turning to the real system.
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
    // A refused close leaves the descriptor open and registered, so a later call can still use it;
    // what is left over is closed by reboot() or the destructor.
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
        // Only the descriptor that started the update ends it; closing another one on the same
        // volume leaves the update running.
        if (d->updating && d->update_fd == fd) {
            d->updating = false;
            d->update_fd = -1;
        }
        fds_.erase(it);
        r = 0;
    }
    // The number may be handed out again by the kernel, and the new file must not inherit the old
    // streak of reads at the end.
    end_reads_.erase(fd);
    e.result = r;
    record(e, g);
    return r;
}

ssize_t SimWorld::do_read(int fd, void* buf, size_t count) {
    auto it = fds_.find(fd);
    bool simulated = it != fds_.end();
    // The position is taken before the call, since the read moves it. For a real file it is asked
    // of the kernel directly, so this extra seek is neither logged nor counted by faults.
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
    // Watches for a loop that treats the end of the data as a reason to retry. Only consecutive
    // zero results for a non-empty request count; data, an error or an empty request starts the
    // streak over. END_READS_BOUND such reads pass and the next one is reported.
    if (r != 0 || count == 0) {
        end_reads_.erase(fd);
    } else if (++end_reads_[fd] > END_READS_BOUND) {
#ifndef KVSTORE_SIM_WITHOUT_GTEST
        ADD_FAILURE() << e.path << ": read " << end_reads_[fd]
                      << " times in a row at the end of the device: a read that meets the end is retried for ever";
#else
        fprintf(stderr, "%s: read %d times in a row at the end of the device: a read that meets the end is retried for ever\n",
                e.path.c_str(), end_reads_[fd]);
        abort();
#endif
        // Returning an error instead of another 0 gives the looping caller a reason to stop, so
        // that the test can end and show the failure.
        r = refuse(EIO);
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
        // The cache is asked before the write and told after it with the count that was really
        // written, so the two calls must enclose the write. The saved errno is that of the write.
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
        // Replaces the plain byte count by what a power cut can tear of this write. It must be
        // computed before the write, while the position is still the starting one.
        e.span = write_span(d, f.pos, count);
        switch (d.kind) {
        case Kind::Mtd: r = answer(mtd_write(d, f.pos, p, count, g.limit, g.torn)); break;
        case Kind::Ubi: r = answer(ubi_write(d, p, count, g.limit)); break;
        case Kind::Block:
            // Copies the contents as they stand before the first write, for use by the cache.
            // After block_write the old bytes would be gone, so the copy has to come first.
            if (!block_base_.count(&d)) block_base_[&d] = d.data;
            r = answer(block_write(d, f.pos, p, count, g.limit));
            cache_block_write(d, f.pos, p, r);
            break;
        }
        // UBI update data carries no position, as ubi_write takes none, so the position of such a
        // descriptor stays where it is.
        if (r > 0 && d.kind != Kind::Ubi) f.pos += r;
    }
    // The bytes up to the limit have been applied by now, but the caller sees only EIO, as it
    // would not learn how far the write got.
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
        // An unknown `whence` gives the base -1, which the check below refuses. A position equal
        // to the size is accepted, so SEEK_END with offset 0 works and returns the size.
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
    // The log shows where a successful seek ended, so SEEK_END with 0 on a device of 0x1000 bytes
    // reads "seek 0x1000". A failed one keeps the offset that was asked for.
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
        // A block device with an `rdev` of its own reports that one. Otherwise the major depends
        // on the kind (90, 8 or 250), and the minor is the device's own for MTD and 0 for the
        // others.
        st->st_rdev = block && d.rdev ? d.rdev
                      : makedev(d.kind == Kind::Mtd ? 90 : block ? 8 : 250, d.kind == Kind::Mtd ? d.minor : 0);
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
    // Only a sync that succeeded may tell the cache that the data is durable. One refused by a
    // fault or by lost power leaves the cache state as it was.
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
    // Flagged as mutating before the kind of descriptor is looked at, so even a truncation that a
    // simulated device refuses with EINVAL takes a place in the power-cut count.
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
    // The arguments are copied into the entry before admission, so that a refused call is still
    // logged with its range. A null argument is skipped here and leaves the fields at their
    // defaults.
    if (arg && is_erase_record(call)) {
        auto* rec = static_cast<const erase_info_user*>(arg);
        e.offset = rec->start;
        e.length = rec->length;
        // For a simulated device the span is what a power cut can tear of the erase, as
        // erase_span() works it out; for a real one it is the whole length.
        if (call == Call::MemErase) e.span = simulated ? erase_span(*it->second.dev, rec->length) : rec->length;
    } else if (arg && call == Call::MemGetBadBlock) {
        e.offset = *static_cast<const int64_t*>(arg);
    } else if (arg && call == Call::UbiEbIsMap) {
        e.offset = *static_cast<const int32_t*>(arg);
    } else if (arg && call == Call::UbiVolUp) {
        e.length = *static_cast<const int64_t*>(arg);
    } else if (call == Call::IoctlOther) {
        e.offset = static_cast<int64_t>(request);
    } else if (arg && call == Call::MemRead) {
        auto* req = static_cast<const mtd_read_req*>(arg);
        e.offset = static_cast<int64_t>(req->start);
        e.length = static_cast<int64_t>(req->len);
    }
    // Locking and unlocking are not in this list, so a power cut cannot land on them, although
    // mutations() shows them.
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
    // The simulated device has already applied what the limit allowed; the caller is told only
    // that the call failed.
    if (g.torn) r = static_cast<int>(refuse(EIO));
    e.result = r;
    record(e, g);
    return r;
}

int SimWorld::sim_ioctl(int fd, OpenFile& f, Call call, void* arg, const Gate& g) {
    Device& d = *f.dev;
    // Known requests need an argument, so the rules of each kind may use it without a null check.
    // An unknown request is passed on, so that the device kind decides how to refuse it.
    if (!arg && call != Call::IoctlOther) return static_cast<int>(refuse(EFAULT));
    switch (d.kind) {
    case Kind::Mtd: return mtd_ioctl(d, f.accmode, call, arg, g.limit);
    case Kind::Ubi: return ubi_ioctl(d, fd, f.accmode, call, arg, g.torn);
    case Kind::Block: return block_ioctl(d, call, arg);
    }
    return static_cast<int>(refuse(ENOTTY));
}

// fcntl: the descriptor's status flags; a simulated device keeps none.
int SimWorld::do_fcntl(int fd, int cmd, int arg) {
    auto it = fds_.find(fd);
    bool simulated = it != fds_.end();
    LogEntry e{.call = Call::Fcntl, .simulated = simulated, .path = fd_path(fd), .flags = fd_flags(fd)};
    Gate g = admit(Call::Fcntl, e.path, false);
    // A simulated descriptor answers F_GETFL with its stored mode, accepts F_SETFL without keeping
    // anything, and refuses other commands with EINVAL. F_DUPFD_CLOEXEC therefore works on real
    // files only.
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
    // Admission sees only the old name, so a fault set on the new name does not fire here,
    // although the log finds the entry under both.
    Gate g = admit(Call::Rename, e.path, true);
    int r;
    if (!g.proceed || g.torn)
        r = static_cast<int>(refuse(g.proceed ? EIO : g.err));
    else {
        // Both names are looked up before the rename, since afterwards the old one is gone and the
        // new one refers to another file. The cache is told only when the rename succeeded.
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
        // Removing a directory passes an empty entry, so that the cache does not look the name up
        // as a file.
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
        // Keyed by the stream pointer, so that later readdir and closedir calls can be logged, and
        // matched by faults, under the path of their directory.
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
        // The stream now owns the descriptor and closedir will close it. Left in this table, it
        // would be closed a second time by reboot() or the destructor, perhaps after the number
        // had gone to another file. When fdopendir fails, the caller keeps it and it stays
        // registered.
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
    // As with close, a refused call leaves the stream open and registered for reboot() or the
    // destructor to release.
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
    // The table holds plain function pointers, which cannot carry an object, so each entry finds
    // its world through g_world. They may be called only while a world is installed.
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
    // As a kernel before 5.6: every path is walked one entry at a time,
    // through the calls that the world logs and fails.
    static int openat2(int, const char*, const OpenHow*, size_t) {
        // Neither admission nor the log sees this call, so faults and lost power do not change its
        // answer.
        errno = ENOSYS;
        return -1;
    }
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
    g_table.openat2 = Seam::openat2;
    g_table.fcntl = Seam::fcntl;
    g_table.readlinkat = Seam::readlinkat;
    g_table.renameat = Seam::renameat;
    g_table.unlinkat = Seam::unlinkat;
    g_table.opendir = Seam::opendir;
    g_table.fdopendir = Seam::fdopendir;
    g_table.readdir = Seam::readdir;
    g_table.closedir = Seam::closedir;
    // These pointers borrow from the world's own strings, so they hold only while the world lives
    // and the strings are unchanged; the setters refresh them.
    g_table.ubi_sysfs_root = sysfs_root_.c_str();
    g_table.block_sysfs_root = block_sysfs_root_.c_str();
    g_table.mtd_sysfs_root = mtd_sysfs_root_.c_str();
    // Set before `sys` is switched, so that no call through the table meets a null world.
    // Installing over another world simply replaces it.
    g_world = this;
    sys = &g_table;
}

void SimWorld::uninstall() {
    // Only the active world may detach the table, so destroying a world that another has replaced
    // does not cut off the newer one. It also makes a second call harmless.
    if (g_world != this) return;
    g_world = nullptr;
    sys = &linux_sys_ops;
}

}  // namespace sim
