// SPDX-License-Identifier: MIT
// The volatile cache of the simulated world: writes to real files and to
// simulated block devices, and changes of real directories, kept until
// their sync; the crash states a power cut can leave of them.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "sim/rules.h"

namespace sim {

namespace {

// Real paths, straight from the C library (nothing of this is logged).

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

// A volatile change of a directory entry, applied to the entries of the
// directories (name -> inode).
template <class Op>
void apply_entry(std::map<std::string, std::map<std::string, int>>& dirs, const Op& op) {
    std::map<std::string, int>& in = dirs[op.dir];
    switch (op.kind) {
    case Op::Create: in[op.name] = op.inode; break;
    case Op::Unlink: in.erase(op.name); break;
    case Op::Rename:
        if (auto it = in.find(op.name); it != in.end() && it->second == op.inode) in.erase(it);
        dirs[op.dir2][op.name2] = op.inode;
        break;
    default: break;
    }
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
        inodes_[id].base = read_bytes("/proc/self/fd/" + std::to_string(fd));
        inodes_[id].has_base = true;
    }
    return id;
}

// Keeps a file's content before it loses its name.
void SimWorld::cache_base(int inode, const std::string& path) {
    if (inodes_[inode].has_base) return;
    inodes_[inode].base = read_bytes(path);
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
            apply_entry(dir_base_, op);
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
        apply_entry(entries, op);
    }

    // The content of every file that the crash state names, or that had
    // volatile writes where it still lies: read before anything changes.
    std::map<int, Bytes> content;
    auto content_of = [&](int id) -> Bytes& {
        auto it = content.find(id);
        if (it != content.end()) return it->second;
        Bytes c = inodes_[id].has_base ? inodes_[id].base : read_bytes(inodes_[id].live);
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
    for (const auto& [path, id] : files) write_file(path, content[id], inodes_[id].mode);
    for (const auto& [path, id] : in_place) {
        ::unlink(path.c_str());
        write_file(path, content[id], inodes_[id].mode);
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

}  // namespace sim
