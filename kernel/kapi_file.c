// SPDX-License-Identifier: GPL-2.0
/* kapi_file.c: the backing file as the lending task sees it: descriptors, what the file is
 * and how it was opened, the denial of other writers for a session, and reads, writes and
 * fallocate with the checks the VFS's own paths make (the opening's access, rw_verify_area
 * with its security hook, freeze protection, fsnotify), never the bare file operations;
 * and direct reads into a bio's pages and direct writes from a chain of bios' pages, with a
 * completion, as the loop driver makes them. */
#include <linux/bio.h>
#include <linux/fiemap.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/fsnotify.h>
#include <linux/ioprio.h>
#include <linux/refcount.h>
#include <linux/slab.h>
#include <linux/uio.h>
#include "kapi.h"
#include "kapi_compat.h"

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

unsigned int kapi_file_direct_io_align(struct file *file)
{
	struct kstat stat;

	if (!file->f_op->read_iter || !(file->f_mode & FMODE_CAN_ODIRECT))
		return 0;
	if (vfs_getattr(&file->f_path, &stat, STATX_DIOALIGN, AT_STATX_SYNC_AS_STAT))
		return 0;
	if (!(stat.result_mask & STATX_DIOALIGN) || !stat.dio_offset_align || !stat.dio_mem_align)
		return 0;
	return max(stat.dio_offset_align, stat.dio_mem_align);
}

/* One direct read in flight: its kiocb and whom to tell. Two references, the submitter's and
 * the completion's, as the loop driver counts its commands: the completion may run before
 * read_iter has returned, and read_iter still uses the kiocb then (ext4 updates the file's
 * access time through it). */
struct direct_read {
	struct kiocb iocb;
	refcount_t ref;
	kapi_file_done_fn done;
	void *arg;
};

static void direct_read_put(struct direct_read *dr)
{
	if (refcount_dec_and_test(&dr->ref))
		kfree(dr);
}

static void direct_read_complete(struct kiocb *iocb, long ret)
{
	struct direct_read *dr = container_of(iocb, struct direct_read, iocb);
	kapi_file_done_fn done = dr->done;
	void *arg = dr->arg;

	direct_read_put(dr);
	done(arg, ret);
}

int kapi_file_read_bio_direct(struct file *file, kapi_loff_t pos, struct bio *bio, unsigned int at, unsigned int len,
			      kapi_file_done_fn done, void *arg, long *result)
{
	struct direct_read *dr;
	struct iov_iter iter;
	struct bvec_iter from, bi;
	struct bio_vec bv;
	unsigned int nr = 0;
	long ret;

	if (at > bio->bi_iter.bi_size || len > bio->bi_iter.bi_size - at) {
		*result = -EINVAL;
		return 0;
	}
	ret = rw_verify_area(READ, file, &pos, len);
	if (ret) {
		*result = ret;
		return 0;
	}
	dr = kzalloc(sizeof(*dr), GFP_NOIO | __GFP_NOWARN);
	if (!dr) {
		*result = -ENOMEM;
		return 0;
	}
	/* The bio's vectors that hold its bytes [at, at + len), as the loop driver hands a
	 * request's: only those are walked, as one bio is read in many pieces. */
	from = bio->bi_iter;
	bvec_iter_advance(bio->bi_io_vec, &from, at);
	from.bi_size = len;
	__bio_for_each_bvec(bv, bio, bi, from)
		nr++;
	iov_iter_bvec(&iter, ITER_DEST, __bvec_iter_bvec(bio->bi_io_vec, from), nr, len);
	iter.iov_offset = compat_bvec_iter_offset(&from);

	dr->iocb.ki_filp = file;
	dr->iocb.ki_pos = pos;
	/* Without IOCB_NOWAIT, read_iter first writes the range back and waits for it. */
	dr->iocb.ki_flags = IOCB_DIRECT | IOCB_NOWAIT;
	dr->iocb.ki_ioprio = get_current_ioprio();
	dr->iocb.ki_complete = direct_read_complete;
	dr->done = done;
	dr->arg = arg;
	refcount_set(&dr->ref, 2);
	ret = file->f_op->read_iter(&dr->iocb, &iter);
	if (ret == -EIOCBQUEUED) {
		direct_read_put(dr);
		return 1;
	}
	/* Ended at once: the completion is not called. */
	kfree(dr);
	*result = ret;
	return 0;
}

