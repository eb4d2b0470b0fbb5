// copy_pages.h: a session's pool of pages for the copies of old contents. A first write's
// copy takes its pages from the pool and the copy's store gives them back, so that while
// the session copies, the pages go round without the page allocator (nor the kernel's
// zeroing of each new page). The pool never waits: when it is empty the caller allocates,
// when it is full what is given back is freed. It fills lazily, from the pages given back,
// and is emptied when its session is released.
// It never raises the most pages copies hold at once: a page is allocated only while the
// pool is empty, and a page given back was held already.
#pragma once
#include "kapi.h"
#include "locks.h"

// The most pages a pool keeps: 1 MiB of 4 KiB pages, as many as the store's direct write of
// adjacent copies (at most 1 MiB) gives back at once, so that the next MiB of copies finds
// them; four windows of one write's pass (64 pages each).
constexpr unsigned COPY_POOL_PAGES = 256;

struct copy_pages {
	kapi_spinlock_t lock;
	unsigned count ZSV_GUARDED_BY(lock);
	page *kept[COPY_POOL_PAGES] ZSV_GUARDED_BY(lock);
};

// An empty pool.
void init_copy_pages(copy_pages *pool);
// Moves up to n of the kept pages to out; the number moved, 0 when none is kept. Any
// context: it never sleeps.
[[nodiscard]] unsigned take_copy_pages(copy_pages *pool, page **out, unsigned n);
// Keeps as many of the n pages as there is room for and frees the others. Any context.
void give_back_copy_pages(copy_pages *pool, page *const *pages, unsigned n);
// Frees every kept page: at the session's release, when no copy holds pages any more.
void empty_copy_pages(copy_pages *pool);
