// SPDX-License-Identifier: MIT
// Simulated flash devices behind the platform seam.
//
// A SimWorld holds named devices (MTD character devices, UBI volumes, block
// devices).  While it is installed, `sys` points at a table whose entries
// forward to it: calls on a registered path, or on a descriptor that the
// world handed out, act on the simulated device; everything else (real
// temporary directories and files, a fixture sysfs tree) goes straight to
// `linux_sys_ops`.  Every call, passed through or not, is logged, can be
// failed on purpose, and takes part in the power-cut model.
//
//     SimWorld w;
//     Device& nor = w.add_mtd("/dev/mtd0", MTD_NORFLASH, 0x40000, 0x20000);
//     SimInstall on(w);
//     ... run storage code ...
//     EXPECT_EQ(w.mutations("/dev/mtd0"),
//               (Lines{"islocked 0x20000+0x20000", "erase 0x20000+0x20000",
//                      "write 0x20000+0x20000"}));
//
// The device rules, one per comment, are those of the Linux drivers as the
// storage code meets them; where a rule is a simplification it says so.
//
// The world also keeps a volatile cache, as a running kernel does: every
// write to a real file or to a simulated block device, and every change of
// a real directory (a file created, renamed or unlinked), stays volatile
// until the matching sync (an fsync of a descriptor of that file or
// device, of that directory).  MTD devices and UBI volumes write through:
// what their calls did is there when they return.  After a power cut,
// crash() powers the world up again with any subset of the volatile ops
// kept, each op whole or not at all (a torn op keeps its torn bytes);
// reboot() keeps them all.
#pragma once

#include <errno.h>
#include <mtd/mtd-user.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/mtd.h"
#include "storage/sys.h"
#include "support/support.h"

namespace sim {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The kernel's internal "operation not supported" number, which the NAND
// core returns from MEMLOCK and MEMUNLOCK when the chip has no locking.
constexpr int ENOTSUPP_KERNEL = 524;

// First number of the simulated descriptors, far above any real one.
constexpr int SIM_FD_BASE = 10000;

// The kind of a call through the seam.  Ioctls carry their request; `Any`
// and `Ioctl` only select calls for a Fault.
enum class Call {
    Any,
    Open, Close, Read, Write, Lseek, Fstat, Fsync, Ftruncate, Fcntl,
    Create,  // an open with O_CREAT: the temporary file
    Readlink, Rename, Unlink, Opendir, Readdir, Closedir,
    Ioctl,  // any request, for faults
    MemGetInfo, MemGetBadBlock, MemErase, MemIsLocked, MemLock, MemUnlock, MemRead, EccGetStats,
    UbiEbIsMap, UbiVolUp, BlkGetSize64, BlkRoGet, IoctlOther,
};

enum class Kind { Mtd, Ubi, Block };

// One simulated device.  Its fields may be set directly by a test; the
// helpers below work on byte offsets and bypass every device rule.
struct Device {
    Kind kind = Kind::Mtd;
    std::string path;
    Bytes data;            // the whole content, data.size() is the device size
    int open_errno = 0;    // non-zero: open() fails with this errno

