// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * An SPI controller with two flash chips emulated in RAM, for the kernel's
 * own SPI flash drivers to drive:
 *
 *   chip select 0: a Winbond W25Q32JV serial NOR flash (JEDEC ID EF 70 16,
 *     4 MiB, 64 KiB blocks of 4 KiB sectors, 256-byte pages), for spi-nor,
 *     registered as two partitions of 2 MiB, "nor-low" and "nor-high";
 *   chip select 1: an Atmel AT45DB321D DataFlash (JEDEC ID 1F 27 01 00,
 *     8192 pages of 528 bytes, or 512 in its power-of-two mode), for
 *     mtd_dataflash, registered as one device "dataflash".
 *
 * The chips answer the commands byte by byte as the parts do; a command
 * that programs or erases takes effect when chip select rises, and both
 * chips are ready at once (the busy bit always reads 0).  Their contents
 * and registers live in this module, so unloading and reloading spi-nor
 * or mtd_dataflash keeps them; loading this module again gives erased
 * chips.
 *
 * NOR chip, as the part behaves:
 *   9F read ID; 5A read SFDP (no table: all bytes 0xFF); 05/35 read status
 *   register 1/2; 06/04 write enable/disable; 01 write status register 1,
 *   and 2 with a second byte; 03 read, 0B fast read (one dummy byte);
 *   02 page program (programming only clears bits; data past the end of
 *   the page wraps to its start); 20/52/D8 erase of 4 KiB/32 KiB/64 KiB;
 *   C7/60 chip erase.  Programs, erases and status writes need the write
 *   enable latch and clear it.  Block protection: the BP2..BP0 bits of
 *   status register 1 protect the top (TB = 0) or the bottom (TB = 1) 64 KiB
 *   << (BP - 1) of the chip, BP = 7 all of it; a program or erase touching a
 *   protected byte does nothing, and a chip erase is refused while any
 *   block is protected.  SRP0 with the write-protect pin asserted (nor_wp)
 *   makes the status register ignore writes.  Not emulated: sector
 *   protection (SEC) and complement protection (CMP), which read 0 and
 *   ignore writes, the other bits of register 2 (only QE is kept), and the
 *   dual, quad, suspend, security and reset commands.
 *
 * DataFlash chip: 9F read ID; D7 status (ready, density 1101, the page
 *   mode in bit 0); E8 continuous read (four don't-care bytes, pages run
 *   on into the next); 53 page to buffer 1; 84 write buffer 1; 83 and 88
 *   buffer 1 to page with and without built-in erase; 82 write buffer 1,
 *   then page program with built-in erase; 81 page erase; 50 erase of the
 *   block of 8 pages.  Addresses carry the page above the byte within
 *   it: 10 byte bits with 528-byte pages, 9 with 512-byte pages.
 *
 * Every other opcode is counted as unknown and answered with 0xFF.
 *
 * Attributes of the platform device (/sys/bus/platform/devices/spiflashemu):
 *   nor_sr      status registers 1 and 2 of the NOR chip, "SR1 SR2" in hex
 *   nor_protect the range that the BP and TB bits protect, "none" or
 *               "0xSTART+0xLENGTH" in chip offsets
 *   nor_log     what the NOR chip did since the last reset (writing
 *               anything resets it): counts of executed and refused
 *               programs and erases and of commands without the write
 *               enable latch, and each status write as SR1.SR2 values,
 *               "!" before one that the chip ignored
 *   df_log      the same for the DataFlash chip: buffer loads and writes,
 *               programs, page and block erases
 * Module parameters (writable at run time):
 *   nor_wp   1: the NOR chip's write-protect pin is asserted (driven low)
 *   df_pow2  1: the DataFlash works with 512-byte pages.  The drivers read
 *            the page size when they bind: change it only while
 *            mtd_dataflash is not loaded.
 */
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/mutex.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include <linux/spi/spi.h>
#include <linux/spi/flash.h>
#include <linux/mtd/partitions.h>

static bool nor_wp;
module_param(nor_wp, bool, 0644);
MODULE_PARM_DESC(nor_wp, "assert the write-protect pin of the NOR chip");

