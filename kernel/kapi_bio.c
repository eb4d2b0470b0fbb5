// SPDX-License-Identifier: GPL-2.0
/* kapi_bio.c: the bio fields and bio operations the driver uses, and its bio sets. */
#include <linux/bio.h>
#include <linux/blk-cgroup.h>
#include <linux/blkdev.h>
#include <linux/err.h>
#include <linux/slab.h>
#include "kapi.h"
#include "kapi_compat.h"
#include "kapi_gfp.h"

// Gives callers plain functions over struct bio, so that they read and change its fields and call
// the block layer without touching its layout. Operations and statuses cross as bare integers
// through __force casts, which hold because kapi_constants.c checks the values against the
// kernel's. Bios can come from a set made by kapi_bioset_create, which has to outlive every bio
// taken from it.
kapi_sector_t kapi_bio_sector(const struct bio *bio)
{
	return bio->bi_iter.bi_sector;
}

void kapi_bio_set_sector(struct bio *bio, kapi_sector_t sector)
{
	bio->bi_iter.bi_sector = sector;
}

unsigned int kapi_bio_size(const struct bio *bio)
{
	return bio->bi_iter.bi_size;
}

unsigned int kapi_bio_opf(const struct bio *bio)
{
	return (__force unsigned int)bio->bi_opf;
}

void kapi_bio_set_opf(struct bio *bio, unsigned int opf)
{
	bio->bi_opf = (__force blk_opf_t)opf;
}

struct block_device *kapi_bio_bdev(const struct bio *bio)
{
	return bio->bi_bdev;
}

void kapi_bio_set_dev(struct bio *bio, struct block_device *bdev)
{
	bio_set_dev(bio, bdev);
}

void *kapi_bio_private(const struct bio *bio)
{
	return bio->bi_private;
}

void kapi_bio_set_private(struct bio *bio, void *private_data)
{
	bio->bi_private = private_data;
}

kapi_bio_end_io_fn kapi_bio_end_io(const struct bio *bio)
{
	return bio->bi_end_io;
}

void kapi_bio_set_end_io(struct bio *bio, kapi_bio_end_io_fn end_io)
{
	bio->bi_end_io = end_io;
}

kapi_blk_status_t kapi_bio_status(const struct bio *bio)
{
	return (__force kapi_blk_status_t)bio->bi_status;
}

void kapi_bio_set_status(struct bio *bio, kapi_blk_status_t status)
{
	bio->bi_status = (__force blk_status_t)status;
}

struct bio *kapi_bio_next(const struct bio *bio)
{
	return bio->bi_next;
}

void kapi_bio_set_next(struct bio *bio, struct bio *next)
{
	bio->bi_next = next;
}

// Completion can leave bi_size at 0, so the caller supplies the size, for instance 4096 to walk a
// finished one-page bio again. The sector is left as it is and needs kapi_bio_set_sector if it
// moved.
void kapi_bio_reset_iter(struct bio *bio, unsigned int size)
{
	bio->bi_iter.bi_idx = 0;
	compat_bvec_iter_clear_offset(&bio->bi_iter);
	bio->bi_iter.bi_size = size;
}

struct bio *kapi_bio_alloc(struct block_device *bdev, unsigned short nr_vecs, unsigned int opf,
			   kapi_gfp_t gfp, struct bio_set *bs)
{
	// A null set falls back to the kernel's shared fs_bio_set; kapi_bio_split has no such
	// fallback.
	return bio_alloc_bioset(bdev, nr_vecs, (__force blk_opf_t)opf, kapi_to_gfp(gfp), bs ? bs : &fs_bio_set);
}

void kapi_bio_put(struct bio *bio)
{
	bio_put(bio);
}

unsigned int kapi_bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off)
{
	return bio_add_page(bio, page, len, off);
}

void kapi_bio_associate_root_blkg(struct bio *bio)
{
#ifdef CONFIG_BLK_CGROUP
	bio_associate_blkg_from_css(bio, blkcg_root_css);
#endif
}

void kapi_bio_endio(struct bio *bio)
{
	bio_endio(bio);
}

void kapi_bio_inc_remaining(struct bio *bio)
{
	atomic_inc(&bio->__bi_remaining);
}

// The returned bio takes the front and the original keeps the rest: splitting 4 sectors off a
// 16-sector bio at sector 100 returns 100-103 and leaves 104-115. The count must be above zero and
// below the bio's length.
struct bio *kapi_bio_split(struct bio *bio, int sectors, kapi_gfp_t gfp, struct bio_set *bs)
{
	struct bio *split = bio_split(bio, sectors, kapi_to_gfp(gfp), bs);

	/* the kernel reports a failed split as an error pointer; kapi's callers test for NULL */
	return IS_ERR(split) ? NULL : split;
}

void kapi_bio_chain(struct bio *bio, struct bio *parent)
{
	bio_chain(bio, parent);
}

void kapi_submit_bio_noacct(struct bio *bio)
{
	submit_bio_noacct(bio);
}

int kapi_bio_for_each_segment(struct bio *bio, int (*fn)(void *arg, const struct kapi_bio_segment *seg), void *arg)
{
	struct bio_vec bvec;
	struct bvec_iter iter;

	// The walk starts at bi_iter but advances a copy, so the bio is unchanged afterwards. The
	// segment lives on the stack and is valid only during the call to fn.
	bio_for_each_segment(bvec, bio, iter) {
		struct kapi_bio_segment seg = { bvec.bv_page, bvec.bv_offset, bvec.bv_len };
		int stop = fn(arg, &seg);

		if (stop)
			return stop;
	}
	return 0;
}

void kapi_bio_for_each_segment_all(struct bio *bio, void (*fn)(void *arg, const struct kapi_bio_segment *seg), void *arg)
{
	struct bio_vec *bvec;
	struct bvec_iter_all iter;

	// This goes through the whole vector table whatever bi_iter says, so it still finds the pages
	// after completion; it is meant for the bio's owner, not for a clone.
	bio_for_each_segment_all(bvec, bio, iter) {
		struct kapi_bio_segment seg = { bvec->bv_page, bvec->bv_offset, bvec->bv_len };

		fn(arg, &seg);
	}
}

struct bio_set *kapi_bioset_create(unsigned int pool_size)
{
	struct bio_set *bs = kzalloc(sizeof(*bs), GFP_KERNEL);

	if (!bs)
		return NULL;
	// The rescuer lets an allocation that would block below submit_bio make progress by sending on
	// bios the task has queued.
	if (bioset_init(bs, pool_size, 0, BIOSET_NEED_BVECS | BIOSET_NEED_RESCUER)) {
		kfree(bs);
		return NULL;
	}
	return bs;
}

void kapi_bioset_destroy(struct bio_set *bs)
{
	if (!bs)
		return;
	// Every bio of the set must have been put by now, as its pools are freed here.
	bioset_exit(bs);
	kfree(bs);
}
