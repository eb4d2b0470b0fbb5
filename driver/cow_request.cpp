// cow_request.cpp: the submit function installed on every intercepted disk. A write into a
// running session is held back until every block it touches has had its old contents read
// into a page and queued to the session's IO thread; then it is recorded for change
// tracking and handed to the disk's own submit function. A write that issued copies waits
// parked: the last of its copy reads to complete hands it to a worker that submits it
// again, so that its submitter goes on and copies of many writes are in flight at once.
#include "cow_request.h"
#include "backing_blocks.h"
#include "chunk_bitmap.h"
#include "cow_records.h"
#include "cow_thread.h"
#include "locks.h"
#include "log.h"
#include "sb.h"
#include "session.h"

// A write parked until the copy-out reads it issued have completed.
struct held_write {
	bio *write;
	atomic_t copies; // reads in flight, plus one while the submitter is still issuing them
};

namespace {

// The context of one copy-out read of a run of blocks, from its issue to its completion.
struct cow_block_info {
	cow_session *cs; // pinned while the read is in flight
	u64 blk;         // the run's first block
	unsigned count;
	unsigned bytes;  // what the read covers: count blocks, the device's short last one cut
	held_write *held; // the write to resubmit when the last of its copies completes, or null
};

// The longest run of blocks one copy-out read takes: 256 KiB of 4 KiB blocks.
constexpr unsigned MAX_COPY_RUN = 64;

kapi_bio_deferral *held_write_worker;

held_write *park(bio *write)
{
	auto *held = static_cast<held_write *>(kapi_kmalloc(sizeof(held_write), KAPI_GFP_NOIO));
	if (held) {
		held->write = write;
		atomic_set(&held->copies, 1);
	}
	return held;
}

// Drops one count; the last one sends the write round again, from the worker when a copy
// completion drops it (a completion may not submit), else from its submitter.
void release(held_write *held, bool in_completion)
{
	if (!atomic_dec_and_test(&held->copies))
		return;
	bio *write = held->write;
	kapi_kfree(held);
	if (in_completion)
		kapi_bio_defer(held_write_worker, write);
	else
		kapi_submit_bio_noacct(write);
}

constexpr unsigned BITS_PER_WORD = 64;

// The blocks a bio touches in one session: first .. first + count - 1.
struct block_range {
	u64 first;
	u64 count;
};

// The blocks of the session's device, a last one that the device's end cuts short included.
u64 device_blocks(const cow_session *cs)
{
	const sector_t sectors_per_block = cs->blk_size / SECTOR_SIZE;
	return sector_to_block(kapi_bdev_nr_sectors(cs->bdev) + sectors_per_block - 1, cs->blk_size);
}

// Bytes of block blk that lie on the device: a whole block but for a short last one.
unsigned block_bytes_on_device(const cow_session *cs, u64 blk)
{
	const sector_t left = kapi_bdev_nr_sectors(cs->bdev) - block_to_sector(blk, cs->blk_size);
	return left * SECTOR_SIZE < cs->blk_size ? static_cast<unsigned>(left * SECTOR_SIZE) : cs->blk_size;
}

// A bio that starts just past the device's end (it still falls into the session) or runs
// beyond it touches blocks the device does not have; their copy read would fail past the
// device's end, and the snapshot device has no such blocks either.
block_range touched_blocks(const cow_session *cs, bio *bio)
{
	const sector_t sectors = kapi_bio_size(bio) / SECTOR_SIZE;
	if (sectors == 0)
		return {0, 0};
	const sector_t s = kapi_bio_sector(bio) - kapi_bdev_start_sect(cs->bdev);
	const u64 blocks = device_blocks(cs);
	const u64 first = sector_to_block(s, cs->blk_size);
	u64 last = sector_to_block(s + sectors - 1, cs->blk_size);
	if (first >= blocks)
		return {first, 0};
	if (last >= blocks)
		last = blocks - 1;
	return {first, last - first + 1};
}

bool is_set(sp_bitmap *map, u64 blk)
{
	// Out of range counts as set: such a block is taken as preserved.
	return spbm_check_bit(map, blk) != 0;
}

// Remember that this pass marked block index i of the range, for the copy-out pass. The
// marks live in a bitmap over the bio's range, made on the first mark: the node's own word
// for a range of up to 64 blocks, an allocation beyond.
bool remember_mark(session_node *node, const block_range &range, u64 i)
{
	if (!node->marked && range.count <= BITS_PER_WORD)
		node->marked = &node->inline_marks;
	if (!node->marked) {
		const unsigned long bytes = ((range.count + BITS_PER_WORD - 1) / BITS_PER_WORD) * sizeof(u64);
		node->marked = static_cast<u64 *>(kapi_kzalloc(bytes, KAPI_GFP_NOIO));
		if (!node->marked)
			node->marked = static_cast<u64 *>(kapi_kzalloc(bytes, KAPI_GFP_NOIO));
		if (!node->marked)
			return false;
	}
	node->marked[i / BITS_PER_WORD] |= 1ULL << (i % BITS_PER_WORD);
	node->nr_marked++;
	return true;
}

bool was_marked(const session_node *node, u64 i)
{
	return node->marked && (node->marked[i / BITS_PER_WORD] >> (i % BITS_PER_WORD)) & 1;
}

struct first_pass {
	bool needs_cow = false; // this pass marked at least one block copying
	bool not_ready = false; // some touched block is being preserved or read by someone else
};

// Test and mark every touched block of every active collected session, under
// session_list_lock.
first_pass mark_blocks(session_set *sessions, bio *bio)
{
	first_pass pass;
	for (unsigned n = 0; n < sessions->count; n++) {
		session_node *node = &sessions->nodes[n];
		cow_session *cs = node->cs;
		if (is_shutdown(cs) || is_error(cs))
			continue;
		const block_range range = touched_blocks(cs, bio);
		for (u64 i = 0; i < range.count; i++) {
			const u64 blk = range.first + i;
			if (is_set(cs->cowed, blk))
				continue;
			if (is_set(cs->reading, blk) || is_set(cs->copying, blk)) {
				pass.not_ready = true;
				continue;
			}
			if (is_set(cs->cowed, blk))
				continue;
			if (spbm_set_bit(cs->copying, blk) == 0) {
				zsv_err("Failed to set cow bit!\n");
				invalidate_session(cs, "COW_REQ COPYING SET BIT");
				continue;
			}
			if (!remember_mark(node, range, i)) {
				// The copy would never be issued: give the mark back.
				spbm_unset_bit(cs->copying, blk);
				zsv_err("Failed to set cow bit!\n");
				invalidate_session(cs, "COW_REQ COPYING SET BIT");
				continue;
			}
			pass.needs_cow = true;
		}
	}
	return pass;
}

bool needs_copy(const session_node *node, const block_range &range, u64 i)
{
	return was_marked(node, i) && !is_set(node->cs->cowed, range.first + i);
}

// Issue the copy-out reads of the blocks the first pass marked and that are not yet cowed,
// one read per run of consecutive blocks, each counted in held when the write is parked.
void copy_marked_blocks(session_set *sessions, bio *bio, held_write *held)
{
	for (unsigned n = 0; n < sessions->count; n++) {
		const session_node *node = &sessions->nodes[n];
		if (!node->nr_marked)
			continue;
		cow_session *cs = node->cs;
		const block_range range = touched_blocks(cs, bio);
		for (u64 i = 0; i < range.count;) {
			if (!needs_copy(node, range, i)) {
				i++;
				continue;
			}
			unsigned count = 1;
			while (count < MAX_COPY_RUN && i + count < range.count && needs_copy(node, range, i + count))
				count++;
			if (held)
				atomic_inc(&held->copies);
			if (!cow_blocks(cs, range.first + i, count, cs->bdev, held)) {
				if (held)
					atomic_dec(&held->copies);
				invalidate_session(cs, "COW_REQ COWED SET BIT");
			}
			i += count;
		}
	}
}

// Take the disk off the interceptor: with BD_HAS_SUBMIT_BIO cleared on all its devices the
// block layer sends its bios down the multi-queue path. The table keeps cow_request: a
// submitter that tested the flag just before it was cleared still calls through the table,
// and must find a function there, not a null pointer.
void detach_interceptor(gendisk *disk)
{
	if (kapi_fops_submit_bio(kapi_disk_fops(disk)) == cow_request)
		kapi_disk_clear_has_submit_bio(disk);
}

void hand_on(bio *bio)
{
	gendisk *disk = kapi_bdev_disk(kapi_bio_bdev(bio));
	const kapi_submit_bio_fn orig = get_orig_sb(disk);
	if (orig) {
		orig(bio);
		return;
	}
	zsv_err("failed to get default request fn for device, incrementals would fail\n");
	if (disk)
		detach_interceptor(disk);
	kapi_submit_bio_noacct(bio);
}

void free_segment_page(void *, const kapi_bio_segment *seg)
{
	kapi_free_page(seg->page);
}

} // namespace

