// Command-line options handed to the store, and the device table that the
// configuration file fills.
#pragma once

#include <stdint.h>

// What the front end hands to every store operation.  Neither text is
// owned: both point at built-in texts or into the argument vector.
struct EnvOptions {
    const char* config_file;  // the configuration file to parse
    const char* lockname;     // directory of the lock file, or null
};

// "/etc/kvstore.config", no lock directory.
extern const EnvOptions default_opts;

// Linux MTD type numbers as the kernel reports them in mtd_info_user.type.
constexpr uint8_t MTD_TYPE_ABSENT = 0;
constexpr uint8_t MTD_TYPE_NORFLASH = 3;
constexpr uint8_t MTD_TYPE_NANDFLASH = 4;
constexpr uint8_t MTD_TYPE_DATAFLASH = 6;
constexpr uint8_t MTD_TYPE_UBIVOLUME = 7;

// One configured location of an environment copy.
struct EnvDevice {
    char* devname;         // heap text, owned by the table; lives until exit
    int64_t devoff;        // byte position of the copy inside the device
    uint32_t env_size;     // environment size as configured
    uint32_t erase_size;   // erase unit; 0 until configured or probed
    uint32_t env_sectors;  // erase blocks set aside for the copy
    uint8_t mtd_type;      // MTD type, or MTD_TYPE_ABSENT for anything else
    int is_ubi;            // 1 when the path names a UBI volume
};

// Entry index = copy index.  Entry 1 stays zero for a single copy.
extern EnvDevice env_devices[2];

// Reads the configuration file of `opts` (or of default_opts when null)
// into the device table and sets the redundant flag.  0, or -22 after its
// message.
int read_device_table(const EnvOptions* opts);
