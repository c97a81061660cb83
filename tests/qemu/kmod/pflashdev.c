// SPDX-License-Identifier: MIT OR GPL-2.0
/*
 * Registers the parallel flash of QEMU's x86 machines (pflash unit 1, the
 * unit behind the firmware) as a "physmap-flash" platform device, so that
 * the CFI drivers probe it and it shows up as MTD NOR flash.
 *
 * QEMU maps the pflash units downwards from 4 GiB: unit 0 (the firmware)
 * ends at 4 GiB, unit 1 ends where unit 0 begins.  With the 256 KiB
 * firmware image unit 1 thus starts at 4 GiB - 256 KiB - its size.
 *
 * Parameters:
 *   size       size of unit 1 in bytes (the size of its image file)
 *   fw_size    size of unit 0 in bytes (default 256 KiB)
 *   nparts     0: one MTD device for the whole chip; N > 0: N equal
 *              partitions, each its own MTD device
 */
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/ioport.h>
#include <linux/slab.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/mtd/physmap.h>

static unsigned long size = 0x100000;
module_param(size, ulong, 0444);
MODULE_PARM_DESC(size, "size of the flash in bytes");

static unsigned long fw_size = 0x40000;
module_param(fw_size, ulong, 0444);
MODULE_PARM_DESC(fw_size, "size of the firmware flash (unit 0) in bytes");

static unsigned int nparts;
module_param(nparts, uint, 0444);
MODULE_PARM_DESC(nparts, "number of equal partitions (0: none)");

#define FLASH_TOP 0x100000000ULL
#define MAX_PARTS 8

static struct resource flash_res = {
	.name = "qemu-pflash1",
	.flags = IORESOURCE_MEM,
};

static char part_names[MAX_PARTS][16];
static struct mtd_partition parts[MAX_PARTS];

static struct physmap_flash_data flash_data = {
	.width = 1,
};

static void pflashdev_release(struct device *dev)
{
}

static struct platform_device pflash_device = {
	.name = "physmap-flash",
	.id = 0,
	.dev = {
		.platform_data = &flash_data,
		.release = pflashdev_release,
	},
	.num_resources = 1,
	.resource = &flash_res,
};

static int __init pflashdev_init(void)
{
	unsigned int i;

	if (!size || size + fw_size > FLASH_TOP)
		return -EINVAL;
	if (nparts > MAX_PARTS || (nparts && size % nparts))
		return -EINVAL;

	flash_res.start = FLASH_TOP - fw_size - size;
	flash_res.end = flash_res.start + size - 1;

	for (i = 0; i < nparts; i++) {
		snprintf(part_names[i], sizeof(part_names[i]), "nor%u", i);
		parts[i].name = part_names[i];
		parts[i].offset = (u64)i * (size / nparts);
		parts[i].size = size / nparts;
	}
	flash_data.parts = nparts ? parts : NULL;
	flash_data.nr_parts = nparts;

	return platform_device_register(&pflash_device);
}

static void __exit pflashdev_exit(void)
{
	platform_device_unregister(&pflash_device);
}

module_init(pflashdev_init);
module_exit(pflashdev_exit);

MODULE_DESCRIPTION("Platform device for the QEMU x86 parallel flash");
MODULE_LICENSE("Dual MIT/GPL");
