// block_bio.cpp: bios and bio sets: allocation from a set, the fields the driver reads and
// writes, pages and segment iteration, split and chain, and completion with the kernel's
// remaining-count rules. Every live bio is recorded, so that a second completion, a use of
// a freed bio and a bio leaked at reset are caught instead of corrupting memory.
#include "sim/block_internal.h"
#include "sim/context.h"
#include "sim/memory.h"
#include "sim/task.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

struct bio_set fs_bio_set{256, {0}};

namespace sim {
namespace {

constexpr unsigned int BIO_MAX_VECS = 256;

std::mutex live_lock;
std::set<const bio *> live_bios;
std::set<const bio_set *> live_bio_sets; // the driver's, not fs_bio_set

[[noreturn]] void bio_die(const char *what, const bio *b)
{
	char why[256];
	std::snprintf(why, sizeof why, "%s (bio %p)", what, static_cast<const void *>(b));
	die(why);
}

void require_live(const bio *b, const char *what)
{
	std::lock_guard<std::mutex> guard(live_lock);
	if (!live_bios.count(b))
		bio_die(what, b);
}

std::condition_variable reserve_freed; // with live_lock

// bio_alloc_bioset: the bio is charged to the task's group on the device's queue.
bio *bio_make(block_device *bdev, unsigned int nr_vecs, unsigned int opf, bio_set *bs, bool from_reserve = false)
{
	bio *b = new bio;
	if (from_reserve) {
		Task *task = current();
		b->sim_from_reserve = true;
		b->sim_reserve_holder.store(task);
		b->sim_reserve_loop = task && task->bio_list ? task->bio_list->serial : 0;
	}
	b->bi_bdev = bdev;
	b->bi_opf = opf;
	b->bi_pool = bs;
	b->sim_vecs.resize(nr_vecs);
	b->bi_io_vec = b->sim_vecs.data();
	b->bi_max_vecs = static_cast<unsigned short>(nr_vecs);
	b->bi_blkg.disk = bdev ? bdev->bd_disk : nullptr;
	bs->bios_out.fetch_add(1);
	std::lock_guard<std::mutex> guard(live_lock);
	live_bios.insert(b);
	return b;
}

// Whether the task, inside a submit loop, holds a reserve bio of bs that it took in that
// loop. Outside the loop its reclaim may still wait for I/O to complete; inside, the I/O
// it would wait for may be its own.
bool holds_reserve_bio(const bio_set *bs, const Task *task)
{
	if (!task->bio_list)
		return false;
	const unsigned long long loop = task->bio_list->serial;
	for (const bio *b : live_bios)
		if (b->bi_pool == bs && b->sim_reserve_holder.load() == task && b->sim_reserve_loop == loop)
			return true;
	return false;
}

// mempool_alloc once the page allocator fails: a bio of the set's reserve, waited for while
// none is left (unless gfp may not sleep). A submitter that still holds a reserve bio of the
// same set, not handed on, may wait for ever: bios of the set are freed by completions that
// its own progress may be needed for, so the kernel's rule is one reserve bio per set and
// path (a second set, or a rescuer for the bios on the task's pending list, which are
// handed on and do not count).
bio *bio_from_reserve(block_device *bdev, unsigned int nr_vecs, unsigned int opf, kapi_gfp_t gfp, bio_set *bs,
		      const char *what)
{
	{
		std::unique_lock<std::mutex> guard(live_lock);
		const Task *task = current();
		if (task && holds_reserve_bio(bs, task)) {
			char why[256];
			std::snprintf(why, sizeof why,
				      "%s: a second bio from the reserve of bio set %p while the task holds one of it: "
				      "under memory pressure it may wait for ever (take the second from another set)",
				      what, static_cast<const void *>(bs));
			die(why);
		}
		const kapi_gfp_t mode = gfp & KAPI_GFP_MODE_MASK;
		if (bs->reserve_out >= bs->pool_size && (mode == KAPI_GFP_ATOMIC || mode == KAPI_GFP_NOWAIT))
			return nullptr;
		reserve_freed.wait(guard, [bs] { return bs->reserve_out < bs->pool_size; });
		++bs->reserve_out;
	}
	return bio_make(bdev, nr_vecs, opf, bs, true);
}

bio *bio_new(block_device *bdev, unsigned int nr_vecs, unsigned int opf, kapi_gfp_t gfp, bio_set *bs, const char *what)
{
	check_gfp(gfp, what);
	// fs_bio_set's pool is shared by every submitter: a bio taken from it while earlier ones
	// wait unsubmitted on the task's pending list may wait for them for ever.
	if (bs == &fs_bio_set && current() && current()->bio_list)
		die("bio allocated from fs_bio_set inside submit_bio_noacct: use a bio set of the driver's own with a rescuer");
	if (nr_vecs > BIO_MAX_VECS || allocation_fails(AllocKind::bio))
		return nullptr;
	if (allocations_failing(AllocKind::page))
		return bio_from_reserve(bdev, nr_vecs, opf, gfp, bs, what);
	return bio_make(bdev, nr_vecs, opf, bs);
}

// bio_no_advance_iter: discard and write-zeroes bios have a size but no vector table.
bool carries_no_data(const bio *b)
{
	unsigned int op = b->bi_opf & REQ_OP_MASK;
	return op == KAPI_REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_ZEROES;
}

// bio_advance_iter: over the bio's vector table, when it has data.
void iter_advance(const bio *b, bvec_iter *iter, unsigned int bytes)
{
	iter->bi_size -= bytes;
	if (carries_no_data(b))
		return;
	bytes += iter->bi_bvec_done;
	while (bytes && bytes >= b->bi_io_vec[iter->bi_idx].bv_len) {
		bytes -= b->bi_io_vec[iter->bi_idx].bv_len;
		iter->bi_idx++;
	}
	iter->bi_bvec_done = bytes;
}

// The marker end_io of a chained bio; bio_endio hands such a bio's completion to its parent.
void bio_chain_endio(bio *b) { bio_die("bio_chain_endio called directly", b); }

// bio_remaining_done: false while chained completions are still owed.
bool remaining_done(bio *b)
{
	if (!(b->bi_flags.load() & BIO_CHAIN))
		return true;
	if (b->__bi_remaining.load() <= 0)
		bio_die("bio_endio of a chained bio with no completion left", b);
	if (b->__bi_remaining.fetch_sub(1) == 1) {
		b->bi_flags.fetch_and(static_cast<unsigned short>(~BIO_CHAIN));
		return true;
	}
	return false;
}

} // namespace

bio *bio_alloc_kernel(block_device *bdev, unsigned int nr_vecs, unsigned int opf)
{
	might_sleep("bio_alloc");
	if (nr_vecs > BIO_MAX_VECS)
		die("kernel bio with more than BIO_MAX_VECS vectors");
	return bio_make(bdev, nr_vecs, opf, &fs_bio_set);
}

void bio_handed_on(bio *b)
{
	b->sim_reserve_holder.store(nullptr);
}

bool bio_is_live(const bio *b)
{
	std::lock_guard<std::mutex> guard(live_lock);
	return live_bios.count(b) != 0;
}

std::string bio_leak_report()
{
	std::lock_guard<std::mutex> guard(live_lock);
	std::string report;
	for (const bio *b : live_bios) {
		char line[160];
		std::snprintf(line, sizeof line, "bio leaked: %p op %u sector %llu size %u\n", static_cast<const void *>(b),
			      b->bi_opf & REQ_OP_MASK, b->bi_iter.bi_sector, b->bi_iter.bi_size);
		report += line;
		delete b;
	}
	live_bios.clear();
	fs_bio_set.bios_out.store(0);
	fs_bio_set.reserve_out = 0;
	for (const bio_set *bs : live_bio_sets) {
		char line[64];
		std::snprintf(line, sizeof line, "bio set leaked: %p\n", static_cast<const void *>(bs));
		report += line;
		delete bs;
	}
	live_bio_sets.clear();
	return report;
}

void bio_end_status(bio *b, kapi_blk_status_t status)
{
	b->bi_status = status;
	kapi_bio_endio(b);
}

} // namespace sim

