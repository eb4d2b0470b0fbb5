// SPDX-License-Identifier: GPL-2.0
/* control_device.c: the control character device through which clients command the driver.
 * Its read, write, poll and mmap do nothing; open, release and ioctl are the driver's. There
 * is no compat ioctl and no llseek. */
#include <linux/cdev.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/poll.h>
#include "kapi.h"

static ssize_t cow_read(struct file *file, char __user *buf, size_t len, loff_t *pos)
{
	return 0;
}

static ssize_t cow_write(struct file *file, const char __user *buf, size_t len, loff_t *pos)
{
	return 0;
}

static __poll_t cow_poll(struct file *file, struct poll_table_struct *wait)
{
	return 0;
}

static int cow_mmap(struct file *file, struct vm_area_struct *vma)
{
	return 0;
}

static int cow_file_open(struct inode *inode, struct file *file)
{
	return cow_open();
}

static int cow_file_release(struct inode *inode, struct file *file)
{
	return cow_release();
}

static const struct file_operations cow_file_opts = {
	.owner = THIS_MODULE,
	.read = cow_read,
	.write = cow_write,
	.poll = cow_poll,
	.unlocked_ioctl = cow_ioctl_unlocked,
	.mmap = cow_mmap,
	.open = cow_file_open,
	.release = cow_file_release,
};

static struct cdev control_cdev;

int kapi_register_control_device(unsigned int major, unsigned int minors, const char *name)
{
	dev_t first = MKDEV(major, 0);
	int err = register_chrdev_region(first, minors, name);

	if (err)
		return err;
	cdev_init(&control_cdev, &cow_file_opts);
	control_cdev.owner = THIS_MODULE;
	err = cdev_add(&control_cdev, first, minors);
	if (err)
		unregister_chrdev_region(first, minors);
	return err;
}

void kapi_unregister_control_device(unsigned int major, unsigned int minors, const char *name)
{
	cdev_del(&control_cdev);
	unregister_chrdev_region(MKDEV(major, 0), minors);
}
