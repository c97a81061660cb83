// SPDX-License-Identifier: MIT
/* Benchmark inputs: a full environment (about 120 KiB used, a few thousand
 * variables of the lengths a board really carries) as a single copy and as
 * a redundant pair of plain files, and a script of 5,000 changes for it.
 *
 *   gen DIR
 *
 * writes into DIR:
 *   single.bin          one copy: CRC at 0, data at 4
 *   pair0.bin pair1.bin a pair: CRC at 0, flags byte at 4, data at 5;
 *                       equal data, flags 1 and 0, so copy 0 is current
 *   single.cfg pair.cfg configuration files naming them
 *   script.txt          5,000 changes (sets, overwrites and deletes)
 *   names.txt           "last NAME", "change NAME VALUE", "used N", "vars N"
 * Everything is drawn from a fixed seed: every run gets the same bytes. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define IMAGE_SIZE 131072
// The pair has the smaller data area of the two layouts, one byte less than the single copy, so a
// script kept within this size fits both.
#define ENV_SIZE_PAIR (IMAGE_SIZE - 5)
#define TARGET_USED (120 * 1024)
#define SCRIPT_CHANGES 5000
#define MAX_VARS 8192
#define MAX_ENTRY 512

// The state must not be zero: shifts and exclusive-ors of zero give zero again, and each draw
// would then return 0.
static uint64_t rng_state = 0x9e3779b97f4a7c15ull;

// An xorshift step on the shared state followed by a multiplication that mixes the result. Names,
// values and script all draw from this one sequence, so one added or removed draw changes
// everything generated after it.
static uint64_t rnd(void) {
    rng_state ^= rng_state >> 12;
    rng_state ^= rng_state << 25;
    rng_state ^= rng_state >> 27;
    return rng_state * 0x2545f4914f6cdd1dull;
}

static unsigned below(unsigned n) { return (unsigned)(rnd() % n); }

static const char *pick(const char *const *list, unsigned n) { return list[below(n)]; }
// Works on a real array only; given a pointer, sizeof would yield the wrong count.
#define PICK(list) pick(list, sizeof(list) / sizeof(list[0]))

static const char *const words[] = {
    "boot", "kernel", "rootfs", "recovery", "update", "factory", "system", "data",
    "config", "radio", "modem", "dsp", "fpga", "loader", "env", "user",
    "primary", "secondary", "backup", "golden", "slot_a", "slot_b", "log", "cache",
};
static const char *const components[] = {
    "spl", "tfa", "optee", "bootloader", "kernel", "dtb", "rootfs", "modem",
    "wifi", "bt", "gnss", "pmic", "ec", "fpga", "dsp", "sensorhub",
};
static const char *const modes[] = {
    "on", "off", "blink", "heartbeat", "auto", "manual", "none", "default", "fast", "slow",
};
static const char *const consoles[] = {"ttyS0", "ttyS1", "ttyAMA0", "ttymxc0", "ttyLP0"};

/* One variable family: how names and values of its kind look. */
enum family {
    // The order matters: these values index the weights in draw_family, so a new family needs its
    // weight at the same position and must stand before FAM_COUNT.
    FAM_CALIB, FAM_PART, FAM_VERSION, FAM_SCRIPT, FAM_LED, FAM_SENSOR,
    FAM_FEATURE, FAM_ADDR, FAM_BOOTARGS, FAM_MAC, FAM_COUNT
};