static bool df_pow2;
module_param(df_pow2, bool, 0644);
MODULE_PARM_DESC(df_pow2, "DataFlash with 512-byte pages (else 528)");

#define DRIVER_NAME "spiflashemu"

/* Both chips: the command of the current frame (chip select low). */
struct frame {
	u8 op;
	u32 n;		/* bytes seen since chip select fell */
	u32 addr;	/* the address bytes, as received */
};

/* Byte `n` of the frame: bytes 1 to 3 are the address, highest first. */
static void frame_addr(struct frame *f, u32 n, u8 in)
{
	if (n >= 1 && n <= 3)
		f->addr = (f->addr << 8) | in;
}

static DEFINE_MUTEX(emu_lock);	/* both chips and their logs */

/* --- NOR chip ------------------------------------------------------------ */

#define NOR_SIZE	(4u << 20)
#define NOR_PAGE	256u
#define NOR_PROT_UNIT	0x10000u	/* smallest protected range */

#define SR1_BUSY	0x01
#define SR1_WEL		0x02
#define SR1_BP_MASK	0x1c
#define SR1_BP_SHIFT	2
#define SR1_TB		0x20
#define SR1_SRP0	0x80
#define SR1_WRITABLE	(SR1_BP_MASK | SR1_TB | SR1_SRP0)
#define SR2_QE		0x02
#define SR2_WRITABLE	SR2_QE

#define NOR_WRSR_LOG	16

static const u8 nor_id[] = { 0xef, 0x70, 0x16 };

struct nor_log {
	u32 erase, erase_refused, program, program_refused, no_wel, unknown;
	u32 nwrsr;			/* status writes, the first ones kept: */
	u16 wrsr[NOR_WRSR_LOG];		/* SR1 << 8 | SR2 as sent */
	bool wrsr_ignored[NOR_WRSR_LOG];
};

static struct nor_chip {
	u8 *mem;
	u8 sr1, sr2;		/* the writable bits; WEL lives in sr1 */
	struct frame f;
	u8 latch[NOR_PAGE];	/* page program data, 0xff where none came */
	u8 wrsr[2];
	struct nor_log log;
} nor;

/* The protected range by the status bits, as the data sheet's table has it. */
static void nor_protected_range(u32 *start, u32 *len)
{
	unsigned int bp = (nor.sr1 & SR1_BP_MASK) >> SR1_BP_SHIFT;

	if (!bp) {
		*start = *len = 0;
		return;
	}
	*len = bp == 7 ? NOR_SIZE : NOR_PROT_UNIT << (bp - 1);
	*start = (nor.sr1 & SR1_TB) ? 0 : NOR_SIZE - *len;
}

static bool nor_is_protected(u32 addr, u32 len)
{
	u32 start, plen;

	nor_protected_range(&start, &plen);
	return plen && addr < start + plen && start < addr + len;
}

static u8 nor_byte(u8 in)
{
	struct frame *f = &nor.f;
	u32 n = f->n++;

	if (n == 0) {
		f->op = in;
		f->addr = 0;
		if (in == 0x02)
			memset(nor.latch, 0xff, sizeof(nor.latch));
		return 0xff;
	}
	frame_addr(f, n, in);
	switch (f->op) {
	case 0x9f:
		return n - 1 < sizeof(nor_id) ? nor_id[n - 1] : 0x00;
	case 0x05:
		return nor.sr1;
	case 0x35:
		return nor.sr2;
	case 0x01:
		if (n <= 2)
			nor.wrsr[n - 1] = in;
		return 0xff;
	case 0x03:
		return n >= 4 ? nor.mem[(f->addr + n - 4) % NOR_SIZE] : 0xff;
	case 0x0b:
		return n >= 5 ? nor.mem[(f->addr + n - 5) % NOR_SIZE] : 0xff;
	case 0x02:
		if (n >= 4)
			nor.latch[(f->addr + n - 4) % NOR_PAGE] = in;
		return 0xff;
	default:
		return 0xff;
	}
}

