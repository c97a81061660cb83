// SPDX-License-Identifier: MIT
// The device rules of the simulated devices, one file for each kind: MTD
// character devices (sim_mtd.cc), UBI volumes (sim_ubi.cc) and block
// devices (sim_block.cc), and the volatile cache of files and block devices
// (sim_cache.cc); sim.cc holds the world that the calls go through.  Each
// rule returns a count (or 0/1) or a negative errno, and each ioctl what
// the call returns, errno set.
#pragma once

#include <errno.h>
#include <stdint.h>

#include <string>

#include "sim/sim.h"

namespace sim {

// "0x1f000", "-0x200".
std::string hex(int64_t v);

// Sets errno from a negative device answer and returns -1, or passes the
// count through.
inline int64_t answer(int64_t r) {
    if (r < 0) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
}

inline int64_t refuse(int err) {
    errno = err;
    return -1;
}

// MTD character devices, all types.  A write of `n` bytes at `pos`, the
// first `limit` of them applied (-1: all), `torn` by a power cut.
int64_t mtd_write(Device& d, uint64_t pos, const uint8_t* buf, uint64_t n, int64_t limit, bool torn);
// What a power cut can tear of a write of `n` bytes at `pos`, and of an
// erase of `len` bytes.
int64_t write_span(const Device& d, uint64_t pos, uint64_t n);
int64_t erase_span(const Device& d, uint64_t len);
// NAND: what the ECC meets reading `n` bytes at `pos` (every page touched
// is read whole): added to the device's counters and, with `stats`, to the
// figures of one MEMREAD.
void nand_ecc(Device& d, uint64_t pos, uint64_t n, mtd_read_req_ecc_stats* stats);
// The MTD ioctls on a descriptor opened with `accmode`; an erase applies
// its first `limit` bytes (-1: all).
int mtd_ioctl(Device& d, int accmode, Call call, void* arg, int64_t limit);

// UBI volumes: a write inside a volume update, and the UBI ioctls on
// descriptor `fd` (a volume update `torn` by a power cut does not happen).
int64_t ubi_write(Device& d, const uint8_t* buf, uint64_t n, int64_t limit);
int ubi_ioctl(Device& d, int fd, int accmode, Call call, void* arg, bool torn);

// Block devices.
int64_t block_write(Device& d, uint64_t pos, const uint8_t* buf, uint64_t n, int64_t limit);
int block_ioctl(Device& d, Call call, void* arg);

}  // namespace sim
