// io_thread.cpp: the IO thread engine. A client thread lent through RunIOThread serves one
// session: it takes the session's queued bios in order and moves each block between the
// bio and the backing file, giving every chunk of the origin a 128 KiB slot in the file the
// first time one of its blocks is written. The thread, not the kernel, owns the file, the
// staging areas in the lent buffer and the chunk map, so all of them end with its service.
#include "io_thread.h"
#include "backing_file_blocks.h"
#include "bio_op.h"
#include "chunk_extent.h"
#include "module_state.h"
#include "backing_file_io.h"
#include "kstring.h"
#include "locks.h"
#include "log.h"
#include "session.h"

namespace {

// The queue's level is the pages of its bios: copies hold a page per block until the
// thread has stored them. Past the limit writers that would add copies wait, and they are
// woken once the thread has worked the queue down to the wake level.
constexpr int QUEUE_LIMIT_PAGES = 4096; // 16 MiB
constexpr int QUEUE_WAKE_LEVEL = 3072;
// A waiting writer looks at the queue and the session's state this often even without a
// wake-up, so that a stop, a failure or a thread that makes no progress lets it go.
constexpr unsigned ROOM_RECHECK_MS = 1000;
constexpr unsigned IDLE_WAIT_MS = 5000; // an idle thread rechecks its state this often
constexpr int IO_THREAD_SLOTS = sizeof(io_thread_info::io_threads) / sizeof(io_thread_info::io_threads[0]);
// Direct writes of copies in flight at once, and how many bytes of adjacent copies one of
// them gathers: enough to keep the store's device busy while the thread serves on, few
// enough that the copies' pages held by them stay below the queue's own limit.
constexpr int WRITES_IN_FLIGHT = 16;
constexpr kapi_loff_t WRITE_BATCH_BYTES = 1 << 20;
// A growing file's new slots are zeroed ahead of their first copies, in runs that double up
// to this many bytes: every zero-range waits for all direct I/O in flight on the file (the
// fallocate of ext4 and XFS drains it first), so one per new slot would take the direct
// writes' depth away every couple of extents.
constexpr kapi_loff_t ZERO_AHEAD_BYTES = 8 << 20;

struct io_service;

// What a slot of direct writes is doing.
enum write_state : int {
	write_idle = 0,
	write_in_flight = 1,
	write_handed_back = 2, // it stored less than all (or would have had to wait): the thread
	                       // writes its bios again through the write area
};

// One direct write: bios whose bytes follow each other in the file from start to end.
struct direct_write {
	io_service *svc;
	bio *bios;               // linked through bi_next; the thread's until the write starts
	kapi_loff_t start, end;  // the thread's
	atomic_t state;          // write_state
};

// Everything one lent thread needs while it serves its session.
struct io_service {
	cow_session *cs;
	io_thread *iot;
	extent_map *em;   // chunk number -> slot number
	u64 pos;          // the next free slot
	u64 zeroed_slots; // a growing file's slots 0 .. zeroed_slots - 1 are zeroed already
	bool no_zero_range; // the file system said it has no zero-range for this file
	user_buffer ubread;
	user_buffer ubwrite;
	file *backing_file;
	// The file lives on the session's device: it holds this many bytes, preallocated at the
	// loan, and no more; 0 for a file elsewhere, which grows as it needs.
	kapi_loff_t own_file_size;
	// Reads of copies go straight from the file into the bios' pages when the file does
	// direct I/O: what it needs aligned, or 0, when they go through the read area.
	unsigned direct_align;
	// A direct read was refused as one that must not wait (-EOPNOTSUPP: the file's device
	// takes no such I/O); the thread then reads through the read area only.
	atomic_t nowait_refused;
	// Bios being read directly and direct writes in flight, and one more for the thread
	// itself until it leaves; the transfer that ends the last completes direct_idle.
	atomic_t direct_io;
	kapi_completion_t direct_idle;
	// Bios a direct read could not serve without waiting (bytes not yet written back, a
	// short count), handed back by its completion to be read through the read area.
	kapi_spinlock_t rereads_lock;
	bio *rereads_head ZSV_GUARDED_BY(rereads_lock); // linked through bi_next
	bio *rereads_tail ZSV_GUARDED_BY(rereads_lock);
	atomic_t rereads;
	// Writes go straight from the bios' pages into the file when it does direct I/O and its
	// new slots are zeroed by the file system (a slot zeroed through the write area would
	// have to reach the file before every copy into it): what they need aligned, or 0, when
	// they go through the write area.
	unsigned direct_write_align;
	direct_write writes[WRITES_IN_FLIGHT];
	atomic_t handed_back;          // writes in write_handed_back
	bool rewriting;                // the thread is writing handed-back bios again
	kapi_wait_queue_head_t writes_wait; // a direct write ended or was handed back
	bio *held_back;                // popped while gathering a write and not part of it: next
};

// Which per-bio step asks for a slot: they report failures in their own words.
enum class slot_caller { blocks, sectors };

// The session served by id, pinned; null when there is none.
cow_session *pin_session(int id)
{
	sem_guard work_guard(&workLock);
	sem_guard list_guard(&session_list_lock);
	cow_session *cs = get_cow_session_by_id(id);
	if (cs)
		inc_users(cs);
	return cs;
}

// Take the session's queue unless a thread already did. The attach count is raised
// either way, so a session has one serving thread in its life.
io_thread *attach(cow_session *cs, int *thread_id)
{
	io_thread_info *ti = cs->thread_info;
	*thread_id = atomic_fetch_add(1, &ti->io_threads_started);
	if (*thread_id >= IO_THREAD_SLOTS)
		return nullptr;
	io_thread *iot = ti->io_threads[*thread_id];
	atomic_inc(&iot->started);
	return iot;
}

bool stopping(const io_service *svc)
{
	return atomic_read(&svc->cs->thread_info->io_threads_stop) || is_error(svc->cs);
}

int has_work(void *arg)
{
	const io_service *svc = static_cast<const io_service *>(arg);
	return svc->held_back || atomic_read(&svc->iot->bio_list_count) > 0 || atomic_read(&svc->rereads) > 0 ||
	       atomic_read(&svc->handed_back) > 0 || stopping(svc);
}

int count_segment(void *arg, const kapi_bio_segment *)
{
	++*static_cast<int *>(arg);
	return 0;
}

// What a bio adds to the queue's level: its pages, at least one.
int queue_weight(bio *bio)
{
	int pages = 0;
	if (kapi_bio_size(bio))
		kapi_bio_for_each_segment(bio, count_segment, &pages);
	return pages > 0 ? pages : 1;
}

bio *pop_bio(io_service *svc)
{
	if (bio *next = svc->held_back) {
		svc->held_back = nullptr;
		return next;
	}
	io_thread *iot = svc->iot;
	bio *head;
	{
		spin_guard guard(&iot->lock);
		head = iot->bio_list_head;
		if (!head)
			return nullptr;
		iot->bio_list_head = kapi_bio_next(head);
		if (!iot->bio_list_head)
			iot->bio_list_tail = nullptr;
		kapi_bio_set_next(head, nullptr);
		atomic_dec(&iot->bio_list_count);
	}
	if (atomic_add_return(-queue_weight(head), &iot->queued_pages) <= QUEUE_WAKE_LEVEL) {
		atomic_set(&iot->unthrottled, 0);
		kapi_wake_up(&iot->queue_wait);
	}
	return head;
}

int has_room(void *arg)
{
	cow_session *cs = static_cast<cow_session *>(arg);
	const io_thread *iot = cs->thread_info->io_threads[0];
	// A closed queue is empty, and stays so: its producers end their bios themselves.
	return atomic_read(&iot->queued_pages) <= QUEUE_WAKE_LEVEL || atomic_read(&cs->thread_info->io_threads_stop) ||
	       is_error(cs) || is_shutdown(cs);
}

// Leave only with an empty queue, and close it in the same step, so that a bio queued
// later is ended by its producer instead of waiting for a thread that is gone.
bool leave_if_drained(io_service *svc)
{
	sem_guard work_guard(&session_work_lock);
	spin_guard guard(&svc->iot->lock);
	if (svc->iot->bio_list_head || svc->held_back)
		return false;
	svc->iot->closed = true;
	return true;
}

kapi_loff_t block_position(const io_service *svc, u64 slot, u64 blk)
{
	const cow_session *cs = svc->cs;
	return static_cast<kapi_loff_t>((slot * cs->chunk_len + blk % cs->chunk_len) * cs->blk_size);
}

user_buffer *pickUB(io_service *svc, u64 rw, kapi_loff_t p, ssize_t len)
{
	// A read of bytes wholly inside the write area's run sees them before they are flushed.
	if (rw == KFC_WRITE || ub_covers(&svc->ubwrite, p, len))
		return &svc->ubwrite;
	return &svc->ubread;
}

// How much of the file from p a read should bring into the read area: the rest of blk's
// slot, and the slots after it as long as they hold the chunks after its chunk (copies
// first written in order), at most one area. Slots are placed in the order of first
// writes, so the bytes past them belong to unrelated chunks.
ssize_t read_fill(const io_service *svc, u64 blk, u64 slot, kapi_loff_t p)
{
	const cow_session *cs = svc->cs;
	const kapi_loff_t slot_bytes = static_cast<kapi_loff_t>(cs->chunk_len) * cs->blk_size;
	const kapi_loff_t area = svc->ubread.size;
	const u64 chunk = blk / cs->chunk_len;
	kapi_loff_t end = static_cast<kapi_loff_t>(slot + 1) * slot_bytes;
	for (u64 k = 1; end - p < area; k++) {
		const extent_node *next = extent_search(svc->em, chunk + k);
		if (!next || next->value != slot + k)
			break;
		end += slot_bytes;
	}
	return static_cast<ssize_t>(end - p < area ? end - p : area);
}

void wait_for_writes_over(io_service *svc, kapi_loff_t p, kapi_loff_t len);

// Move one segment at p, keeping the two areas coherent: the read area never holds bytes
// older than the write area's or the file's, so a read served by either is the newest. A
// read that misses brings at most fill bytes from p (0: a whole area). Neither touches bytes
// a direct write is still writing: a read would find them old, a write could land first.
ssize_t transfer(io_service *svc, u64 rw, const kapi_bio_segment *seg, kapi_loff_t p, ssize_t fill = 0)
{
	const kapi_loff_t len = seg->len;
	const kapi_loff_t reach = rw == KFC_WRITE || len > svc->ubread.size ? len : svc->ubread.size;
	wait_for_writes_over(svc, p, reach);
	user_buffer *ub = pickUB(svc, rw, p, seg->len);
	if (rw == KFC_WRITE) {
		if (ub_overlaps(&svc->ubread, p, seg->len))
			ub_drop(&svc->ubread);
	} else if (ub == &svc->ubread && svc->ubwrite.dirty && ub_overlaps(&svc->ubwrite, p, svc->ubread.size)) {
		// A fill of the read area would see the file without the staged bytes.
		if (!flush_ub(svc->backing_file, &svc->ubwrite, 0)) {
			zsv_err("An error occurred while reading from backing buffer!\n");
			return 0;
		}
	}
	return bvec_to_file_f_op(rw, svc->backing_file, ub, seg, p, fill);
}

// Zero len bytes from p by the file system's zero-range operation: 0, or its error
// (-EOPNOTSUPP where the file has none: tmpfs, block-mapped ext4 files).
long zero_range(io_service *svc, kapi_loff_t p, long long len)
{
	if (!svc->backing_file || svc->no_zero_range || !(kapi_file_ops(svc->backing_file) & KAPI_FILE_HAS_FALLOCATE))
		return -KAPI_EOPNOTSUPP;
	const long ret = kapi_file_fallocate(svc->backing_file, KAPI_FALLOC_FL_ZERO_RANGE, p, len);
	if (ret == -KAPI_EOPNOTSUPP)
		svc->no_zero_range = true;
	if (ret == 0 && ub_overlaps(&svc->ubread, p, len))
		ub_drop(&svc->ubread);
	return ret;
}

// Zero count blocks of size bytes from p, by the file system's zero-range operation when
// it has one, else by staging zeros like any other write.
int zeroBlocks(io_service *svc, kapi_loff_t p, int size, int count)
{
	const long long len = static_cast<long long>(size) * count;
	const long ret = zero_range(svc, p, len);
	if (ret == 0)
		return 1;
	if (ret != -KAPI_EOPNOTSUPP)
		zsv_err("zeroBlock: fallocate failed: %d\n", static_cast<int>(ret));
	// Staged zeros would have to reach the file before each direct write into their slot.
	svc->direct_write_align = 0;
	page *zero = kapi_alloc_page(KAPI_GFP_NOFS);
	if (!zero)
		zero = kapi_alloc_page(KAPI_GFP_NOFS | KAPI_GFP_HIGH);
	if (!zero) {
		zsv_err("zeroBlock: Failed to allocate page!\n");
		return 0;
	}
	// Blocks larger than a page go out one page of zeros at a time.
	const unsigned piece = size < static_cast<int>(KAPI_PAGE_SIZE) ? size : KAPI_PAGE_SIZE;
	zsv_memset(kapi_page_address(zero), 0, piece);
	const kapi_bio_segment seg = {zero, 0, piece};
	int ok = 1;
	for (kapi_loff_t end = p + len; p < end; p += piece) {
		if (transfer(svc, KFC_WRITE, &seg, p) != piece) {
			ok = 0;
			break;
		}
	}
	kapi_free_page(zero);
	return ok;
}

// Zero a growing file's slot before its first copy, with the slots after it unless they
// are zeroed already: as many as are zeroed before it (at least one, at most
// ZERO_AHEAD_BYTES) in one zero-range. Where that run cannot be had (a file system nearly
// full, or one without zero-range) only the slot itself is zeroed. Unused slots past the
// last copy read as zeros and are never read back.
bool zero_slot(io_service *svc, u64 slot)
{
	if (slot < svc->zeroed_slots)
		return true;
	const cow_session *cs = svc->cs;
	const kapi_loff_t slot_bytes = static_cast<kapi_loff_t>(cs->chunk_len) * cs->blk_size;
	const u64 most = ZERO_AHEAD_BYTES / slot_bytes;
	const u64 run = svc->zeroed_slots < most ? svc->zeroed_slots : most;
	if (run > 1 && zero_range(svc, block_position(svc, slot, 0), static_cast<long long>(run) * slot_bytes) == 0) {
		svc->zeroed_slots = slot + run;
		return true;
	}
	if (!zeroBlocks(svc, block_position(svc, slot, 0), cs->blk_size, cs->chunk_len))
		return false;
	svc->zeroed_slots = slot + 1;
	return true;
}

// The slot of blk's chunk, allocated and zero-filled on its first write; -1 on failure.
long long slot_of(io_service *svc, u64 rw, u64 blk, slot_caller caller)
{
	cow_session *cs = svc->cs;
	const u64 chunk = blk / cs->chunk_len;
	if (extent_node *en = extent_search(svc->em, chunk))
		return static_cast<long long>(en->value);
	if (rw != KFC_WRITE) {
		zsv_err("READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld\n", blk, rw, static_cast<long long>(svc->pos));
		return -1;
	}
	const u64 slot = svc->pos;
	if (svc->own_file_size && block_position(svc, slot + 1, 0) > svc->own_file_size) {
		zsv_err("the backing file of session %d is full: it lives on the snapshotted device and its %lld "
			"preallocated bytes hold %llu slots\n",
			cs->clone_id, static_cast<long long>(svc->own_file_size), slot);
		return -1;
	}
	if (!extent_add(svc->em, chunk, slot)) {
		if (caller == slot_caller::blocks)
			zsv_err("processBlocks: Failed to add extent %llu -> %llu \n", chunk, slot);
		else
			zsv_err("processSectors: Failed to add extent %llu -> %llu\n", chunk, slot);
		return -1;
	}
	svc->pos++;
	// A zero-range could move a slot of the preallocated file to blocks that are not the
	// session's own; unzeroed, it holds bytes no read is served from, since only blocks
	// copied whole into a slot are ever read back.
	if (!svc->own_file_size && !zero_slot(svc, slot)) {
		if (caller == slot_caller::blocks)
			zsv_err("processBlocks: Failed to zero out extent %llu -> %llu\n", chunk, slot);
		else
			zsv_err("processSectors: Failed to zero out extent %llu -> %llu\n", chunk, slot);
		return -1;
	}
	return static_cast<long long>(slot);
}

ssize_t processBlock(io_service *svc, u64 rw, u64 blk, const kapi_bio_segment *seg)
{
	const long long slot = slot_of(svc, rw, blk, slot_caller::blocks);
	if (slot < 0)
		return -1;
	const kapi_loff_t p = block_position(svc, slot, blk);
	return transfer(svc, rw, seg, p, rw == KFC_READ ? read_fill(svc, blk, static_cast<u64>(slot), p) : 0);
}

ssize_t processBlocks(io_service *svc, u64 rw, sector_t sector, const kapi_bio_segment *seg)
{
	const unsigned blk_size = svc->cs->blk_size;
	const ssize_t ret = processBlock(svc, rw, sector_to_block(sector, blk_size), seg);
	if (ret != blk_size) {
		zsv_err("Failed to do IO on block, return value %d expected %d\n", static_cast<int>(ret),
			static_cast<int>(seg->len));
		return 0;
	}
	return blk_size;
}

// A segment that is not one aligned block goes sector by sector, each to its own block.
ssize_t processSectors(io_service *svc, u64 rw, sector_t sector, const kapi_bio_segment *seg)
{
	const unsigned blk_size = svc->cs->blk_size;
	const unsigned sectors_per_block = blk_size / SECTOR_SIZE;
	ssize_t done = 0;
	for (sector_t i = sector; i < sector + seg->len / SECTOR_SIZE; i++) {
		const u64 blk = sector_to_block(i, blk_size);
		const long long slot = slot_of(svc, rw, blk, slot_caller::sectors);
		if (slot < 0)
			return done;
		const kapi_loff_t p = block_position(svc, slot, blk) + static_cast<kapi_loff_t>(i % sectors_per_block) * SECTOR_SIZE;
		const kapi_bio_segment one = {seg->page, seg->offset + static_cast<unsigned>(done), SECTOR_SIZE};
		const ssize_t ret = transfer(svc, rw, &one, p, rw == KFC_READ ? read_fill(svc, blk, static_cast<u64>(slot), p) : 0);
		if (ret != SECTOR_SIZE) {
			zsv_err("Failed to do IO on sector, return value %d\n", static_cast<int>(ret));
			return done;
		}
		done += SECTOR_SIZE;
	}
	return done;
}

ssize_t processBVEC(io_service *svc, u64 rw, sector_t sector, const kapi_bio_segment *seg)
{
	const unsigned blk_size = svc->cs->blk_size;
	if ((sector * SECTOR_SIZE) % blk_size == 0 && seg->len == blk_size)
		return processBlocks(svc, rw, sector, seg);
	return processSectors(svc, rw, sector, seg);
}

// A bio whose transfer failed ends with an error, and its session with it.
void fail_file_io(io_service *svc, bio *bio)
{
	zsv_err("Failed to do file io!\n");
	invalidate_session(svc->cs, "FILE IO ERROR");
	bio_endIO(bio, KAPI_BLK_STS_IOERR);
}

// ---- Direct reads of copies ----

// One read bio served by direct reads of the file, one for each run of its bytes that lies
// contiguous in the file; it ends once its last piece has.
struct direct_read {
	io_service *svc;
	struct bio *request;
	atomic_t pending; // pieces in flight, and one more while they are being started
	atomic_t bytes;   // read so far
	atomic_t failed;
	atomic_t again; // a piece would have had to wait, or read less: the bio is read again
	unsigned expected;
};

// In any context: the bio goes back to the thread, which reads it through the read area.
void hand_back_for_reread(io_service *svc, bio *bio)
{
	{
		spin_guard guard(&svc->rereads_lock);
		if (svc->rereads_tail)
			kapi_bio_set_next(svc->rereads_tail, bio);
		else
			svc->rereads_head = bio;
		svc->rereads_tail = bio;
		atomic_inc(&svc->rereads);
	}
	kapi_wake_up(&svc->iot->io_wait);
}

bio *pop_reread(io_service *svc)
{
	spin_guard guard(&svc->rereads_lock);
	bio *head = svc->rereads_head;
	if (!head)
		return nullptr;
	svc->rereads_head = kapi_bio_next(head);
	if (!svc->rereads_head)
		svc->rereads_tail = nullptr;
	kapi_bio_set_next(head, nullptr);
	atomic_dec(&svc->rereads);
	return head;
}

void put_direct_io(io_service *svc)
{
	if (atomic_dec_return(&svc->direct_io) == 0)
		kapi_complete(&svc->direct_idle);
}

// In any context: the last piece ends the bio.
void put_direct_read(direct_read *dr)
{
	if (atomic_dec_return(&dr->pending) != 0)
		return;
	io_service *svc = dr->svc;
	if (atomic_read(&dr->failed))
		fail_file_io(svc, dr->request);
	else if (atomic_read(&dr->again) || static_cast<unsigned>(atomic_read(&dr->bytes)) != dr->expected)
		hand_back_for_reread(svc, dr->request);
	else
		kapi_bio_endio(dr->request);
	kapi_kfree(dr);
	put_direct_io(svc);
}

void direct_piece_done(void *arg, long result)
{
	auto *dr = static_cast<direct_read *>(arg);
	if (result == -KAPI_EOPNOTSUPP)
		atomic_set(&dr->svc->nowait_refused, 1);
	if (result == -KAPI_EAGAIN || result == -KAPI_EOPNOTSUPP)
		atomic_set(&dr->again, 1);
	else if (result < 0)
		atomic_set(&dr->failed, 1);
	else
		atomic_add_return(static_cast<int>(result), &dr->bytes);
	put_direct_read(dr);
}

int check_segment_alignment(void *arg, const kapi_bio_segment *seg)
{
	const unsigned align = *static_cast<const unsigned *>(arg);
	return seg->offset % align || seg->len % align;
}

// Whether direct I/O that needs align (0: none is done) can move the bio: its memory, start
// and length are aligned so (positions in the file are then too: slots and blocks lie at
// multiples of the block size, sectors within them at multiples of 512).
bool aligned_for_direct_io(const io_service *svc, bio *bio, unsigned align)
{
	if (!align || align > svc->cs->blk_size || kapi_bio_size(bio) % align ||
	    (kapi_bio_sector(bio) * SECTOR_SIZE) % align)
		return false;
	return kapi_bio_for_each_segment(bio, check_segment_alignment, &align) == 0;
}

// The runs of the bio's bytes that lie contiguous in the file, in order: fn(arg, at, len, p)
// for the bytes [at, at + len) of the bio at p in the file. False when a chunk it touches has
// no slot (fn has then not run for it).
template <typename Fn> bool for_each_file_run(const io_service *svc, bio *bio, Fn fn)
{
	const cow_session *cs = svc->cs;
	const sector_t first = kapi_bio_sector(bio);
	const sector_t end = first + kapi_bio_size(bio) / SECTOR_SIZE;
	const sector_t chunk_sectors = block_to_sector(cs->chunk_len, cs->blk_size);
	unsigned run_at = 0, run_len = 0;
	kapi_loff_t run_pos = 0;
	for (sector_t s = first; s < end;) {
		const u64 blk = sector_to_block(s, cs->blk_size);
		const sector_t chunk_end = (s / chunk_sectors + 1) * chunk_sectors;
		const sector_t to = chunk_end < end ? chunk_end : end;
		const extent_node *en = extent_search(svc->em, blk / cs->chunk_len);
		if (!en)
			return false;
		const kapi_loff_t p = block_position(svc, en->value, blk) +
				      static_cast<kapi_loff_t>(s % (cs->blk_size / SECTOR_SIZE)) * SECTOR_SIZE;
		const unsigned len = static_cast<unsigned>((to - s) * SECTOR_SIZE);
		if (run_len && run_pos + run_len == p) {
			run_len += len;
		} else {
			if (run_len)
				fn(run_at, run_len, run_pos);
			run_at = static_cast<unsigned>((s - first) * SECTOR_SIZE);
			run_len = len;
			run_pos = p;
		}
		s = to;
	}
	if (run_len)
		fn(run_at, run_len, run_pos);
	return true;
}

// Whether direct reads can serve the bio: its chunks have slots and none of its bytes is
// staged in the write area and not yet written, which the read area's path serves as it
// always has (from the write area, or writing the run first).
bool file_holds_newest(const io_service *svc, bio *bio)
{
	bool staged = false;
	const bool placed = for_each_file_run(svc, bio, [svc, &staged](unsigned, unsigned len, kapi_loff_t p) {
		staged |= svc->ubwrite.dirty && ub_overlaps(&svc->ubwrite, p, len);
	});
	return placed && !staged;
}

void start_direct_piece(io_service *svc, direct_read *dr, unsigned at, unsigned len, kapi_loff_t p)
{
	atomic_inc(&dr->pending);
	long result = 0;
	if (!kapi_file_read_bio_direct(svc->backing_file, p, dr->request, at, len, direct_piece_done, dr, &result))
		direct_piece_done(dr, result);
}

// Serves a read bio by direct reads, one per run of chunks whose slots follow each other in
// the file, all in flight at once; the bio ends in the completion of the last.
void read_directly(io_service *svc, bio *bio)
{
	auto *dr = static_cast<direct_read *>(kapi_kmalloc(sizeof(direct_read), KAPI_GFP_NOIO));
	if (!dr) {
		fail_file_io(svc, bio);
		return;
	}
	*dr = {svc, bio, {1}, {0}, {0}, {0}, kapi_bio_size(bio)};
	atomic_inc(&svc->direct_io);
	for_each_file_run(svc, bio, [svc, dr](unsigned at, unsigned len, kapi_loff_t p) { start_direct_piece(svc, dr, at, len, p); });
	put_direct_read(dr);
}

// Ends each bio of a chain linked through bi_next.
void end_chain(bio *bios, kapi_blk_status_t status)
{
	while (bios) {
		bio *next = kapi_bio_next(bios);
		kapi_bio_set_next(bios, nullptr);
		bio_endIO(bios, status);
		bios = next;
	}
}

// The thread leaves only once the last direct read and write have ended: they use its file.
// What they handed back is not read or written again.
void wait_for_direct_io(io_service *svc)
{
	if (atomic_dec_return(&svc->direct_io) != 0)
		while (!kapi_wait_for_completion_timeout(&svc->direct_idle, IDLE_WAIT_MS))
			;
	while (bio *bio = pop_reread(svc))
		bio_endIO(bio, KAPI_BLK_STS_IOERR);
	for (direct_write &dw : svc->writes)
		if (atomic_read(&dw.state) == write_handed_back)
			end_chain(dw.bios, KAPI_BLK_STS_IOERR);
}

// ---- Direct writes ----
//
// A write bio goes from its own pages into the file by a direct write, together with the
// write bios queued behind it whose bytes follow its own in the file (the copies of adjacent
// extents, in adjacent slots), and the thread serves on while several are in flight. A bio
// ends only in the completion of its write, once the file holds its bytes: until then its
// pages are what the file is written from, and a copy's bio ending is what tells the copy's
// owner it is stored. No other transfer of the thread touches bytes a direct write still
// writes (it waits for the write first), so the queue's order stays the order in which the
// file sees its bytes.

void serve_through_staging(io_service *svc, bio *bio);

// In any context. A write that stored less than all of its bytes, or would have had to
// wait, goes back to the thread to be written again through the write area; a failed one
// fails its bios and the session, as a failed write through the write area does.
void direct_write_done(void *arg, long result)
{
	auto *dw = static_cast<direct_write *>(arg);
	io_service *svc = dw->svc;
	const kapi_loff_t expected = dw->end - dw->start;
	if (result == -KAPI_EAGAIN || (result >= 0 && result < expected)) {
		atomic_inc(&svc->handed_back);
		atomic_set(&dw->state, write_handed_back);
		kapi_wake_up(&svc->iot->io_wait);
	} else {
		bio *bios = dw->bios;
		if (result != expected) {
			log_failed_transfer(1, 0, dw->start, static_cast<ssize_t>(expected), static_cast<ssize_t>(expected), result);
			zsv_err("Failed to do file io!\n");
			invalidate_session(svc->cs, "FILE IO ERROR");
		}
		// The slot is the thread's again from here on: what the completion still needs it
		// took before.
		atomic_set(&dw->state, write_idle);
		end_chain(bios, result == expected ? KAPI_BLK_STS_OK : KAPI_BLK_STS_IOERR);
	}
	kapi_wake_up(&svc->writes_wait);
	put_direct_io(svc);
}

// Writes the bios of handed-back direct writes again through the write area. Not while
// it already does: its own transfers wait for writes too.
void serve_rewrites(io_service *svc)
{
	if (svc->rewriting || !atomic_read(&svc->handed_back))
		return;
	svc->rewriting = true;
	for (direct_write &dw : svc->writes) {
		if (atomic_read(&dw.state) != write_handed_back)
			continue;
		bio *bios = dw.bios;
		atomic_dec(&svc->handed_back);
		atomic_set(&dw.state, write_idle);
		while (bios) {
			bio *next = kapi_bio_next(bios);
			kapi_bio_set_next(bios, nullptr);
			if (stopping(svc))
				bio_endIO(bios, KAPI_BLK_STS_IOERR);
			else
				serve_through_staging(svc, bios);
			bios = next;
		}
	}
	svc->rewriting = false;
}

// What the thread waits for: no direct write over [p, p + len), or a free slot (len < 0).
struct write_wait {
	io_service *svc;
	kapi_loff_t p, len;
};

direct_write *free_write(io_service *svc)
{
	for (direct_write &dw : svc->writes)
		if (atomic_read(&dw.state) == write_idle)
			return &dw;
	return nullptr;
}

bool writes_clear(const write_wait *w)
{
	if (w->len < 0)
		return free_write(w->svc) != nullptr;
	for (const direct_write &dw : w->svc->writes)
		if (atomic_read(&dw.state) != write_idle && dw.start < w->p + w->len && w->p < dw.end)
			return false;
	return true;
}

int writes_changed(void *arg)
{
	const auto *w = static_cast<const write_wait *>(arg);
	return writes_clear(w) || (atomic_read(&w->svc->handed_back) && !w->svc->rewriting);
}

void wait_for_writes(io_service *svc, kapi_loff_t p, kapi_loff_t len)
{
	write_wait w = {svc, p, len};
	for (;;) {
		serve_rewrites(svc);
		if (writes_clear(&w))
			return;
		kapi_wait_event_timeout(&svc->writes_wait, writes_changed, &w, IDLE_WAIT_MS);
	}
}

void wait_for_writes_over(io_service *svc, kapi_loff_t p, kapi_loff_t len)
{
	if (len > 0)
		wait_for_writes(svc, p, len);
}

// The file's bytes a read of bio sees are all written: no direct write is still at them.
void wait_for_writes_under(io_service *svc, bio *bio)
{
	(void)for_each_file_run(svc, bio, [svc](unsigned, unsigned len, kapi_loff_t p) { wait_for_writes_over(svc, p, len); });
}

enum class write_way { direct, staged, failed };

// Whether bio can go by a direct write, as one run of the file from *p of *len bytes: its
// memory, start and length are aligned as the file's direct I/O needs, and its chunks' slots
// (given here if they have none, which may find that the file zeroes no slots itself and
// turn direct writes off) follow each other in the file. failed: a slot could not be given,
// and the bio has failed.
write_way direct_run(io_service *svc, bio *bio, kapi_loff_t *p, kapi_loff_t *len)
{
	if (!kapi_bio_size(bio) || !aligned_for_direct_io(svc, bio, svc->direct_write_align))
		return write_way::staged;
	const cow_session *cs = svc->cs;
	const sector_t sector = kapi_bio_sector(bio);
	const u64 first = sector_to_block(sector, cs->blk_size);
	const u64 last = sector_to_block(sector + kapi_bio_size(bio) / SECTOR_SIZE - 1, cs->blk_size);
	for (u64 chunk = first / cs->chunk_len; chunk <= last / cs->chunk_len; chunk++) {
		if (slot_of(svc, KFC_WRITE, chunk * cs->chunk_len, slot_caller::blocks) < 0) {
			fail_file_io(svc, bio);
			return write_way::failed;
		}
	}
	if (!svc->direct_write_align)
		return write_way::staged;
	unsigned runs = 0;
	(void)for_each_file_run(svc, bio, [&runs, p, len](unsigned, unsigned run_len, kapi_loff_t at) {
		runs++;
		*p = at;
		*len = run_len;
	});
	return runs == 1 ? write_way::direct : write_way::staged;
}

void start_direct_write(io_service *svc, bio *bios, kapi_loff_t start, kapi_loff_t end)
{
	// Waiting may stage the bios of a handed-back write of these bytes: the areas are looked
	// at only after it.
	wait_for_writes_over(svc, start, end - start);
	wait_for_writes(svc, 0, -1);
	// No run of the areas holds bytes a direct write writes: staged ones reach the file
	// first, and a clean run would be older than the file.
	if (ub_overlaps(&svc->ubwrite, start, end - start)) {
		if (!flush_ub(svc->backing_file, &svc->ubwrite, 1)) {
			zsv_err("Failed to do file io!\n");
			invalidate_session(svc->cs, "FILE IO ERROR");
			end_chain(bios, KAPI_BLK_STS_IOERR);
			return;
		}
	}
	if (ub_overlaps(&svc->ubread, start, end - start))
		ub_drop(&svc->ubread);
	direct_write *dw = free_write(svc);
	dw->svc = svc;
	dw->bios = bios;
	dw->start = start;
	dw->end = end;
	atomic_set(&dw->state, write_in_flight);
	atomic_inc(&svc->direct_io);
	long result = 0;
	if (kapi_file_write_bios_direct(svc->backing_file, start, bios, direct_write_done, dw, &result))
		return;
	if (result == -KAPI_EINVAL) {
		// The file system takes no direct writes after all, or not so aligned.
		zsv_info("zsv_io: session %d writes its backing file through the page cache: it refused a direct write\n",
			 svc->cs->clone_id);
		svc->direct_write_align = 0;
		result = -KAPI_EAGAIN;
	}
	direct_write_done(dw, result);
}

// Writes bio, with the write bios queued behind it whose bytes follow its own in the file,
// by one direct write; false when bio is to go through the write area instead.
bool write_directly(io_service *svc, bio *first)
{
	kapi_loff_t start = 0, len = 0;
	switch (direct_run(svc, first, &start, &len)) {
	case write_way::failed:
		return true;
	case write_way::staged:
		return false;
	case write_way::direct:
		break;
	}
	kapi_loff_t end = start + len;
	bio *tail = first;
	while (end - start < WRITE_BATCH_BYTES && !stopping(svc)) {
		bio *next = pop_bio(svc);
		if (!next)
			break;
		kapi_loff_t p = 0, more = 0;
		const write_way way = bio_is_write(next) ? direct_run(svc, next, &p, &more) : write_way::staged;
		if (way == write_way::failed)
			break;
		if (way != write_way::direct || p != end || end - start + more > WRITE_BATCH_BYTES) {
			svc->held_back = next;
			break;
		}
		kapi_bio_set_next(tail, next);
		tail = next;
		end += more;
	}
	start_direct_write(svc, first, start, end);
	return true;
}

// ---- Serving a bio ----

struct bio_walk {
	io_service *svc;
	u64 rw;
	sector_t sector; // of the next segment
};

int serve_segment(void *arg, const kapi_bio_segment *seg)
{
	auto *walk = static_cast<bio_walk *>(arg);
	if (processBVEC(walk->svc, walk->rw, walk->sector, seg) != seg->len)
		return 1;
	walk->sector += seg->len / SECTOR_SIZE;
	return 0;
}

// Moves the bio's bytes through the staging areas.
void serve_through_staging(io_service *svc, bio *bio)
{
	bio_walk walk = {svc, bio_is_write(bio) ? KFC_WRITE : KFC_READ, kapi_bio_sector(bio)};
	if (kapi_bio_for_each_segment(bio, serve_segment, &walk)) {
		fail_file_io(svc, bio);
		return;
	}
	kapi_bio_endio(bio);
}

// Once the file's device refused a direct read for not waiting, every one would be refused.
void stop_refused_direct_reads(io_service *svc)
{
	if (!svc->direct_align || !atomic_read(&svc->nowait_refused))
		return;
	svc->direct_align = 0;
	zsv_info("zsv_io: session %d reads its backing file through the read area: it refused a direct read that may not wait\n",
		 svc->cs->clone_id);
}

void processBIO(io_service *svc, bio *bio)
{
	if (!is_valid_session(svc->cs)) {
		bio_endIO(bio, KAPI_BLK_STS_IOERR);
		return;
	}
	if (bio_is_write(bio)) {
		if (!write_directly(svc, bio))
			serve_through_staging(svc, bio);
		return;
	}
	stop_refused_direct_reads(svc);
	if (kapi_bio_size(bio) && aligned_for_direct_io(svc, bio, svc->direct_align)) {
		// Before it looks at the write area: waiting may write handed-back bios there.
		wait_for_writes_under(svc, bio);
		if (file_holds_newest(svc, bio)) {
			read_directly(svc, bio);
			return;
		}
	}
	serve_through_staging(svc, bio);
}

void serve(io_service *svc)
{
	for (;;) {
		kapi_cond_resched();
		if (!has_work(svc))
			kapi_wait_event_interruptible_timeout(&svc->iot->io_wait, has_work, svc, IDLE_WAIT_MS);
		if (bio *bio = pop_bio(svc)) {
			if (stopping(svc))
				bio_endIO(bio, KAPI_BLK_STS_IOERR);
			else
				processBIO(svc, bio);
			kapi_cond_resched();
		}
		if (bio *bio = pop_reread(svc)) {
			if (stopping(svc))
				bio_endIO(bio, KAPI_BLK_STS_IOERR);
			else
				serve_through_staging(svc, bio);
		}
		serve_rewrites(svc);
		if (stopping(svc) && leave_if_drained(svc))
			return;
	}
}

// The read area takes a quarter of the lent buffer in whole blocks, at least one block, so
// that reads of copies move a slot or more at a time (read_fill); the write area, where
// copies gather into runs, the rest.
void set_up_staging(io_service *svc, const q9_thread_info &ti)
{
	const int blk_size = static_cast<int>(svc->cs->blk_size);
	const int quarter = ti.buffer_size / 4 / blk_size * blk_size;
	const int read_size = quarter > blk_size ? quarter : blk_size;
	svc->ubread = {};
	svc->ubread.addr = ti.user_addr;
	svc->ubread.size = read_size;
	svc->ubwrite = {};
	svc->ubwrite.addr = ti.user_addr + static_cast<unsigned long>(read_size);
	svc->ubwrite.size = ti.buffer_size - read_size;
}

const char *refusal_text(backing_refusal why)
{
	switch (why) {
	case backing_refusal::not_regular:
		return "is not a regular file";
	case backing_refusal::not_read_write:
		return "is not open for both reading and writing";
	case backing_refusal::append:
		return "is open with O_APPEND";
	case backing_refusal::other_writers:
		return "is open for writing elsewhere";
	case backing_refusal::none:
		break;
	}
	return "";
}

const char *own_refusal_text(own_file_claim why)
{
	switch (why) {
	case own_file_claim::no_block_map:
		return "its file system cannot map its blocks";
	case own_file_claim::not_preallocated:
		return "it must be preallocated whole (fallocate)";
	case own_file_claim::no_memory:
		return "no memory for the map of its blocks";
	case own_file_claim::other_device:
	case own_file_claim::claimed:
		break;
	}
	return "";
}

// The lent descriptor's file, claimed as the session's backing file; null, and the session
// invalidated, when there is none or it cannot serve.
file *take_backing_file(cow_session *cs, const q9_thread_info &ti)
{
	file *backing = kapi_fget(ti.file_fd);
	if (!backing) {
		zsv_err("COW Thread (%d) could not get file handle.\n", ti.id);
		zsv_err("Disabling ZSV session (%d) due to file error.\n", cs->clone_id);
		invalidate_session(cs, "FILE ERROR");
		return nullptr;
	}
	if (const backing_refusal why = claim_backing_file(backing); why != backing_refusal::none) {
		zsv_err("zsv_io: session %d refuses its backing file: it must be a regular file open for reading and "
			"writing without O_APPEND and written by no one else, and it %s\n",
			cs->clone_id, refusal_text(why));
		kapi_fput(backing);
		invalidate_session(cs, "FILE ERROR");
		return nullptr;
	}
	return backing;
}

// Attach to the session, set up and serve it; returns once the service is over.
void serve_session(io_service *svc, const q9_thread_info &ti)
{
	cow_session *cs = svc->cs;
	// The read area takes at least one block and the write area must hold one whole block.
	if (static_cast<long long>(ti.buffer_size) < 2LL * cs->blk_size) {
		zsv_err("zsv_io: buffer of %d bytes is too small for session %d, it must hold two blocks of %u bytes\n",
			ti.buffer_size, ti.session_id, cs->blk_size);
		return;
	}
	int thread_id;
	svc->iot = attach(cs, &thread_id);
	if (!svc->iot) {
		kapi_complete(&cs->thread_info->io_thread_done);
		return;
	}
	set_up_staging(svc, ti);
	svc->backing_file = take_backing_file(cs, ti);
	atomic_set(&svc->direct_io, 1);
	kapi_init_completion(&svc->direct_idle, "io_service.direct_idle");
	kapi_spin_lock_init(&svc->rereads_lock, "io_service.rereads_lock");
	svc->direct_align = svc->backing_file ? kapi_file_direct_io_align(svc->backing_file) : 0;
	svc->direct_write_align = svc->direct_align;
	kapi_init_waitqueue_head(&svc->writes_wait, "io_service.writes_wait");
	// Before the staging areas are used: the map of the file's blocks passes through them.
	if (svc->backing_file) {
		const own_file_claim own = claim_own_blocks(cs, svc->backing_file, ti.user_addr, ti.buffer_size,
							    &svc->own_file_size);
		if (own != own_file_claim::other_device && own != own_file_claim::claimed) {
			zsv_err("zsv_io: session %d refuses its backing file on the snapshotted device itself: %s\n",
				cs->clone_id, own_refusal_text(own));
			kernel_close_file(svc->backing_file);
			svc->backing_file = nullptr;
			invalidate_session(cs, "FILE ERROR");
		}
	}
	atomic_set(&svc->iot->server_pid, kapi_current_pid());
	char comm[16];
	kapi_snprintf(comm, sizeof comm, "zsv_io/%d/%d", ti.session_id, thread_id);
	kapi_current_become_io_thread(comm);
	zsv_info("zsv_io: Thread(%d) with user space address %p + %d\n", thread_id,
		 reinterpret_cast<void *>(ti.user_addr), ti.buffer_size);
	kapi_complete(&cs->thread_info->io_thread_done);
	serve(svc);
	wait_for_direct_io(svc);
	release_own_blocks(cs);
	// What is staged but not yet written is dropped: without the chunk map it is useless.
	kernel_close_file(svc->backing_file);
}

} // namespace

