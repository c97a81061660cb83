// The configuration file: one line per environment copy, at most two.
#include "env/config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "env/image.h"
#include "report/report.h"

const EnvOptions default_opts = {"/etc/kvstore.config", nullptr};


// Takes one configuration line apart.  A line is an entry when at least
// the path, the offset and the environment size convert; the fields it
// does not give stay 0.
static bool parse_entry(const char* line, EnvDevice* dev) {
    char* path = nullptr;
    long long offset = 0;
    unsigned long env_size = 0, erase_size = 0, sectors = 0;
    int fields = sscanf(line, "%ms %lli %lx %lx %lx", &path, &offset, &env_size, &erase_size,
                        &sectors);
    if (fields < 3) {
        free(path);
        return false;
    }
    *dev = EnvDevice{};
    dev->devname = path;
    dev->devoff = offset;
    dev->env_size = uint32_t(env_size);
    dev->erase_size = uint32_t(erase_size);
    dev->env_sectors = uint32_t(sectors);
    return true;
}

int read_device_table(const EnvOptions* opts) {
    FILE* fp = fopen(opts->config_file, "re");
    if (!fp) {
        fail_errno("Cannot parse config file '%s'", opts->config_file);
        return -EINVAL;
    }
    char* line = nullptr;
    size_t capacity = 0;
    int entries = 0;
    // A read error ends the file like its end does.
    while (entries < 2 && getline(&line, &capacity, fp) != -1) {
        if (line[0] == '#') continue;  // a comment only in the very first column
        if (parse_entry(line, &env_devices[entries])) entries++;
    }
    free(line);
    fclose(fp);
    if (entries == 0) {
        errno = EINVAL;
        fail_errno("Cannot parse config file '%s'", opts->config_file);
        return -EINVAL;
    }
    env_state.redundant = entries - 1;
    return 0;
}
