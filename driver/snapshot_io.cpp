// snapshot_io.cpp: the snapshot device's I/O. A read is served in runs of consecutive blocks
// from its front that lie in one place, found by range searches of the bitmaps: a run still
// on the live device is forwarded there as one bio while its range, listed as a forwarded
// read, holds back origin writes to it; a run in the backing file goes to the IO thread as
// one bio; and a block in transit sends the bio round again to be looked at later. A write
// is served block by block, its first block cut off the same way.
#include "snapshot_io.h"

#include "bio_op.h"
#include "chunk_bitmap.h"
#include "forwarded_reads.h"
#include "snapshot_disk.h"
#include "change_records.h"
#include "origin_write.h"
#include "io_thread.h"
#include "locks.h"
#include "log.h"
#include "session.h"

namespace {

// The most one run takes: what a bio of BIO_MAX_VECS full pages holds. It bounds the bits
// tested under session_list_lock and the origin writes one forwarded read holds back.
constexpr unsigned MAX_RUN_BYTES = 256 * KAPI_PAGE_SIZE;

// One read forwarded to the live device, its run listed among the session's forwarded
// reads until it completes.
struct forward_info {
	cow_session *cs; // pinned until the completion
	read_range range;
	kapi_bio_end_io_fn end_io;
	void *private_data;
};

// Where the snapshot contents of a run of blocks are, as their bits say; unusable: a block
// past the bitmaps' end.
enum class block_place { live_device, backing_file, in_transit, unusable };

struct block_bits {
	int copying, cowed;
	bool out_of_range() const { return copying < 0 || cowed < 0; }
};

void fail_bio(bio *bio) { bio_endIO(bio, KAPI_BLK_STS_IOERR); }

// The blocks the bio touches from its first sector, at most limit of them; a bio without
// data touches the block of its sector.
block_run front_blocks(const bio *bio, unsigned blk_size, unsigned limit)
{
	const sector_t sector = kapi_bio_sector(bio);
	const sector_t sectors = kapi_bio_size(bio) / SECTOR_SIZE;
	const u64 first = sector_to_block(sector, blk_size);
	const u64 last = sectors ? sector_to_block(sector + sectors - 1, blk_size) : first;
	const u64 touched = last - first + 1;
	return {first, touched < limit ? touched : limit};
}

// The front of bio up to the end of run as a bio of its own: bio itself when it ends
// there, else a piece split off and chained to bio, whose rest is sent round again to be
// looked at on its own. One cut per pass, so that the pieces already cut are on their way
// before the next is taken from the bio set. Null when the split fails: bio has failed.
bio *take_front(cow_session *cs, bio *bio, unsigned blk_size, const block_run &run)
{
	const sector_t to_run_end = block_to_sector(run.end(), blk_size) - kapi_bio_sector(bio);
	if (to_run_end >= kapi_bio_size(bio) / SECTOR_SIZE)
		return bio;
	struct bio *piece = kapi_bio_split(bio, static_cast<int>(to_run_end), KAPI_GFP_NOIO, cs->bioset);
	if (!piece) {
		invalidate_session(cs, "VIRT FILE SPLIT");
		fail_bio(bio);
		return nullptr;
	}
	kapi_bio_chain(piece, bio);
	kapi_submit_bio_noacct(bio);
	return piece;
}

// Under session_list_lock: the longest run from touched's first block that lies in one
// place, with its place. `copying` is searched before `cowed`: a copy completes by setting
// `cowed` and then clearing `copying`, so a block found without `copying` is either not
// being copied (none can start under the lock) or already `cowed`. Blocks found `cowed`
// stay so; blocks found in neither map stay on the live device while the lock is held.
block_place find_run(cow_session *cs, const block_run &touched, block_run *run)
{
	if (spbm_out_of_range(cs->cowed, touched.first))
		return block_place::unusable;
	const u64 first = touched.first;
	const u64 copying = spbm_find_next_set(cs->copying, first, touched.end());
	u64 end;
	block_place place;
	if (copying > first && (end = spbm_find_next_set(cs->cowed, first, copying)) > first) {
		place = block_place::live_device;
	} else {
		end = spbm_find_next_clear(cs->cowed, first, touched.end());
		place = end > first ? block_place::backing_file : block_place::in_transit;
		if (end == first)
			end = first + 1;
	}
	*run = {first, end - first};
	return place;
}

// Sends piece to the live device, its run listed by fi among the forwarded reads; the
// completion takes it off.
void forward_read(cow_session *cs, blkdev_replica *r, forward_info *fi, bio *piece)
{
	fi->cs = cs;
	fi->end_io = kapi_bio_end_io(piece);
	fi->private_data = kapi_bio_private(piece);
	// Same sector numbering on both devices; the block layer adds a partition's start.
	kapi_bio_set_dev(piece, r->bdev);
	kapi_bio_set_end_io(piece, forward_endIO);
	kapi_bio_set_private(piece, fi);
	inc_users(cs);
	kapi_submit_bio_noacct(piece);
}

// Serves the longest run at the bio's front whose blocks are all in one place. The bits
// are searched and a run on the live device listed in one hold of session_list_lock,
// which every origin write holds while it tests them: none can slip in between. The
// listing is allocated first, as the lock is not held across an allocation that may wait.
void read_front(cow_session *cs, blkdev_replica *r, unsigned blk_size, bio *bio)
{
	const block_run touched = front_blocks(bio, blk_size, MAX_RUN_BYTES / blk_size);
	auto *fi = static_cast<forward_info *>(kapi_kmalloc(sizeof(forward_info), KAPI_GFP_NOIO));
	block_run run;
	block_place place;
	{
		sem_guard guard(&session_list_lock);
		place = find_run(cs, touched, &run);
		if (place == block_place::live_device && fi) {
			fi->range.first = run.first;
			fi->range.end = run.end();
			add_forwarded_read(&cs->reading, &fi->range);
		}
	}
	if (place != block_place::live_device) {
		kapi_kfree(fi);
	} else if (!fi) {
		zsv_err("VIRT_REQUEST_READ: Failed to allocate fi.\n");
		fail_bio(bio);
		return;
	}
	switch (place) {
	case block_place::live_device:
		if (struct bio *piece = take_front(cs, bio, blk_size, run)) {
			forward_read(cs, r, fi, piece);
		} else {
			remove_forwarded_read(&cs->reading, &fi->range);
			kapi_kfree(fi);
		}
		break;
	case block_place::backing_file:
		// Cowed bits are never cleared, and the copies behind them are queued first.
		if (struct bio *piece = take_front(cs, bio, blk_size, run))
			io_thread_queue_bio(cs, piece);
		break;
	case block_place::in_transit:
		resubmit_after_yield(bio);
		break;
	case block_place::unusable:
		fail_bio(bio);
		break;
	}
}

// A bit set under session_list_lock, which every writer takes: it never sleeps for its
// page. short_of_page: none was at hand, nothing changed, and the caller lets the lock go,
// gets one with spbm_refill and looks again.
enum class mark { set, short_of_page, failed };

mark try_mark(sp_bitmap *map, u64 blk)
{
	const int set = spbm_try_set_bit(map, blk);
	return set == 1 ? mark::set : set == 0 ? mark::short_of_page : mark::failed;
}

// The marks of a write's block, each with its line and the reason the session ends with
// when it cannot be set.
enum class write_mark { whole_block_copying, copying, cowed };

void report_write_mark_failure(cow_session *cs, write_mark which, u64 blk)
{
	switch (which) {
	case write_mark::whole_block_copying:
		zsv_err("Write failed to set copying bit %llu\n", blk);
		invalidate_session(cs, "VIRT FWC COPY BIT");
		break;
	case write_mark::copying:
		zsv_err("Write failed to set copying bit %llu\n", blk);
		invalidate_session(cs, "VIRT COPYING BIT");
		break;
	case write_mark::cowed:
		zsv_err("Failed to set cowed bit on endIO!\n");
		invalidate_session(cs, "VIRT SUBMIT COPY BIT");
		break;
	}
}

sp_bitmap *map_of(cow_session *cs, write_mark which) { return which == write_mark::cowed ? cs->cowed : cs->copying; }

// What the locked test of a write's block decided; short_of_page: the mark `which` found
// no page at hand, nothing is left changed, and the block is looked at again once one is.
enum class next_step { queued, copy_out, retry_after_yield, short_of_page, fail };

struct write_decision {
	next_step step;
	write_mark which;
};

// A mark under session_list_lock: a failure is reported here, a want of a page left to the
// caller.
next_step try_write_mark(cow_session *cs, write_mark which, u64 blk)
{
	switch (try_mark(map_of(cs, which), blk)) {
	case mark::set:
		return next_step::queued;
	case mark::short_of_page:
		return next_step::short_of_page;
	case mark::failed:
		break;
	}
	report_write_mark_failure(cs, which, blk);
	return next_step::fail;
}

// Queues a write to the IO thread; its block becomes `cowed` in the same step, under
// session_list_lock (which the caller holds): every test of the bits holds that lock, so
// none sees `cowed` before the write is queued, and a `cowed` that cannot be set fails the
// write here instead of leaving it to the IO thread. The block's `copying` is cleared
// either way.
write_decision queue_write_locked(cow_session *cs, u64 blk, bio *bio)
{
	const next_step step = try_write_mark(cs, write_mark::cowed, blk);
	if (step == next_step::queued)
		io_thread_queue_bio(cs, bio);
	spbm_unset_bit(cs->copying, blk);
	return {step, write_mark::cowed};
}

write_decision decide_write(cow_session *cs, u64 blk, bool whole_block, bio *bio)
{
	// Once per examination; nothing without tracking. Before the lock: the first write
	// makes the device's change map, which may wait in reclaim, and every writer takes it.
	record_change(cs->cts, bio, 1);
	sem_guard guard(&session_list_lock);
	const block_bits bits = {spbm_check_bit(cs->copying, blk), spbm_check_bit(cs->cowed, blk)};
	if (bits.out_of_range())
		return {next_step::fail, write_mark::copying};
	if (bits.copying)
		return {next_step::retry_after_yield, write_mark::copying};
	if (bits.cowed || whole_block) {
		// A write that replaces the whole block needs nothing from the live device.
		if (!bits.cowed) {
			const next_step step = try_write_mark(cs, write_mark::whole_block_copying, blk);
			if (step != next_step::queued)
				return {step, write_mark::whole_block_copying};
		}
		return queue_write_locked(cs, blk, bio);
	}
	const next_step step = try_write_mark(cs, write_mark::copying, blk);
	return {step == next_step::queued ? next_step::copy_out : step, write_mark::copying};
}

void write_block(cow_session *cs, blkdev_replica *r, u64 blk, bool whole_block, bio *bio)
{
	write_decision decision = decide_write(cs, blk, whole_block, bio);
	while (decision.step == next_step::short_of_page) {
		if (!spbm_refill(map_of(cs, decision.which))) {
			report_write_mark_failure(cs, decision.which, blk);
			decision.step = next_step::fail;
			break;
		}
		decision = decide_write(cs, blk, whole_block, bio);
	}
	switch (decision.step) {
	case next_step::queued:
	case next_step::short_of_page:
		break;
	case next_step::retry_after_yield:
		resubmit_after_yield(bio);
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
	case next_step::fail:
		fail_bio(bio);
		break;
	}
}

// Writes are rare (a writable snapshot for a file system check): one block at a time.
void write_front(cow_session *cs, blkdev_replica *r, unsigned blk_size, bio *bio)
{
	const block_run run = front_blocks(bio, blk_size, 1);
	struct bio *piece = take_front(cs, bio, blk_size, run);
	if (!piece)
		return;
	const bool whole_block = kapi_bio_sector(piece) == block_to_sector(run.first, blk_size) &&
				 kapi_bio_size(piece) == blk_size;
	write_block(cs, r, run.first, whole_block, piece);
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
	const unsigned blk_size = read_once(&cs->blk_size);
	if (bio_is_write(bio))
		write_front(cs, r, blk_size, bio);
	else
		read_front(cs, r, blk_size, bio);
}

void forward_endIO(bio *bio)
{
	auto *fi = static_cast<forward_info *>(kapi_bio_private(bio));
	cow_session *cs = fi->cs;
	remove_forwarded_read(&cs->reading, &fi->range);
	kapi_bio_set_end_io(bio, fi->end_io);
	kapi_bio_set_private(bio, fi->private_data);
	kapi_kfree(fi);
	// The origin's completion has used up the count of a chained bio; its own completion
	// must not count it down a second time.
	kapi_bio_inc_remaining(bio);
	kapi_bio_endio(bio);
	dec_users(cs);
}
