// memory.cpp: kmalloc, slab caches and pages of the user-space kernel. Every object is
// recorded until freed, so a free of anything else aborts and leaks can be counted; fresh
// memory is poisoned so that code relying on zeroed memory without kzalloc fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "driver/kapi.h"
#include "sim/context.h"
#include "sim/lock_order.h"
#include "sim/memory.h"
#include "sim/reset.h"
#include "sim/task.h"

struct kmem_cache {
	std::string name;
	unsigned int size;
	unsigned int align;
};

// The descriptor and the memory it describes are two allocations; the descriptor's address is the
// one recorded in Memory::live.
struct page {
	void *address;
	unsigned long private_word;
};

namespace sim {
namespace {
constexpr unsigned long KMALLOC_MAX_SIZE = 4ul << 20; // largest kmalloc of x86-64 SLUB
constexpr unsigned char POISON_FRESH = 0xa5;
constexpr unsigned char POISON_FREED = 0x6b;
// Sizes the arrays indexed by index_of, so it must stay above the value of every AllocKind used
// with them.
constexpr int KIND_COUNT = 5;
// What a kmalloc of 0 bytes returns: not null, yet never recorded and not to be dereferenced.
// kfree has to let it pass before looking up a record.
void *const ZERO_SIZE_PTR = reinterpret_cast<void *>(16);

// A slab record with a null cache stands for a kmem_cache itself, not for an object from one.
struct Record {
	AllocKind kind;
	unsigned long size;
	kmem_cache *cache; // slab objects: their cache
};

// One lock guards all the fields. It is not recursive, so code holding it must not call helpers
// such as record, forget or allocation_fails.
struct Memory {
	std::mutex lock;
	std::unordered_map<const void *, Record> live;
	unsigned long attempts[KIND_COUNT] = {};
	bool failing[KIND_COUNT] = {};
	unsigned long nth_left = 0; // 0: no nth failure armed
	AllocKind nth_kind = AllocKind::any;
	unsigned long largest_kmalloc = KMALLOC_MAX_SIZE; // less while fail_kmalloc_above models fragmentation
	unsigned long live_pages = 0;
	unsigned long peak_pages = 0; // the most live_pages has been since the last reset
	const void *watched_lock = nullptr;
	unsigned long sleeping_under_watched = 0;
};

Memory &memory()
{
	static Memory m;
	return m;
}

int index_of(AllocKind kind) { return static_cast<int>(kind); }

// GFP_KERNEL and GFP_NOFS carry __GFP_IO (GFP_KERNEL __GFP_FS too): their reclaim may write
// pages out and wait for that I/O. Inside a bio's submission or completion that I/O can
// queue behind the very bio being handled, so the kernel deadlocks under memory pressure.
void check_reclaim_io(kapi_gfp_t gfp, const char *what)
{
	// A task with a bio_list counts as submitting; outside both submission and completion these
	// modes pass.
	const Task *task = current();
	const bool submitting = task && task->bio_list;
	if (!submitting && !in_completion())
		return;
	std::fprintf(stderr, "BUG: %s with %s in a bio's %s: its reclaim may start I/O (use GFP_NOIO)\n", what,
		     (gfp & KAPI_GFP_MODE_MASK) == KAPI_GFP_KERNEL ? "GFP_KERNEL" : "GFP_NOFS",
		     submitting ? "submission" : "completion");
	die(nullptr);
}

bool current_thread_holds(const void *lock)
{
	auto mine = held_by_current_thread();
	std::lock_guard<std::mutex> guard(mine->guard);
	for (const HeldLocks::Entry &e : mine->entries)
		if (e.lock == lock)
			return true;
	return false;
}

void count_if_under_watched_lock()
{
	Memory &m = memory();
	const void *watched;
	{
		// The address is copied out and the lock dropped before the thread's held list is
		// searched, so this lock and that list's guard are never nested here.
		std::lock_guard<std::mutex> g(m.lock);
		watched = m.watched_lock;
	}
	if (!watched || !current_thread_holds(watched))
		return;
	std::lock_guard<std::mutex> g(m.lock);
	++m.sleeping_under_watched;
}

} // namespace

// Sleeping modes are may-sleep calls; unknown modes are a driver bug.
void check_gfp(kapi_gfp_t gfp, const char *what)
{
	switch (gfp & KAPI_GFP_MODE_MASK) {
	case KAPI_GFP_KERNEL:
	case KAPI_GFP_NOFS:
		// These checks run before the caller asks allocation_fails, so a misplaced sleeping
		// allocation is caught, and one under the watched lock counted, even when the allocation
		// is then made to fail.
		might_sleep(what);
		check_reclaim_io(gfp, what);
		count_if_under_watched_lock();
		return;
	// Reclaim under this mode starts no I/O, so it is allowed while a bio is submitted or
	// completed and skips check_reclaim_io.
	case KAPI_GFP_NOIO:
		might_sleep(what);
		count_if_under_watched_lock();
		return;
	case KAPI_GFP_ATOMIC:
	case KAPI_GFP_NOWAIT:
		return;
	default:
		die("allocation with an unknown gfp mode");
	}
}

namespace {

void *raw_alloc(unsigned long size, unsigned long align)
{
	// aligned_alloc wants a multiple of the alignment: 100 bytes aligned to 64 become 163 / 64 *
	// 64 = 128. Only the 100 bytes asked for are poisoned.
	unsigned long rounded = (size + align - 1) / align * align;
	void *p = std::aligned_alloc(align, rounded);
	if (!p)
		die("the host is out of memory");
	std::memset(p, POISON_FRESH, size);
	return p;
}

void record(const void *p, Record r)
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	m.live[p] = r;
	// The peak moves only when the new count passes it, so frees in between leave it alone.
	if (r.kind == AllocKind::page && ++m.live_pages > m.peak_pages)
		m.peak_pages = m.live_pages;
}

// Removes p's record, which must be of one of the kinds accepted; returns it.
Record forget(const void *p, AllocKind expected, AllocKind also, const char *what)
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	// The record is looked up before the memory is touched, so a wrong or repeated free aborts
	// here. Callers that accept a single kind pass it twice.
	auto it = m.live.find(p);
	if (it == m.live.end() || (it->second.kind != expected && it->second.kind != also)) {
		std::string why = std::string(what) + " of an address it did not allocate (or freed twice)";
		die(why.c_str());
	}
	Record r = it->second;
	m.live.erase(it);
	if (r.kind == AllocKind::page)
		--m.live_pages;
	return r;
}

