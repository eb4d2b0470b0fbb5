// SPDX-License-Identifier: GPL-2.0
/* snapshot_disk_ops.c: the snapshot disks: their block device operations (the driver's entry
 * points) and their allocation with one 4 KiB segment per request. */
#include <linux/blkdev.h>
#include <linux/module.h>
#include <linux/numa.h>
#include <linux/string.h>
#include "kapi.h"

static const struct block_device_operations clone_bd_op = {
	.owner = THIS_MODULE,
	.submit_bio = virt_request,
	.open = clone_open_blkdev,
	.release = clone_close_blkdev_void,
	.ioctl = clone_ioctl,
};

struct gendisk *kapi_clone_disk_alloc(void)
{
	/* max_sectors follows from the hardware, device and user maxima, so all three say 8 */
	struct queue_limits lim = {
		.max_hw_sectors = 8,
		.max_dev_sectors = 8,
		.max_user_sectors = 8,
		.max_segments = 1,
		.max_segment_size = 4096,
		.seg_boundary_mask = 4095,
		.virt_boundary_mask = 4095,
		/* Direct I/O in 512-byte units, as on any disk of 512-byte sectors (file system
		 * checkers align their buffers to the sector only): virt_request serves segments
		 * of whole sectors at any offset in a page. */
		.dma_alignment = 511,
	};
	struct gendisk *disk = blk_alloc_disk(&lim, NUMA_NO_NODE);

	return IS_ERR(disk) ? NULL : disk;
}

int kapi_clone_disk_add(struct gendisk *disk, unsigned int major, unsigned int minor, const char *name,
			kapi_sector_t capacity, void *private_data)
{
	disk->major = major;
	disk->first_minor = minor;
	disk->minors = 1;
	disk->flags |= GENHD_FL_NO_PART;
	disk->fops = &clone_bd_op;
	strscpy(disk->disk_name, name, sizeof(disk->disk_name));
	set_capacity(disk, capacity);
	disk->private_data = private_data;
	disk->queue->queuedata = private_data;
	return device_add_disk(NULL, disk, NULL);
}
