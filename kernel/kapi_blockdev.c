// SPDX-License-Identifier: GPL-2.0
/* kapi_blockdev.c: block devices (open by number, geometry, holder, freeze, flush and sync,
 * the submit-bio flag), disks and their operations tables, and block-major registration. */
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/pagemap.h>
#include <linux/preempt.h>
#include <linux/rcupdate.h>
#include <linux/string.h>
#include <linux/xarray.h>
#include "kapi.h"
#include "kapi_compat.h"

long kapi_bdev_open_by_dev(kapi_dev_t dev, struct file **file)
{
	struct file *opened = bdev_file_open_by_dev(dev, BLK_OPEN_READ, NULL, NULL);

	if (IS_ERR(opened))
		return PTR_ERR(opened);
	*file = opened;
	return 0;
}

struct block_device *kapi_file_bdev(struct file *bdev_file)
{
	return file_bdev(bdev_file);
}

/* bdev_fput defers the final release of a task's file to its return to user space, so the
 * device would still count as open (its disk's release not yet run) when the caller goes on,
 * and the release could even run after this module is gone. Without a holder there is no
 * claim to yield first, and the release runs here and now. */
void kapi_bdev_fput(struct file *bdev_file)
{
	compat_bdev_yield_claim(bdev_file);
	__fput_sync(bdev_file);
}

kapi_dev_t kapi_bdev_dev(const struct block_device *bdev)
{
	return bdev->bd_dev;
}

struct gendisk *kapi_bdev_disk(const struct block_device *bdev)
{
	return bdev->bd_disk;
}

kapi_sector_t kapi_bdev_start_sect(const struct block_device *bdev)
{
	return bdev->bd_start_sect;
}

kapi_sector_t kapi_bdev_nr_sectors(const struct block_device *bdev)
{
	return bdev_nr_sectors((struct block_device *)bdev);
}

int kapi_bdev_is_zoned(const struct block_device *bdev)
{
	return bdev_is_zoned((struct block_device *)bdev);
}

/* A mounted file system claims its device with the super block as holder and the VFS's
 * fs_holder_ops, which modules cannot link against: the symbol table names it instead. */
static bool holder_is_file_system(const struct block_device *bdev)
{
	char name[sizeof("fs_holder_ops") + 1]; /* a longer name shows in the extra byte */
	unsigned long offset;

	return bdev->bd_holder_ops &&
	       kapi_lookup_symbol((unsigned long)bdev->bd_holder_ops, name, sizeof(name), &offset) &&
	       offset == 0 && strcmp(name, "fs_holder_ops") == 0;
}

/* The holder of a file system's device is its super block, or, where several super blocks of
 * one type may share the device (erofs's extra devices since 7.3), their file_system_type,
 * which is static data of the kernel or of a module. Super blocks come from the slab. */
static bool holder_is_super_block(const void *holder)
{
	return virt_addr_valid(holder) && folio_test_slab(virt_to_folio(holder));
}

int kapi_bdev_fs_block_size(struct block_device *bdev)
{
	int size;

	mutex_lock(&bdev->bd_fsfreeze_mutex);
	mutex_lock(&bdev->bd_holder_lock);
	if (!bdev->bd_holder)
		size = 0;
	else if (!holder_is_file_system(bdev))
		size = -1;
	else if (holder_is_super_block(bdev->bd_holder))
		size = ((struct super_block *)bdev->bd_holder)->s_blocksize;
	else
		size = -2;
	mutex_unlock(&bdev->bd_holder_lock);
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
	return size;
}

void kapi_bdev_lock_freeze(struct block_device *bdev)
{
	mutex_lock(&bdev->bd_fsfreeze_mutex);
}

void kapi_bdev_unlock_freeze(struct block_device *bdev)
{
	mutex_unlock(&bdev->bd_fsfreeze_mutex);
}

int kapi_bdev_freeze(struct block_device *bdev)
{
	return bdev_freeze(bdev);
}

int kapi_bdev_thaw(struct block_device *bdev)
{
	return bdev_thaw(bdev);
}

int kapi_bdev_write_and_wait(struct block_device *bdev)
{
	return filemap_write_and_wait_range(bdev->bd_mapping, 0, LLONG_MAX);
}

int kapi_blkdev_issue_flush(struct block_device *bdev)
{
	return blkdev_issue_flush(bdev);
}

int kapi_sync_blockdev(struct block_device *bdev)
{
	return sync_blockdev(bdev);
}