// Frees an object the last test leaked, by the kind of its record.
void release_leaked(const void *p, const Record &r)
{
	// reset_memory calls this with the memory lock held while it walks live, so it neither locks
	// nor erases records.
	switch (r.kind) {
	case AllocKind::page: {
		auto *pg = static_cast<page *>(const_cast<void *>(p));
		std::free(pg->address);
		delete pg;
		return;
	}
	case AllocKind::slab:
		// A cache came from new and needs delete, while its objects came from aligned_alloc and go
		// to free below. The cache pointer is only compared with null, since the cache may already
		// have been released earlier in the same walk.
		if (!r.cache) {
			delete static_cast<kmem_cache *>(const_cast<void *>(p));
			return;
		}
		break;
	default:
		break;
	}
	std::free(const_cast<void *>(p));
}

unsigned long largest_kmalloc()
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	return m.largest_kmalloc;
}

void *kmalloc_poisoned(unsigned long size, kapi_gfp_t gfp)
{
	check_gfp(gfp, "kmalloc");
	// allocation_fails comes first so that oversized and zero-sized requests count as attempts
	// too, and can use up an armed nth failure.
	if (allocation_fails(AllocKind::kmalloc) || size > largest_kmalloc())
		return nullptr;
	if (size == 0)
		return ZERO_SIZE_PTR;
	void *p = raw_alloc(size, 16);
	record(p, Record{AllocKind::kmalloc, size, nullptr});
	return p;
}
} // namespace