/* Reads run in bulk once the address is in. */
static void nor_xfer(const u8 *tx, u8 *rx, u32 len)
{
	struct frame *f = &nor.f;
	u32 i = 0;

	while (i < len) {
		u32 first = f->op == 0x03 ? 4 : 5;
		u8 out;

		if (f->n >= first && (f->op == 0x03 || f->op == 0x0b)) {
			u32 at = (f->addr + f->n - first) % NOR_SIZE;
			u32 k = min(len - i, NOR_SIZE - at);

			if (rx)
				memcpy(rx + i, nor.mem + at, k);
			f->n += k;
			i += k;
			continue;
		}
		out = nor_byte(tx ? tx[i] : 0xff);
		if (rx)
			rx[i] = out;
		i++;
	}
}

static void nor_log_wrsr(u8 sr1, u8 sr2, bool ignored)
{
	u32 i = nor.log.nwrsr;

	if (i < NOR_WRSR_LOG) {
		nor.log.wrsr[i] = sr1 << 8 | sr2;
		nor.log.wrsr_ignored[i] = ignored;
	}
	nor.log.nwrsr++;
}

/* Erase of `len` bytes at `addr` (aligned by the caller). */
static void nor_erase(u32 addr, u32 len)
{
	if (nor_is_protected(addr, len)) {
		nor.log.erase_refused++;
		return;
	}
	memset(nor.mem + addr, 0xff, len);
	nor.log.erase++;
}

/* Chip select rises: a complete command takes effect. */
static void nor_end(void)
{
	struct frame *f = &nor.f;
	bool wel = nor.sr1 & SR1_WEL;
	u32 page, i;

	if (!f->n)
		return;
	switch (f->op) {
	case 0x06:
		nor.sr1 |= SR1_WEL;
		break;
	case 0x04:
		nor.sr1 &= ~SR1_WEL;
		break;
	case 0x05: case 0x35: case 0x9f: case 0x03: case 0x0b: case 0x5a:
		break;
	case 0x01:
		if (f->n < 2)
			break;
		if (!wel) {
			nor.log.no_wel++;
			break;
		}
		if (f->n < 3)
			nor.wrsr[1] = nor.sr2;	/* one byte: register 1 only */
		if ((nor.sr1 & SR1_SRP0) && nor_wp) {
			nor_log_wrsr(nor.wrsr[0], nor.wrsr[1], true);
		} else {
			nor.sr1 = (nor.sr1 & ~SR1_WRITABLE) | (nor.wrsr[0] & SR1_WRITABLE);
			nor.sr2 = (nor.sr2 & ~SR2_WRITABLE) | (nor.wrsr[1] & SR2_WRITABLE);
			nor_log_wrsr(nor.wrsr[0], nor.wrsr[1], false);
		}
		nor.sr1 &= ~SR1_WEL;
		break;
	case 0x02:
		if (f->n < 5)
			break;
		if (!wel) {
			nor.log.no_wel++;
			break;
		}
		page = (f->addr % NOR_SIZE) & ~(NOR_PAGE - 1);
		if (nor_is_protected(page, NOR_PAGE)) {
			nor.log.program_refused++;
		} else {
			for (i = 0; i < NOR_PAGE; i++)
				nor.mem[page + i] &= nor.latch[i];
			nor.log.program++;
		}
		nor.sr1 &= ~SR1_WEL;
		break;
	case 0x20: case 0x52: case 0xd8: {
		u32 size = f->op == 0x20 ? 0x1000 : f->op == 0x52 ? 0x8000 : 0x10000;

		if (f->n != 4)
			break;
		if (!wel) {
			nor.log.no_wel++;
			break;
		}
		nor_erase((f->addr % NOR_SIZE) & ~(size - 1), size);
		nor.sr1 &= ~SR1_WEL;
		break;
	}
	case 0xc7: case 0x60:
		if (f->n != 1)
			break;
		if (!wel) {
			nor.log.no_wel++;
			break;
		}
		nor_erase(0, NOR_SIZE);
		nor.sr1 &= ~SR1_WEL;
		break;
	default:
		nor.log.unknown++;
		break;
	}
	f->n = 0;
}

