// origin_write.cpp: the submit function installed on every intercepted disk. A write into a
// running session is held back until every block it touches has had its old contents read
// into a page and queued to the session's IO thread; then it is recorded for change
// tracking and handed to the disk's own submit function. A write that issued copies, or
// that meets another's copy in flight, waits parked: the last of the copy reads it waits
// for hands it to a worker that submits it again, so that its submitter goes on and copies
// of many writes are in flight at once.
// A first write into a 64 KiB extent of which another write has touched a block already
// copies the extent's other fresh blocks with its own. So does a first write into a fresh
// extent when the session's writes are dense (extents it copied alone mostly got a second
// write) and an extent near it is written: dense writes cost about one copy per extent,
// while a lone write in an extent (sparse writes) copies only its own blocks. The extent
// lies in one 128 KiB slot of the backing file, which is reserved whole by its first copy
// anyway.
// What is in flight is bounded: one pass copies one window of blocks per session, a longer
// bio goes in pieces, each after the copies of the one before, and writers wait while the
// IO thread's queue of copies is past its limit.
#include "origin_write.h"
#include "backing_file_blocks.h"
#include "bit_count.h"
#include "bio_op.h"
#include "chunk_bitmap.h"
#include "change_records.h"
#include "copy_pages.h"
#include "io_thread.h"
#include "locks.h"
#include "log.h"
#include "interposer.h"
#include "retry_once.h"
#include "change_tracking.h"
#include "session.h"

// A write parked until the copy-out reads it issued have completed.
struct held_write {
	bio *write;
	bio *rest;       // the bio write was split from, to come round again after it, or null
	atomic_t copies; // reads waited for, plus one while the submitter is still issuing them
	held_write *next_waiter; // among the writes parked on another write's copy
	bool would_block; // a REQ_NOWAIT write some of whose copies could not be had without
			  // sleeping: it ends with BLK_STS_AGAIN instead of going round again
};

namespace {

// The context of one copy-out read of a run of blocks, from its issue to its completion.
struct cow_block_info {
	cow_session *cs; // pinned while the read is in flight
	u64 blk;         // the run's first block
	unsigned count;
	unsigned bytes;  // what the read covers: count blocks, the device's short last one cut
	held_write *held; // the write to resubmit when the last of its copies completes, or null
	list_head link;   // on the session's copies_in_flight, under its copies_lock
	held_write *waiters; // writes that met the copy in flight, in the order they came
	held_write **waiters_tail;
};

// The longest run of blocks one copy-out read takes: 256 KiB of 4 KiB blocks. It is also
// the window one pass marks in a session: a page per block, so one pass of one write holds
// at most this many copy pages per session.
constexpr unsigned MAX_COPY_RUN = 64;
static_assert(MAX_COPY_RUN <= 64, "a window's marks are one word");
// The extent a first write copies whole once another write has touched it: a divisor of
// the window, so that the extent of a block in the window lies in the window.
constexpr unsigned EXTENT_BYTES = 64 * 1024;
// The most blocks of one session a pass tests under session_list_lock.
constexpr u64 MAX_PASS_BLOCKS = 32768;
// Pieces split off long writes and copy-out reads come from bio sets of the driver's own,
// one each: a parked piece is held while its pass takes copy bios, and a piece and a copy
// bio from one set's reserve could wait for each other under memory pressure.
constexpr unsigned ORIGIN_BIOSET_SIZE = 256;

bio_set *split_bioset;
bio_set *copy_bioset;

// Whether the write's submitter may be made to wait: a REQ_NOWAIT write ends with
// BLK_STS_AGAIN wherever it would have to, and its submitter tries it again.
bool may_wait(const bio *bio)
{
	return !(kapi_bio_opf(bio) & KAPI_REQ_NOWAIT);
}

// Allocations on the path of a write's submission: reclaim may start no I/O (it could wait
// for the very write being handled), and a REQ_NOWAIT write's may not sleep at all; their
// failures are its retries, not worth a warning.
constexpr kapi_gfp_t GFP_WRITE_NOWAIT = KAPI_GFP_NOWAIT | KAPI_GFP_NOWARN;

kapi_gfp_t gfp_for(bio *bio)
{
	return may_wait(bio) ? KAPI_GFP_NOIO : GFP_WRITE_NOWAIT;
}

held_write *park(kapi_gfp_t gfp)
{
	auto *held = static_cast<held_write *>(kapi_kmalloc(sizeof(held_write), gfp));
	if (held) {
		held->write = nullptr;
		held->rest = nullptr;
		held->next_waiter = nullptr;
		held->would_block = false;
		atomic_set(&held->copies, 1);
	}
	return held;
}

// A REQ_NOWAIT write that would have to sleep ends so (bio_wouldblock_error): its submitter
// tries it again from a context that may wait.
void end_would_block(bio *bio)
{
	bio_endIO(bio, KAPI_BLK_STS_AGAIN);
}

void resubmit(bio *bio, kapi_bio_deferral *worker)
{
	if (worker)
		kapi_bio_defer(worker, bio);
	else
		kapi_submit_bio_noacct(bio);
}

// Drops one count; the last one sends the write round again, and after it the rest of
// the bio it was split from: from worker, the resubmitter of the session whose copy
// completed, when a copy completion drops it (a completion may not submit), else (null)
// from its submitter.
void release(held_write *held, kapi_bio_deferral *worker)
{
	if (!atomic_dec_and_test(&held->copies))
		return;
	bio *write = held->write;
	bio *rest = held->rest;
	const bool would_block = held->would_block;
	kapi_kfree(held);
	if (would_block) {
		end_would_block(write);
		if (rest)
			end_would_block(rest);
		return;
	}
	if (worker) // its submitter has returned: nobody is left to try it again
		kapi_bio_set_opf(write, kapi_bio_opf(write) & ~KAPI_REQ_NOWAIT);
	resubmit(write, worker);
	if (rest)
		resubmit(rest, worker);
}

// Sectors begin .. end - 1 of a disk.
struct sector_span {
	sector_t begin;
	sector_t end;
};

sector_span bio_span(const bio_place &at)
{
	const sector_t begin = at.sector;
	const sector_t sectors = at.bytes / SECTOR_SIZE;
	// Only a corrupt sector number can make the end pass the top of sector_t.
	const sector_t end = sectors > ~sector_t{0} - begin ? ~sector_t{0} : begin + sectors;
	return {begin, end};
}

// The disk's sector where block blk of the session's device starts.
sector_t block_start(const cow_session *cs, u64 blk)
{
	return kapi_bdev_start_sect(cs->bdev) + block_to_sector(blk, cs->blk_size);
}

// Bytes of block blk that lie on the device: a whole block but for a short last one.
unsigned block_bytes_on_device(const cow_session *cs, u64 blk)
{
	const sector_t left = kapi_bdev_nr_sectors(cs->bdev) - block_to_sector(blk, cs->blk_size);
	return left * SECTOR_SIZE < cs->blk_size ? static_cast<unsigned>(left * SECTOR_SIZE) : cs->blk_size;
}

// The blocks of the session's device that the disk's sectors in span touch. The span is
// clipped to the device first: a write through the whole disk may start before a
// partition, end after it or both, and only the partition's own blocks are its session's
// (a last one that the device's end cuts short included).
block_run touched_blocks(const cow_session *cs, const sector_span &span)
{
	const sector_t dev_begin = kapi_bdev_start_sect(cs->bdev);
	const sector_t dev_end = dev_begin + kapi_bdev_nr_sectors(cs->bdev);
	const sector_t begin = span.begin > dev_begin ? span.begin : dev_begin;
	const sector_t end = span.end < dev_end ? span.end : dev_end;
	if (begin >= end)
		return {0, 0};
	const u64 first = sector_to_block(begin - dev_begin, cs->blk_size);
	const u64 last = sector_to_block(end - 1 - dev_begin, cs->blk_size);
	return {first, last - first + 1};
}

// A mask of the first n bits, n at most 64.
u64 first_bits(u64 n)
{
	return n < 64 ? (1ULL << n) - 1 : ~0ULL;
}

// The states of a session's blocks as a pass tests them, a word of each map read for an
// aligned window of 64 blocks at a time: cowed first, which is all a write into preserved
// blocks needs, then, once a block of the window is found not cowed, copying and after it
// cowed again, in the order mark_blocks needs them. Out of range counts as set: such a
// block is taken as preserved. cowed is only ever set while the session lives, so its words
// are read without its lock; the second read follows copying's, made under copying's lock,
// so a copy whose completion cleared copying is seen cowed then.
class block_states {
public:
	explicit block_states(cow_session *cs) : cs_(cs) {}