// The index goes into each name, so two generated names differ whenever their indexes do. The
// caller provides a large enough buffer.
static int make_name(char *out, int family, unsigned index) {
    switch (family) {
    case FAM_CALIB:
        return sprintf(out, "calib_%s_ch%u_%u", below(2) ? "tx" : "rx", index % 64, index);
    case FAM_PART:
        return sprintf(out, "part%u_%s", index, below(2) ? "offset" : "size");
    case FAM_VERSION:
        return sprintf(out, "fw_%s_version_%u", PICK(components), index);
    case FAM_SCRIPT:
        return sprintf(out, "%s_%s_%u", below(2) ? "update" : "boot", PICK(words), index);
    case FAM_LED:
        return sprintf(out, "led%u_mode", index);
    case FAM_SENSOR:
        return sprintf(out, "sensor%u_threshold", index);
    case FAM_FEATURE:
        return sprintf(out, "feature_%s_%u_enable", PICK(words), index);
    case FAM_ADDR:
        return sprintf(out, "%s_addr_r_%u", PICK(words), index);
    case FAM_BOOTARGS:
        return sprintf(out, "bootargs_%s_%u", PICK(words), index);
    default:
        return sprintf(out, "eth%uaddr", index);
    }
}

// Needs digits + 1 bytes in out, and returns the length without the NUL, as sprintf does, so that
// make_value can pass it on.
static int hex_blob(char *out, unsigned digits) {
    static const char hex[] = "0123456789abcdef";
    for (unsigned i = 0; i < digits; i++) out[i] = hex[below(16)];
    out[digits] = '\0';
    return (int)digits;
}

// Returns the length of the value without its NUL, which the callers use to keep their byte
// counts.
static int make_value(char *out, int family) {
    switch (family) {
    case FAM_CALIB:
        // Between 8 and 48 digits, in steps of 8.
        return hex_blob(out, 8 + 8 * below(6));
    case FAM_PART:
        // The added 1 keeps the value from being zero: multiples of 0x1000 from 0x1000 to
        // 0x1000000.
        return sprintf(out, "0x%x", (below(4096) + 1) * 0x1000);
    case FAM_VERSION:
        return sprintf(out, "%u.%u.%u-%s", below(9), below(40), below(200),
                       below(3) ? "release" : "rc1");
    case FAM_SCRIPT:
        return sprintf(out,
                       "if tftpboot ${loadaddr} %s_%u.itb; then mtd erase %s; "
                       "mtd write %s ${loadaddr} 0x0 ${filesize}; fi",
                       PICK(words), below(100), PICK(words), PICK(words));
    case FAM_LED:
        return sprintf(out, "%s", PICK(modes));
    case FAM_SENSOR:
        return sprintf(out, "%u", below(120000));
    case FAM_FEATURE:
        return sprintf(out, "%u", below(2));
    case FAM_ADDR:
        // The largest draw gives 0x80000000 + 0x7fff0000 = 0xffff0000, so the sum stays within 32
        // bits.
        return sprintf(out, "0x%08x", 0x80000000u + below(0x8000) * 0x10000);
    case FAM_BOOTARGS:
        return sprintf(out, "console=%s,115200 root=/dev/mmcblk0p%u rootwait %s quiet",
                       PICK(consoles), below(8) + 1, below(2) ? "ro" : "rw");
    default:
        return sprintf(out, "%02x:%02x:%02x:%02x:%02x:%02x", 0x02, below(256), below(256),
                       below(256), below(256), below(256));
    }
}

/* Families weighted so that the mean entry is some 40 bytes long. */
static int draw_family(void) {
    // The weights add up to 100, so each reads as a percentage. A draw of 45 loses 24, then 16,
    // and the 5 left is below 12, which selects FAM_VERSION.
    static const int weights[FAM_COUNT] = {24, 16, 12, 4, 8, 10, 10, 8, 3, 5};
    unsigned total = 0, r;
    for (int i = 0; i < FAM_COUNT; i++) total += (unsigned)weights[i];
    r = below(total);
    for (int i = 0; i < FAM_COUNT; i++) {
        if (r < (unsigned)weights[i]) return i;
        r -= (unsigned)weights[i];
    }
    return 0;
}

/* The environment as the script will see it: names in storage order. */
struct var {
    char *name;
    // A value of -1 marks one of the fixed settings, which the random overwrites and deletes leave
    // alone.
    int family;
    unsigned len; /* bytes of name=value without its NUL */
};
// Kept in the order in which the entries lie in the environment, so the script loop has to move a
// changed variable to the end, just as floor_put does with its data.
static struct var vars[MAX_VARS];
static unsigned nvars;
// Runs on from the bulk into the script and is not reset, so a name the script has deleted does
// not come back under its old number.
static unsigned name_counter;