/* --- DataFlash chip ------------------------------------------------------ */

#define DF_PAGES	8192u
#define DF_PHYS_PAGE	528u	/* bytes per page in the array */

struct df_log {
	u32 to_buffer, buffer_write, program, program_no_erase, page_erase, block_erase, unknown;
};

static struct df_chip {
	u8 *mem;
	u8 buffer[DF_PHYS_PAGE];
	struct frame f;
	struct df_log log;
} df;

static u32 df_page_size(void) { return df_pow2 ? 512 : 528; }
static u32 df_byte_bits(void) { return df_pow2 ? 9 : 10; }
static u32 df_page_of(u32 addr) { return (addr >> df_byte_bits()) % DF_PAGES; }
static u32 df_byte_of(u32 addr) { return (addr & ((1u << df_byte_bits()) - 1)) % df_page_size(); }
static u8 *df_page(u32 page) { return df.mem + (size_t)page * DF_PHYS_PAGE; }

/*
 * Continuous read: `len` bytes from `k` bytes past the address of the
 * command, pages running on into the next one, the last into the first.
 */
static void df_read(u32 k, u8 *rx, u32 len)
{
	u32 ps = df_page_size(), page, b, n;
	u64 pos = (u64)df_page_of(df.f.addr) * ps + df_byte_of(df.f.addr) + k;

	while (len) {
		pos %= (u64)DF_PAGES * ps;
		page = (u32)(pos / ps);
		b = (u32)(pos % ps);
		n = min(len, ps - b);
		if (rx) {
			memcpy(rx, df_page(page) + b, n);
			rx += n;
		}
		pos += n;
		len -= n;
	}
}

static u8 df_byte(u8 in)
{
	struct frame *f = &df.f;
	u32 n = f->n++;

	if (n == 0) {
		f->op = in;
		f->addr = 0;
		return 0xff;
	}
	frame_addr(f, n, in);
	switch (f->op) {
	case 0x9f: {
		static const u8 id[] = { 0x1f, 0x27, 0x01, 0x00 };

		return n - 1 < sizeof(id) ? id[n - 1] : 0x00;
	}
	case 0xd7:
		return 0x80 | 0x34 | (df_pow2 ? 0x01 : 0x00);
	case 0x82: case 0x84:
		if (n >= 4)
			df.buffer[(df_byte_of(f->addr) + n - 4) % df_page_size()] = in;
		return 0xff;
	default:
		return 0xff;
	}
}

/* The data of a continuous read runs in bulk once its header is in. */
static void df_xfer(const u8 *tx, u8 *rx, u32 len)
{
	struct frame *f = &df.f;
	u32 i = 0;
	u8 out;

	while (i < len) {
		if (f->op == 0xe8 && f->n >= 8) {
			df_read(f->n - 8, rx ? rx + i : NULL, len - i);
			f->n += len - i;
			return;
		}
		out = df_byte(tx ? tx[i] : 0xff);
		if (rx)
			rx[i] = out;
		i++;
	}
}

static void df_end(void)
{
	struct frame *f = &df.f;
	u32 page = df_page_of(f->addr), ps = df_page_size(), i;

	if (!f->n)
		return;
	switch (f->op) {
	case 0x9f: case 0xd7: case 0xe8:
		break;
	case 0x53:
		if (f->n != 4)
			break;
		memcpy(df.buffer, df_page(page), ps);
		df.log.to_buffer++;
		break;
	case 0x84:
		if (f->n >= 5)
			df.log.buffer_write++;
		break;
	case 0x82: case 0x83:
		if (f->n < (f->op == 0x82 ? 5 : 4))
			break;
		memcpy(df_page(page), df.buffer, ps);
		df.log.program++;
		break;
	case 0x88:
		if (f->n != 4)
			break;
		for (i = 0; i < ps; i++)
			df_page(page)[i] &= df.buffer[i];
		df.log.program_no_erase++;
		break;
	case 0x81:
		if (f->n != 4)
			break;
		memset(df_page(page), 0xff, ps);
		df.log.page_erase++;
		break;
	case 0x50:
		if (f->n != 4)
			break;
		for (i = page & ~7u; i < (page & ~7u) + 8; i++)
			memset(df_page(i), 0xff, ps);
		df.log.block_erase++;
		break;
	default:
		df.log.unknown++;
		break;
	}
	f->n = 0;
}

