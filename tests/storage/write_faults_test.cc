// SPDX-License-Identifier: MIT
// Failing device calls during a load and a commit, on every write path.
//
// One kvput runs uninterrupted and its calls through the device seam are
// logged; each call gets its role from its place in the run (the probe's
// open, the read of copy 1, the erase of the new copy, the marking of the
// old one obsolete, ...).  Then the command runs again once per call and
// per way that call can fail: EIO, ENOSPC and EROFS everywhere, EINTR and
// EBADF on UBI reads, EINTR on UBI writes, EINVAL on syncs, and a short
// count on every read and write.  Each run must end with the message and
// the status that the role prescribes (or with the prescribed retry), and
// nothing else on the terminal.  Afterwards the copy that was loaded is
// still intact, no temporary file is left, the bytes outside the copies
// are untouched, and a fresh load finds the environment of before (when
// nothing had been written yet) or of after (always, when the command
// reported success).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/harness.h"
#include "env/image.h"
#include "env/store.h"
#include "support/store.h"
#include "sim/sim.h"

namespace {

using harness::Bytes;
using harness::Layout;
using harness::Medium;
using harness::Rig;
using sim::Call;
using sim::LogEntry;

// What a call is for, by its place in the run.
enum class Role {
    Unknown,
    // Reading the configuration file.
    ConfigOpen, ConfigRead, ConfigClose,
    // Walking a configured path to the entry it names: each directory
    // opened as O_PATH and looked at; after the open, O_NONBLOCK cleared.
    // Each fails as the open it leads to (or follows) does.
    WalkOpen, WalkFstat, WalkClose, OpenFcntl,
    // Resolving /dev/ubiD:NAME through sysfs.
    SysOpendir, SysReaddir, SysNameOpen, SysNameRead, SysNameClose, SysClosedir,
    // Looking for the force_ro switch of a block device about to be written
    // (none on these devices).
    ForceRoOpen,
    // Probing.
    ProbeOpen, ProbeFstat, ProbeEbIsMap, ProbeGetInfo, ProbeBlkSize, ProbeClose,
    // Reading a copy.
    ReadOpen, ReadBadBlock, ReadSeek, ReadRead, ReadUbi, ReadClose,
    // The commit: opening, choosing the target, the temporary file.
    // Removing stale temporary files first; the second descriptor that holds
    // the new one's lock, and the look that the new file is still there
    // once it is locked.
    CurOpen, TargetOpen, ChooseFstat, CleanupOpen, CleanupOpendir, CleanupReaddir, CleanupClosedir,
    TempCreate, TempLock, TempCheck, TempUnlock,
    // Carrying the rest of a plain file over into the temporary file.
    AroundFstat, AroundTruncate, AroundSeekData, AroundSeekHole, AroundSeekSet, AroundRead,
    AroundWrite,
    // Writing the copy.
    // Lock queries: before the unlock, after it, after the relock.
    VolUp, UbiWrite, BackSeek, BackRead, BadBlock, IsLocked, Unlock, Recheck, Erase, Seek, Write,
    VerifySeek, VerifyRead, Lock, LockCheck,
    // Marking the loaded copy obsolete, and reading the mark back.
    ObsSeek, ObsIsLocked, ObsUnlock, ObsRecheck, ObsWrite, ObsBackSeek, ObsBackRead, ObsLock, ObsLockCheck,
    // Syncing, closing, putting the temporary file in place.
    SyncCur, SyncTarget, CloseTarget, DirOpen, Rename, DirSync, DirClose, CloseCur,
};

struct Step {
    Role role;
    bool load;       // part of the load
    bool untouched;  // nothing stored has changed before this call
    size_t owner = 0;  // walk and fcntl calls: the index of the open they belong to
};

// What the run knows about the layout and its starting state.
struct Context {
    const Layout* layout;
    const Rig* rig;
    int current;  // the copy loaded
    int target;   // the copy written
    bool boolean;