int current_outstanding_writes()
{
	int writes = 0;
	for (bio *pending = kapi_current_pending_bios(); pending; pending = kapi_bio_next(pending))
		if (kapi_bio_opf(pending) & 1)
			writes++;
	return writes;
}

void cow_request(bio *bio)
{
	const interceptor_entry inside;
	const bool write = kapi_bio_opf(bio) & 1;
	session_set sessions;
	sessions.count = 0;
	ct_session *cts = nullptr;
	first_pass pass;
	bool pass_through = false;
	// Reads touch no session, nor do writes of a backing file's own preallocated blocks on
	// its session's device (recorded for change tracking on the way).
	if (!write || pass_backing_file_write(bio)) {
		pass_through = true;
	} else {
		sem_guard list_guard(&session_list_lock);
		get_cow_sessions(bio, &sessions);
		pass = mark_blocks(&sessions, bio);
		// The write is charged to the tracked device it lands on, which need not be the
		// device of the first session it falls into (a write at the first sector of a
		// partition also falls into the partition before it).
		cts = get_cts_session_bio(bio);
	}
	if (pass.needs_cow) {
		// Without the memory to park it, the write polls by resubmission like a write that
		// waits for another's copy.
		held_write *held = park(bio);
		copy_marked_blocks(&sessions, bio, held);
		if (held)
			release(held, false);
		else
			kapi_submit_bio_noacct(bio);
	} else if (pass.not_ready) {
		if (current_outstanding_writes() == 0)
			kapi_io_schedule();
		kapi_submit_bio_noacct(bio);
	} else {
		if (!pass_through && cts)
			record_change(cts, bio, 0);
		hand_on(bio);
	}
	put_cow_sessions(&sessions);
}

