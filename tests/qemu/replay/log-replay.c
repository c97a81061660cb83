// SPDX-License-Identifier: MIT
/*
 * Reads the log of the kernel's dm-log-writes target and replays it onto a
 * block device, for the crash-state checks of cases-replay.sh.
 *
 * The log (drivers/md/dm-log-writes.c, Documentation/admin-guide/
 * device-mapper/log-writes.rst), all fields little-endian:
 *
 *   byte 0:  struct { u64 magic, version, nr_entries; u32 sectorsize; }
 *   then nr_entries entries, the first at byte sectorsize, each
 *            struct { u64 sector, nr_sectors, flags, data_len; }
 *            in a block of sectorsize bytes (a mark's name follows the
 *            struct in that block), then, for a write, nr_sectors blocks
 *            of the data written.  sector and nr_sectors count blocks of
 *            sectorsize bytes on the logged device.
 *
 * Writes are logged when the flush after them completes, followed by the
 * flush entry; writes with FUA as they complete; marks when they are
 * made.  So the log's order is the order in which the data reached the
 * medium, and the writes logged between two flush entries (a batch) could
 * have reached it in any order, or some not at all, when the power was
 * cut before the second flush completed.
 *
 *   log-replay LOG info               entries, block size, kinds of entries
 *   log-replay LOG list               one line per entry
 *   log-replay LOG mark NAME          the number of the first mark NAME
 *   log-replay LOG apply DEV FIRST LAST [SKIP]
 *                                     writes entries FIRST..LAST (numbered
 *                                     from 1) onto DEV, except those in
 *                                     SKIP (a comma-separated list, or -)
 *   log-replay LOG state BASE DEV FIRST LAST SKIP
 *                                     the same on a copy of the device BASE
 *                                     made on DEV first
 *   log-replay LOG plan FROM END LAST MAXBATCH
 *                                     the crash states to check when DEV
 *                                     holds the replay up to entry FROM:
 *                                     one line "N SKIP EXPECT KIND" per
 *                                     state, to be made with "apply DEV
 *                                     FROM+1 N SKIP".  EXPECT is "new"
 *                                     when the state holds every write up
 *                                     to entry END, else "any".  KIND is
 *                                     "prefix" (entries FROM+1..N) or
 *                                     "subset" (a part of a batch).  A
 *                                     batch of at most MAXBATCH writes
 *                                     gives all its subsets; a larger one
 *                                     its prefixes and each of its writes
 *                                     left out alone.
 *
 * A discard is replayed as zeros.  Exit status 0, or 1 after a message.
 */
#define _FILE_OFFSET_BITS 64
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define LOG_MAGIC 0x6a736677736872ULL
#define LOG_VERSION 1
#define FLAG_FLUSH (1u << 0)
#define FLAG_FUA (1u << 1)
#define FLAG_DISCARD (1u << 2)
#define FLAG_MARK (1u << 3)
#define FLAG_METADATA (1u << 4)
#define MARK_MAX 512

struct entry {
	uint64_t sector, nr_sectors, flags, data_len;
	uint64_t data_pos; /* byte offset of the data in the log */
	char mark[MARK_MAX];
};

static int log_fd = -1;
static uint32_t block_size;
static uint64_t nr_entries;
static struct entry *entries; /* entries[1 .. nr_entries] */

