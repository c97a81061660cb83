// SPDX-License-Identifier: MIT
/* What both floor programs share: the lock, the configuration, reading and
 * checking the copies, and the walk over the data area.  Each piece does
 * what the job needs and nothing more: plain system calls, one pass where
 * one pass does, no second buffer of the environment. */
#ifndef FLOOR_H
#define FLOOR_H

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define IMAGE_SIZE 131072

static const uint32_t crc_table[256] = {
    0x00000000u, 0x77073096u, 0xee0e612cu, 0x990951bau, 0x076dc419u, 0x706af48fu,
    0xe963a535u, 0x9e6495a3u, 0x0edb8832u, 0x79dcb8a4u, 0xe0d5e91eu, 0x97d2d988u,
    0x09b64c2bu, 0x7eb17cbdu, 0xe7b82d07u, 0x90bf1d91u, 0x1db71064u, 0x6ab020f2u,
    0xf3b97148u, 0x84be41deu, 0x1adad47du, 0x6ddde4ebu, 0xf4d4b551u, 0x83d385c7u,
    0x136c9856u, 0x646ba8c0u, 0xfd62f97au, 0x8a65c9ecu, 0x14015c4fu, 0x63066cd9u,
    0xfa0f3d63u, 0x8d080df5u, 0x3b6e20c8u, 0x4c69105eu, 0xd56041e4u, 0xa2677172u,
    0x3c03e4d1u, 0x4b04d447u, 0xd20d85fdu, 0xa50ab56bu, 0x35b5a8fau, 0x42b2986cu,
    0xdbbbc9d6u, 0xacbcf940u, 0x32d86ce3u, 0x45df5c75u, 0xdcd60dcfu, 0xabd13d59u,
    0x26d930acu, 0x51de003au, 0xc8d75180u, 0xbfd06116u, 0x21b4f4b5u, 0x56b3c423u,
    0xcfba9599u, 0xb8bda50fu, 0x2802b89eu, 0x5f058808u, 0xc60cd9b2u, 0xb10be924u,
    0x2f6f7c87u, 0x58684c11u, 0xc1611dabu, 0xb6662d3du, 0x76dc4190u, 0x01db7106u,
    0x98d220bcu, 0xefd5102au, 0x71b18589u, 0x06b6b51fu, 0x9fbfe4a5u, 0xe8b8d433u,
    0x7807c9a2u, 0x0f00f934u, 0x9609a88eu, 0xe10e9818u, 0x7f6a0dbbu, 0x086d3d2du,
    0x91646c97u, 0xe6635c01u, 0x6b6b51f4u, 0x1c6c6162u, 0x856530d8u, 0xf262004eu,
    0x6c0695edu, 0x1b01a57bu, 0x8208f4c1u, 0xf50fc457u, 0x65b0d9c6u, 0x12b7e950u,
    0x8bbeb8eau, 0xfcb9887cu, 0x62dd1ddfu, 0x15da2d49u, 0x8cd37cf3u, 0xfbd44c65u,
    0x4db26158u, 0x3ab551ceu, 0xa3bc0074u, 0xd4bb30e2u, 0x4adfa541u, 0x3dd895d7u,
    0xa4d1c46du, 0xd3d6f4fbu, 0x4369e96au, 0x346ed9fcu, 0xad678846u, 0xda60b8d0u,
    0x44042d73u, 0x33031de5u, 0xaa0a4c5fu, 0xdd0d7cc9u, 0x5005713cu, 0x270241aau,
    0xbe0b1010u, 0xc90c2086u, 0x5768b525u, 0x206f85b3u, 0xb966d409u, 0xce61e49fu,
    0x5edef90eu, 0x29d9c998u, 0xb0d09822u, 0xc7d7a8b4u, 0x59b33d17u, 0x2eb40d81u,
    0xb7bd5c3bu, 0xc0ba6cadu, 0xedb88320u, 0x9abfb3b6u, 0x03b6e20cu, 0x74b1d29au,
    0xead54739u, 0x9dd277afu, 0x04db2615u, 0x73dc1683u, 0xe3630b12u, 0x94643b84u,
    0x0d6d6a3eu, 0x7a6a5aa8u, 0xe40ecf0bu, 0x9309ff9du, 0x0a00ae27u, 0x7d079eb1u,
    0xf00f9344u, 0x8708a3d2u, 0x1e01f268u, 0x6906c2feu, 0xf762575du, 0x806567cbu,
    0x196c3671u, 0x6e6b06e7u, 0xfed41b76u, 0x89d32be0u, 0x10da7a5au, 0x67dd4accu,
    0xf9b9df6fu, 0x8ebeeff9u, 0x17b7be43u, 0x60b08ed5u, 0xd6d6a3e8u, 0xa1d1937eu,
    0x38d8c2c4u, 0x4fdff252u, 0xd1bb67f1u, 0xa6bc5767u, 0x3fb506ddu, 0x48b2364bu,
    0xd80d2bdau, 0xaf0a1b4cu, 0x36034af6u, 0x41047a60u, 0xdf60efc3u, 0xa867df55u,
    0x316e8eefu, 0x4669be79u, 0xcb61b38cu, 0xbc66831au, 0x256fd2a0u, 0x5268e236u,
    0xcc0c7795u, 0xbb0b4703u, 0x220216b9u, 0x5505262fu, 0xc5ba3bbeu, 0xb2bd0b28u,
    0x2bb45a92u, 0x5cb36a04u, 0xc2d7ffa7u, 0xb5d0cf31u, 0x2cd99e8bu, 0x5bdeae1du,
    0x9b64c2b0u, 0xec63f226u, 0x756aa39cu, 0x026d930au, 0x9c0906a9u, 0xeb0e363fu,
    0x72076785u, 0x05005713u, 0x95bf4a82u, 0xe2b87a14u, 0x7bb12baeu, 0x0cb61b38u,
    0x92d28e9bu, 0xe5d5be0du, 0x7cdcefb7u, 0x0bdbdf21u, 0x86d3d2d4u, 0xf1d4e242u,
    0x68ddb3f8u, 0x1fda836eu, 0x81be16cdu, 0xf6b9265bu, 0x6fb077e1u, 0x18b74777u,
    0x88085ae6u, 0xff0f6a70u, 0x66063bcau, 0x11010b5cu, 0x8f659effu, 0xf862ae69u,
    0x616bffd3u, 0x166ccf45u, 0xa00ae278u, 0xd70dd2eeu, 0x4e048354u, 0x3903b3c2u,
    0xa7672661u, 0xd06016f7u, 0x4969474du, 0x3e6e77dbu, 0xaed16a4au, 0xd9d65adcu,
    0x40df0b66u, 0x37d83bf0u, 0xa9bcae53u, 0xdebb9ec5u, 0x47b2cf7fu, 0x30b5ffe9u,
    0xbdbdf21cu, 0xcabac28au, 0x53b39330u, 0x24b4a3a6u, 0xbad03605u, 0xcdd70693u,
    0x54de5729u, 0x23d967bfu, 0xb3667a2eu, 0xc4614ab8u, 0x5d681b02u, 0x2a6f2b94u,
    0xb40bbe37u, 0xc30c8ea1u, 0x5a05df1bu, 0x2d02ef8du,
};