int init_held_writes()
{
	held_write_worker = kapi_bio_deferral_create("zsv_held_writes");
	if (!held_write_worker) {
		zsv_err("Failed to create the held-write worker\n");
		return -1;
	}
	return 0;
}

void exit_held_writes()
{
	kapi_bio_deferral_destroy(held_write_worker);
	held_write_worker = nullptr;
}

namespace {

void free_pages_of(bio *copy)
{
	kapi_bio_for_each_segment_all(copy, free_segment_page, nullptr);
}

// A page per block, each holding the block (as much of it as the device has) at its start;
// the bytes added, or 0 on failure.
unsigned add_pages(bio *copy, const cow_session *cs, u64 blk, unsigned count)
{
	unsigned bytes = 0;
	for (unsigned i = 0; i < count; i++) {
		const unsigned len = block_bytes_on_device(cs, blk + i);
		page *pg = kapi_alloc_page(KAPI_GFP_NOFS);
		if (!pg)
			pg = kapi_alloc_page(KAPI_GFP_NOFS | KAPI_GFP_HIGH);
		if (!pg) {
			zsv_err("COPY_BIO: Failed to allocate page!\n");
			return false;
		}
		if (kapi_bio_add_page(copy, pg, len, 0) < len) {
			zsv_err("COPY_BIO: Failed to add page!\n");
			kapi_free_page(pg);
			return 0;
		}
		bytes += len;
	}
	return bytes;
}

} // namespace

