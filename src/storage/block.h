// SPDX-License-Identifier: MIT
// The block-device interface: the device's size, its read-only state
// and the read-only switch that Linux keeps on eMMC boot partitions.
//
// The MMC driver makes the boot partitions of a card (mmcblkNboot0,
// mmcblkNboot1) read-only by default: the disk's sysfs entry has a
// `force_ro` attribute that reads 1, and every write fails until 0 is
// written there.  A configured boot partition is written all the same:
// force_ro is set to 0 right before the partition is opened for the write,
// and to 1 again once the copy has been synced and closed, whatever
// happened in between.  The entry is found from the device number of the
// configured path (sysfs's block/MAJ:MIN), never from the device's name.
// A card whose boot area is write-protected until the next power-on (or
// for good) is not touched.
//
// While force_ro is 0, SIGINT, SIGTERM and SIGHUP are held back, so that a
// command interrupted by one of them still sets it back before it ends; a
// SIGKILL or a power loss leaves it 0 until the next boot.  They are held
// with pthread_sigmask, for the calling thread alone: in a program with
// other threads a signal sent to the process may be taken by one of those
// meanwhile, and ends the process there as it would anyway.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "storage/signals.h"

struct EnvDevice;
struct PathPlace;

// The size of the block device open as `fd` (BLKGETSIZE64).  0, or -1 with
// errno set.
int block_device_size(int fd, uint64_t* size);

// An O_PATH descriptor of the force_ro attribute of the block device that
// `fd` (the verified configured path, O_PATH will do) is; -1 with errno
// ENOENT when it is no block device or has no such switch, or another
// errno.
int open_force_ro_attr(int fd);

// The eMMC boot-partition switches of the block device at the configured
// `path`, as sysfs shows them: `*force_ro` 0 or 1, `*ro_lock` the value of
// ro_lock_until_next_power_on (0, 1 until the next power-on, 2 for good);
// -1 each where the device has no such attribute (no block device, or no
// boot partition).  Nothing is changed.  0, or -1 with errno set.
int read_boot_switches(const char* path, int* force_ro, int* ro_lock);

class ForceRo {
public:
    ForceRo() = default;
    ForceRo(const ForceRo&) = delete;
    ForceRo& operator=(const ForceRo&) = delete;
    ~ForceRo() { restore(); }

    // Opens the path of block device `d` as open_configured() does with
    // `flags` and `place`.  For writing, a device whose force_ro reads 1 is
    // made writable first, and must then be writable through the new
    // descriptor.  The descriptor; -1 with errno set when the path could
    // not be looked at or opened; PATH_REFUSED after the message ("Cannot
    // make ... writable: ...", "Refusing to follow ...").
    int open(const EnvDevice& d, int flags, PathPlace* place = nullptr);
    // The first half of open(): when the configured `path` is a block
    // device whose force_ro reads 1, sets it to 0.  Anything else is left
    // as it is.  0; -1 with errno set when the path could not be looked
    // at; PATH_REFUSED after the message.  Nothing is changed then.
    int clear(const char* path);
    // Sets force_ro to 1 again, if it was cleared, and lets the held
    // signals in.  0, or -1 after the message.
    int restore() { return cleared_ ? set_again() : 0; }

private:
    int set_again();

    const char* path_ = nullptr;  // the configured path, for messages
    dev_t dev_ = 0;               // its device number
    bool cleared_ = false;
    HeldSignals held_;            // while force_ro is 0
};