    // MTD character devices.
    // any number; 3 NOR, 4 NAND, 6 DataFlash, 7 a UBI volume seen as MTD (gluebi)
    uint8_t mtd_type = MTD_NORFLASH;
    uint32_t erase_size = 0;      // DataFlash: one page; gluebi: the LEB size
    uint32_t write_size = 1;      // NAND and gluebi: the NAND page; DataFlash: one page
    int getinfo_errno = 0;        // non-zero: MEMGETINFO fails (ENOTTY: not an MTD device)
    // false: MEMISLOCKED EOPNOTSUPP; MEMLOCK and MEMUNLOCK 524 on NAND (its
    // core has the calls, the chip lacks them), EOPNOTSUPP on any other type
    // (a driver without lock calls: DataFlash, gluebi)
    bool locks_supported = true;
    // Per-block locks (CFI-style sectors, each locked on its own) unless
    // SPI NOR block protection is chosen instead: the status register's BP
    // bits (protect 64 KiB << (BP - 1) bytes) and its TB bit (at the bottom
    // instead of the top), changed by MEMLOCK and MEMUNLOCK exactly as the
    // kernel's spi-nor core does.  The chip ignores erases and programs of
    // protected sectors without any error, and a chip erase (an erase of the
    // whole device: it models one whole chip) altogether while anything is
    // protected.
    bool block_protect = false;
    uint8_t bp = 0;         // 0: nothing protected; 7: the whole chip
    bool tb = false;
    // SRP0, set by every lock of spi-nor and cleared by a full unlock.  While
    // it is set and the write-protect pin is asserted, the chip ignores
    // status writes: a MEMLOCK or MEMUNLOCK that needs one fails with EIO
    // (spi-nor reads the register back); one that needs none returns 0.
    bool srp0 = false;
    bool wp_pin = false;
    bool bp_protected(uint64_t offset, uint64_t length) const;  // any byte of the range
    std::vector<bool> bad;        // per erase block
    std::vector<bool> locked;     // per erase block
    std::vector<bool> programmed; // NAND: per page, programmed since its last erase
    // NAND: worn pages, by page number, each with the programs it still
    // takes.  Once they are used up, a program of the page is carried out
    // and then reported failed (the chip's status says FAIL, as nandsim's
    // weakpages): the write stops there with EIO, the pages before it and
    // that page programmed, the pages after it not.
    std::map<uint64_t, int> weak_pages;
    // MTD: cells that read back wrong, by byte offset, each with the bits
    // that every read of it comes back with flipped; programs and erases
    // go on as if nothing were wrong.
    std::map<uint64_t, uint8_t> misread;
    std::vector<bool> damaged;    // gluebi: per page, programmed again without an erase into
                                  // bytes that fail their ECC
    // NAND's ECC, as a read meets it.  Per page, the bit flips its ECC
    // corrects at every read of it (a simplification: all in one ECC step,
    // so that they are also the page's most per step), and whether it has
    // a step beyond correction (its data is returned as stored: put the
    // wrong bytes there to model what such a read gives).  An erase clears
    // both: the cells are new.  `ecc_stats` are the device's own counters
    // (ECCGETSTATS), moved by every read, MEMREAD or read(), and by a test
    // that plays another reader.  Without `memread_supported` (a kernel
    // before 6.1) MEMREAD fails with ENOTTY; on every type but NAND with
    // EOPNOTSUPP (the driver has no OOB reads).  `minor`: the character
    // device's minor number (90:minor), 2N for mtdN.
    std::vector<uint32_t> flips;
    std::vector<bool> uncorrectable;
    struct mtd_ecc_stats ecc_stats = {};
    bool memread_supported = true;
    unsigned minor = 0;

    // UBI volumes.
    uint32_t leb_size = 0;
    int ebismap_errno = 0;        // non-zero: UBI_IOCEBISMAP fails (ENOTTY: the /dev/ubiN node)
    std::vector<bool> mapped;     // per LEB: written since the last volume update
    bool updating = false;        // an update is under way on `update_fd`
    int update_fd = -1;
    int64_t update_bytes = 0;     // announced by UBI_IOCVOLUP
    int64_t update_received = 0;  // written so far
    bool update_marker = false;   // set from UBI_IOCVOLUP until the last byte arrives

    // Block devices.  The device number that fstat reports (0: 8:0), and
    // the disk's read-only flag, which BLKROGET answers and which fails
    // writes with EPERM (an open for writing still succeeds, as in Linux):
    // set while `read_only` is, or while the file that `force_ro` names
    // (the attribute in a fixture sysfs tree) reads 1.
    dev_t rdev = 0;
    bool read_only = false;
    std::string force_ro{};
    bool is_read_only() const;

    uint64_t size() const { return data.size(); }
    bool is_nand() const { return kind == Kind::Mtd && mtd_type == MTD_NANDFLASH; }
    bool is_gluebi() const { return kind == Kind::Mtd && mtd_type == MTD_UBIVOLUME; }

    // Raw content access.  put() also marks the NAND pages it touches as
    // programmed and the UBI LEBs as mapped, as if the data had been written.
    void put(uint64_t offset, const Bytes& bytes);
    void fill(uint64_t offset, uint64_t length, uint8_t value);
    Bytes get(uint64_t offset, uint64_t length) const;
    uint8_t at(uint64_t offset) const { return data.at(offset); }