    int copies() const { return int(layout->copies.size()); }
    Medium medium(int n) const { return layout->copies[n].medium; }
    std::string path(int n) const { return rig->device_path(n); }
};

bool starts_with(const std::string& s, const std::string& prefix) {
    return !prefix.empty() && s.compare(0, prefix.size(), prefix) == 0;
}

// The roles of the calls of an uninterrupted run.
std::vector<Step> roles_of(const std::vector<LogEntry>& log, const Context& c) {
    std::vector<Step> steps;
    const std::string sysfs = c.rig->sysfs_root();
    const std::string block_sysfs = std::string(linux_sys_ops.block_sysfs_root) + "/";
    const std::string dir = c.rig->data_dir();
    bool commit = false, reading = false, obsolete = false, touched = false, copy_written = false;
    bool verifying = false, obs_written = false, obs_reading = false;
    int lock_phase = 0;  // 0 before an unlock, 1 after it, 2 after the relock
    int opens = 0, copy = 0, fstats = 0, closes = 0, around_seeks = 0, temp_closes = 0;
    std::string temp;
    const std::string cur_path = c.path(c.current);
    const std::string config = c.rig->opts()->config_file;
    const int64_t obsolete_at = c.layout->copies[c.current].offset + 4;
    for (size_t i = 0; i < log.size(); ++i) {
        const LogEntry& e = log[i];
        const LogEntry* next = i + 1 < log.size() ? &log[i + 1] : nullptr;
        Role r = Role::Unknown;
        // A file opened for writing is looked at (O_PATH) before it is
        // opened, and checked to be the one looked at after.
        const bool checks_open = e.call == Call::Fstat && i >= 2 && log[i - 1].call == Call::Open &&
                                 !(log[i - 1].flags & O_PATH) && log[i - 1].path == e.path &&
                                 log[i - 2].call == Call::Fstat && (log[i - 2].flags & O_PATH) &&
                                 log[i - 2].path == e.path;
        if (e.path == config) {
            switch (e.call) {
            case Call::Open: r = Role::ConfigOpen; break;
            case Call::Read: r = Role::ConfigRead; break;
            case Call::Close: r = Role::ConfigClose; break;
            case Call::Fcntl: r = Role::OpenFcntl; break;
            default: break;
            }
        } else if (checks_open) {
            r = Role::OpenFcntl;
        } else if (e.call == Call::Open && (e.flags & O_PATH)) {
            r = Role::WalkOpen;
        } else if (e.call == Call::Fstat && (e.flags & O_PATH)) {
            r = Role::WalkFstat;
        } else if (e.call == Call::Close && (e.flags & O_PATH)) {
            r = Role::WalkClose;  // its result is not looked at
        } else if (e.call == Call::Fcntl) {
            r = !temp.empty() && e.path == temp ? Role::TempLock : Role::OpenFcntl;
        } else if (starts_with(e.path, sysfs)) {
            switch (e.call) {
            case Call::Opendir: r = Role::SysOpendir; break;
            case Call::Readdir: r = Role::SysReaddir; break;
            case Call::Closedir: r = Role::SysClosedir; break;
            case Call::Open: r = Role::SysNameOpen; break;
            case Call::Read: r = Role::SysNameRead; break;
            case Call::Close: r = Role::SysNameClose; break;
            default: break;
            }
        } else if (starts_with(e.path, block_sysfs)) {
            r = e.call == Call::Open ? Role::ForceRoOpen : Role::Unknown;
        } else if (!commit && e.call == Call::Open && opens == 2 * c.copies()) {
            // After each copy's probe and read: the loaded copy, read-write
            // only when it is to be marked obsolete.
            commit = true;
            r = Role::CurOpen;
        } else if (!commit) {
            switch (e.call) {
            case Call::Open:
                reading = opens >= c.copies();
                copy = opens % c.copies();
                ++opens;
                r = reading ? Role::ReadOpen : Role::ProbeOpen;
                break;
            case Call::Fstat: r = Role::ProbeFstat; break;
            case Call::UbiEbIsMap: r = Role::ProbeEbIsMap; break;
            case Call::MemGetInfo: r = Role::ProbeGetInfo; break;
            case Call::BlkGetSize64: r = Role::ProbeBlkSize; break;
            case Call::Close: r = reading ? Role::ReadClose : Role::ProbeClose; break;
            case Call::MemGetBadBlock: r = Role::ReadBadBlock; break;
            case Call::Lseek: r = Role::ReadSeek; break;
            case Call::Read: r = c.medium(copy) == Medium::Ubi ? Role::ReadUbi : Role::ReadRead; break;
            // NAND is read with its ECC figures: a failure is a failed read.
            case Call::MemRead: r = Role::ReadRead; break;
            default: break;
            }
        } else {
            const bool on_temp = !temp.empty() && e.path == temp;
            switch (e.call) {
            case Call::Open:
                r = !(e.flags & O_DIRECTORY) ? Role::TargetOpen : temp.empty() ? Role::CleanupOpen : Role::DirOpen;
                break;
            case Call::Opendir: r = Role::CleanupOpendir; break;
            case Call::Readdir: r = Role::CleanupReaddir; break;
            case Call::Closedir: r = Role::CleanupClosedir; break;
            case Call::Fstat: r = on_temp ? Role::TempCheck : fstats++ == 0 ? Role::ChooseFstat : Role::AroundFstat; break;
            case Call::Create:
                r = Role::TempCreate;
                temp = e.path;
                break;
            case Call::Ftruncate: r = Role::AroundTruncate; break;
            case Call::Lseek:
                if (c.boolean && copy_written && e.offset == obsolete_at) {
                    r = obs_written ? Role::ObsBackSeek : Role::ObsSeek;
                    obs_reading = obs_written;
                    if (!obsolete) lock_phase = 0;
                    obsolete = true;
                } else if (verifying) {
                    r = Role::VerifySeek;
                } else if (on_temp) {
                    bool copy_follows = next && next->call == Call::Write && next->path == temp &&
                                        next->length == int64_t(ENV_IMAGE_SIZE);
                    r = copy_follows ? Role::Seek : Role::AroundSeekSet;
                    around_seeks = 0;
                } else if (!temp.empty() && e.path == cur_path) {
                    const Role order[] = {Role::AroundSeekData, Role::AroundSeekHole, Role::AroundSeekSet};
                    r = order[std::min(around_seeks++, 2)];
                } else {
                    r = next && next->call == Call::Read ? Role::BackSeek : Role::Seek;
                }
                break;
            case Call::MemRead: r = Role::BackRead; break;
            case Call::Read:
                r = obs_reading ? Role::ObsBackRead
                    : verifying ? Role::VerifyRead
                    : !temp.empty() && e.path == cur_path ? Role::AroundRead
                                                          : Role::BackRead;
                break;
            case Call::Write:
                if (c.medium(c.target) == Medium::Ubi) {
                    r = Role::UbiWrite;
                } else if (obsolete) {
                    r = Role::ObsWrite;
                    obs_written = true;
                } else if (on_temp && e.length != int64_t(ENV_IMAGE_SIZE)) {
                    r = Role::AroundWrite;
                } else {
                    r = Role::Write;
                    copy_written = true;
                }
                break;
            case Call::MemGetBadBlock: r = Role::BadBlock; lock_phase = 0; break;
            case Call::MemIsLocked: {
                const Role plain[] = {Role::IsLocked, Role::Recheck, Role::LockCheck};
                const Role obs[] = {Role::ObsIsLocked, Role::ObsRecheck, Role::ObsLockCheck};
                r = obsolete ? obs[lock_phase] : plain[lock_phase];
                // Asked about the protected area around the range: no answer
                // changes what is unlocked.
                const auto& copy = c.layout->copies[obsolete ? c.current : c.target];
                const int64_t asked = obsolete ? int64_t(copy.erase) : int64_t(copy.range);
                if (lock_phase == 0 && (e.offset < copy.offset || e.offset >= copy.offset + asked))
                    r = obsolete ? Role::ObsRecheck : Role::Recheck;
                break;
            }
            case Call::MemUnlock: r = obsolete ? Role::ObsUnlock : Role::Unlock; lock_phase = 1; break;
            case Call::MemLock: r = obsolete ? Role::ObsLock : Role::Lock; lock_phase = 2; break;
            case Call::MemErase: r = Role::Erase; break;
            case Call::UbiVolUp: r = Role::VolUp; break;
            case Call::Fsync:
                r = e.path == dir                        ? Role::DirSync
                    : c.layout->pair() && e.path == cur_path ? Role::SyncCur
                                                             : Role::SyncTarget;
                break;
            case Call::Rename: r = Role::Rename; break;
            case Call::Close:
                if (e.path == dir) {
                    r = Role::DirClose;
                } else if (on_temp && temp_closes++ > 0) {
                    r = Role::TempUnlock;  // the second descriptor, which held the lock
                } else {
                    bool two = c.layout->pair() || !temp.empty();
                    r = two && closes == 0 ? Role::CloseTarget : Role::CloseCur;
                    ++closes;
                }
                break;
            default: break;
            }
        }
        // The force_ro lookup of a single copy comes before its open.
        steps.push_back({r, !commit && r != Role::ForceRoOpen, !touched});
        if (r == Role::Write) {
            const Medium m = c.medium(c.target);
            verifying = m == Medium::Nor || m == Medium::Nand || m == Medium::DataFlash || m == Medium::Gluebi;
        } else if (r != Role::VerifySeek && r != Role::VerifyRead) {
            verifying = false;
        }
        if (r != Role::ObsBackSeek && r != Role::ObsBackRead) obs_reading = false;
        bool stores = e.call == Call::Write || e.call == Call::MemErase || e.call == Call::UbiVolUp ||
                      e.call == Call::Rename;
        if (stores && !(e.call == Call::Write && !temp.empty() && e.path == temp)) touched = true;
    }
    // The open that each walk call leads to, and that each fcntl follows.
    // The walk to the O_PATH descriptor that gives a device's number for
    // the force_ro lookup fails as the open of the device after it.
    auto final_open = [&](size_t j) {
        return log[j].call == Call::Open && !(log[j].flags & O_PATH) && steps[j].role != Role::ForceRoOpen;
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        size_t j = i;
        if (steps[i].role == Role::WalkOpen || steps[i].role == Role::WalkFstat) {
            while (j < steps.size() && !final_open(j)) ++j;
            steps[i].owner = j;
        } else if (steps[i].role == Role::OpenFcntl) {
            while (j > 0 && !final_open(j)) --j;
            steps[i].owner = j;
        }
    }
    return steps;
}

// One way for a call to fail.
struct Injection {
    int err;              // 0 for a short count
    int64_t short_count;  // >= 0: a short read or write of this many bytes
    std::string name;
};

std::vector<Injection> injections_for(const LogEntry& e, bool ubi) {
    std::vector<Injection> out = {{EIO, -1, "EIO"}, {ENOSPC, -1, "ENOSPC"}, {EROFS, -1, "EROFS"}};
    if (e.call == Call::Fsync) out.push_back({EINVAL, -1, "EINVAL"});
    if (ubi && (e.call == Call::Read || e.call == Call::Write)) out.push_back({EINTR, -1, "EINTR"});
    if (ubi && e.call == Call::Read) out.push_back({EBADF, -1, "EBADF"});
    if ((e.call == Call::Read || e.call == Call::Write) && e.result > 0)
        out.push_back({0, e.result / 2, "short count " + std::to_string(e.result / 2)});
    return out;
}

enum class Storage { After, Before, Either, AfterIfCopy0, Any };

// What a run with a failing call must end with.
struct Expect {
    bool ok = true;                   // the command succeeds
    std::vector<std::string> lines;   // messages it must write ('*' stands for any 6 characters)
    Storage storage = Storage::After;
    bool retried = false;             // the failed call is made once more
};

std::string text(int err) { return strerror(err); }

// The temporary file of `file` in `dir`, its random part given.
std::string temp_of(const std::string& dir, const std::string& file, const std::string& random) {
    return dir + "/." + file.substr(file.rfind('/') + 1) + ".kvstore-" + random;
}

std::string hex(int64_t v) {
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%llx", (unsigned long long)v);
    return buf;
}

bool on_flash(Medium m) {
    return m == Medium::Nor || m == Medium::Nand || m == Medium::DataFlash || m == Medium::Gluebi;
}

// The calls of the write of the new copy itself, up to its read-back.
bool in_target_write(Role r) {
    switch (r) {
    case Role::BackSeek: case Role::BackRead: case Role::BadBlock: case Role::IsLocked:
    case Role::Unlock: case Role::Recheck: case Role::Erase: case Role::Seek: case Role::Write:
    case Role::VerifySeek: case Role::VerifyRead:
        return true;
    default:
        return false;
    }
}

// The messages and the result that the failure of a call in role `s`
// brings, for the layout in `c`.
Expect expect_for(const Step& s, const LogEntry& e, const Injection& inj, const Context& c) {
    Expect x;
    const int err = inj.err;
    const bool short_count = inj.short_count >= 0;
    const std::string cur = c.path(c.current);
    const std::string tgt = c.path(c.target);
    const std::string dir = c.rig->data_dir();
    auto fail = [&](std::vector<std::string> lines) {
        x.ok = false;
        x.lines = std::move(lines);
    };
    // The copy that the call concerns, for reads and probes.
    int copy = 0;
    for (int n = 0; n < c.copies(); ++n)
        if (e.path == c.path(n)) copy = n;
    const std::string dev = c.path(copy);
    const bool locked = c.layout->copies[c.target].locked;
    const bool obs_locked = c.layout->copies[c.current].locked;
    const std::string not_found = "Didn't found ubi volume \"env\"";
    const std::string no_volume = "Cannot get UBI information for /dev/ubi0";
    std::optional<Storage> keep;  // what storage holds whatever came before
    // A name file of another volume is skipped without harm.
    const bool our_name = e.path.find("ubi0_1") != std::string::npos;

    switch (s.role) {
    case Role::ConfigOpen:
    case Role::ConfigRead:
        // A configuration not read to its end may lack the other copy.
        if (!short_count) fail({"Cannot parse config file '" + e.path + "': " + text(err)});
        break;
    case Role::ConfigClose: break;  // read to the end already
    case Role::SysOpendir:
    case Role::SysReaddir: fail({not_found, no_volume}); break;
    case Role::SysNameOpen:
        if (our_name) fail({not_found, no_volume});
        break;
    case Role::SysNameRead:
        if (short_count) break;
        if (our_name)
            fail({"Failed to read from file " + e.path + ", ret = -1, name = ", not_found, no_volume});
        else
            x.lines = {"Failed to read from file " + e.path + ", ret = -1, name = "};
        break;
    case Role::SysNameClose:
    case Role::SysClosedir:
    case Role::ProbeClose: break;  // nothing depends on these closes
    case Role::ProbeOpen: fail({"Cannot open " + dev + ": " + text(err)}); break;
    case Role::ProbeFstat: fail({"Cannot stat the file " + dev}); break;
    case Role::ProbeEbIsMap: fail({"Cannot get UBI information for " + dev}); break;
    case Role::ProbeGetInfo: fail({"Cannot get MTD information for " + dev}); break;
    case Role::ProbeBlkSize: fail({"Could not get block device size on " + dev}); break;
    case Role::ReadOpen: fail({"Can't open " + dev + ": " + text(err)}); break;
    case Role::ReadBadBlock:
    case Role::BadBlock: fail({"Cannot read bad block mark: " + text(err)}); break;
    case Role::ReadSeek:
    case Role::BackSeek: fail({"Seek error on " + dev + ": " + text(err)}); break;
    case Role::ReadRead:
    case Role::BackRead:
        if (short_count)
            x.lines = {"Warning on " + dev + ": Attempted to read " + std::to_string(e.length) +
                       " bytes but got " + std::to_string(inj.short_count)};
        else
            fail({"Read error on " + dev + ": " + text(err)});
        break;
    case Role::ReadUbi:
        if (short_count) break;
        if (err == EINTR) {
            x.retried = true;
        } else if (err == EBADF) {
            // The volume says it is damaged: the copy counts as read, and
            // its CRC then fails.
            x.lines = {"Warning: corrupted volume?"};
            if (!c.layout->pair()) x.lines.push_back("Warning: Bad CRC, using default environment");
            x.storage = Storage::Any;
        } else {
            fail({"Cannot read 131072 bytes from ubi volume, " + text(err)});
        }
        break;
    case Role::ReadClose: fail({"I/O error on " + dev + ": " + text(err)}); break;
    case Role::ForceRoOpen:
        // Only a switch that is not there lets the write go on as if there
        // were none.
        fail({"Cannot make " + tgt + " writable: " + text(err)});
        break;
    case Role::CurOpen: fail({"Can't open " + cur + ": " + text(err)}); break;
    case Role::TargetOpen: fail({"Can't open " + tgt + ": " + text(err)}); break;
    case Role::WalkOpen:
    case Role::WalkFstat:
    case Role::OpenFcntl: ADD_FAILURE() << "a walk call is judged by its open"; break;
    case Role::WalkClose:
    case Role::CleanupOpen:
    case Role::CleanupOpendir:
    case Role::CleanupReaddir:
    case Role::CleanupClosedir:
    case Role::TempUnlock: break;  // nothing depends on them
    case Role::ChooseFstat: break;  // the copy is written in place instead
    case Role::TempCreate:
    case Role::TempLock:  // a temporary file that cannot be locked is not used
    case Role::TempCheck: x.lines = {"Can't create " + temp_of(dir, cur, "XXXXXX") + ": " + text(err)}; break;
    case Role::AroundFstat: fail({"Cannot stat the file " + cur}); break;
    case Role::AroundTruncate: fail({"Write error on " + cur + ": " + text(err)}); break;
    case Role::AroundSeekData:
    case Role::AroundSeekHole: break;  // without hole detection everything is copied
    case Role::AroundSeekSet: fail({"Seek error on " + cur + ": " + text(err)}); break;
    case Role::AroundRead:
        if (!short_count) fail({"Read error on " + cur + ": " + text(err)});
        break;
    case Role::AroundWrite:
    case Role::Write:
        // A file or a block device takes the rest in the next write; on
        // flash a short count is an error.
        if (short_count && (c.medium(c.target) == Medium::File || c.medium(c.target) == Medium::Block))
            x.retried = true;
        else
            fail({"Write error on " + tgt + ": " + text(short_count ? EIO : err)});
        break;
    case Role::VolUp: fail({}); break;  // no message of its own
    case Role::UbiWrite:
        if (err == EINTR) x.retried = true;
        else if (!short_count) fail({"Cannot write 131072 bytes to ubi volume"});
        break;
    case Role::IsLocked:
        // Taken for unlocked: a locked range then refuses the change.
        if (locked) {
            bool dataflash = c.medium(c.target) == Medium::DataFlash;
            fail({dataflash ? "Write error on " + tgt + ": " + text(EROFS)
                            : "MTD erase error on " + tgt + ": " + text(EROFS)});
        }
        break;
    case Role::Unlock:
        fail({"Cannot unlock " + tgt + " at " + hex(c.layout->copies[c.target].offset) + ": " + text(err)});
        break;
    case Role::Recheck:
    case Role::LockCheck:
    case Role::ObsRecheck:
    case Role::ObsLockCheck: break;  // a failed query tells nothing: the read-back judges
    case Role::Erase: fail({"MTD erase error on " + tgt + ": " + text(err)}); break;
    case Role::Seek: fail({"Seek error on " + tgt + ": " + text(err)}); break;
    case Role::VerifySeek: fail({"Seek error on " + tgt + ": " + text(err)}); break;
    case Role::VerifyRead:
        if (!short_count) fail({"Read error on " + tgt + ": " + text(err)});
        break;
    case Role::Lock:
        // The copy is complete and the old one marked: the change holds,
        // but the sectors stay open.
        fail({"Cannot lock " + tgt + " at " + hex(c.layout->copies[c.target].offset) + " again: " + text(err)});
        keep = Storage::After;
        break;
    case Role::ObsLock:
        fail({"Cannot lock " + cur + " at " + hex(c.layout->copies[c.current].offset) + " again: " + text(err)});
        keep = Storage::After;
        break;
    case Role::ObsSeek:
        fail({"Cannot seek to set the flag on " + cur});
        keep = Storage::AfterIfCopy0;
        break;
    case Role::ObsIsLocked:
        if (obs_locked) {
            fail({"Could not set obsolete flag: " + text(EROFS)});
            keep = Storage::AfterIfCopy0;
        }
        break;
    case Role::ObsUnlock:
        fail({"Cannot unlock " + cur + " at " + hex(c.layout->copies[c.current].offset) + ": " + text(err)});
        keep = Storage::AfterIfCopy0;
        break;
    case Role::ObsWrite:
        fail({"Could not set obsolete flag: " + text(short_count ? EIO : err)});
        keep = Storage::AfterIfCopy0;
        break;
    case Role::ObsBackSeek:
    case Role::ObsBackRead:
        // The mark is made, but could not be seen.
        fail({"Could not set obsolete flag: " + text(short_count ? EIO : err)});
        keep = Storage::After;
        break;
    case Role::SyncCur:
    case Role::SyncTarget: {
        // MTD and UBI character devices answer EINVAL and EROFS; anywhere
        // else a failed sync of what was just written fails the write.  The
        // loaded copy of a pair is synced only when it was marked obsolete.
        const int n = s.role == Role::SyncCur ? c.current : c.target;
        const bool char_device = c.medium(n) != Medium::Block && c.medium(n) != Medium::File;
        if (char_device && (err == EINVAL || err == EROFS)) break;
        fail({"fsync failed on " + c.path(n) + ": " + text(err)});
        break;
    }
    case Role::CloseTarget: fail({"I/O error on " + tgt + ": " + text(err)}); break;
    case Role::DirOpen:
    case Role::DirSync:
        // The rename is made, but may not survive a power loss.
        fail({(s.role == Role::DirOpen ? "Can't open " : "fsync failed on ") + dir + ": " + text(err)});
        keep = Storage::After;
        break;
    case Role::Rename: {
        char* real = realpath(cur.c_str(), nullptr);
        fail({"rename failed " + temp_of(dir, cur, "******") + " => " + (real ? real : cur) + ": " + text(err)});
        free(real);
        break;
    }
    case Role::DirClose: x.lines = {"I/O error on " + dir + ": " + text(err)}; break;
    case Role::CloseCur: fail({"I/O error on " + cur + ": " + text(err)}); break;
    case Role::Unknown: ADD_FAILURE() << "no role for " << e.str(true); break;
    }
    if (!x.ok) {
        x.lines.push_back(s.load ? "Error: environment not initialized"
                                 : "Error: can't write kvstore to flash");
        // A short write has stored part of its bytes itself.
        const bool stored_part = short_count && e.call == Call::Write;
        x.storage = s.untouched && !stored_part ? Storage::Before : Storage::Either;
        if (keep) x.storage = *keep;
        // The new copy of a pair on flash whose write failed, however far
        // it got, is erased again: the loaded copy is the one taken.
        if (c.layout->pair() && on_flash(c.medium(c.target)) && in_target_write(s.role))
            x.storage = Storage::Before;
    }
    return x;
}

// A message against an expected one, where '*' stands for any character.
bool line_matches(const std::string& line, const std::string& want) {
    if (line.size() != want.size()) return false;
    for (size_t i = 0; i < line.size(); ++i)
        if (want[i] != '*' && want[i] != line[i]) return false;
    return true;
}

bool any_matches(const std::string& line, const std::vector<std::string>& wants) {
    for (const std::string& w : wants)
        if (line_matches(line, w)) return true;
    return false;
}

// The nth call (1-based) of a kind, in a log.
const LogEntry* nth_call(const std::vector<LogEntry>& log, Call call, int nth) {
    for (const LogEntry& e : log)
        if (e.call == call && --nth == 0) return &e;
    return nullptr;
}

// The directories of a rig: every rig has its own.
struct Roots {
    std::string files, sysfs;
};

// A path of one rig's run as it is in another rig.
std::string moved(const std::string& path, const Roots& from, const Roots& to) {
    if (starts_with(path, from.files)) return to.files + path.substr(from.files.size());
    if (starts_with(path, from.sysfs)) return to.sysfs + path.substr(from.sysfs.size());
    return path;
}

const char* call_name(Call c) {
    switch (c) {
    case Call::Open: return "open";
    case Call::Close: return "close";
    case Call::Read: return "read";
    case Call::Write: return "write";
    case Call::Lseek: return "lseek";
    case Call::Fstat: return "fstat";
    case Call::Fsync: return "fsync";
    case Call::Ftruncate: return "ftruncate";
    case Call::Rename: return "rename";
    case Call::Unlink: return "unlink";
    case Call::Create: return "create";
    case Call::Fcntl: return "fcntl";
    case Call::Readlink: return "readlink";
    case Call::Opendir: return "opendir";
    case Call::Readdir: return "readdir";
    case Call::Closedir: return "closedir";
    case Call::MemGetInfo: return "MEMGETINFO";
    case Call::MemGetBadBlock: return "MEMGETBADBLOCK";
    case Call::MemErase: return "MEMERASE";
    case Call::MemIsLocked: return "MEMISLOCKED";
    case Call::MemLock: return "MEMLOCK";
    case Call::MemUnlock: return "MEMUNLOCK";
    case Call::UbiEbIsMap: return "UBI_IOCEBISMAP";
    case Call::UbiVolUp: return "UBI_IOCVOLUP";
    case Call::BlkGetSize64: return "BLKGETSIZE64";
    case Call::BlkRoGet: return "BLKROGET";
    default: return "other";
    }
}

std::map<std::string, int> g_injected;  // per call kind

class WriteFaults : public testing::Test {
protected:
    static void TearDownTestSuite() {
        int total = 0;
        printf("\n%-16s %6s\n", "call", "faults");
        for (const auto& [name, n] : g_injected) {
            printf("%-16s %6d\n", name.c_str(), n);
            total += n;
        }
        printf("%-16s %6d\n", "total", total);
    }
};

TEST_F(WriteFaults, EveryCallOfEveryWritePathFailsInTurn) {
    std::vector<bool> role_seen(size_t(Role::CloseCur) + 1);
    for (const Layout& layout : harness::write_paths()) {
        for (const harness::Start& start : harness::starts_for(layout, false)) {
            SCOPED_TRACE(std::string(layout.name) + ", " + start.name);
            const int target = layout.pair() ? 1 - start.current : start.current;

            // The uninterrupted run: its calls, its messages, the
            // environments before and after.
            std::vector<LogEntry> log;
            std::vector<std::string> baseline;
            Bytes before, after;
            std::vector<Step> steps;
            Roots clean_roots;
            {
                Rig rig(layout);
                rig.prepare(start);
                sim::SimInstall on(rig.world);
                Context c{&layout, &rig, start.current, target, harness::boolean_scheme(layout)};
                const harness::CleanRun run = harness::clean_run(rig);
                ASSERT_EQ(run.rc, 0);
                ASSERT_EQ(run.before.rc, 0);
                ASSERT_EQ(run.before.current, start.current);
                before = run.before.data;
                after = run.after.data;
                log = run.log;
                baseline = harness::lines_of(run.out);
                steps = roles_of(log, c);
                for (const Step& step : steps) role_seen[size_t(step.role)] = true;
                clean_roots = {rig.root(), rig.sysfs_root()};
            }

            for (size_t i = 0; i < log.size(); ++i) {
                // Faults are told apart by kind and number alone: the paths
                // of real files differ from rig to rig.
                int nth = 0;
                for (size_t j = 0; j <= i; ++j)
                    if (log[j].call == log[i].call) ++nth;
                const bool ubi_device = log[i].simulated && starts_with(log[i].path, "/dev/ubi");
                for (const Injection& inj : injections_for(log[i], ubi_device)) {
                    SCOPED_TRACE(log[i].str(true) + " fails with " + inj.name);
                    Rig rig(layout);
                    rig.prepare(start);
                    sim::SimInstall on(rig.world);
                    Context c{&layout, &rig, start.current, target, harness::boolean_scheme(layout)};
                    const Roots roots{rig.root(), rig.sysfs_root()};
                    LogEntry e = log[i];
                    e.path = moved(e.path, clean_roots, roots);
                    const bool walk = steps[i].role == Role::WalkOpen || steps[i].role == Role::WalkFstat ||
                                      steps[i].role == Role::OpenFcntl;
                    Expect x;
                    if (walk) {
                        const size_t o = steps[i].owner;
                        ASSERT_LT(o, log.size());
                        LogEntry owner = log[o];
                        owner.path = moved(owner.path, clean_roots, roots);
                        x = expect_for(steps[o], owner, inj, c);
                    } else {
                        x = expect_for(steps[i], e, inj, c);
                    }
                    // The copy that the load keeps: the other one when the
                    // volume reports the loaded one damaged.
                    int kept = start.current;
                    if (x.storage == Storage::Any && layout.pair())
                        kept = e.path == rig.device_path(0) ? 1 : 0;
                    const Bytes loaded_copy = rig.fetch(kept);

                    int rc;
                    std::string out;
                    std::vector<LogEntry> faulty;
                    harness::Found f;
                    {
                        harness::Capture capture;
                        rig.world.fail({nth, e.call, "", inj.err, inj.short_count});
                        rc = harness::kvput(rig.opts(), "bootdelay", "5");
                        out = capture.finish();
                        faulty = rig.world.log();
                        rig.world.clear_faults();
                    }
                    // A run that stored nothing leaves the environment of
                    // before; only the others need a fresh load to tell.
                    bool stored = false;
                    for (const LogEntry& m : faulty)
                        stored = stored || (m.mutation && m.result >= 0 && m.call != Call::Create);
                    if (stored) {
                        harness::Capture quiet;
                        f = harness::load_fresh(rig.opts());
                    } else {
                        f.data = before;
                    }
                    ++g_injected[call_name(e.call)];

                    // The fault hit the call it was meant for.
                    const LogEntry* hit = nth_call(faulty, e.call, nth);
                    ASSERT_NE(hit, nullptr);
                    if (steps[i].role != Role::TempCreate && !starts_with(e.path, rig.data_dir() + "/") ) {
                        EXPECT_EQ(hit->path, e.path);
                    }
                    if (inj.short_count >= 0) {
                        EXPECT_EQ(hit->result, inj.short_count);
                    } else {
                        EXPECT_EQ(hit->result, -1);
                        EXPECT_EQ(hit->err, inj.err);
                    }
                    if (x.retried) {
                        EXPECT_NE(nth_call(faulty, e.call, nth + 1), nullptr) << "retried";
                    }

                    // Status and messages.
                    EXPECT_EQ(rc == 0, x.ok) << out;
                    std::vector<std::string> got = harness::lines_of(out);
                    for (const std::string& want : x.lines) {
                        bool seen = false;
                        for (const std::string& line : got) seen = seen || line_matches(line, want);
                        EXPECT_TRUE(seen) << "missing \"" << want << "\" in:\n" << out;
                    }
                    for (const std::string& line : got) {
                        EXPECT_TRUE(any_matches(line, x.lines) || any_matches(line, baseline))
                            << "unexpected \"" << line << "\"";
                    }

                    // What is left on storage.
                    EXPECT_EQ(rig.data_files(), rig.expected_files()) << "a temporary file is left";
                    std::string where;
                    EXPECT_TRUE(rig.outside_intact(&where)) << where;
                    if (layout.pair()) {
                        Bytes now = rig.fetch(kept);
                        if (harness::boolean_scheme(layout) && now.size() > 4 && now[4] == FLAG_OBSOLETE)
                            now[4] = loaded_copy[4];  // marked obsolete after the new copy was written
                        EXPECT_TRUE(now == loaded_copy) << "the loaded copy changed";
                    }
                    ASSERT_EQ(f.rc, 0);
                    const bool old_env = f.data == before, new_env = f.data == after;
                    switch (x.storage) {
                    case Storage::After: EXPECT_TRUE(new_env); break;
                    case Storage::Before: EXPECT_TRUE(old_env); break;
                    case Storage::AfterIfCopy0:
                        // Both copies are marked active: the load takes copy 0.
                        EXPECT_TRUE(target == 0 ? new_env : old_env);
                        break;
                    case Storage::Either:
                        if (layout.atomic) {
                            EXPECT_TRUE(old_env || new_env);
                        } else {
                            EXPECT_TRUE(old_env || new_env || (harness::is_default(f.data) && f.dirty));
                        }
                        break;
                    case Storage::Any: {
                        // A copy that read as damaged: whatever the load took
                        // got the change.
                        std::string area(f.data.begin(), f.data.end());
                        EXPECT_NE(area.find(std::string("\0bootdelay=5\0", 13)), std::string::npos);
                        break;
                    }
                    }
                }
            }
        }
    }
    // Every role was met on some write path, so none of the expectations
    // above goes untried.
    for (size_t r = size_t(Role::WalkOpen); r < role_seen.size(); ++r) {
        EXPECT_TRUE(role_seen[r]) << "no call in role " << r;
    }
}

// Offsets at the far end of the 64-bit positions: the end of such a range
// lies beyond the largest position, and no sum on the way may overflow.
// The copy is out of reach, and the load says so.
TEST_F(WriteFaults, RangesAtTheLargestOffsets) {
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"/dev/mtd0 0x7ffffffffffe0000 0x20000 0x20000 1", "Too few good blocks within range"},
        {"/dev/mtd0 0x7fffffffffffffff 1 1 1", "Too few good blocks within range"},
        {"/dev/mtd1 0x7fffffffffffffff 1", "Cannot read bad block mark: Invalid argument"},
        {"/dev/mmcblk0 0x7ffffffffffffe00 0x200", "Too few good blocks within range"},
        {"/dev/mmcblk0 0x7ffffffffffe0000 0x20000", "Too few good blocks within range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        sim::SimWorld w;
        w.add_mtd("/dev/mtd0", MTD_NORFLASH, 0x40000, 0x20000);
        w.add_mtd("/dev/mtd1", MTD_NANDFLASH, 0x40000, 0x20000, 2048);
        w.add_block("/dev/mmcblk0", 0x100000);
        sim::TempDir dir;
        std::string config = dir / "kvstore.config";
        std::string text = std::string(c.line) + "\n";
        write_file(config, text);
        const EnvOptions opts{config.c_str(), nullptr};
        sim::SimInstall on(w);
        int rc;
        std::string out;
        {
            harness::Capture capture;
            EnvStore store;
            rc = load_store(&store, opts);
            out = capture.finish();
        }
        EXPECT_EQ(rc, -EIO);
        EXPECT_EQ(harness::lines_of(out), std::vector<std::string>{c.message});
        EXPECT_EQ(w.mutation_count(), 0);
    }
}

}  // namespace