static void die(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
static void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("log-replay: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	exit(1);
}

static uint64_t le64(const unsigned char *p)
{
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
	return v;
}

static uint32_t le32(const unsigned char *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void read_at(int fd, void *buf, size_t n, uint64_t pos, const char *what)
{
	size_t done = 0;
	while (done < n) {
		ssize_t r = pread(fd, (char *)buf + done, n - done, (off_t)(pos + done));
		if (r < 0 && errno == EINTR) continue;
		if (r <= 0) die("cannot read %s at %" PRIu64 ": %s", what, pos + done, r ? strerror(errno) : "end of device");
		done += (size_t)r;
	}
}

static void write_at(int fd, const void *buf, size_t n, uint64_t pos)
{
	size_t done = 0;
	while (done < n) {
		ssize_t r = pwrite(fd, (const char *)buf + done, n - done, (off_t)(pos + done));
		if (r < 0 && errno == EINTR) continue;
		if (r <= 0) die("cannot write at %" PRIu64 ": %s", pos + done, r ? strerror(errno) : "end of device");
		done += (size_t)r;
	}
}

static void load_log(const char *path)
{
	unsigned char super[28];
	log_fd = open(path, O_RDONLY);
	if (log_fd < 0) die("cannot open %s: %s", path, strerror(errno));
	read_at(log_fd, super, sizeof(super), 0, "the log's super block");
	if (le64(super) != LOG_MAGIC) die("%s: no log (magic %#" PRIx64 ")", path, le64(super));
	if (le64(super + 8) != LOG_VERSION) die("%s: log version %" PRIu64, path, le64(super + 8));
	nr_entries = le64(super + 16);
	block_size = le32(super + 24);
	if (block_size < 512 || block_size > 65536 || (block_size & (block_size - 1)))
		die("%s: block size %u", path, block_size);
	entries = calloc(nr_entries + 1, sizeof(*entries));
	unsigned char *block = malloc(block_size);
	if (!entries || !block) die("out of memory");
	uint64_t pos = block_size;
	for (uint64_t i = 1; i <= nr_entries; i++) {
		struct entry *e = &entries[i];
		read_at(log_fd, block, block_size, pos, "an entry");
		e->sector = le64(block);
		e->nr_sectors = le64(block + 8);
		e->flags = le64(block + 16);
		e->data_len = le64(block + 24);
		pos += block_size;
		if (e->flags & FLAG_MARK) {
			size_t n = e->data_len;
			if (n >= MARK_MAX || n > block_size - 32) die("entry %" PRIu64 ": mark of %zu bytes", i, n);
			memcpy(e->mark, block + 32, n);
			e->mark[n] = '\0';
		}
		e->data_pos = pos;
		if (!(e->flags & FLAG_DISCARD)) pos += e->nr_sectors * block_size;
	}
	free(block);
}

static int has_data(const struct entry *e)
{
	return e->nr_sectors > 0 && !(e->flags & FLAG_MARK);
}

static uint64_t entry_number(const char *s)
{
	char *end;
	errno = 0;
	unsigned long long v = strtoull(s, &end, 10);
	if (errno || *end || end == s || v > nr_entries) die("no entry %s (the log has %" PRIu64 ")", s, nr_entries);
	return v;
}

static void flags_text(uint64_t flags, char *out)
{
	char *p = out;
	if (flags & FLAG_FLUSH) *p++ = 'F';
	if (flags & FLAG_FUA) *p++ = 'U';
	if (flags & FLAG_DISCARD) *p++ = 'D';
	if (flags & FLAG_MARK) *p++ = 'M';
	if (flags & FLAG_METADATA) *p++ = 'm';
	if (p == out) *p++ = '-';
	*p = '\0';
}

static int cmd_info(void)
{
	uint64_t writes = 0, flushes = 0, fua = 0, discards = 0, marks = 0, blocks = 0;
	for (uint64_t i = 1; i <= nr_entries; i++) {
		const struct entry *e = &entries[i];
		if (e->flags & FLAG_MARK) marks++;
		if (e->flags & FLAG_FLUSH) flushes++;
		if (e->flags & FLAG_FUA) fua++;
		if (e->flags & FLAG_DISCARD) discards++;
		if (has_data(e) && !(e->flags & FLAG_DISCARD)) {
			writes++;
			blocks += e->nr_sectors;
		}
	}
	printf("entries %" PRIu64 " blocksize %u writes %" PRIu64 " blocks %" PRIu64 " flushes %" PRIu64
	       " fua %" PRIu64 " discards %" PRIu64 " marks %" PRIu64 "\n",
	       nr_entries, block_size, writes, blocks, flushes, fua, discards, marks);
	return 0;
}

static int cmd_list(void)
{
	char f[8];
	for (uint64_t i = 1; i <= nr_entries; i++) {
		const struct entry *e = &entries[i];
		flags_text(e->flags, f);
		printf("%" PRIu64 " %" PRIu64 " %" PRIu64 " %s%s%s\n", i, e->sector, e->nr_sectors, f,
		       e->flags & FLAG_MARK ? " " : "", e->mark);
	}
	return 0;
}

static int cmd_mark(const char *name)
{
	for (uint64_t i = 1; i <= nr_entries; i++)
		if ((entries[i].flags & FLAG_MARK) && strcmp(entries[i].mark, name) == 0) {
			printf("%" PRIu64 "\n", i);
			return 0;
		}
	die("no mark %s in the log", name);
}

/* skip[i] for the entries of a comma-separated list, or "-" for none. */
static unsigned char *parse_skip(const char *list)
{
	unsigned char *skip = calloc(nr_entries + 1, 1);
	if (!skip) die("out of memory");
	if (strcmp(list, "-") == 0) return skip;
	char *copy = strdup(list), *save = NULL;
	if (!copy) die("out of memory");
	for (char *t = strtok_r(copy, ",", &save); t; t = strtok_r(NULL, ",", &save)) skip[entry_number(t)] = 1;
	free(copy);
	return skip;
}

/* Opens a device for writing, past the page cache where it can. */
static int open_direct(const char *path, int flags)
{
	int fd = open(path, flags | O_DIRECT);
	if (fd < 0 && errno == EINVAL) fd = open(path, flags);
	if (fd < 0) die("cannot open %s: %s", path, strerror(errno));
	return fd;
}

static void *buffer(size_t n)
{
	void *p = NULL;
	if (posix_memalign(&p, 4096, n)) die("out of memory");
	return p;
}

/* Copies the device BASE over DEV, whole. */
static void copy_device(const char *base, int out)
{
	enum { CHUNK = 1 << 20 };
	int in = open_direct(base, O_RDONLY);
	unsigned char *buf = buffer(CHUNK);
	for (uint64_t pos = 0;; pos += CHUNK) {
		ssize_t n = pread(in, buf, CHUNK, (off_t)pos);
		if (n < 0 && errno == EINTR) continue;
		if (n < 0) die("cannot read %s at %" PRIu64 ": %s", base, pos, strerror(errno));
		if (n == 0) break;
		write_at(out, buf, (size_t)n, pos);
		if (n < CHUNK) break;
	}
	free(buf);
	close(in);
}

/* Writes entries FIRST..LAST onto DEV, those in SKIP left out; with a
 * BASE, DEV is first made a copy of it. */
static int cmd_apply(const char *base, const char *dev, uint64_t first, uint64_t last, const char *skip_list)
{
	unsigned char *skip = parse_skip(skip_list);
	int fd = open_direct(dev, O_WRONLY);
	if (base) copy_device(base, fd);
	size_t cap = 0;
	unsigned char *buf = NULL;
	for (uint64_t i = first; i <= last; i++) {
		const struct entry *e = &entries[i];
		if (skip[i] || !has_data(e)) continue;
		size_t n = e->nr_sectors * block_size;
		if (n > cap) {
			free(buf);
			buf = buffer(n);
			cap = n;
		}
		if (e->flags & FLAG_DISCARD)
			memset(buf, 0, n);
		else
			read_at(log_fd, buf, n, e->data_pos, "the data of an entry");
		write_at(fd, buf, n, e->sector * block_size);
	}
	if (fsync(fd)) die("fsync of %s failed: %s", dev, strerror(errno));
	if (close(fd)) die("close of %s failed: %s", dev, strerror(errno));
	free(buf);
	free(skip);
	return 0;
}

/* A crash state: entries FROM+1..last applied, those in skip[] left out. */
struct plan {
	uint64_t from, end;
	unsigned long states;
};

static void print_state(struct plan *p, uint64_t last, const uint64_t *left_out, size_t n_left_out,
			const char *kind)
{
	/* The state holds every write up to END when nothing at or before END
	 * is left out and the applied part reaches END's last write. */
	int holds_end = 1;
	for (uint64_t i = last + 1; i <= p->end; i++)
		if (has_data(&entries[i])) holds_end = 0;
	for (size_t j = 0; j < n_left_out; j++)
		if (left_out[j] <= p->end) holds_end = 0;
	printf("%" PRIu64 " ", last);
	if (n_left_out == 0) putchar('-');
	for (size_t j = 0; j < n_left_out; j++) printf("%s%" PRIu64, j ? "," : "", left_out[j]);
	printf(" %s %s\n", holds_end ? "new" : "any", kind);
	p->states++;
}

static int cmd_plan(uint64_t from, uint64_t end, uint64_t last, unsigned maxbatch)
{
	struct plan p = {from, end, 0};
	uint64_t *batch = calloc(last + 1, sizeof(uint64_t));
	uint64_t *left_out = calloc(last + 1, sizeof(uint64_t));
	if (!batch || !left_out) die("out of memory");
	if (maxbatch > 16) die("batches of more than 16 writes have too many subsets");

	/* The state before anything of the range is applied. */
	print_state(&p, from, NULL, 0, "prefix");
	uint64_t i = from + 1;
	while (i <= last) {
		/* A batch: the writes up to the next flush entry; a flush entry's
		 * own data is written after its flush, so it opens the next. */
		size_t k = 0;
		uint64_t before = i - 1; /* the last entry of the state the batch starts from */
		for (; i <= last; i++) {
			const struct entry *e = &entries[i];
			if ((e->flags & FLAG_FLUSH) && k > 0) break;
			if (has_data(e)) batch[k++] = i;
		}
		if (k == 0) continue;
		if (k <= maxbatch) {
			/* Every non-empty subset, applied in log order. */
			for (uint32_t m = 1; m < (1u << k); m++) {
				uint64_t top = before;
				size_t n = 0;
				for (size_t j = 0; j < k; j++)
					if (m & (1u << j)) top = batch[j];
				for (size_t j = 0; j < k; j++)
					if (!(m & (1u << j)) && batch[j] < top) left_out[n++] = batch[j];
				int prefix = (m & (m + 1)) == 0;
				print_state(&p, top, left_out, n, prefix ? "prefix" : "subset");
			}
		} else {
			for (size_t j = 0; j < k; j++) print_state(&p, batch[j], NULL, 0, "prefix");
			for (size_t j = 0; j + 1 < k; j++) {
				left_out[0] = batch[j];
				print_state(&p, batch[k - 1], left_out, 1, "subset");
			}
		}
	}
	fprintf(stderr, "log-replay: %lu states\n", p.states);
	free(batch);
	free(left_out);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: log-replay LOG info|list|mark NAME|apply DEV FIRST LAST [SKIP]|"
				"state BASE DEV FIRST LAST SKIP|plan FROM END LAST MAXBATCH\n");
		return 2;
	}
	load_log(argv[1]);
	const char *cmd = argv[2];
	if (strcmp(cmd, "info") == 0 && argc == 3) return cmd_info();
	if (strcmp(cmd, "list") == 0 && argc == 3) return cmd_list();
	if (strcmp(cmd, "mark") == 0 && argc == 4) return cmd_mark(argv[3]);
	if (strcmp(cmd, "apply") == 0 && (argc == 6 || argc == 7)) {
		uint64_t first = entry_number(argv[4]), last = entry_number(argv[5]);
		return cmd_apply(NULL, argv[3], first ? first : 1, last, argc == 7 ? argv[6] : "-");
	}
	if (strcmp(cmd, "state") == 0 && argc == 8) {
		uint64_t first = entry_number(argv[5]), last = entry_number(argv[6]);
		return cmd_apply(argv[3], argv[4], first ? first : 1, last, argv[7]);
	}
	if (strcmp(cmd, "plan") == 0 && argc == 7) {
		uint64_t from = entry_number(argv[3]), end = entry_number(argv[4]), last = entry_number(argv[5]);
		if (from > end || end > last) die("plan: need FROM <= END <= LAST");
		return cmd_plan(from, end, last, (unsigned)atoi(argv[6]));
	}
	fprintf(stderr, "log-replay: unknown command or wrong arguments: %s\n", cmd);
	return 2;
}