int kapi_bdev_has_submit_bio(const struct block_device *bdev)
{
	return bdev_test_flag(bdev, BD_HAS_SUBMIT_BIO);
}

void kapi_bdev_set_has_submit_bio(struct block_device *bdev, int on)
{
	if (on)
		bdev_set_flag(bdev, BD_HAS_SUBMIT_BIO);
	else
		bdev_clear_flag(bdev, BD_HAS_SUBMIT_BIO);
}

unsigned int kapi_disk_major(const struct gendisk *disk)
{
	return disk->major;
}

unsigned int kapi_disk_first_minor(const struct gendisk *disk)
{
	return disk->first_minor;
}

unsigned int kapi_disk_minors(const struct gendisk *disk)
{
	return disk->minors;
}

struct block_device *kapi_disk_part0(const struct gendisk *disk)
{
	return disk->part0;
}

const struct block_device_operations *kapi_disk_fops(const struct gendisk *disk)
{
	return disk->fops;
}

void kapi_disk_switch_fops(struct gendisk *disk, const struct block_device_operations *fops)
{
	/* the table and the whole disk's flag change together on this processor */
	preempt_disable();
	disk->fops = fops;
	kapi_bdev_set_has_submit_bio(disk->part0, fops->submit_bio != NULL);
	preempt_enable();
}

void kapi_disk_clear_has_submit_bio(struct gendisk *disk)
{
	struct block_device *part;
	unsigned long index;

	/* part_tbl holds the whole-disk device at index 0 and every partition after it */
	rcu_read_lock();
	xa_for_each(&disk->part_tbl, index, part)
		bdev_clear_flag(part, BD_HAS_SUBMIT_BIO);
	rcu_read_unlock();
}

/* As blk_report_disk_dead walks it: each device pinned while fn runs outside the RCU lock. */
void kapi_disk_for_each_bdev(struct gendisk *disk, void (*fn)(struct block_device *bdev, void *arg), void *arg)
{
	struct block_device *part;
	unsigned long index;

	rcu_read_lock();
	xa_for_each(&disk->part_tbl, index, part) {
		if (!kobject_get_unless_zero(&part->bd_device.kobj))
			continue;
		rcu_read_unlock();
		fn(part, arg);
		put_device(&part->bd_device);
		rcu_read_lock();
	}
	rcu_read_unlock();
}

/* __submit_bio tests the flag before bio_queue_enter and reads disk->fops after it, with no
 * lock or RCU read side around the two: a frozen queue only makes such a submitter sleep
 * until the thaw and then read the table. What the window does not do is sleep (but for a
 * queue someone else froze), so the RCU-tasks grace period, which waits for every task to
 * pass a voluntary switch, waits for the tasks inside it (a kernel without it preempts no
 * task there, and rcupdate.h makes it synchronize_rcu). */
void kapi_synchronize_submitters(void)
{
	synchronize_rcu_tasks();
}

void kapi_rcu_read_lock(void)
{
	rcu_read_lock();
}

void kapi_rcu_read_unlock(void)
{
	rcu_read_unlock();
}

struct module *kapi_disk_get_ref(struct gendisk *disk)
{
	struct module *owner = disk->fops->owner;

	get_device(disk_to_dev(disk));
	/* the caller's open of the disk holds a reference already: the module is not going */
	__module_get(owner);
	return owner;
}

void kapi_disk_put_ref(struct gendisk *disk, struct module *owner)
{
	module_put(owner);
	put_device(disk_to_dev(disk));
}

void *kapi_disk_private(const struct gendisk *disk)
{
	return disk->private_data;
}

void kapi_disk_set_private(struct gendisk *disk, void *private_data)
{
	disk->private_data = private_data;
}

unsigned long kapi_fops_size(void)
{
	return sizeof(struct block_device_operations);
}

kapi_submit_bio_fn kapi_fops_submit_bio(const struct block_device_operations *fops)
{
	return fops->submit_bio;
}

void kapi_fops_set_submit_bio(struct block_device_operations *fops, kapi_submit_bio_fn fn)
{
	fops->submit_bio = fn;
}

int kapi_register_blkdev(unsigned int major, const char *name)
{
	return register_blkdev(major, name);
}

void kapi_unregister_blkdev(unsigned int major, const char *name)
{
	unregister_blkdev(major, name);
}

void kapi_del_gendisk(struct gendisk *disk)
{
	del_gendisk(disk);
}

void kapi_put_disk(struct gendisk *disk)
{
	put_disk(disk);
}