	bool cowed(u64 blk)
	{
		if (blk - first_ >= 64 || !read_) {
			first_ = blk & ~63ULL;
			read_ = true;
			cowed_ = spbm_read_mask_only_set(cs_->cowed, first_, 64);
			rest_read_ = false;
		}
		return bit(cowed_, blk);
	}
	// After cowed(blk).
	bool copying(u64 blk)
	{
		if (!rest_read_) {
			copying_ = spbm_read_mask(cs_->copying, first_, 64);
			cowed_again_ = spbm_read_mask_only_set(cs_->cowed, first_, 64);
			rest_read_ = true;
		}
		return bit(copying_, blk);
	}
	// After copying(blk).
	bool cowed_again(u64 blk) const { return bit(cowed_again_, blk); }
	// After copying(blk), for the blocks first .. first + n - 1 around it that lie in one
	// aligned run of 64 (an extent): bit i set where block first + i was copying, or cowed
	// as read after copying.
	u64 taken(u64 first, unsigned n) const { return ((copying_ | cowed_again_) >> (first - first_)) & first_bits(n); }

private:
	bool bit(u64 word, u64 blk) const { return (word >> (blk - first_)) & 1; }

	cow_session *cs_;
	bool read_ = false;
	bool rest_read_ = false;
	u64 first_ = 0;
	u64 cowed_ = 0;
	u64 copying_ = 0;
	u64 cowed_again_ = 0;
};

// One pass of a write over the blocks of its sessions: what it found and marked, and how
// far it got.
struct first_pass {
	bool needs_cow = false; // this pass marked at least one block copying
	bool not_ready = false; // some touched block is being preserved or read by someone else
	sector_t begin = 0;     // the pass covers the bio's sectors begin .. cut - 1
	sector_t cut = 0;
	sector_t end = 0;       // of the bio's sectors
	sp_bitmap *short_of_page = nullptr; // the pass stopped: a mark needs a page of this map
	bool would_block = false;           // a REQ_NOWAIT write found a queue past its limit
	unsigned node = 0;                  // where a stopped pass goes on
	u64 index = 0;
	u64 extent_done = ~0ULL;            // the extent of this node whose fresh blocks are marked
	u64 extent_seen = ~0ULL;            // the first block of the extent of this node whose write is noted
	cow_session *met_cs = nullptr;      // the first block found copying, whose copy the write
	u64 met_blk = 0;                    // may wait parked on
};

// Blocks per extent: a power of two dividing MAX_COPY_RUN.
u64 extent_blocks(const cow_session *cs)
{
	const unsigned blocks = EXTENT_BYTES / cs->blk_size;
	return blocks < MAX_COPY_RUN ? blocks : MAX_COPY_RUN;
}

// Remembers the marks of mask (bit i: block first + i), all in one extent of the window. A
// window starts at the extent of its first mark.
void remember_marks(session_node *node, u64 first, u64 mask)
{
	if (!node->nr_marked)
		node->mark_base = first & ~(extent_blocks(node->cs) - 1);
	node->marks |= mask << (first - node->mark_base);
	node->nr_marked += bits_in(mask);
}

// The blocks that lie on the session's device, a short last one included.
u64 device_blocks(const cow_session *cs)
{
	return (kapi_bdev_nr_sectors(cs->bdev) * SECTOR_SIZE + cs->blk_size - 1) / cs->blk_size;
}

// The density estimate follows the recent first writes: once a count passes this, both are
// halved, so that writes turned sparse after dense ones are told so within a few dozen
// fresh extents.
constexpr unsigned DENSITY_HISTORY = 32;

// Dense: at least one in three of the recent fresh extents got a second write. Sparse
// writes, whose extents never get one, never count as dense.
bool writes_dense(const cow_session *cs) ZSV_REQUIRES(session_list_lock)
{
	return cs->density.followed_extents * 3 > cs->density.fresh_extents;
}

void halve_past_history(extent_density *d)
{
	if (d->fresh_extents > DENSITY_HISTORY || d->followed_extents > DENSITY_HISTORY) {
		d->fresh_extents /= 2;
		d->followed_extents /= 2;
	}
}

void note_fresh_extent(cow_session *cs) ZSV_REQUIRES(session_list_lock)
{
	cs->density.fresh_extents++;
	halve_past_history(&cs->density);
}

void note_followed_extent(cow_session *cs) ZSV_REQUIRES(session_list_lock)
{
	cs->density.followed_extents++;
	halve_past_history(&cs->density);
}

// The blocks of the extent that blk lies in, a short last one cut at the device's end.
block_run extent_of(const cow_session *cs, u64 blk)
{
	const u64 first = blk & ~(extent_blocks(cs) - 1);
	const u64 end = first + extent_blocks(cs);
	return {first, (end < device_blocks(cs) ? end : device_blocks(cs)) - first};
}

// The blocks of touched that lie in the extent.
block_run within(const block_run &extent, const block_run &touched)
{
	const u64 first = touched.first > extent.first ? touched.first : extent.first;
	const u64 end = touched.end() < extent.end() ? touched.end() : extent.end();
	return {first, end > first ? end - first : 0};
}

// Bit i set: block extent.first + i is one of touched's.
u64 touched_bits(const block_run &extent, const block_run &touched)
{
	const block_run own = within(extent, touched);
	return own.count ? first_bits(own.count) << (own.first - extent.first) : 0;
}

// Remembers the write's blocks of a fresh extent it copies whole, so that the second
// write into the extent is told from the first one coming round again after its copies.
// False when their page is not to be had without sleeping (the extent's bits share one
// page, so none is set then): the extent is copied alone, as the estimate is worth no wait.
bool remember_whole_copy(cow_session *cs, const block_run &extent, const block_run &touched)
	ZSV_REQUIRES(session_list_lock)
{
	const block_run own = within(extent, touched);
	if (spbm_try_set_mask(cs->whole_copy_writes, own.first, first_bits(own.count)) == 0)
		return false;
	cs->density.waiting_whole_copies++;
	return true;
}

// A write of touched into the extent: when a first write copied the extent whole and this
// one writes other blocks of it, this is the second write that copy was made for. Extents
// copied alone count theirs when it copies their rest. Where no whole copy waits for its
// second write, no write is one: a write into copied blocks looks up nothing then.
void note_write_into_extent(cow_session *cs, const block_run &extent, const block_run &touched)
	ZSV_REQUIRES(session_list_lock)
{
	if (!cs->density.waiting_whole_copies)
		return;
	const u64 first_write = spbm_read_mask(cs->whole_copy_writes, extent.first, static_cast<unsigned>(extent.count));
	if (!first_write || !(touched_bits(extent, touched) & ~first_write))
		return;
	spbm_unset_mask(cs->whole_copy_writes, extent.first, first_write);
	cs->density.waiting_whole_copies--;
	note_followed_extent(cs);
}

// The write into blk's extent noted once per pass, where a block of it is taken already:
// only then may the extent be a whole copy that this write is the second write of.
void note_write_once(cow_session *cs, u64 blk, const block_run &touched, first_pass *pass)
	ZSV_REQUIRES(session_list_lock)
{
	const block_run extent = extent_of(cs, blk);
	if (extent.first == pass->extent_seen)
		return;
	pass->extent_seen = extent.first;
	note_write_into_extent(cs, extent, touched);
}

bool any_set(sp_bitmap *map, u64 first, u64 end)
{
	return first < end && spbm_find_next_set(map, first, end) < end;
}

// Extents on either side of a fresh one that make it a neighbour of written ones. In random
// dense writes, an extent is copied alone when its first write comes before those of all
// of them: one in five with two on each side, whose second write copies the rest in up to
// two reads around the first.
constexpr u64 NEIGHBOUR_EXTENTS = 2;

// Whether a block of the extents around first .. end - 1 is preserved or being preserved:
// a write in a fresh extent among written ones.
bool neighbour_written(cow_session *cs, u64 first, u64 end)
{
	const u64 reach = NEIGHBOUR_EXTENTS * extent_blocks(cs);
	const u64 before = first >= reach ? first - reach : 0;
	const u64 after = end + reach < device_blocks(cs) ? end + reach : device_blocks(cs);
	return any_set(cs->copying, before, first) || any_set(cs->cowed, before, first) || any_set(cs->copying, end, after) ||
	       any_set(cs->cowed, end, after);
}

// Bit i set: the pass marked block first + i of the node, for the blocks first .. end - 1
// (at most 64).
u64 own_marks(const session_node *node, u64 first, u64 end)
{
	if (!node->nr_marked || end <= node->mark_base || first >= node->mark_base + MAX_COPY_RUN)
		return 0;
	const u64 from_first = first >= node->mark_base ? node->marks >> (first - node->mark_base)
							: node->marks << (node->mark_base - first);
	return from_first & first_bits(end - first);
}

// Mark copying, with the write's first fresh block blk of an extent (its states as
// mark_blocks read them), the extent's other
// fresh blocks when another write has been there (a block of it is preserved or being
// preserved), or when the extent is fresh but the session's writes are dense and a
// neighbouring extent is written: copied whole at once, such an extent costs one copy
// instead of two, and is remembered until its second write. Every fresh
// extent, and a later write that copies the rest of one copied alone, feed the session's
// density estimate. Blocks of the backing file's own, and blocks a snapshot read holds, are
// left out. False when a mark needs a page (short_of_page set): the call is made again
// once it is had.
bool mark_rest_of_extent(session_node *node, u64 blk, const block_states &states, const block_run &touched,
			 first_pass *pass) ZSV_REQUIRES(session_list_lock)
{
	cow_session *cs = node->cs;
	const block_run extent = extent_of(cs, blk);
	const u64 first = extent.first;
	const u64 end = extent.end();
	if (first >= touched.first && end <= touched.end())
		return true; // the write covers the extent: its blocks are all its own
	// copying read before cowed: under session_list_lock no block starts copying but by
	// this pass, whose marks in the extent were made before the states were read, and a
	// copy that completes between the two reads has set cowed before it cleared copying.
	const auto blocks = static_cast<unsigned>(extent.count);
	const u64 taken = states.taken(first, blocks);
	// This pass's marks from a call that stopped for a page are no other write's.
	u64 marked = taken ? own_marks(node, first, end) : 0;
	const bool other_write = (taken & ~marked) != 0;
	if (!taken) {
		const bool whole =
			writes_dense(cs) && neighbour_written(cs, first, end) && remember_whole_copy(cs, extent, touched);
		note_fresh_extent(cs);
		if (!whole)
			return true;
	}
	u64 rest = first_bits(blocks) & ~taken & ~touched_bits(extent, touched) & ~marked;
	// Each block is looked at alone only where a read or the backing file's own blocks lie
	// in the extent at all.
	const bool read_in_extent = forwarded_read_overlaps(&cs->reading, first, end);
	const sector_t extent_at = block_to_sector(first, cs->blk_size);
	const bool own_in_extent = overlaps_own_blocks(cs, extent_at, extent_at + blocks * (cs->blk_size / SECTOR_SIZE));
	for (u64 left = (read_in_extent || own_in_extent) ? rest : 0; left; left &= left - 1) {
		const u64 b = first + static_cast<u64>(__builtin_ctzll(left));
		const sector_t at = block_to_sector(b, cs->blk_size);
		if ((read_in_extent && forwarded_read_overlaps(&cs->reading, b, b + 1)) ||
		    (own_in_extent && overlaps_own_blocks(cs, at, at + cs->blk_size / SECTOR_SIZE)))
			rest &= ~(1ULL << (b - first));
	}
	if (rest) {
		const int set = spbm_try_set_mask(cs->copying, first, rest);
		if (set == 0) {
			pass->short_of_page = cs->copying;
			return false;
		}
		if (set > 0) {
			remember_marks(node, first, rest);
			marked |= rest;
		}
	}
	if (other_write && marked)
		note_followed_extent(cs);
	return true;
}

// A pass's fresh touched blocks of one extent, marked copying in one set once the pass
// leaves the extent: bit i is block first + i.
struct fresh_blocks {
	u64 first = 0;
	u64 mask = 0;
};

// Marks the fresh blocks copying and remembers them. False, with short_of_page set and the
// pass set back to the first of them, when their page is to be had only by sleeping (an
// extent lies in one page of the bitmap: the spare the caller gets is all they need).
bool mark_fresh(session_node *node, const block_run &range, fresh_blocks *fresh, first_pass *pass)
	ZSV_REQUIRES(session_list_lock)
{
	if (!fresh->mask)
		return true;
	cow_session *cs = node->cs;
	const int set = spbm_try_set_mask(cs->copying, fresh->first, fresh->mask);
	if (set == 0) {
		pass->short_of_page = cs->copying;
		pass->index = fresh->first - range.first;
		return false;
	}
	if (set < 0) {
		zsv_err("Failed to set cow bit!\n");
		invalidate_session(cs, "COW_REQ COPYING SET BIT");
	} else {
		remember_marks(node, fresh->first, fresh->mask);
		pass->needs_cow = true;
	}
	fresh->mask = 0;
	return true;
}

// Test and mark the touched blocks of every active collected session, under
// session_list_lock, from where an earlier call stopped, and with each first fresh block
// of an extent the rest of the extent where that is due. A session's marks fall into one
// window of MAX_COPY_RUN blocks from its first fresh block's extent: its window's end, or its
// MAX_PASS_BLOCKS-th block, moves the cut back, and the bio beyond the cut is left to a
// later pass. The states of the blocks are read a word at a time, and the fresh ones of an
// extent marked in one set. Stops with short_of_page set when a mark needs a bitmap page
// that cannot be had without sleeping, which the caller gets with the lock released.
void mark_blocks(session_set *sessions, first_pass *pass) ZSV_REQUIRES(session_list_lock)
{
	pass->short_of_page = nullptr;
	for (; pass->node < sessions->count;
	     pass->node++, pass->index = 0, pass->extent_done = ~0ULL, pass->extent_seen = ~0ULL) {
		session_node *node = &sessions->nodes[pass->node];
		cow_session *cs = node->cs;
		if (is_shutdown(cs) || is_error(cs))
			continue;
		const block_run range = touched_blocks(cs, {pass->begin, pass->cut});
		block_states states(cs);
		fresh_blocks fresh;
		for (; pass->index < range.count; pass->index++) {
			const u64 blk = range.first + pass->index;
			// The extent before is marked before the window's end is looked for.
			if (fresh.mask && blk / extent_blocks(cs) != fresh.first / extent_blocks(cs) &&
			    !mark_fresh(node, range, &fresh, pass))
				return;
			if (pass->index == MAX_PASS_BLOCKS || (node->nr_marked && blk - node->mark_base >= MAX_COPY_RUN)) {
				const sector_t at = block_start(cs, blk);
				if (at < pass->cut)
					pass->cut = at;
				break;
			}
			if (states.cowed(blk)) {
				note_write_once(cs, blk, range, pass);
				continue;
			}
			if (forwarded_read_overlaps(&cs->reading, blk, blk + 1)) {
				pass->not_ready = true;
				continue;
			}
			if (states.copying(blk)) {
				note_write_once(cs, blk, range, pass);
				pass->not_ready = true;
				if (!pass->met_cs) {
					pass->met_cs = cs;
					pass->met_blk = blk;
				}
				continue;
			}
			// Tested again: a copy's completion sets cowed before it clears copying, outside
			// this lock, so the block may have become cowed and stopped being copying
			// between the two tests above. The write that waited for that copy may then be
			// on the disk already: copied again, the block would store its new contents
			// over the preserved old ones. (The word of cowed tested here is read after the
			// word of copying, which is read after the first word of cowed.)
			if (states.cowed_again(blk))
				continue;
			// The session's own blocks in a write that also touches others (a writeback bio
			// over the backing file's blocks and their neighbours, or a whole disk's file on a
			// partition that has a session too): copied, they would fill the file with slots
			// of itself.
			const sector_t at = block_to_sector(blk, cs->blk_size);
			if (within_own_blocks(cs, at, at + cs->blk_size / SECTOR_SIZE))
				continue;
			const u64 extent = blk / extent_blocks(cs);
			if (extent != pass->extent_done) {
				if (!mark_rest_of_extent(node, blk, states, range, pass))
					return;
				pass->extent_done = extent;
			}
			if (!fresh.mask)
				fresh.first = blk;
			fresh.mask |= 1ULL << (blk - fresh.first);
		}
		if (!mark_fresh(node, range, &fresh, pass))
			return;
	}
}

// Whether a pass would mark a block of the session: one of the first MAX_PASS_BLOCKS it
// touches is neither preserved nor in anyone's hands.
bool has_fresh_block(cow_session *cs, const sector_span &span)
{
	const block_run range = touched_blocks(cs, span);
	block_states states(cs);
	for (u64 i = 0; i < range.count && i < MAX_PASS_BLOCKS; i++) {
		const u64 blk = range.first + i;
		if (!states.cowed(blk) && !states.copying(blk) && !forwarded_read_overlaps(&cs->reading, blk, blk + 1))
			return true;
	}
	return false;
}

// The first collected session that the write would add copies to while its IO thread has
// more queued than it may, or null. Writes that copy nothing (of preserved blocks, or a
// parked write sent round again after its copies) are never held back.
cow_session *congested_session(session_set *sessions, const sector_span &span)
{
	for (unsigned n = 0; n < sessions->count; n++) {
		cow_session *cs = sessions->nodes[n].cs;
		if (io_thread_congested(cs) && has_fresh_block(cs, span))
			return cs;
	}
	return nullptr;
}

// Clears the blocks marked from run.first (count of them) of the node, as if never marked.
void unmark(session_node *node, const block_run &run)
{
	const u64 first = run.first > node->mark_base ? run.first : node->mark_base;
	const u64 marks = own_marks(node, first, run.end() < first + MAX_COPY_RUN ? run.end() : first + MAX_COPY_RUN);
	if (!marks)
		return;
	spbm_unset_mask(node->cs->copying, first, marks);
	node->marks &= ~(marks << (first - node->mark_base));
	node->nr_marked -= bits_in(marks);
}

// Every mark of the pass taken back: no copy was issued for them, and a write that met one
// of them copying found no copy to park on and came round again.
void drop_marks(session_set *sessions)
{
	for (unsigned n = 0; n < sessions->count; n++) {
		session_node *node = &sessions->nodes[n];
		if (node->nr_marked)
			unmark(node, {node->mark_base, MAX_COPY_RUN});
	}
}

// Where a write that goes on is handed: the tracked device it is charged to, or null, and
// its disk's own submit function, or null when it is to be looked up.
struct write_route {
	ct_session *cts = nullptr;
	kapi_submit_bio_fn submit = nullptr;
};

// The write is charged to the tracked device it lands on, which need not be the device of
// the first session it falls into (a write at the first sector of a partition also falls
// into the partition before it); not when its units there are all marked already, which
// the lock lets it see without the records' own lock. A session it falls into is of its
// disk: the session's container tells the disk's own submit function, which spares the
// look-up by disk.
write_route route_of(const bio_place &at, const session_set *sessions, const first_pass &pass) ZSV_REQUIRES(session_list_lock)
{
	write_route route;
	route.cts = get_cts_session_bio(at);
	// Only the front up to the cut goes on from this pass; the cut moves no further out.
	if (route.cts && changes_recorded(route.cts, pass.begin, pass.cut))
		route.cts = nullptr;
	if (sessions->count && sessions->nodes[0].cs->ssb)
		route.submit = saved_submit_bio(sessions->nodes[0].cs->ssb);
	return route;
}

// A REQ_NOWAIT write whose pass would block: nothing of the pass stays marked, and no
// tracked device is charged.
write_route give_up_nowait(session_set *sessions, first_pass *pass)
{
	drop_marks(sessions);
	pass->would_block = true;
	return {};
}

// Whether the write goes on with its sessions once session_list_lock is let go: it marked
// blocks (their copies are issued, or the marks dropped, after the lock), met a copy to park
// on, or stopped for a bitmap page; or it is cut, and its front may sleep for its split
// before it is recorded in change tracking, which the unload releases once the sessions'
// pins are gone. A write that does none of these (of preserved blocks, or one that polls)
// uses nothing of them past the lock and pins none.
bool uses_sessions_past_lock(const session_set *sessions, const first_pass &pass, const sector_span &span)
{
	if (pass.needs_cow || pass.met_cs || pass.short_of_page || pass.cut < span.end)
		return true;
	for (unsigned n = 0; n < sessions->count; n++)
		if (sessions->nodes[n].nr_marked)
			return true;
	return false;
}

// Collect the sessions the write falls into and mark its blocks, in one hold of
// session_list_lock. A write that lies within the backing files' own blocks of all of them
// marks nothing. While one of them has its IO thread's queue past the limit, the write
// waits first, holding no lock (a REQ_NOWAIT write waits neither for that, nor for the
// lock, nor for a bitmap page: the pass says it would block, and nothing is left marked);
// when marking stops for want of a bitmap page, the page is got with the lock released and
// marking goes on. The sessions are pinned before the lock goes wherever they are used
// after it. Where the write goes when it goes on.
write_route mark_write(bio *bio, session_set *sessions, first_pass *pass)
{
	const bio_place at = place_of(bio);
	const sector_span span = bio_span(at);
	write_route route;
	for (;;) {
		cow_session *congested = nullptr;
		{
			if (!take_list_lock_for(bio)) {
				pass->would_block = true;
				return {};
			}
			sem_guard list_guard(&session_list_lock, adopt_lock);
			get_cow_sessions(at, sessions);
			*pass = first_pass{};
			pass->begin = span.begin;
			pass->cut = span.end;
			pass->end = span.end;
			if (!is_backing_file_write(bio, sessions)) {
				congested = congested_session(sessions, span);
				if (!congested)
					mark_blocks(sessions, pass);
			}
			if (!congested)
				route = route_of(at, sessions, *pass);
			if (congested || uses_sessions_past_lock(sessions, *pass, span))
				pin_cow_sessions(sessions);
		}
		if (!congested)
			break;
		if (!may_wait(bio)) {
			pass->would_block = true; // its submitter retries
			return {};
		}
		io_thread_wait_for_room(congested); // the set's pin keeps the session
		put_cow_sessions(sessions);
	}
	while (pass->short_of_page) {
		if (!may_wait(bio))
			return give_up_nowait(sessions, pass); // the page is to be had only by sleeping
		if (!spbm_refill(pass->short_of_page)) {
			zsv_err("Failed to set cow bit!\n");
			invalidate_session(sessions->nodes[pass->node].cs, "COW_REQ COPYING SET BIT");
		}
		sem_guard list_guard(&session_list_lock);
		mark_blocks(sessions, pass);
	}
	// Split, its front could reach the disk and the rest then end with EAGAIN: a REQ_NOWAIT
	// write is not split (the block layer does not split one either).
	if (pass->cut < span.end && !may_wait(bio))
		return give_up_nowait(sessions, pass);
	return route;
}

// Bit i set: the pass marked block mark_base + i of the node, and it is not cowed yet.
u64 needs_copy(const session_node *node)
{
	return node->marks & ~spbm_read_mask(node->cs->cowed, node->mark_base, MAX_COPY_RUN);
}

// Issue the copy-out reads of the blocks the first pass marked and that are not yet cowed,
// one read per run of consecutive blocks, each counted in held when the write is parked.
// A read that cannot be had gives the session up; for a write that may not wait, whose
// allocations may not sleep and so fail more often, its blocks are unmarked instead and
// false returned: the write may not go on before them.
bool copy_marked_blocks(session_set *sessions, bio *write, held_write *held)
{
	const kapi_gfp_t gfp = gfp_for(write);
	bool all_issued = true;
	for (unsigned n = 0; n < sessions->count; n++) {
		session_node *node = &sessions->nodes[n];
		if (!node->nr_marked)
			continue;
		cow_session *cs = node->cs;
		for (u64 left = needs_copy(node); left;) {
			const auto start = static_cast<unsigned>(__builtin_ctzll(left));
			const u64 from_start = left >> start;
			const auto count = static_cast<unsigned>(~from_start ? __builtin_ctzll(~from_start) : 64);
			left &= ~(first_bits(count) << start);
			const u64 blk = node->mark_base + start;
			if (held)
				atomic_inc(&held->copies);
			if (!cow_blocks(cs, blk, count, cs->bdev, held, gfp)) {
				if (held)
					atomic_dec(&held->copies);
				if (!may_wait(write)) {
					unmark(node, {blk, count});
					all_issued = false;
				} else {
					invalidate_session(cs, "COW_REQ COWED SET BIT");
				}
			}
		}
	}
	return all_issued;
}

// The front of bio up to the pass's cut as a bio of its own, chained to bio, which keeps
// the rest; bio itself when it ends there. Null when the split fails, and for an atomic
// write, which must reach the disk whole: a parked one comes round whole until no window is
// left.
bio *front_piece(bio *bio, const first_pass &pass)
{
	if (pass.cut >= pass.end)
		return bio;
	if (kapi_bio_opf(bio) & KAPI_REQ_ATOMIC)
		return nullptr;
	struct bio *piece = kapi_bio_split(bio, static_cast<int>(pass.cut - pass.begin), gfp_for(bio), split_bioset);
	if (piece)
		kapi_bio_chain(piece, bio);
	return piece;
}

// Park the write on the copy in flight of block blk of cs, counted in held: the copy's
// completion releases it. False when no copy-out read holds the block (it has completed
// since, or the block is on its way through the snapshot device).
bool wait_for_copy(cow_session *cs, u64 blk, held_write *held)
{
	spin_guard guard(&cs->copies_lock);
	cow_block_info *info;
	list_for_each_entry(info, cs->copies(), link) {
		if (blk >= info->blk && blk - info->blk < info->count) {
			atomic_inc(&held->copies);
			*info->waiters_tail = held;
			info->waiters_tail = &held->next_waiter;
			return true;
		}
	}
	return false;
}

// A write that meets blocks in others' hands comes round again at once; one that may not
// wait for them ends so.
void poll(bio *bio)
{
	if (!may_wait(bio)) {
		end_would_block(bio);
		return;
	}
	resubmit_after_yield(bio);
}

// A write whose pass marked copies or met a copy in flight: park its front with the rest
// of it, on the copy it met and the copies it issues; the last of them to complete sends
// the front round again and the rest after it. Without the memory to park it, or to
// split it, the whole write polls by resubmission: its next pass finds the marks of this
// one.
void park_write(session_set *sessions, bio *bio, const first_pass &pass)
{
	held_write *held = park(gfp_for(bio));
	const bool waits = held && pass.met_cs && wait_for_copy(pass.met_cs, pass.met_blk, held);
	if (held && !waits && !pass.needs_cow) {
		kapi_kfree(held);
		held = nullptr;
	}
	if (held) {
		struct bio *piece = front_piece(bio, pass);
		held->write = piece ? piece : bio;
		held->rest = piece && piece != bio ? bio : nullptr;
	}
	const bool issued = !pass.needs_cow || copy_marked_blocks(sessions, bio, held);
	if (held) {
		held->would_block = !issued;
		release(held, nullptr);
	} else if (pass.needs_cow && may_wait(bio)) {
		kapi_submit_bio_noacct(bio);
	} else {
		poll(bio);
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

// To submit, the disk's own submit function when the write's session told it, else the one
// looked up by the bio's disk.
void hand_on(bio *bio, kapi_submit_bio_fn submit)
{
	if (submit) {
		submit(bio);
		return;
	}
	gendisk *disk = kapi_bdev_disk(kapi_bio_bdev(bio));
	if (const kapi_submit_bio_fn orig = get_orig_sb(disk)) {
		orig(bio);
		return;
	}
	zsv_err("failed to get default request fn for device, incrementals would fail\n");
	if (disk)
		detach_interceptor(disk);
	kapi_submit_bio_noacct(bio);
}

// A write whose front could not be split off: its blocks past the cut are not looked at,
// so it may not go on unsplit. (A REQ_NOWAIT write is never split.)
void end_unsplit(bio *bio)
{
	zsv_err("COW_REQ: Failed to split a long write\n");
	bio_endIO(bio, KAPI_BLK_STS_IOERR);
}

// A copy's pages on their way back to its session's pool, gathered so that they go back
// in one lock round: a copy bio holds at most MAX_COPY_RUN of them.
struct copy_page_return {
	copy_pages *pool;
	unsigned count;
	page *pages[MAX_COPY_RUN];
};

void free_segment_page(void *arg, const kapi_bio_segment *seg)
{
	auto *ret = static_cast<copy_page_return *>(arg);
	if (ret->count == MAX_COPY_RUN) {
		give_back_copy_pages(ret->pool, ret->pages, ret->count);
		ret->count = 0;
	}
	ret->pages[ret->count++] = seg->page;
}

// Any context: also from the completion of a copy's store or of its failed read.
void free_pages_of(bio *copy, copy_pages *pool)
{
	copy_page_return ret;
	ret.pool = pool;
	ret.count = 0;
	kapi_bio_for_each_segment_all(copy, free_segment_page, &ret);
	give_back_copy_pages(pool, ret.pages, ret.count);
}

} // namespace

int current_outstanding_writes()
{
	int writes = 0;
	for (bio *pending = kapi_current_pending_bios(); pending; pending = kapi_bio_next(pending))
		if (bio_is_write(pending))
			writes++;
	return writes;
}

void resubmit_after_yield(bio *bio)
{
	if (current_outstanding_writes() == 0)
		kapi_io_schedule();
	kapi_submit_bio_noacct(bio);
}

void cow_request(bio *bio)
{
	const interceptor_entry inside;
	const bool write = bio_is_write(bio);
	session_set sessions;
	write_route route;
	first_pass pass;
	// Reads touch no session.
	if (write)
		route = mark_write(bio, &sessions, &pass);
	if (pass.would_block) {
		end_would_block(bio);
	} else if (pass.needs_cow || pass.met_cs) {
		park_write(&sessions, bio, pass);
	} else if (pass.not_ready) {
		poll(bio);
	} else if (struct bio *piece = write ? front_piece(bio, pass) : bio) {
		if (route.cts)
			record_change(route.cts, piece, 0);
		hand_on(piece, route.submit);
		// The rest is looked at on its own pass.
		if (piece != bio)
			kapi_submit_bio_noacct(bio);
	} else {
		end_unsplit(bio);
	}
	put_cow_sessions(&sessions);
}

int init_held_writes()
{
	split_bioset = kapi_bioset_create(ORIGIN_BIOSET_SIZE);
	copy_bioset = kapi_bioset_create(ORIGIN_BIOSET_SIZE);
	if (split_bioset && copy_bioset)
		return 0;
	zsv_err("Failed to create the origin bio sets\n");
	exit_held_writes();
	return -1;
}

void exit_held_writes()
{
	kapi_bioset_destroy(copy_bioset);
	copy_bioset = nullptr;
	kapi_bioset_destroy(split_bioset);
	split_bioset = nullptr;
}

namespace {

// A page per block, each holding the block (as much of it as the device has) at its start:
// the session's kept pages first, then new ones; the bytes added, or 0 on failure.
unsigned add_pages(bio *copy, cow_session *cs, u64 blk, unsigned count, kapi_gfp_t gfp)
{
	page *pages[MAX_COPY_RUN];
	const unsigned kept = take_copy_pages(&cs->copy_pool, pages, count);
	unsigned bytes = 0;
	for (unsigned i = 0; i < count; i++) {
		const unsigned len = block_bytes_on_device(cs, blk + i);
		page *pg = i < kept ? pages[i] : kapi_alloc_page(gfp);
		if (!pg)
			pg = kapi_alloc_page(gfp | KAPI_GFP_HIGH);
		if (!pg) {
			if (!(gfp & KAPI_GFP_NOWARN))
				zsv_err("COPY_BIO: Failed to allocate page!\n");
			return 0;
		}
		if (kapi_bio_add_page(copy, pg, len, 0) < len) {
			zsv_err("COPY_BIO: Failed to add page!\n");
			if (i < kept)
				give_back_copy_pages(&cs->copy_pool, pages + i, kept - i);
			else
				kapi_free_page(pg);
			return 0;
		}
		bytes += len;
	}
	return bytes;
}

} // namespace

int cow_blocks(cow_session *cs, u64 blk, unsigned count, block_device *bdev, held_write *held, kapi_gfp_t gfp)
{
	bio *copy = retry_once([&] {
		return kapi_bio_alloc(bdev, static_cast<unsigned short>(count), KAPI_REQ_OP_READ, gfp, copy_bioset);
	});
	if (!copy) {
		if (!(gfp & KAPI_GFP_NOWARN))
			zsv_err("COPY_BIO: Failed to allocate bio\n");
		return 0;
	}
	auto *info = static_cast<cow_block_info *>(kapi_kmalloc(sizeof(cow_block_info), gfp));
	if (!info) {
		if (!(gfp & KAPI_GFP_NOWARN))
			zsv_err("COPY_BIO: Failed to allocate cbi.\n");
		kapi_bio_put(copy);
		return 0;
	}
	info->cs = cs;
	info->blk = blk;
	info->count = count;
	info->held = held;
	info->waiters = nullptr;
	info->waiters_tail = &info->waiters;
	kapi_bio_set_sector(copy, block_to_sector(blk, cs->blk_size));
	kapi_bio_set_opf(copy, KAPI_REQ_OP_READ);
	kapi_bio_set_end_io(copy, copy_block_endIO);
	kapi_bio_set_private(copy, info);
	kapi_bio_associate_root_blkg(copy);
	info->bytes = add_pages(copy, cs, blk, count, gfp);
	if (!info->bytes) {
		free_pages_of(copy, &cs->copy_pool);
		kapi_kfree(info);
		kapi_bio_put(copy);
		return 0;
	}
	inc_users(cs);
	{
		spin_guard guard(&cs->copies_lock);
		list_add_tail(&info->link, cs->copies());
	}
	kapi_submit_bio_noacct(copy);
	return 1;
}

void copy_block_endIO(bio *bio)
{
	auto *info = static_cast<cow_block_info *>(kapi_bio_private(bio));
	cow_session *cs = info->cs;
	const u64 first = info->blk;
	const u64 blocks = first_bits(info->count);
	// The store's completion gives the pages back to the session's pool: the session
	// outlives it (the IO thread's pin, or the release that ends what is still queued).
	kapi_bio_set_private(bio, &cs->copy_pool);
	const bool read_failed = kapi_bio_status(bio) != KAPI_BLK_STS_OK;

	kapi_bio_set_end_io(bio, write_block_endIO);
	kapi_bio_set_sector(bio, block_to_sector(first, cs->blk_size));
	kapi_bio_reset_iter(bio, info->bytes);
	kapi_bio_set_opf(bio, KAPI_REQ_OP_WRITE);
	if (read_failed) {
		// The pages hold no old contents: the snapshot can no longer be trusted, and the
		// copy is ended here instead of being stored.
		invalidate_session(cs, "COPY BLOCK READ ERROR");
		kapi_bio_endio(bio);
	} else {
		// Queued before cowed is set: a snapshot read that sees cowed lies behind it.
		io_thread_queue_bio(cs, bio);
		if (spbm_set_mask_atomic(cs->cowed, first, blocks) == 0) {
			zsv_err("Failed to set cowed bit on endIO!\n");
			invalidate_session(cs, "COPY BLOCK ENDIO COWED SET BIT");
		}
	}
	// Off the list before copying is cleared: a write that finds a block copying either
	// parks on the copy while it is listed or, once it is not, finds the block cowed.
	{
		spin_guard guard(&cs->copies_lock);
		list_del_init(&info->link);
	}
	spbm_unset_mask(cs->copying, first, blocks);
	// The write that issued the copy goes round first, then those that met it, in order.
	if (info->held)
		release(info->held, cs->resubmitter);
	for (held_write *waiter = info->waiters; waiter;) {
		held_write *next = waiter->next_waiter;
		release(waiter, cs->resubmitter);
		waiter = next;
	}
	kapi_kfree(info);
	dec_users(cs);
}

void write_block_endIO(bio *bio)
{
	free_pages_of(bio, static_cast<copy_pages *>(kapi_bio_private(bio)));
	kapi_bio_put(bio);
}