#ifndef FLOOR_LIMIT
static uint32_t crc32_buf(const uint8_t *p, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++) c = crc_table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return ~c;
}
#else
/* The limit floors: the same system calls, the CRC by the fastest means
 * the processor has: carry-less multiplication (PCLMULQDQ) on x86-64,
 * folding 64 bytes at a time, and slice-by-8 (eight tables built from the
 * byte table at start-up, eight bytes a step) for the rest and where there
 * is nothing faster.  FLOOR_SLICE8 keeps to slice-by-8, for the table of
 * the tool built with its portable CRC. */
static uint32_t slice[8][256];

#if defined(__x86_64__) && !defined(FLOOR_SLICE8)
#include <cpuid.h>
#include <immintrin.h>

__attribute__((target("pclmul,sse4.1"))) static __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)),
                         next);
}

/* The running (complemented) sum over len bytes, len >= 64 and a multiple
 * of 16: four lanes of 128 bits, folded into one, reduced to 32 bits by
 * Barrett.  The constants are powers of x modulo the polynomial,
 * bit-reflected. */
__attribute__((target("pclmul,sse4.1"))) static uint32_t fold_blocks(uint32_t crc, const uint8_t *p, size_t len) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i poly = _mm_set_epi64x(0x1F7011641, 0x1DB710641);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
#define LOAD(q) _mm_loadu_si128((const __m128i *)(q))
    __m128i x1 = _mm_xor_si128(LOAD(p), _mm_cvtsi32_si128((int)crc));
    __m128i x2 = LOAD(p + 16), x3 = LOAD(p + 32), x4 = LOAD(p + 48);
    for (p += 64, len -= 64; len >= 64; p += 64, len -= 64) {
        x1 = fold(x1, k1k2, LOAD(p));
        x2 = fold(x2, k1k2, LOAD(p + 16));
        x3 = fold(x3, k1k2, LOAD(p + 32));
        x4 = fold(x4, k1k2, LOAD(p + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; len >= 16; p += 16, len -= 16) x1 = fold(x1, k3k4, LOAD(p));
#undef LOAD
    __m128i t = _mm_srli_si128(x1, 8);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(x1, k3k4, 0x10), t);
    t = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), t);
    t = x1;
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x00);
    return (uint32_t)_mm_extract_epi32(_mm_xor_si128(x1, t), 1);
}