/* --- the controller -------------------------------------------------------- */

static int emu_transfer_one_message(struct spi_controller *ctlr, struct spi_message *msg)
{
	void (*xfer)(const u8 *, u8 *, u32) = msg->spi->chip_select ? df_xfer : nor_xfer;
	void (*end)(void) = msg->spi->chip_select ? df_end : nor_end;
	struct spi_transfer *t;

	mutex_lock(&emu_lock);
	list_for_each_entry(t, &msg->transfers, transfer_list) {
		xfer(t->tx_buf, t->rx_buf, t->len);
		msg->actual_length += t->len;
		if (t->cs_change && !list_is_last(&t->transfer_list, &msg->transfers))
			end();
	}
	end();
	mutex_unlock(&emu_lock);

	msg->status = 0;
	spi_finalize_current_message(ctlr);
	return 0;
}

static struct mtd_partition nor_parts[] = {
	{ .name = "nor-low", .offset = 0, .size = NOR_SIZE / 2 },
	{ .name = "nor-high", .offset = NOR_SIZE / 2, .size = NOR_SIZE / 2 },
};

static struct flash_platform_data nor_pdata = {
	.name = "spinor",
	.parts = nor_parts,
	.nr_parts = ARRAY_SIZE(nor_parts),
};

static struct flash_platform_data df_pdata = {
	.name = "dataflash",
};

static struct spi_board_info chips[] = {
	{
		.modalias = "spi-nor",
		.platform_data = &nor_pdata,
		.max_speed_hz = 50000000,
		.chip_select = 0,
		.mode = SPI_MODE_0,
	},
	{
		.modalias = "at45",
		.platform_data = &df_pdata,
		.max_speed_hz = 20000000,
		.chip_select = 1,
		.mode = SPI_MODE_0,
	},
};

/* --- attributes -------------------------------------------------------------- */

static ssize_t nor_sr_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	ssize_t n;

	mutex_lock(&emu_lock);
	n = sysfs_emit(buf, "%02x %02x\n", nor.sr1, nor.sr2);
	mutex_unlock(&emu_lock);
	return n;
}
static DEVICE_ATTR_RO(nor_sr);

static ssize_t nor_protect_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	u32 start, len;
	ssize_t n;

	mutex_lock(&emu_lock);
	nor_protected_range(&start, &len);
	mutex_unlock(&emu_lock);
	if (!len)
		n = sysfs_emit(buf, "none\n");
	else
		n = sysfs_emit(buf, "0x%x+0x%x\n", start, len);
	return n;
}
static DEVICE_ATTR_RO(nor_protect);

static ssize_t nor_log_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct nor_log *l = &nor.log;
	ssize_t n;
	u32 i;

	mutex_lock(&emu_lock);
	n = sysfs_emit(buf, "erase %u\nerase_refused %u\nprogram %u\nprogram_refused %u\n"
		       "no_wel %u\nunknown %u\nwrsr",
		       l->erase, l->erase_refused, l->program, l->program_refused,
		       l->no_wel, l->unknown);
	for (i = 0; i < min_t(u32, l->nwrsr, NOR_WRSR_LOG); i++)
		n += sysfs_emit_at(buf, n, " %s%02x.%02x", l->wrsr_ignored[i] ? "!" : "",
				   l->wrsr[i] >> 8, l->wrsr[i] & 0xff);
	if (l->nwrsr > NOR_WRSR_LOG)
		n += sysfs_emit_at(buf, n, " +%u", l->nwrsr - NOR_WRSR_LOG);
	n += sysfs_emit_at(buf, n, "\n");
	mutex_unlock(&emu_lock);
	return n;
}

