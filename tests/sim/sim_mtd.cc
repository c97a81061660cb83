// SPDX-License-Identifier: MIT
// Simulated MTD character devices: NOR (per-sector locks, or SPI NOR
// block protection as spi-nor drives it), NAND (pages, bad blocks),
// DataFlash (pages reprogrammed whole) and UBI volumes seen as MTD devices
// (gluebi).
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string.h>

#include <algorithm>

#include "sim/rules.h"

namespace sim {

namespace {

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

namespace {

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
        for (uint64_t p = start / d.write_size; p < (start + k) / d.write_size; ++p) {
            d.programmed[p] = false;
            d.flips[p] = 0;
            d.uncorrectable[p] = false;
        }
    return 0;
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

}  // namespace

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

// MTD write at `pos`.  A write that starts at the end of the device fails
// with ENOSPC; one that runs past the end is cut short there (the MTD
// character driver does both).  A locked block refuses it (EROFS).
//  - NOR and every type but NAND, DataFlash and gluebi: programming only
//    clears bits, the new content is old AND written.
//  - DataFlash: whole pages are rewritten (dataflash_write above).
//  - NAND: a write must start on a page boundary and cover whole pages
//    (EINVAL); a page must be erased before it is programmed again (EIO);
//    a bad block cannot be written (EIO); a worn page (`weak_pages`) whose
//    programs are used up is programmed and fails the write (EIO), which
//    ends there.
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
    // A worn NAND page: programmed, then the write ends with EIO.
    bool program_failed = false;
    if (d.is_nand() && k)
        for (uint64_t p = pos / d.write_size; p <= (pos + k - 1) / d.write_size; ++p) {
            auto weak = d.weak_pages.find(p);
            if (weak == d.weak_pages.end()) continue;
            if (weak->second > 0) {
                --weak->second;
                continue;
            }
            k = std::min<uint64_t>(k, (p + 1) * d.write_size - pos);
            program_failed = true;
            break;
        }
    for (uint64_t i = 0; i < k; ++i) {
        if (d.block_protect && d.bp_protected(pos + i, 1)) continue;  // ignored by the chip
        d.data[pos + i] &= buf[i];
    }
    if (d.is_nand() && k)
        for (uint64_t p = pos / d.write_size; p <= (pos + k - 1) / d.write_size; ++p)
            d.programmed[p] = true;
    if (program_failed) return -EIO;
    return static_cast<int64_t>(k);
}

void nand_ecc(Device& d, uint64_t pos, uint64_t n, mtd_read_req_ecc_stats* stats) {
    for (uint64_t p = pos / d.write_size; p <= (pos + n - 1) / d.write_size && p < d.flips.size(); ++p) {
        d.ecc_stats.corrected += d.flips[p];
        d.ecc_stats.failed += d.uncorrectable[p] ? 1 : 0;
        if (!stats) continue;
        stats->corrected_bitflips += d.flips[p];
        stats->uncorrectable_errors += d.uncorrectable[p] ? 1 : 0;
        stats->max_bitflips = std::max(stats->max_bitflips, d.flips[p]);
    }
}

namespace {

// MEMREAD, as mtdchar answers it on any open: the figures zeroed first; a
// range past the end EINVAL; the data of the whole range read and copied
// out, `len` set to the bytes read; then -EBADMSG when a step was beyond
// correction, -EUCLEAN when flips were corrected, with the data and the
// figures filled all the same.  OOB is not modelled (a request for it:
// EINVAL).  The position of the descriptor does not move.
int mtd_memread(Device& d, mtd_read_req* req) {
    if (!d.memread_supported) return static_cast<int>(refuse(ENOTTY));
    if (!d.is_nand()) return static_cast<int>(refuse(EOPNOTSUPP));
    if (req->usr_oob || req->ooblen) return static_cast<int>(refuse(EINVAL));
    req->ecc_stats = {};
    if (!req->usr_data) req->len = 0;
    if (req->start > d.size() || req->len > d.size() - req->start) return static_cast<int>(refuse(EINVAL));
    if (req->len == 0) return 0;
    auto* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(req->usr_data));
    std::copy_n(d.data.begin() + static_cast<int64_t>(req->start), req->len, buf);
    nand_ecc(d, req->start, req->len, &req->ecc_stats);
    if (req->ecc_stats.uncorrectable_errors) return static_cast<int>(refuse(EBADMSG));
    if (req->ecc_stats.corrected_bitflips) return static_cast<int>(refuse(EUCLEAN));
    return 0;
}

}  // namespace

// MTD ioctls: the geometry, bad blocks, erases, locks and ECC reads.
int mtd_ioctl(Device& d, int accmode, Call call, void* arg, int64_t limit) {
    auto* rec = static_cast<erase_info_user*>(arg);
    // Erase and the lock changes need a descriptor open for writing.
    if ((call == Call::MemErase || call == Call::MemLock || call == Call::MemUnlock) &&
        accmode == O_RDONLY)
        return static_cast<int>(refuse(EPERM));
    switch (call) {
    case Call::MemRead: return mtd_memread(d, static_cast<mtd_read_req*>(arg));
    // ECCGETSTATS: the device's counters (NAND; zero on every other type,
    // as the MTD core keeps them for every device).
    case Call::EccGetStats: {
        auto* st = static_cast<mtd_ecc_stats*>(arg);
        *st = d.ecc_stats;
        return 0;
    }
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
        return static_cast<int>(answer(mtd_erase(d, rec->start, rec->length, limit)));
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

}  // namespace sim
