// cow_virt.cpp: the snapshot device's I/O. Each bio is cut down to one block; the block's
// three bits then say where its snapshot contents are: still on the live device (reads
// are forwarded there while `reading` holds back origin writes), in the backing file (the
// IO thread serves it), or in transit (the bio is submitted again and looked at later).
#include "cow_virt.h"

#include "chunk_bitmap.h"
#include "clone.h"
#include "cow_records.h"
#include "cow_request.h"
#include "cow_thread.h"
#include "locks.h"
#include "log.h"
#include "session.h"

namespace {

// One read forwarded to the live device, holding its block's `reading` bit.
struct forward_info {
	cow_session *cs; // pinned until the completion
	u64 blk;
	kapi_bio_end_io_fn end_io;
	void *private_data;
};

// What the locked test of a block's bits decided.
enum class next_step { forward, copy_out, retry, retry_after_yield, fail };

struct block_bits {
	int copying, cowed, reading;
	bool out_of_range() const { return copying < 0 || cowed < 0 || reading < 0; }
};

block_bits check_bits(cow_session *cs, u64 blk)
{
	return {spbm_check_bit(cs->copying, blk), spbm_check_bit(cs->cowed, blk), spbm_check_bit(cs->reading, blk)};
}

void fail_bio(bio *bio) { bio_endIO(bio, KAPI_BLK_STS_IOERR); }

bool is_write(const bio *bio) { return (kapi_bio_opf(bio) & 1u) != 0; }

// Queues bio to the IO thread. A write's block becomes `cowed` in the same step, under
// session_list_lock (which the caller holds): every test of the bits holds that lock, so
// none sees `cowed` before the write is queued, and a `cowed` that cannot be set fails the
// write here instead of leaving it to the IO thread.
void submit_locked(cow_session *cs, u64 blk, bio *bio)
{
	if (!is_write(bio)) {
		io_thread_queue_bio(cs, bio);
		return;
	}
	if (spbm_set_bit(cs->cowed, blk) != 1) {
		zsv_err("Failed to set cowed bit on endIO!\n");
		invalidate_session(cs, "VIRT SUBMIT COPY BIT");
		spbm_unset_bit(cs->copying, blk);
		fail_bio(bio);
		return;
	}
	io_thread_queue_bio(cs, bio);
	spbm_unset_bit(cs->copying, blk);
}

void forward_read(cow_session *cs, blkdev_replica *r, u64 blk, bio *bio)
{
	auto *fi = static_cast<forward_info *>(kapi_kmalloc(sizeof(forward_info), KAPI_GFP_NOIO));
	if (!fi) {
		zsv_err("VIRT_REQUEST_READ: Failed to allocate fi.\n");
		spbm_unset_bit(cs->reading, blk);
		fail_bio(bio);
		return;
	}
	fi->cs = cs;
	fi->blk = blk;
	fi->end_io = kapi_bio_end_io(bio);
	fi->private_data = kapi_bio_private(bio);
	// Same sector numbering on both devices; the block layer adds a partition's start.
	kapi_bio_set_dev(bio, r->bdev);
	kapi_bio_set_end_io(bio, forward_endIO);
	kapi_bio_set_private(bio, fi);
	inc_users(cs);
	kapi_submit_bio_noacct(bio);
}

void read_block(cow_session *cs, blkdev_replica *r, u64 blk, bio *bio)
{
	next_step step;
	{
		sem_guard guard(&session_list_lock);
		block_bits bits = check_bits(cs, blk);
		if (bits.out_of_range()) {
			step = next_step::fail;
		} else if (!bits.copying && !bits.cowed && !bits.reading) {
			if (spbm_set_bit(cs->reading, blk) == 1) {
				step = next_step::forward;
			} else {
				zsv_err("Read failed to set reading bit %llu\n", blk);
				invalidate_session(cs, "VIRT READ BIT");
				step = next_step::fail;
			}
		} else if (bits.cowed && !bits.reading) {
			submit_locked(cs, blk, bio);
			return;
		} else {
			step = next_step::retry;
		}
	}
	switch (step) {
	case next_step::forward:
		forward_read(cs, r, blk, bio);
		break;
	case next_step::fail:
		fail_bio(bio);
		break;
	default:
		kapi_submit_bio_noacct(bio);
		break;
	}
}

void write_block(cow_session *cs, blkdev_replica *r, u64 blk, bool whole_block, bio *bio)
{
	next_step step;
	{
		sem_guard guard(&session_list_lock);
		block_bits bits = check_bits(cs, blk);
		record_change(cs->cts, bio, 1); // once per examination; nothing without tracking
		if (bits.out_of_range()) {
			step = next_step::fail;
		} else if (bits.copying) {
			step = next_step::retry_after_yield;
		} else if (bits.cowed || whole_block) {
			// A write that replaces the whole block needs nothing from the live device.
			if (!bits.cowed && spbm_set_bit(cs->copying, blk) != 1) {
				zsv_err("Write failed to set copying bit %llu\n", blk);
				invalidate_session(cs, "VIRT FWC COPY BIT");
				step = next_step::fail;
			} else {
				submit_locked(cs, blk, bio);
				return;
			}
		} else if (spbm_set_bit(cs->copying, blk) == 1) {
			step = next_step::copy_out;
		} else {
			zsv_err("Write failed to set copying bit %llu\n", blk);
			invalidate_session(cs, "VIRT COPYING BIT");
			step = next_step::fail;
		}
	}
	switch (step) {
	case next_step::retry_after_yield:
		if (current_outstanding_writes() == 0)
			kapi_io_schedule();
		kapi_submit_bio_noacct(bio);
		break;
	case next_step::copy_out:
		if (cow_block(cs, blk, r->bdev)) {
			kapi_submit_bio_noacct(bio); // waits as `copying` until the copy is queued
		} else {
			zsv_err("Write failed to copy block %llu\n", blk);
			invalidate_session(cs, "VIRT WRITE COW");
			fail_bio(bio);
		}
		break;
	default:
		fail_bio(bio);
		break;
	}
}

// Cuts the first sectors off bio and sends both parts round again, the piece first; each
// comes back here and is looked at on its own. Fails the bio when the split fails.
void split_and_resubmit(cow_session *cs, bio *bio, unsigned sectors)
{
	struct bio *piece = kapi_bio_split(bio, static_cast<int>(sectors), KAPI_GFP_KERNEL, cs->bioset);
	if (!piece) {
		invalidate_session(cs, "VIRT FILE SPLIT");
		fail_bio(bio);
		return;
	}
	kapi_bio_chain(piece, bio);
	kapi_submit_bio_noacct(piece);
	kapi_submit_bio_noacct(bio);
}

} // namespace