static ssize_t nor_log_store(struct device *dev, struct device_attribute *attr,
			     const char *buf, size_t count)
{
	mutex_lock(&emu_lock);
	memset(&nor.log, 0, sizeof(nor.log));
	mutex_unlock(&emu_lock);
	return count;
}
static DEVICE_ATTR_RW(nor_log);

static ssize_t df_log_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct df_log *l = &df.log;
	ssize_t n;

	mutex_lock(&emu_lock);
	n = sysfs_emit(buf, "to_buffer %u\nbuffer_write %u\nprogram %u\nprogram_no_erase %u\n"
		       "page_erase %u\nblock_erase %u\nunknown %u\n",
		       l->to_buffer, l->buffer_write, l->program, l->program_no_erase,
		       l->page_erase, l->block_erase, l->unknown);
	mutex_unlock(&emu_lock);
	return n;
}

static ssize_t df_log_store(struct device *dev, struct device_attribute *attr,
			    const char *buf, size_t count)
{
	mutex_lock(&emu_lock);
	memset(&df.log, 0, sizeof(df.log));
	mutex_unlock(&emu_lock);
	return count;
}
static DEVICE_ATTR_RW(df_log);

static struct attribute *emu_attrs[] = {
	&dev_attr_nor_sr.attr,
	&dev_attr_nor_protect.attr,
	&dev_attr_nor_log.attr,
	&dev_attr_df_log.attr,
	NULL,
};
ATTRIBUTE_GROUPS(emu);

/* --- the platform driver ------------------------------------------------------ */

/*
 * The controller is created in the probe of a driver of this module, so
 * that the driver core holds this module while the flash drivers use it.
 */
static int emu_probe(struct platform_device *pdev)
{
	struct spi_controller *ctlr;
	unsigned int i;
	int ret;

	ctlr = devm_spi_alloc_master(&pdev->dev, 0);
	if (!ctlr)
		return -ENOMEM;
	ctlr->bus_num = -1;
	ctlr->num_chipselect = ARRAY_SIZE(chips);
	ctlr->mode_bits = SPI_CPOL | SPI_CPHA;
	ctlr->bits_per_word_mask = SPI_BPW_MASK(8);
	ctlr->max_speed_hz = 50000000;
	ctlr->transfer_one_message = emu_transfer_one_message;

	ret = devm_spi_register_controller(&pdev->dev, ctlr);
	if (ret)
		return ret;
	for (i = 0; i < ARRAY_SIZE(chips); i++)
		if (!spi_new_device(ctlr, &chips[i]))
			return -ENODEV;
	return 0;
}

static struct platform_driver emu_driver = {
	.probe = emu_probe,
	.driver = {
		.name = DRIVER_NAME,
		.dev_groups = emu_groups,
	},
};

static struct platform_device *emu_device;

static int __init emu_init(void)
{
	int ret;

	nor.mem = vmalloc(NOR_SIZE);
	df.mem = vmalloc((size_t)DF_PAGES * DF_PHYS_PAGE);
	if (!nor.mem || !df.mem) {
		ret = -ENOMEM;
		goto fail;
	}
	memset(nor.mem, 0xff, NOR_SIZE);
	memset(df.mem, 0xff, (size_t)DF_PAGES * DF_PHYS_PAGE);

	ret = platform_driver_register(&emu_driver);
	if (ret)
		goto fail;
	emu_device = platform_device_register_simple(DRIVER_NAME, -1, NULL, 0);
	if (IS_ERR(emu_device)) {
		ret = PTR_ERR(emu_device);
		platform_driver_unregister(&emu_driver);
		goto fail;
	}
	return 0;
fail:
	vfree(nor.mem);
	vfree(df.mem);
	return ret;
}

static void __exit emu_exit(void)
{
	platform_device_unregister(emu_device);
	platform_driver_unregister(&emu_driver);
	vfree(nor.mem);
	vfree(df.mem);
}

module_init(emu_init);
module_exit(emu_exit);

MODULE_DESCRIPTION("SPI controller with an emulated serial NOR flash and DataFlash");
MODULE_LICENSE("Dual MIT/GPL");