int new_io_threads(cow_session *cs)
{
	io_thread_info *ti = cs->thread_info;
	for (int i = 0; i < IO_THREAD_SLOTS; i++) {
		auto *iot = static_cast<io_thread *>(kapi_kzalloc(sizeof(io_thread), KAPI_GFP_KERNEL));
		if (!iot) {
			zsv_err("Failed to alloc %dth iothread\n", i);
			free_io_threads(cs);
			return 1;
		}
		kapi_spin_lock_init(&iot->lock, "io_thread_queue_lock");
		kapi_init_waitqueue_head(&iot->io_wait, "io_wait");
		kapi_init_waitqueue_head(&iot->queue_wait, "queue_wait");
		ti->io_threads[i] = iot;
	}
	return 0;
}

void free_io_threads(cow_session *cs)
{
	io_thread_info *ti = cs->thread_info;
	if (!ti)
		return;
	for (io_thread *&iot : ti->io_threads) {
		if (!iot)
			continue;
		bio *queued;
		{
			spin_guard guard(&iot->lock);
			queued = iot->bio_list_head;
			iot->bio_list_head = iot->bio_list_tail = nullptr;
		}
		while (queued) {
			bio *next = kapi_bio_next(queued);
			kapi_bio_set_next(queued, nullptr);
			bio_endIO(queued, KAPI_BLK_STS_IOERR);
			queued = next;
		}
		kapi_kfree(iot);
		iot = nullptr;
	}
}

