/* kapi_compat.h: what differs between the kernels the binding builds for, one inline per
 * difference, each chosen by what configure.sh found this kernel to offer (kapi_config.h). */
#ifndef ZSV_KAPI_COMPAT_H
#define ZSV_KAPI_COMPAT_H
#include <linux/bvec.h>
#include <linux/blkdev.h>
#include "kapi_config.h"

/* Moves a bvec iterator to the start of its current bvec (the field was renamed, same use). */
static inline void compat_bvec_iter_clear_offset(struct bvec_iter *iter)
{
#ifdef KAPI_HAVE_BVEC_ITER_BI_OFFSET
	iter->bi_offset = 0;
#else
	iter->bi_bvec_done = 0;
#endif
}

/* The offset of a bvec iterator into its current bvec. */
static inline unsigned int compat_bvec_iter_offset(const struct bvec_iter *iter)
{
#ifdef KAPI_HAVE_BVEC_ITER_BI_OFFSET
	return iter->bi_offset;
#else
	return iter->bi_bvec_done;
#endif
}

/* Gives up the holder claim and write access of an open block device before its file is
 * released. Without bdev_yield_claim the kernel's release of the file (bdev_release) yields
 * both itself, under the disk's open mutex, before it closes the device, so a synchronous
 * release needs nothing before it. */
static inline void compat_bdev_yield_claim(struct file *bdev_file)
{
#ifdef KAPI_HAVE_BDEV_YIELD_CLAIM
	bdev_yield_claim(bdev_file);
#endif
}
#endif