static int has_pclmul(void) {
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) && (c & bit_SSE4_1);
}
#define FLOOR_FOLD 1
#endif

static uint32_t crc32_buf(const uint8_t *p, size_t n) {
    uint32_t c = 0xffffffffu;
#ifdef FLOOR_FOLD
    if (n >= 64 && has_pclmul()) {
        size_t blocks = n & ~(size_t)15;
        c = fold_blocks(c, p, blocks);
        p += blocks;
        n -= blocks;
    }
#endif
    /* What the fold leaves (less than 16 bytes) goes byte by byte. */
    if (n >= 16 && !slice[1][1]) {
        for (int i = 0; i < 256; i++) slice[0][i] = crc_table[i];
        for (int k = 1; k < 8; k++)
            for (int i = 0; i < 256; i++)
                slice[k][i] = (slice[k - 1][i] >> 8) ^ crc_table[slice[k - 1][i] & 0xff];
    }
    for (; n >= 16 && slice[1][1]; p += 8, n -= 8) {
        uint32_t one, two;
        memcpy(&one, p, 4);
        memcpy(&two, p + 4, 4);
        one ^= c;
        c = slice[7][one & 0xff] ^ slice[6][(one >> 8) & 0xff] ^ slice[5][(one >> 16) & 0xff] ^
            slice[4][one >> 24] ^ slice[3][two & 0xff] ^ slice[2][(two >> 8) & 0xff] ^
            slice[1][(two >> 16) & 0xff] ^ slice[0][two >> 24];
    }
    for (; n; p++, n--) c = crc_table[(c ^ *p) & 0xff] ^ (c >> 8);
    return ~c;
}
#endif

static uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void fail(const char *msg) {
    fprintf(stderr, "floor: %s\n", msg);
    exit(1);
}

static void fail_errno(const char *what, const char *path) {
    fprintf(stderr, "floor: %s %s: %m\n", what, path);
    exit(1);
}

/* The exclusive lock that serialises every invocation. */
static int take_lock(const char *dir) {
    char path[4096];
    snprintf(path, sizeof(path), "%s/kvshow.lock", dir);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) fail_errno("cannot open", path);
    if (flock(fd, LOCK_EX)) fail_errno("cannot lock", path);
    return fd;
}