    // Bad-block and lock marks of the erase blocks touched by the range.
    void set_bad(uint64_t offset, bool is_bad = true);
    void set_locked(uint64_t offset, uint64_t length, bool is_locked = true);
    bool any_locked(uint64_t offset, uint64_t length) const;
};

// One call through the seam, as logged.
struct LogEntry {
    Call call = Call::Any;
    bool simulated = false;   // on a simulated device
    std::string path{};       // device or file path; "fd N" for an unknown descriptor; a call
                              // relative to a directory descriptor names the joined path
    std::string path2{};      // rename: the new name
    int flags = 0;            // open: the flags; close, fstat, fcntl: those the descriptor was opened with
    int64_t offset = -1;      // file position; erase/lock records: start; bad-block query: offset asked;
                              // UBI_IOCEBISMAP: the LEB number; lseek: the position reached
    int64_t length = -1;      // read/write: the count asked; records: length;
                              // UBI_IOCVOLUP: bytes; ftruncate: the new length
    int64_t span = -1;        // write, erase: how many bytes a power cut can tear (power_cut)
    int64_t result = 0;       // the value returned (for pointer results 0 or -1)
    int err = 0;              // errno when result is -1
    bool mutation = false;    // a mutating op counted for the power cut

    // Compact form: "erase 0x20000+0x20000", "write 0x0+0x20000 =0x800",
    // "badblock? 0x0 =1", "volup 0x20000 !ENOSPC", "open rw".  " =N" shows a
    // read/write count other than the one asked and a query answer of 1;
    // " !ENAME" a failure.  With `with_path`, calls that do not name their
    // path inline (open and the descriptor calls) get a "PATH: " prefix.
    std::string str(bool with_path = false) const;
};

// Fail the nth matching call (1-based, counted from the moment fail() is
// called) once.  A call matches when `call` is Any, equal, or Ioctl for any
// request, and `path` is empty or the call's path.
struct Fault {
    int nth = 1;
    Call call = Call::Any;
    std::string path{};
    int err = EIO;
    // >= 0 on a read or write: move only this many bytes and return that
    // count instead of failing (applies to a call the device would accept).
    int64_t short_count = -1;
};

class SimWorld {
public:
    SimWorld();
    ~SimWorld();  // uninstalls itself, drops its descriptors
    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    // MTD character device of any type number; content starts erased (0xFF).
    Device& add_mtd(const std::string& path, uint8_t type, uint32_t size, uint32_t erase_size,
                    uint32_t write_size = 1);
    // UBI volume of `size` reserved bytes; content starts 0xFF, no LEB mapped.
    Device& add_ubi(const std::string& path, uint64_t size, uint32_t leb_size = 0x1f000);
    // Block device; content starts zeroed.
    Device& add_block(const std::string& path, uint64_t size);
    Device& device(const std::string& path);

    // Points `sys` at this world (replacing any other installed world);
    // uninstall() restores &linux_sys_ops if this world is the one installed.
    void install();
    void uninstall();
    // The `ubi_sysfs_root` of the table; default "/sys/class/ubi".
    void set_sysfs_root(const std::string& root);
    // The `block_sysfs_root` of the table; default "/sys/dev/block".
    void set_block_sysfs_root(const std::string& root);
    // The `mtd_sysfs_root` of the table; default "/sys/class/mtd".
    void set_mtd_sysfs_root(const std::string& root);

    void fail(const Fault& fault);
    void clear_faults();

    // Power cut at the nth mutating op from now (erase, write, rename,
    // unlink, UBI_IOCVOLUP, create, ftruncate, simulated or passed through).
    // torn < 0: that op completes and returns normally.  torn >= 0: only its
    // first `torn` bytes take effect (a write programs them with the device's
    // semantics, an erase sets them to 0xFF, a real file gets a shorter real
    // write; an op without bytes does not happen) and it fails with EIO.
    // The bytes are those of the op's `span`: a write's, except on
    // DataFlash, where they are those of the whole pages it rewrites (from
    // the first one's start), and an erase's; gluebi erases whole LEBs.
    // Either way every later call fails with EIO and changes nothing.
    void power_cut(int nth, int64_t torn = -1);
    bool powered_off() const { return power_off_; }
    // Power back on: the pending cut is cleared and every descriptor and
    // directory opened through the seam is dropped (real ones are closed);
    // contents stay, every volatile op with them.  An unfinished UBI update
    // leaves its volume damaged.
    void reboot();