using namespace sim;

extern "C" {

kapi_sector_t kapi_bio_sector(const bio *b) { return b->bi_iter.bi_sector; }
void kapi_bio_set_sector(bio *b, kapi_sector_t sector) { b->bi_iter.bi_sector = sector; }
unsigned int kapi_bio_size(const bio *b) { return b->bi_iter.bi_size; }
unsigned int kapi_bio_opf(const bio *b) { return b->bi_opf; }
void kapi_bio_set_opf(bio *b, unsigned int opf) { b->bi_opf = opf; }
block_device *kapi_bio_bdev(const bio *b) { return b->bi_bdev; }

void kapi_bio_set_dev(bio *b, block_device *bdev)
{
	b->bi_flags.fetch_and(static_cast<unsigned short>(~BIO_REMAPPED));
	b->bi_bdev = bdev;
	b->bi_blkg.disk = bdev ? bdev->bd_disk : nullptr; // the charge keeps its group, on the new queue
}

void *kapi_bio_private(const bio *b) { return b->bi_private; }
void kapi_bio_set_private(bio *b, void *private_data) { b->bi_private = private_data; }
kapi_bio_end_io_fn kapi_bio_end_io(const bio *b) { return b->bi_end_io; }

void kapi_bio_set_end_io(bio *b, kapi_bio_end_io_fn end_io)
{
	b->bi_end_io = end_io;
	b->sim_completion_owed.store(true);
}

kapi_blk_status_t kapi_bio_status(const bio *b) { return b->bi_status; }
void kapi_bio_set_status(bio *b, kapi_blk_status_t status) { b->bi_status = status; }
bio *kapi_bio_next(const bio *b) { return b->bi_next; }
void kapi_bio_set_next(bio *b, bio *next) { b->bi_next = next; }

void kapi_bio_reset_iter(bio *b, unsigned int size)
{
	b->bi_iter.bi_idx = 0;
	b->bi_iter.bi_bvec_done = 0;
	b->bi_iter.bi_size = size;
}

bio *kapi_bio_alloc(block_device *bdev, unsigned short nr_vecs, unsigned int opf, kapi_gfp_t gfp, bio_set *bs)
{
	return bio_new(bdev, nr_vecs, opf, gfp, bs ? bs : &fs_bio_set, "bio_alloc_bioset");
}

void kapi_bio_put(bio *b)
{
	{
		std::lock_guard<std::mutex> guard(live_lock);
		if (!live_bios.erase(b))
			bio_die("bio_put of a freed bio", b);
	}
	if (b->sim_in_flight.load())
		bio_die("bio_put of a bio in flight", b);
	if (b->sim_from_reserve) {
		std::lock_guard<std::mutex> guard(live_lock);
		--b->bi_pool->reserve_out;
		reserve_freed.notify_all();
	}
	b->bi_pool->bios_out.fetch_sub(1);
	delete b;
}

unsigned int kapi_bio_add_page(bio *b, page *pg, unsigned int len, unsigned int off)
{
	if (b->bi_flags.load() & BIO_CLONED)
		return 0;
	if (len == 0 || off + len > KAPI_PAGE_SIZE || off + len < off)
		bio_die("bio_add_page beyond the end of an order-0 page", b);
	if (b->bi_iter.bi_size > 0xffffffffu - len)
		return 0;
	if (b->bi_vcnt > 0) {
		bio_vec &last = b->bi_io_vec[b->bi_vcnt - 1];
		if (last.bv_page == pg && last.bv_offset + last.bv_len == off) {
			last.bv_len += len;
			b->bi_iter.bi_size += len;
			return len;
		}
	}
	if (b->bi_vcnt >= b->bi_max_vecs)
		return 0;
	b->bi_io_vec[b->bi_vcnt++] = bio_vec{pg, len, off};
	b->bi_iter.bi_size += len;
	return len;
}

void kapi_bio_associate_root_blkg(bio *b)
{
	if (!b->bi_bdev)
		bio_die("root cgroup association of a bio without a device", b);
	b->bi_blkg = bio_blkg{b->bi_bdev->bd_disk, true};
}

void kapi_bio_endio(bio *b)
{
	for (;;) {
		require_live(b, "bio_endio of a freed bio");
		if (!remaining_done(b))
			return;
		if (!b->sim_completion_owed.exchange(false))
			bio_die("bio completed twice", b);
		b->sim_in_flight.store(false);
		b->bi_blkg = bio_blkg{}; // the charge ends with the I/O
		if (b->bi_end_io != bio_chain_endio)
			break;
		bio *parent = static_cast<bio *>(b->bi_private);
		if (b->bi_status && !parent->bi_status)
			parent->bi_status = b->bi_status;
		kapi_bio_put(b);
		b = parent;
	}
	if (b->bi_end_io)
		b->bi_end_io(b);
}

void kapi_bio_inc_remaining(bio *b)
{
	b->__bi_remaining.fetch_add(1);
	b->sim_completion_owed.store(true);
}

bio *kapi_bio_split(bio *b, int sectors, kapi_gfp_t gfp, bio_set *bs)
{
	if (!bs)
		bio_die("bio_split without a bio set", b);
	// Later kernels refuse the split; 6.12 makes two writes of it, each atomic on its own.
	if (b->bi_opf & KAPI_REQ_ATOMIC)
		bio_die("bio_split of an atomic write", b);
	if (sectors <= 0 || static_cast<unsigned int>(sectors) >= (b->bi_iter.bi_size >> 9)) {
		kapi_printk(KAPI_LOG_WARNING, "WARNING: bio_split of %d sectors from a bio of %u sectors\n", sectors,
			    b->bi_iter.bi_size >> 9);
		return nullptr;
	}
	bio *split = bio_new(b->bi_bdev, 0, b->bi_opf, gfp, bs, "bio_split");
	if (!split)
		return nullptr;
	split->bi_flags.store(static_cast<unsigned short>(BIO_CLONED | (b->bi_flags.load() & BIO_REMAPPED)));
	split->bi_iter = b->bi_iter;
	split->bi_io_vec = b->bi_io_vec;
	split->bi_blkg = b->bi_blkg;
	split->bi_iter.bi_size = static_cast<unsigned int>(sectors) << 9;
	b->bi_iter.bi_sector += static_cast<unsigned int>(sectors);
	iter_advance(b, &b->bi_iter, split->bi_iter.bi_size);
	return split;
}

void kapi_bio_chain(bio *b, bio *parent)
{
	if (b->bi_private || b->bi_end_io)
		bio_die("bio_chain of a bio that has its own end_io or private data", b);
	b->bi_private = parent;
	b->bi_end_io = bio_chain_endio;
	parent->bi_flags.fetch_or(BIO_CHAIN);
	parent->__bi_remaining.fetch_add(1);
}

int kapi_bio_for_each_segment(bio *b, int (*fn)(void *arg, const kapi_bio_segment *seg), void *arg)
{
	if (carries_no_data(b))
		bio_die("segments of a bio that carries no data", b);
	bvec_iter iter = b->bi_iter;
	while (iter.bi_size > 0) {
		const bio_vec &bv = b->bi_io_vec[iter.bi_idx];
		unsigned int left_in_vec = bv.bv_len - iter.bi_bvec_done;
		kapi_bio_segment seg{bv.bv_page, bv.bv_offset + iter.bi_bvec_done,
				     left_in_vec < iter.bi_size ? left_in_vec : iter.bi_size};
		if (int stop = fn(arg, &seg))
			return stop;
		iter_advance(b, &iter, seg.len);
	}
	return 0;
}

void kapi_bio_for_each_segment_all(bio *b, void (*fn)(void *arg, const kapi_bio_segment *seg), void *arg)
{
	if (b->bi_flags.load() & BIO_CLONED)
		bio_die("bio_for_each_segment_all on a cloned bio", b);
	for (unsigned int i = 0; i < b->bi_vcnt; i++) {
		kapi_bio_segment seg{b->bi_io_vec[i].bv_page, b->bi_io_vec[i].bv_offset, b->bi_io_vec[i].bv_len};
		fn(arg, &seg);
	}
}

bio_set *kapi_bioset_create(unsigned int pool_size)
{
	might_sleep("bioset_init");
	bio_set *bs = new bio_set;
	bs->pool_size = pool_size;
	std::lock_guard<std::mutex> guard(live_lock);
	live_bio_sets.insert(bs);
	return bs;
}

void kapi_bioset_destroy(bio_set *bs)
{
	if (!bs)
		return;
	if (bs->bios_out.load() != 0)
		die("bioset_exit while bios allocated from the set are still live");
	{
		std::lock_guard<std::mutex> guard(live_lock);
		if (!live_bio_sets.erase(bs))
			die("bioset_exit of a bio set that is not live");
	}
	delete bs;
}

} // extern "C"