int cow_blocks(cow_session *cs, u64 blk, unsigned count, block_device *bdev, held_write *held)
{
	bio *copy = kapi_bio_alloc(bdev, static_cast<unsigned short>(count), KAPI_REQ_OP_READ, KAPI_GFP_NOIO, nullptr);
	if (!copy)
		copy = kapi_bio_alloc(bdev, static_cast<unsigned short>(count), KAPI_REQ_OP_READ, KAPI_GFP_NOIO, nullptr);
	if (!copy) {
		zsv_err("COPY_BIO: Failed to allocate bio\n");
		return 0;
	}
	auto *info = static_cast<cow_block_info *>(kapi_kmalloc(sizeof(cow_block_info), KAPI_GFP_NOIO));
	if (!info) {
		zsv_err("COPY_BIO: Failed to allocate cbi.\n");
		kapi_bio_put(copy);
		return 0;
	}
	info->cs = cs;
	info->blk = blk;
	info->count = count;
	info->held = held;
	kapi_bio_set_sector(copy, block_to_sector(blk, cs->blk_size));
	kapi_bio_set_opf(copy, KAPI_REQ_OP_READ);
	kapi_bio_set_end_io(copy, copy_block_endIO);
	kapi_bio_set_private(copy, info);
	kapi_bio_associate_root_blkg(copy);
	info->bytes = add_pages(copy, cs, blk, count);
	if (!info->bytes) {
		free_pages_of(copy);
		kapi_kfree(info);
		kapi_bio_put(copy);
		return 0;
	}
	inc_users(cs);
	kapi_submit_bio_noacct(copy);
	return 1;
}

void copy_block_endIO(bio *bio)
{
	auto *info = static_cast<cow_block_info *>(kapi_bio_private(bio));
	cow_session *cs = info->cs;
	const u64 first = info->blk;
	const u64 end = first + info->count;
	held_write *held = info->held;
	const unsigned bytes = info->bytes;
	kapi_bio_set_private(bio, nullptr);
	kapi_kfree(info);
	const bool read_failed = kapi_bio_status(bio) != KAPI_BLK_STS_OK;

	kapi_bio_set_end_io(bio, write_block_endIO);
	kapi_bio_set_sector(bio, block_to_sector(first, cs->blk_size));
	kapi_bio_reset_iter(bio, bytes);
	kapi_bio_set_opf(bio, KAPI_REQ_OP_WRITE);
	if (read_failed) {
		// The pages hold no old contents: the snapshot can no longer be trusted, and the
		// copy is ended here instead of being stored.
		invalidate_session(cs, "COPY BLOCK READ ERROR");
		kapi_bio_endio(bio);
	} else {
		// Queued before cowed is set: a snapshot read that sees cowed lies behind it.
		io_thread_queue_bio(cs, bio);
		for (u64 blk = first; blk < end; blk++) {
			if (spbm_set_bit_atomic(cs->cowed, blk) == 0) {
				zsv_err("Failed to set cowed bit on endIO!\n");
				invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
			}
		}
	}
	for (u64 blk = first; blk < end; blk++)
		spbm_unset_bit(cs->copying, blk);
	if (held)
		release(held, true);
	dec_users(cs);
}

void write_block_endIO(bio *bio)
{
	kapi_bio_for_each_segment_all(bio, free_segment_page, nullptr);
	kapi_bio_put(bio);
}
