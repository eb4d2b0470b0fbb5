// SPDX-License-Identifier: GPL-2.0
/* kapi_file.c: the backing file as the lending task sees it: descriptors, which operations
 * the file offers, and reads, writes and fallocate through those operations. Writes take
 * the file system's freeze protection, as the VFS's own write paths do. */
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/uio.h>
#include "kapi.h"

struct file *kapi_fget(int fd)
{
	return fget(fd);
}

void kapi_fput(struct file *file)
{
	fput(file);
}

unsigned int kapi_file_ops(const struct file *file)
{
	const struct file_operations *ops = file->f_op;
	unsigned int has = 0;

	if (!ops)
		return 0;
	if (ops->read)
		has |= KAPI_FILE_HAS_READ;
	if (ops->write)
		has |= KAPI_FILE_HAS_WRITE;
	if (ops->read_iter)
		has |= KAPI_FILE_HAS_READ_ITER;
	if (ops->write_iter)
		has |= KAPI_FILE_HAS_WRITE_ITER;
	if (ops->fallocate)
		has |= KAPI_FILE_HAS_FALLOCATE;
	return has;
}

long kapi_file_read(struct file *file, unsigned long ubuf, unsigned long len, kapi_loff_t *pos)
{
	return file->f_op->read(file, (char __user *)ubuf, len, pos);
}

long kapi_file_write(struct file *file, unsigned long ubuf, unsigned long len, kapi_loff_t *pos)
{
	long ret;

	file_start_write(file);
	ret = file->f_op->write(file, (const char __user *)ubuf, len, pos);
	file_end_write(file);
	return ret;
}

/* One synchronous kiocb over one user buffer, as the VFS's own read and write do it. */
static long file_rw_iter(struct file *file, int direction, unsigned long ubuf, unsigned long len, kapi_loff_t *pos)
{
	struct kiocb kiocb;
	struct iov_iter iter;
	long ret;

	init_sync_kiocb(&kiocb, file);
	kiocb.ki_pos = *pos;
	iov_iter_ubuf(&iter, direction, (void __user *)ubuf, len);
	if (direction == ITER_DEST) {
		ret = file->f_op->read_iter(&kiocb, &iter);
	} else {
		file_start_write(file);
		ret = file->f_op->write_iter(&kiocb, &iter);
		file_end_write(file);
	}
	if (ret > 0)
		*pos = kiocb.ki_pos;
	return ret;
}

long kapi_file_read_iter(struct file *file, unsigned long ubuf, unsigned long len, kapi_loff_t *pos)
{
	return file_rw_iter(file, ITER_DEST, ubuf, len, pos);
}

long kapi_file_write_iter(struct file *file, unsigned long ubuf, unsigned long len, kapi_loff_t *pos)
{
	return file_rw_iter(file, ITER_SOURCE, ubuf, len, pos);
}

long kapi_file_fallocate(struct file *file, int mode, kapi_loff_t offset, kapi_loff_t len)
{
	long ret;

	file_start_write(file);
	ret = file->f_op->fallocate(file, mode, offset, len);
	file_end_write(file);
	return ret;
}