    // The volatile ops not yet synced, oldest first: "write PATH 0x0+0x20000",
    // "truncate PATH 0x60000", "create PATH", "rename PATH PATH", "unlink
    // PATH"; PATH is a real path, or the simulated block device's.
    Lines volatile_ops() const;
    // Power back on after a crash that kept of the volatile ops exactly
    // those whose `keep` entry is true (one entry per op of volatile_ops(),
    // in its order): the block devices, the real files written and the
    // real directories changed are put into that state (a directory that
    // had a volatile change gets exactly the entries of the crash state
    // among the files it held or the ops named; nothing else in it is
    // touched).  Then as reboot().
    void crash(const std::vector<bool>& keep);

    const std::vector<LogEntry>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    // The log of one path (simulated or real; a rename matches either name),
    // or of everything for "", in the compact form.
    Lines render(const std::string& path = "") const;
    // The same, keeping only writes, erases, renames, unlinks, creates,
    // truncations, volume updates, locks, unlocks and the bad-block and
    // lock queries.
    Lines mutations(const std::string& path = "") const;
    // Calls of a kind logged (Any and Ioctl select as in a Fault).
    int count(Call call, const std::string& path = "") const;
    // Mutating ops logged since the last clear_log(): an uninterrupted run
    // gives the range of `nth` worth trying with power_cut().
    int mutation_count() const;

private:
    friend struct Seam;

    struct OpenFile {
        Device* dev;
        int accmode;
        int64_t pos;
    };
    struct Gate {
        bool proceed = true;
        int err = 0;
        int64_t limit = -1;  // bytes really applied, -1: all
        bool torn = false;   // the power-cut op: fail with EIO after applying `limit`
        bool mutation = false;
    };

    Gate admit(Call call, const std::string& path, bool mutating);
    void record(LogEntry entry, const Gate& gate);
    Device* find(const char* path);
    std::string fd_path(int fd) const;
    int fd_flags(int fd) const;

    int do_open(const char* path, int flags, mode_t mode);
    int do_openat(int dirfd, const char* name, int flags, mode_t mode);
    int open_path(const std::string& path, int dirfd, const char* name, int flags, mode_t mode);
    int do_close(int fd);
    ssize_t do_read(int fd, void* buf, size_t count);
    ssize_t do_write(int fd, const void* buf, size_t count);
    int64_t do_lseek(int fd, int64_t offset, int whence);
    int do_fstat(int fd, struct stat* st);
    int do_fsync(int fd);
    int do_ftruncate(int fd, int64_t length);
    int do_ioctl(int fd, unsigned long request, void* arg);
    int do_fcntl(int fd, int cmd, int arg);
    ssize_t do_readlinkat(int dirfd, const char* name, char* buf, size_t size);
    int do_renameat(int from_dir, const char* from, int to_dir, const char* to);
    int do_unlinkat(int dirfd, const char* name, int flags);
    std::string at_path(int dirfd, const char* name) const;
    DIR* do_opendir(const char* path);
    DIR* do_fdopendir(int fd);
    struct dirent* do_readdir(DIR* dir);
    int do_closedir(DIR* dir);
    int sim_ioctl(int fd, OpenFile& f, Call call, void* arg, const Gate& gate);

    std::map<std::string, std::unique_ptr<Device>> devices_;
    std::map<int, OpenFile> fds_;
    std::map<int, std::string> real_fds_;
    std::map<int, int> real_flags_;
    std::map<DIR*, std::string> dirs_;
    // Reads in a row on a descriptor that met the end of its device or file
    // (returned 0 for a count above 0).  A device gives nothing more there,
    // however often it is asked: past END_READS_BOUND the read is a failed
    // test, and the reads fail with EIO, so that a loop that would ask for
    // ever ends at once.
    static constexpr int END_READS_BOUND = 8;
    std::map<int, int> end_reads_;
    int next_fd_ = SIM_FD_BASE;
    std::string sysfs_root_ = "/sys/class/ubi";
    std::string block_sysfs_root_ = "/sys/dev/block";
    std::string mtd_sysfs_root_ = "/sys/class/mtd";