struct copy {
    char path[4096];
    long long offset;
};

static struct copy copies[2];
static int ncopies;

/* Up to two lines "path offset envsize [erasesize [sectors]]"; a '#' in the
 * first column makes a comment, fewer than three fields are skipped. */
static void read_config(const char *file) {
    char buf[8192];
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno("cannot open", file);
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n < 0) fail_errno("cannot read", file);
    buf[n] = '\0';
    for (char *line = buf; *line && ncopies < 2;) {
        char *eol = strchr(line, '\n');
        if (eol) *eol = '\0';
        if (*line != '#') {
            char *p = line, *field[3];
            int fields = 0;
            while (fields < 3) {
                while (*p == ' ' || *p == '\t') p++;
                if (!*p) break;
                field[fields++] = p;
                while (*p && *p != ' ' && *p != '\t') p++;
                if (*p) *p++ = '\0';
            }
            if (fields == 3 && strlen(field[0]) < sizeof(copies[0].path)) {
                strcpy(copies[ncopies].path, field[0]);
                copies[ncopies].offset = strtoll(field[1], NULL, 0);
                ncopies++;
            }
        }
        if (!eol) break;
        line = eol + 1;
    }
    if (ncopies == 0) fail("no configuration entry");
}

static uint8_t images[2][IMAGE_SIZE];

/* Opens, checks the kind of storage, reads the whole image, closes. */
static void read_copy(int i) {
    int fd = open(copies[i].path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_errno("cannot open", copies[i].path);
    struct stat st;
    if (fstat(fd, &st)) fail_errno("cannot stat", copies[i].path);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) fail("only files and block devices");
    size_t done = 0;
    while (done < IMAGE_SIZE) {
        ssize_t n = pread(fd, images[i] + done, IMAGE_SIZE - done, copies[i].offset + (off_t)done);
        if (n <= 0) fail_errno("cannot read", copies[i].path);
        done += (size_t)n;
    }
    if (close(fd)) fail_errno("cannot close", copies[i].path);
}

/* The loaded environment: which copy, its data area and the area's size. */
static int current;
static char *env;
static size_t env_size;

/* Reads every copy, checks every CRC and picks the newer valid copy of a
 * pair by its flags byte (a wrapping counter on files). */
static void load(void) {
    size_t data = ncopies == 2 ? 5 : 4;
    env_size = IMAGE_SIZE - data;
    int valid[2] = {0, 0};
    for (int i = 0; i < ncopies; i++) {
        read_copy(i);
        valid[i] = crc32_buf(images[i] + data, env_size) == le32(images[i]);
    }
    if (ncopies == 1) {
        if (!valid[0]) fail("bad CRC");
        current = 0;
    } else if (valid[0] && valid[1]) {
        uint8_t f0 = images[0][4], f1 = images[1][4];
        if (f0 == 255 && f1 == 0) current = 1;
        else if (f0 == 0 && f1 == 255) current = 0;
        else current = f0 >= f1 ? 0 : 1;
    } else if (valid[0] || valid[1]) {
        current = valid[0] ? 0 : 1;
    } else {
        fail("bad CRC on both copies");
    }
    env = (char *)images[current] + data;
}

/* Offset of the NUL that ends the entry starting at `pos`, or -1 when the
 * entry is not terminated within the data area. */
static long entry_end(size_t pos) {
    if (pos + 1 >= env_size) return -1;
    const char *nul = memchr(env + pos + 1, '\0', env_size - pos - 1);
    return nul ? (long)(nul - env) : -1;
}

/* Whether the entry at `e` of `len` bytes defines the key of `klen` bytes. */
static int defines(const char *e, size_t len, const char *key, size_t klen) {
    return len > klen && e[klen] == '=' && memcmp(e, key, klen) == 0;
}

#endif