// Needed because a generated name can meet a fixed one: index 1 in the default family of make_name
// gives eth1addr, which the board settings already hold.
static int name_taken(const char *name) {
    for (unsigned i = 0; i < nvars; i++)
        if (strcmp(vars[i].name, name) == 0) return 1;
    return 0;
}

static void die(const char *what) {
    perror(what);
    exit(1);
}

static FILE *open_out(const char *dir, const char *file) {
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", dir, file);
    FILE *fp = fopen(path, "w");
    if (!fp) die(path);
    return fp;
}

// Filled at the start of main, and that must happen before the first write_copy.
static uint32_t crc_table[256];

// Must give the same sum as crc32_buf in floor.h, or load rejects the images.
static uint32_t crc32(const uint8_t *p, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++) c = crc_table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return ~c;
}

// The CRC covers the whole data area, zero fill included, not just the used bytes. The flags byte
// lies outside it, so the two copies of the pair carry the same CRC although their flags differ.
static void write_copy(const char *dir, const char *file, const char *data, size_t used,
                       int pair, uint8_t flags) {
    static uint8_t image[IMAGE_SIZE];
    size_t off = pair ? 5 : 4;
    // The buffer is static and serves every copy; clearing it removes what the previous call left,
    // whose data may have started at another offset.
    memset(image, 0, sizeof(image));
    memcpy(image + off, data, used);
    uint32_t crc = crc32(image + off, IMAGE_SIZE - off);
    // Stored low byte first whatever the host's byte order, the way le32 reads it back.
    image[0] = (uint8_t)crc;
    image[1] = (uint8_t)(crc >> 8);
    image[2] = (uint8_t)(crc >> 16);
    image[3] = (uint8_t)(crc >> 24);
    if (pair) image[4] = flags;
    FILE *fp = open_out(dir, file);
    // Buffered data may only reach the file at fclose, so its result counts as part of the write.
    if (fwrite(image, 1, IMAGE_SIZE, fp) != IMAGE_SIZE || fclose(fp)) die(file);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: gen DIR\n");
        return 2;
    }
    const char *dir = argv[1];
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        // The reflected CRC-32 division, one bit per step. For n = 128, seven shifts leave 1 and
        // the eighth step gives 0xedb88320, the entry at index 128 of the table in floor.h.
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }

    static char data[IMAGE_SIZE];
    size_t used = 0;
    char name[256], value[MAX_ENTRY];
    char change_name[64] = "bootcount", change_value[32];

    /* The board's own settings first, as a bootloader writes them. */
    static const char *const fixed[] = {
        "arch=arm", "cpu=armv8", "soc=corvane", "board=qx7", "board_name=qx7-evk",
        "board_rev=C2", "vendor=vexa", "serial#=QX7C2-00413877", "ethaddr=02:1c:7e:00:41:38",
        "eth1addr=02:1c:7e:00:41:39", "ipaddr=192.168.0.1", "serverip=192.168.0.10",
        "gatewayip=192.168.0.10", "netmask=255.255.255.0", "hostname=qx7-00413877",
        "baudrate=115200", "bootdelay=3", "console=ttyS0,115200", "stdin=serial",
        "stdout=serial", "stderr=serial", "loadaddr=0x83200000", "fdt_addr_r=0x83000000",
        "kernel_addr_r=0x84000000", "ramdisk_addr_r=0x88000000", "fdtfile=corvane/qx7-evk.dtb",
        "mtdids=nor0=nor0,nand0=nand0",
        "mtdparts=mtdparts=nor0:1m(loader),128k(env),128k(env2),-(spare);"
        "nand0:8m(kernela),8m(kernelb),96m(rootfsa),96m(rootfsb),-(data)",
        "bootcmd=run distro_bootcmd; mtd read kernela ${loadaddr}; bootfip ${loadaddr}",
        "altbootcmd=mtd read kernelb ${loadaddr}; bootfip ${loadaddr}",
        "bootlimit=3", "upgrade_available=0",
    };
    for (size_t i = 0; i < sizeof(fixed) / sizeof(fixed[0]); i++) {
        size_t len = strlen(fixed[i]);
        memcpy(data + used, fixed[i], len + 1);
        used += len + 1;
        // The first '=' ends the name; the mtdparts entry has more of them inside its value.
        const char *eq = strchr(fixed[i], '=');
        vars[nvars].name = strndup(fixed[i], (size_t)(eq - fixed[i]));
        vars[nvars].family = -1; /* never changed by the script */
        vars[nvars].len = (unsigned)len;
        nvars++;
    }

    /* Then the generated bulk; bootcount half way through. */
    int placed_change = 0;
    while (used + 1 < TARGET_USED) {
        int family = draw_family();
        make_name(name, family, name_counter++);
        // The counter has already moved on, so the next round tries another number.
        if (name_taken(name)) continue;
        int vlen = make_value(value, family);
        // The first entry past 61440 bytes gives up its generated name and value to bootcount=41.
        // Its sensor family makes later overwrites in the script plain numbers as well.
        if (!placed_change && used > TARGET_USED / 2) {
            strcpy(name, change_name);
            strcpy(value, "41");
            vlen = 2;
            family = FAM_SENSOR;
            placed_change = 1;
        }
        size_t len = strlen(name) + 1 + (size_t)vlen;
        // The 2 covers the entry's own NUL and the end marker, so the total with the marker stays
        // within TARGET_USED. The first entry that does not fit ends the bulk.
        if (used + len + 2 > TARGET_USED) break;
        used += (size_t)sprintf(data + used, "%s=%s", name, value) + 1;
        vars[nvars].name = strdup(name);
        vars[nvars].family = family;
        vars[nvars].len = (unsigned)len;
        nvars++;
    }
    data[used++] = '\0'; /* the end marker */
    // Differs from the stored 41, since floor_put returns without writing when the value is
    // unchanged.
    snprintf(change_value, sizeof(change_value), "42");

    write_copy(dir, "single.bin", data, used, 0, 0);
    write_copy(dir, "pair0.bin", data, used, 1, 1);
    write_copy(dir, "pair1.bin", data, used, 1, 0);

    // Has to come before the script loop, which reorders vars and changes nvars; the names here
    // describe the images as written.
    FILE *names = open_out(dir, "names.txt");
    fprintf(names, "last %s\nchange %s %s\nused %zu\nvars %u\n", vars[nvars - 1].name,
            change_name, change_value, used, nvars);
    if (fclose(names)) die("names.txt");

    /* The script: overwrites, deletes and new variables in a mix that keeps
     * the environment full without ever overflowing it. */
    FILE *script = open_out(dir, "script.txt");
    fprintf(script, "# nightly provisioning batch: %d changes\n", SCRIPT_CHANGES);
    // Follows the size the environment will have after each script line, with every NUL and the
    // end marker counted.
    size_t env_used = used;
    // The band is 118784 to 130043 bytes: below it the script only creates, apart from the address
    // changes, and above it the same draws delete.
    const size_t high = ENV_SIZE_PAIR - 1024, low = TARGET_USED - 4096;
    static const char *const ip_vars[] = {"ipaddr", "serverip", "gatewayip", "netmask"};
    for (int n = 0; n < SCRIPT_CHANGES; n++) {
        unsigned r = below(100);
        if (n == SCRIPT_CHANGES / 2) fputs("\n# second half\n", script);
        if (r < 4) {
            /* A typed variable of the built-in list: checked as an address. */
            const char *v = PICK(ip_vars);
            for (unsigned i = 0; i < nvars; i++)
                if (strcmp(vars[i].name, v) == 0) {
                    // The copy keeps family -1, so these four addresses cannot be deleted and the
                    // search finds them each time.
                    struct var moved = vars[i];
                    memmove(vars + i, vars + i + 1, (nvars - i - 1) * sizeof(vars[0]));
                    int vlen = sprintf(value, "%u.%u.%u.%u", 10 + below(200), below(256),
                                       below(256), 1 + below(254));
                    // The lengths leave out the NUL, which cancels here because one entry replaces
                    // another.
                    env_used = env_used - moved.len + strlen(v) + 1 + (unsigned)vlen;
                    moved.len = (unsigned)(strlen(v) + 1 + (unsigned)vlen);
                    vars[nvars - 1] = moved;
                    fprintf(script, "%s %s\n", v, value);
                    break;
                }
            continue;
        }
        // New entries are far shorter than 300 bytes, so a creation that starts below high - 300
        // stays under high.
        int want_create = env_used < low || (r < 24 && env_used < high - 300);
        // Draws from 4 to 23 that found no room to create fall through to here. With env_used at
        // 129743, exactly high - 300, r = 10 deletes.
        int want_delete = !want_create && (r < 44 || env_used > high);
        if (want_create) {
            int family = draw_family();
            make_name(name, family, name_counter++);
            if (name_taken(name) || nvars == MAX_VARS) {
                // Takes the round back, so that a rejected draw does not cost a line and the
                // script still holds SCRIPT_CHANGES changes.
                n--;
                continue;
            }
            int vlen = make_value(value, family);
            unsigned len = (unsigned)(strlen(name) + 1 + (unsigned)vlen);
            vars[nvars].name = strdup(name);
            vars[nvars].family = family;
            vars[nvars].len = len;
            nvars++;
            env_used += len + 1;
            // run_script accepts a blank or '=' after the name, and the mix exercises both.
            fprintf(script, below(2) ? "%s %s\n" : "%s=%s\n", name, value);
            continue;
        }
        // nvars cannot reach zero, because the fixed settings are not deleted.
        unsigned i = below(nvars);
        if (vars[i].family < 0) {
            n--;
            continue;
        }
        if (want_delete) {
            // Both forms delete: after "NAME=" run_script finds nothing left and passes a null
            // value.
            fprintf(script, below(4) ? "%s\n" : "%s=\n", vars[i].name);
            env_used -= vars[i].len + 1;
            free(vars[i].name);
            memmove(vars + i, vars + i + 1, (nvars - i - 1) * sizeof(vars[0]));
            nvars--;
            continue;
        }
        /* Overwrite: the variable moves to the end. */
        int vlen = make_value(value, vars[i].family);
        unsigned len = (unsigned)(strlen(vars[i].name) + 1 + (unsigned)vlen);
        if (env_used - vars[i].len + len > high) {
            n--;
            continue;
        }
        // The run of blanks tests that run_script skips them all before the value.
        fprintf(script, below(3) ? "%s %s\n" : "%s      %s\n", vars[i].name, value);
        env_used = env_used - vars[i].len + len;
        // Copied before memmove overwrites the slot; the name pointer moves along with it, so
        // nothing is duplicated or freed.
        struct var moved = vars[i];
        moved.len = len;
        memmove(vars + i, vars + i + 1, (nvars - i - 1) * sizeof(vars[0]));
        vars[nvars - 1] = moved;
    }
    if (fclose(script)) die("script.txt");

    char cfg[4096 + 64];
    FILE *fp = open_out(dir, "single.cfg");
    // read_config splits fields at blanks, so DIR must not contain any; a relative DIR is resolved
    // from where the floor program runs. 0x20000 equals IMAGE_SIZE.
    snprintf(cfg, sizeof(cfg), "%s/single.bin 0x0 0x20000\n", dir);
    fputs(cfg, fp);
    if (fclose(fp)) die("single.cfg");
    fp = open_out(dir, "pair.cfg");
    // The line order decides the copy number: pair0.bin must come first to be copy 0. The '#' line
    // is skipped by read_config.
    fprintf(fp, "# device offset env-size\n%s/pair0.bin 0x0 0x20000\n%s/pair1.bin 0x0 0x20000\n",
            dir, dir);
    if (fclose(fp)) die("pair.cfg");
    return 0;
}
