// SPDX-License-Identifier: MIT
// A store's options, and the reading of the configuration file into its
// device records (storage/device.h).
#pragma once

#include <stdint.h>

#include "storage/device.h"

constexpr char DEFAULT_CONFIG_FILE[] = "/etc/kvstore.config";

// Where a store finds its environment and how it behaves.  Neither text
// is owned: both point at built-in texts, into the argument vector or at
// a library caller's strings.
struct EnvOptions {
    const char* config_file = DEFAULT_CONFIG_FILE;  // the configuration file to parse
    const char* lockname = nullptr;                 // directory of the lock file, or null
    // Whether the command restricts itself to what it was configured for
    // once the environment is loaded (storage/confine.h): the commands
    // do, a library never.
    bool confine = false;
};

// Takes one configuration line apart: path, offset (decimal, 0x hex or 0
// octal), then in hexadecimal the environment size, the erase size and the
// number of sectors, white space between.  A line is an entry when at
// least the path, the offset and the environment size convert; the fields
// it does not give stay 0.  The path is a heap copy in dev->devname.
bool parse_config_line(const char* line, EnvDevice* dev);

// Reads the configuration file of `opts` into `devices` (two records),
// with the number of entries, 1 or 2, in `*entries`.  0, or -22 after its
// message.
int read_device_table(const EnvOptions& opts, EnvDevice* devices, int* entries);
