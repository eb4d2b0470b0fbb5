// SPDX-License-Identifier: GPL-2.0
/* kapi_file.c: the backing file as the lending task sees it: descriptors, what the file is
 * and how it was opened, the denial of other writers for a session, and reads, writes and
 * fallocate with the checks the VFS's own paths make (the opening's access, rw_verify_area
 * with its security hook, freeze protection, fsnotify), never the bare file operations. */
#include <linux/fiemap.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/fsnotify.h>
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

unsigned int kapi_file_mode(const struct file *file)
{
	unsigned int mode = 0;

	if (S_ISREG(file_inode(file)->i_mode))
		mode |= KAPI_FILE_MODE_REGULAR;
	if (file->f_mode & FMODE_READ)
		mode |= KAPI_FILE_MODE_READ;
	if (file->f_mode & FMODE_WRITE)
		mode |= KAPI_FILE_MODE_WRITE;
	if (file->f_flags & O_APPEND)
		mode |= KAPI_FILE_MODE_APPEND;
	return mode;
}

/* FMODE_WRITER marks an opening that holds one unit of the inode's i_writecount; swapping
 * that +1 for a -1 in one step leaves every other rule of the counter (get_write_access,
 * deny_write_access, put_write_access at the last fput) as it is. */
int kapi_file_deny_other_writers(struct file *file)
{
	if (!(file->f_mode & FMODE_WRITER))
		return -EBADF;
	return atomic_cmpxchg(&file_inode(file)->i_writecount, 1, -1) == 1 ? 0 : -ETXTBSY;
}

void kapi_file_allow_other_writers(struct file *file)
{
	atomic_add(2, &file_inode(file)->i_writecount);
}

long kapi_file_extents(struct file *file, unsigned long long start, unsigned long ubuf, unsigned int max)
{
	struct inode *inode = file_inode(file);
	struct fiemap_extent_info info = {
		.fi_flags = FIEMAP_FLAG_SYNC,
		.fi_extents_max = max,
		.fi_extents_start = (struct fiemap_extent __user *)ubuf,
	};
	long ret;

	BUILD_BUG_ON(sizeof(struct fiemap_extent) != sizeof(struct kapi_file_extent));
	BUILD_BUG_ON(FIEMAP_EXTENT_UNWRITTEN != KAPI_FILE_EXTENT_UNWRITTEN || FIEMAP_EXTENT_LAST != KAPI_FILE_EXTENT_LAST);
	if (!inode->i_op->fiemap)
		return -EOPNOTSUPP;
	if (!access_ok((void __user *)ubuf, (unsigned long)max * sizeof(struct fiemap_extent)))
		return -EFAULT;
	ret = inode->i_op->fiemap(inode, &info, start, FIEMAP_MAX_OFFSET);
	return ret ? ret : info.fi_extents_mapped;
}

kapi_dev_t kapi_file_sb_dev(const struct file *file)
{
	const dev_t dev = file_inode(file)->i_sb->s_dev;

	return KAPI_MKDEV(MAJOR(dev), MINOR(dev));
}

kapi_loff_t kapi_file_size(const struct file *file)
{
	return i_size_read(file_inode(file));
}

void kapi_file_keep_times(struct file *file)
{
	file->f_mode |= FMODE_NOCMTIME;
}

/* What vfs_read and vfs_write check before the file's own operation. */
static long verify_transfer(struct file *file, int direction, unsigned long ubuf, unsigned long len, loff_t *pos)
{
	const fmode_t access = direction == READ ? FMODE_READ : FMODE_WRITE;
	const fmode_t can = direction == READ ? FMODE_CAN_READ : FMODE_CAN_WRITE;

	if (!(file->f_mode & access))
		return -EBADF;
	if (!(file->f_mode & can))
		return -EINVAL;
	if (unlikely(!access_ok((void __user *)ubuf, len)))
		return -EFAULT;
	return rw_verify_area(direction, file, pos, len);
}

long kapi_file_read(struct file *file, unsigned long ubuf, unsigned long len, kapi_loff_t *pos)
{
	long ret = verify_transfer(file, READ, ubuf, len, pos);

	if (ret)
		return ret;
	ret = file->f_op->read(file, (char __user *)ubuf, min_t(unsigned long, len, MAX_RW_COUNT), pos);
	if (ret > 0)
		fsnotify_access(file);
	return ret;
}

long kapi_file_write(struct file *file, unsigned long ubuf, unsigned long len, kapi_loff_t *pos)
{
	long ret = verify_transfer(file, WRITE, ubuf, len, pos);

	if (ret)
		return ret;
	file_start_write(file);
	ret = file->f_op->write(file, (const char __user *)ubuf, min_t(unsigned long, len, MAX_RW_COUNT), pos);
	if (ret > 0)
		fsnotify_modify(file);
	file_end_write(file);
	return ret;
}

long kapi_file_read_iter(struct file *file, unsigned long ubuf, unsigned long len, kapi_loff_t *pos)
{
	struct iov_iter iter;

	if (unlikely(!access_ok((void __user *)ubuf, len)))
		return -EFAULT;
	iov_iter_ubuf(&iter, ITER_DEST, (void __user *)ubuf, len);
	return vfs_iter_read(file, &iter, pos, 0);
}

long kapi_file_write_iter(struct file *file, unsigned long ubuf, unsigned long len, kapi_loff_t *pos)
{
	struct iov_iter iter;

	if (unlikely(!access_ok((void __user *)ubuf, len)))
		return -EFAULT;
	iov_iter_ubuf(&iter, ITER_SOURCE, (void __user *)ubuf, len);
	return vfs_iter_write(file, &iter, pos, 0);
}

long kapi_file_fallocate(struct file *file, int mode, kapi_loff_t offset, kapi_loff_t len)
{
	return vfs_fallocate(file, mode, offset, len);
}