/* One direct write in flight: its kiocb, the vectors of all its bios in one array (as the
 * loop driver gathers a request of several bios), and whom to tell; counted as a direct
 * read is. The freeze protection taken at the start is dropped by the last reference. */
struct direct_write {
	struct kiocb iocb;
	refcount_t ref;
	long ret;
	kapi_file_done_fn done;
	void *arg;
	struct bio_vec bvec[];
};

static void direct_write_put(struct direct_write *dw)
{
	kapi_file_done_fn done;
	void *arg;
	long ret;

	if (!refcount_dec_and_test(&dw->ref))
		return;
	done = dw->done;
	arg = dw->arg;
	ret = dw->ret;
	kiocb_end_write(&dw->iocb);
	kfree(dw);
	done(arg, ret);
}

static void direct_write_complete(struct kiocb *iocb, long ret)
{
	struct direct_write *dw = container_of(iocb, struct direct_write, iocb);

	dw->ret = ret;
	direct_write_put(dw);
}

int kapi_file_write_bios_direct(struct file *file, kapi_loff_t pos, struct bio *bios, kapi_file_done_fn done, void *arg,
				long *result)
{
	struct direct_write *dw;
	struct iov_iter iter;
	struct bvec_iter bi;
	struct bio_vec bv;
	struct bio *bio;
	unsigned int nr = 0, n = 0;
	size_t len = 0;
	long ret;

	/* Without direct_IO support IOCB_DIRECT would reach an address space that has none. */
	if (!file->f_op->write_iter || !(file->f_mode & FMODE_CAN_ODIRECT) || !(file->f_mode & FMODE_WRITE)) {
		*result = -EINVAL;
		return 0;
	}
	for (bio = bios; bio; bio = bio->bi_next) {
		bio_for_each_bvec(bv, bio, bi)
			nr++;
		len += bio->bi_iter.bi_size;
	}
	ret = rw_verify_area(WRITE, file, &pos, len);
	if (ret) {
		*result = ret;
		return 0;
	}
	dw = kmalloc(struct_size(dw, bvec, nr), GFP_NOIO | __GFP_NOWARN);
	if (!dw) {
		*result = -ENOMEM;
		return 0;
	}
	for (bio = bios; bio; bio = bio->bi_next)
		bio_for_each_bvec(bv, bio, bi)
			dw->bvec[n++] = bv;
	iov_iter_bvec(&iter, ITER_SOURCE, dw->bvec, nr, len);

	memset(&dw->iocb, 0, sizeof(dw->iocb));
	dw->iocb.ki_filp = file;
	dw->iocb.ki_pos = pos;
	dw->iocb.ki_flags = IOCB_DIRECT;
	dw->iocb.ki_ioprio = get_current_ioprio();
	dw->iocb.ki_complete = direct_write_complete;
	dw->ret = 0;
	dw->done = done;
	dw->arg = arg;
	refcount_set(&dw->ref, 2);
	kiocb_start_write(&dw->iocb);
	ret = file->f_op->write_iter(&dw->iocb, &iter);
	if (ret == -EIOCBQUEUED) {
		direct_write_put(dw);
		return 1;
	}
	/* Ended at once: the completion is not called. */
	kiocb_end_write(&dw->iocb);
	kfree(dw);
	*result = ret;
	return 0;
}

long kapi_file_fallocate(struct file *file, int mode, kapi_loff_t offset, kapi_loff_t len)
{
	return vfs_fallocate(file, mode, offset, len);
}