void fail_allocations(AllocKind kind, bool on)
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	// Setting AllocKind::any makes every kind fail without changing the flags of the single kinds.
	m.failing[index_of(kind)] = on;
}

void fail_nth_allocation(unsigned long nth, AllocKind kind)
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	// Counts matching attempts from now on; 0 disarms it, and a new call replaces the one before.
	m.nth_left = nth;
	m.nth_kind = kind;
}

void fail_kmalloc_above(unsigned long size)
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	// 0, or a size at or above the normal maximum, restores that maximum. A request of exactly the
	// limit still succeeds.
	m.largest_kmalloc = size && size < KMALLOC_MAX_SIZE ? size : KMALLOC_MAX_SIZE;
}

unsigned long allocation_count(AllocKind kind)
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	return m.attempts[index_of(kind)];
}

bool allocation_fails(AllocKind kind)
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	++m.attempts[index_of(AllocKind::any)];
	++m.attempts[index_of(kind)];
	bool fails = m.failing[index_of(AllocKind::any)] || m.failing[index_of(kind)];
	// With nth_left at 3, two matching attempts lower it to 1 and the third brings it to 0 and
	// fails. At 0 the first test stops the countdown, so the failure happens once.
	if (m.nth_left && (m.nth_kind == AllocKind::any || m.nth_kind == kind) && --m.nth_left == 0)
		fails = true;
	return fails;
}

bool allocations_failing(AllocKind kind)
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	// Reads the standing switches only: no attempt is counted and an armed nth failure is neither
	// reported nor used up.
	return m.failing[index_of(AllocKind::any)] || m.failing[index_of(kind)];
}

void count_sleeping_allocations_under(const void *lock)
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	// The lock is only compared by address, never dereferenced. Each call restarts the count, and
	// null ends the watch.
	m.watched_lock = lock;
	m.sleeping_under_watched = 0;
}

unsigned long sleeping_allocations_under_lock()
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	return m.sleeping_under_watched;
}

unsigned long peak_live_pages()
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	return m.peak_pages;
}

void reset_peak_live_pages()
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	// Starts from the pages still live, not from 0, since the peak cannot lie below the present
	// count.
	m.peak_pages = m.live_pages;
}

LiveObjects live_objects()
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	LiveObjects out;
	for (auto &entry : m.live) {
		switch (entry.second.kind) {
		case AllocKind::kmalloc:
			++out.kmalloc;
			out.kmalloc_bytes += entry.second.size;
			break;
		case AllocKind::slab:
			++(entry.second.cache ? out.slab_objects : out.slab_caches);
			if (entry.second.cache)
				out.slab_bytes += entry.second.size;
			break;
		case AllocKind::page:
			++out.pages;
			break;
		default:
			break;
		}
	}
	return out;
}

void reset_memory()
{
	Memory &m = memory();
	std::lock_guard<std::mutex> g(m.lock);
	// Records stay in the map during the walk and are dropped together afterwards; erasing them
	// here would invalidate the loop's iterator.
	for (auto &entry : m.live)
		release_leaked(entry.first, entry.second);
	m.live.clear();
	m.live_pages = m.peak_pages = 0;
	for (int i = 0; i < KIND_COUNT; ++i) {
		m.attempts[i] = 0;
		m.failing[i] = false;
	}
	m.nth_left = 0;
	m.largest_kmalloc = KMALLOC_MAX_SIZE;
	m.watched_lock = nullptr;
	m.sleeping_under_watched = 0;
}

} // namespace sim

using sim::AllocKind;

