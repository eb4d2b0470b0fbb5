// copy_pages.cpp: the pool of copy pages (copy_pages.h). One lock round per call, so that a
// copy of a run of blocks takes and gives back all of its pages at once.
#include "copy_pages.h"

void init_copy_pages(copy_pages *pool)
{
	kapi_spin_lock_init(&pool->lock, "copy_pages_lock");
	spin_guard guard(&pool->lock);
	pool->count = 0;
}

unsigned take_copy_pages(copy_pages *pool, page **out, unsigned n)
{
	spin_guard guard(&pool->lock);
	const unsigned taken = n < pool->count ? n : pool->count;
	pool->count -= taken;
	for (unsigned i = 0; i < taken; i++)
		out[i] = pool->kept[pool->count + i];
	return taken;
}

void give_back_copy_pages(copy_pages *pool, page *const *pages, unsigned n)
{
	unsigned kept;
	{
		spin_guard guard(&pool->lock);
		const unsigned room = COPY_POOL_PAGES - pool->count;
		kept = n < room ? n : room;
		for (unsigned i = 0; i < kept; i++)
			pool->kept[pool->count + i] = pages[i];
		pool->count += kept;
	}
	for (unsigned i = kept; i < n; i++)
		kapi_free_page(pages[i]);
}

void empty_copy_pages(copy_pages *pool)
{
	page *pages[64];
	while (const unsigned n = take_copy_pages(pool, pages, sizeof(pages) / sizeof(pages[0])))
		for (unsigned i = 0; i < n; i++)
			kapi_free_page(pages[i]);
}