void virt_request(bio *bio)
{
	gendisk *disk = kapi_bdev_disk(kapi_bio_bdev(bio));
	blkdev_replica *r = disk ? get_blkdev_replica(static_cast<int>(kapi_disk_first_minor(disk))) : nullptr;
	if (!r) {
		zsv_err("IO on virtual device without clone!\n");
		fail_bio(bio);
		return;
	}
	if (!r->bdev) {
		zsv_err("clone with no bdev!\n");
		fail_bio(bio);
		return;
	}
	cow_session *cs = r->cs;
	if (!cs || !is_valid_session(cs)) {
		fail_bio(bio);
		return;
	}
	// One cut per pass, so that the pieces already cut are served before the next one is
	// taken from the bio set: first a whole block from the front while the bio is longer
	// than a block, then at the block boundary that the rest crosses.
	const unsigned blk_size = read_once(&cs->blk_size);
	const unsigned sectors_per_block = blk_size / SECTOR_SIZE;
	const sector_t sector = kapi_bio_sector(bio);
	const unsigned offset = static_cast<unsigned>(sector % sectors_per_block);
	const unsigned len = kapi_bio_size(bio);
	if (len > blk_size) {
		split_and_resubmit(cs, bio, sectors_per_block);
		return;
	}
	if (offset != 0 && offset + len / SECTOR_SIZE > sectors_per_block) {
		split_and_resubmit(cs, bio, sectors_per_block - offset);
		return;
	}

	const u64 blk = sector_to_block(sector, blk_size);
	if (is_write(bio))
		write_block(cs, r, blk, offset == 0 && len == blk_size, bio);
	else
		read_block(cs, r, blk, bio);
}

void forward_endIO(bio *bio)
{
	auto *fi = static_cast<forward_info *>(kapi_bio_private(bio));
	cow_session *cs = fi->cs;
	spbm_unset_bit(cs->reading, fi->blk);
	kapi_bio_set_end_io(bio, fi->end_io);
	kapi_bio_set_private(bio, fi->private_data);
	kapi_kfree(fi);
	// The origin's completion has used up the count of a chained bio; its own completion
	// must not count it down a second time.
	kapi_bio_inc_remaining(bio);
	kapi_bio_endio(bio);
	dec_users(cs);
}

void _virt_request_submit(cow_session *cs, u64 blk, bio *bio)
{
	sem_guard guard(&session_list_lock);
	submit_locked(cs, blk, bio);
}