extern "C" {

void *kapi_kmalloc(unsigned long size, kapi_gfp_t gfp) { return sim::kmalloc_poisoned(size, gfp); }

void *kapi_kzalloc(unsigned long size, kapi_gfp_t gfp)
{
	void *p = sim::kmalloc_poisoned(size, gfp);
	// The zero-size pointer refers to no memory, so it must not be cleared.
	if (p && p != sim::ZERO_SIZE_PTR)
		std::memset(p, 0, size);
	return p;
}

void kapi_kfree(const void *p)
{
	if (!p || p == sim::ZERO_SIZE_PTR)
		return;
	// Slab objects are accepted as well as kmalloc memory, but a cache shares their record kind
	// and has to be turned away by its null cache field.
	sim::Record r = sim::forget(p, AllocKind::kmalloc, AllocKind::slab, "kfree");
	if (r.kind == AllocKind::slab && !r.cache)
		sim::die("kfree of a slab cache");
	// The length comes from the record, as the caller gives none.
	std::memset(const_cast<void *>(p), sim::POISON_FREED, r.size);
	std::free(const_cast<void *>(p));
}

struct kmem_cache *kapi_kmem_cache_create(const char *name, unsigned int size, unsigned int flags)
{
	sim::might_sleep("kmem_cache_create");
	if (sim::allocation_fails(AllocKind::slab))
		return nullptr;
	auto *cache = new kmem_cache{name, size, (flags & KAPI_SLAB_HWCACHE_ALIGN) ? 64u : 8u};
	sim::record(cache, sim::Record{AllocKind::slab, sizeof(kmem_cache), nullptr});
	return cache;
}

void kapi_kmem_cache_destroy(struct kmem_cache *cache)
{
	sim::might_sleep("kmem_cache_destroy");
	if (!cache)
		return;
	{
		// The scope ends the lock before forget takes it again; holding on to it would deadlock.
		sim::Memory &m = sim::memory();
		std::lock_guard<std::mutex> g(m.lock);
		for (auto &entry : m.live) {
			if (entry.second.cache == cache) {
				std::string why = "kmem_cache_destroy " + cache->name + ": Slab cache still has objects";
				sim::die(why.c_str());
			}
		}
	}
	sim::forget(cache, AllocKind::slab, AllocKind::slab, "kmem_cache_destroy");
	delete cache;
}

void *kapi_kmem_cache_alloc(struct kmem_cache *cache, kapi_gfp_t gfp)
{
	sim::check_gfp(gfp, "kmem_cache_alloc");
	if (sim::allocation_fails(AllocKind::slab))
		return nullptr;
	// A cache of size 0 still gets one byte, so each object has an address of its own to be
	// recorded under; the record keeps size 0.
	void *p = sim::raw_alloc(cache->size ? cache->size : 1, cache->align);
	sim::record(p, sim::Record{AllocKind::slab, cache->size, cache});
	return p;
}

void kapi_kmem_cache_free(struct kmem_cache *cache, void *obj)
{
	if (!obj)
		return;
	sim::Record r = sim::forget(obj, AllocKind::slab, AllocKind::slab, "kmem_cache_free");
	// Compares the cache noted at allocation, which also turns away a cache passed as an object,
	// as its record holds null.
	if (r.cache != cache)
		sim::die("kmem_cache_free of an object from another cache");
	std::memset(obj, sim::POISON_FREED, r.size);
	std::free(obj);
}

struct page *kapi_alloc_page(kapi_gfp_t gfp)
{
	sim::check_gfp(gfp, "alloc_page");
	if (sim::allocation_fails(AllocKind::page))
		return nullptr;
	// The data is page-aligned and poisoned, while the private word starts at 0.
	auto *pg = new page{sim::raw_alloc(KAPI_PAGE_SIZE, KAPI_PAGE_SIZE), 0};
	sim::record(pg, sim::Record{AllocKind::page, sizeof(page), nullptr});
	return pg;
}

void kapi_free_page(struct page *pg)
{
	if (!pg)
		return;
	sim::forget(pg, AllocKind::page, AllocKind::page, "__free_page");
	// The record's size is that of the descriptor, so the length of the data is given here. The
	// data must go before the descriptor that holds its address.
	std::memset(pg->address, sim::POISON_FREED, KAPI_PAGE_SIZE);
	std::free(pg->address);
	delete pg;
}

void *kapi_page_address(struct page *pg) { return pg->address; }
unsigned long kapi_page_private(struct page *pg) { return pg->private_word; }
void kapi_set_page_private(struct page *pg, unsigned long value) { pg->private_word = value; }

} // extern "C"
