// memory.h: allocation-failure injection and live-object accounting of the sim's
// allocators, so that a test can fail any allocation site and prove nothing leaks, and a
// count of the sleeping allocations made while a given lock is held.
// The block layer's bio allocations take part through allocation_fails(AllocKind::bio).
#pragma once
#include "driver/kapi.h"

namespace sim {

enum class AllocKind { any, kmalloc, slab, page, bio };

// Every allocation of kind (any: of every kind) fails while on.
void fail_allocations(AllocKind kind, bool on);
// The nth allocation from now (1 = the next) of kind fails, once.
void fail_nth_allocation(unsigned long nth, AllocKind kind = AllocKind::any);
// Every kmalloc larger than size fails from now on, as one of high order can when memory is
// fragmented; 0 ends it (the kernel's largest kmalloc, 4 MiB, still holds).
void fail_kmalloc_above(unsigned long size);
// Allocations of kind attempted since the last reset, failed ones included.
unsigned long allocation_count(AllocKind kind = AllocKind::any);
// Sleeping allocations (their mode may wait in reclaim) made by a thread that holds lock,
// counted from this call on; null stops the watch. For a lock every writer takes, where
// one such wait stalls them all.
void count_sleeping_allocations_under(const void *lock);
unsigned long sleeping_allocations_under_lock();
// Counts one attempt of kind and says whether it must fail (for the sim's allocators).
bool allocation_fails(AllocKind kind);
// Whether every allocation of kind fails now (fail_allocations), counting no attempt: while
// pages fail, bio sets serve from their reserves.
bool allocations_failing(AllocKind kind);

// Objects allocated and not yet freed.
struct LiveObjects {
	unsigned long kmalloc = 0;
	unsigned long slab_objects = 0;
	unsigned long slab_caches = 0;
	unsigned long pages = 0;
	unsigned long kmalloc_bytes = 0; // as asked for, before the kernel rounds them up
	unsigned long slab_bytes = 0;    // the objects', by their caches' sizes
	unsigned long total() const { return kmalloc + slab_objects + slab_caches + pages; }
};
LiveObjects live_objects();
// The most pages that were live at once since the last reset (of the sim or of the peak).
unsigned long peak_live_pages();
void reset_peak_live_pages();

// The context rules of an allocation with mode gfp by what (kmalloc, alloc_page, bio_alloc):
// a mode that may sleep must be allowed to sleep here, and a mode whose reclaim may start
// I/O (GFP_KERNEL, GFP_NOFS) is refused inside a bio's submission or completion. Aborts
// with the call site when a rule is broken.
void check_gfp(kapi_gfp_t gfp, const char *what);

} // namespace sim