    struct PendingFault {
        Fault fault;
        int seen = 0;
    };
    std::vector<PendingFault> faults_;
    int cut_at_ = 0;  // 0: no cut pending
    int cut_seen_ = 0;
    int64_t cut_torn_ = -1;
    bool power_off_ = false;

    std::vector<LogEntry> log_;

    // The volatile cache.  Real files are known by their inode (device and
    // number, as fstat shows them), each with the content it had before the
    // cache saw it change; directories by their real path, each with its
    // regular files as they were before its first change.
    struct CachedOp {
        enum Kind { Write, Truncate, Create, Rename, Unlink } kind = Write;
        Device* block = nullptr;  // a write to a simulated block device
        int inode = -1;           // a file's write or truncation; the file an entry op names
        std::string dir{}, name{};    // entry ops: where (real directory path)
        std::string dir2{}, name2{};  // rename: whereto
        int64_t offset = 0;           // write: where; truncate: the new size
        Bytes bytes{};
        std::string what{};
        bool synced = false;
    };
    struct CachedInode {
        bool has_base = false;
        Bytes base;               // content before its first volatile change
        mode_t mode = 0600;
        std::string live;         // the real path that names it now, "" for none
    };
    std::vector<CachedOp> cache_;
    std::vector<CachedInode> inodes_;
    std::map<std::pair<dev_t, ino_t>, int> inode_ids_;
    std::map<std::string, std::map<std::string, int>> dir_base_;  // directory -> name -> inode
    std::map<Device*, Bytes> block_base_;

    struct PendingOpen {
        bool create = false, truncate = false;
        std::string dir, name;
    };
    struct PendingEntry {
        bool cached = false;
        std::string dir, name, dir2, name2;
        int inode = -1, replaced = -1;
    };
    PendingOpen cache_before_open(int dirfd, const char* name, int flags);
    void cache_opened(const PendingOpen& p, int fd);
    int cache_before_change(int fd);
    void cache_changed(int inode, int fd, int64_t offset, const void* buf, int64_t n, bool truncate);
    void cache_synced(int fd);
    void cache_block_write(Device& d, uint64_t pos, const uint8_t* buf, int64_t n);
    void cache_block_synced(Device& d);
    PendingEntry cache_before_entry(int dirfd, const char* name, int dirfd2, const char* name2);
    void cache_entry_changed(const PendingEntry& p);
    int cache_inode(const struct stat& st, const std::string& live);
    int cache_fd_inode(int fd, bool for_change);
    void cache_base(int inode, const std::string& path);
    void cache_dir(const std::string& dir);
    int cache_entry_inode(const std::string& dir, const std::string& name);
    void cache_clear();
};

// The crash states worth trying for `n` volatile ops (entries as crash()
// takes them): every subset when there are at most 4,096, else every
// prefix (the first k ops kept, none after) and `sample` more subsets
// drawn with a fixed seed.
std::vector<std::vector<bool>> crash_states(size_t n, size_t sample = 256);

// Installs a world for the scope.
class SimInstall {
public:
    explicit SimInstall(SimWorld& world) : world_(world) { world_.install(); }
    ~SimInstall() { world_.uninstall(); }
    SimInstall(const SimInstall&) = delete;
    SimInstall& operator=(const SimInstall&) = delete;

private:
    SimWorld& world_;
};

// Temporary directories are the tests' common ones.
using ::TempDir;

// A fixture UBI sysfs tree in its own temporary directory: a "version"
// file, and per volume a directory ubiD_V with a "name" file plus the
// device entry ubiD (which holds no name file).
class UbiSysfs {
public:
    UbiSysfs();
    // ubiD_V/name holding name + "\n", and ubiD.
    void add_volume(int dev, int vol, const std::string& name);
    // An entry directory of any name; a name file with exactly `contents`,
    // or none for nullptr.
    void add_entry(const std::string& entry, const char* name_contents);
    const std::string& root() const { return dir_.path(); }

private:
    TempDir dir_;
};

// Name of an errno value as logged ("EIO", "ENOTSUPP" for 524, "E<n>").
std::string errno_name(int err);

}  // namespace sim