void io_thread_queue_bio(cow_session *cs, bio *bio)
{
	io_thread_info *ti = cs->thread_info;
	io_thread *iot = ti->io_threads[0];
	const int weight = queue_weight(bio);
	bool closed;
	{
		spin_guard guard(&iot->lock);
		closed = iot->closed;
		if (!closed) {
			kapi_bio_set_next(bio, nullptr);
			if (iot->bio_list_tail)
				kapi_bio_set_next(iot->bio_list_tail, bio);
			else
				iot->bio_list_head = bio;
			iot->bio_list_tail = bio;
			atomic_inc(&iot->bio_list_count);
			atomic_add_return(weight, &iot->queued_pages);
		}
	}
	if (closed)
		bio_endIO(bio, KAPI_BLK_STS_IOERR);
	else
		kapi_wake_up(&iot->io_wait);
}

bool io_thread_congested(cow_session *cs)
{
	const io_thread *iot = cs->thread_info->io_threads[0];
	return atomic_read(&iot->queued_pages) > QUEUE_LIMIT_PAGES && !atomic_read(&iot->unthrottled) &&
	       atomic_read(&iot->server_pid) != kapi_current_pid() && !has_room(cs);
}

void io_thread_wait_for_room(cow_session *cs)
{
	io_thread *iot = cs->thread_info->io_threads[0];
	for (;;) {
		const int level = atomic_read(&iot->queued_pages);
		if (kapi_wait_event_timeout(&iot->queue_wait, has_room, cs, ROOM_RECHECK_MS))
			return;
		// A serving thread that took nothing off the queue for a whole step may itself wait
		// for writers held here (the flusher or the log of the file system its file is on):
		// let them all go until it has caught up, rather than each wait a step. Without a
		// thread yet, nothing but its coming, or the session's end, can make room.
		if (atomic_read(&iot->started) > 0 && atomic_read(&iot->queued_pages) >= level) {
			atomic_set(&iot->unthrottled, 1);
			return;
		}
	}
}

void bio_endIO(bio *bio, kapi_blk_status_t status)
{
	kapi_bio_set_status(bio, status);
	kapi_bio_endio(bio);
}

void runIOThread(q9_thread_info ti)
{
	io_service svc = {};
	if (!init_extent_map(&svc.em)) {
		zsv_err("could not allocate extent map!\n");
		return;
	}
	svc.cs = pin_session(ti.session_id);
	if (!svc.cs)
		zsv_err("started new thread without a session, thread exiting.\n");
	else
		serve_session(&svc, ti);
	free_extent_map(svc.em);
	// The pin goes last: stop may free the session as soon as it falls.
	if (svc.cs)
		dec_users(svc.cs);
}

int handle_ioctlListLokcs(unsigned long)
{
	sem_guard guard(&session_list_lock);
	cow_session *cs;
	list_for_each_entry(cs, listed_sessions(), list) {
		io_thread_info *ti = cs->thread_info;
		for (int i = 0; i < IO_THREAD_SLOTS && i < atomic_read(&ti->io_threads_started); i++)
			zsv_info("SESSION %d: tid: %d, bio_list_count: %d\n", cs->clone_id, i,
				 atomic_read(&ti->io_threads[i]->bio_list_count));
	}
	return 0;
}
