// SPDX-License-Identifier: GPL-2.0
/* kapi_memory.c: kmalloc, slab caches and single pages for the driver. */
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include "kapi.h"
#include "kapi_gfp.h"

// Forwards the driver's heap, slab cache and page requests to the kernel's allocators, translating
// each allocation mode with kapi_to_gfp; memory must go back through the free call of the family
// it came from.
void *kapi_kmalloc(unsigned long size, kapi_gfp_t gfp)
{
	return kmalloc(size, kapi_to_gfp(gfp));
}

void *kapi_kzalloc(unsigned long size, kapi_gfp_t gfp)
{
	return kzalloc(size, kapi_to_gfp(gfp));
}

void kapi_kfree(const void *p)
{
	kfree(p);
}

struct kmem_cache *kapi_kmem_cache_create(const char *name, unsigned int size, unsigned int flags)
{
	slab_flags_t slab_flags = 0;

	// Flags are mapped bit by bit, so a bit not tested here is dropped without an error.
	if (flags & KAPI_SLAB_HWCACHE_ALIGN)
		slab_flags |= SLAB_HWCACHE_ALIGN;
	if (flags & KAPI_SLAB_RECLAIM_ACCOUNT)
		slab_flags |= SLAB_RECLAIM_ACCOUNT;
	// Alignment 0 keeps the slab default; with no constructor, new objects hold undefined
	// contents.
	return kmem_cache_create(name, size, 0, slab_flags, NULL);
}

void kapi_kmem_cache_destroy(struct kmem_cache *cache)
{
	kmem_cache_destroy(cache);
}

void *kapi_kmem_cache_alloc(struct kmem_cache *cache, kapi_gfp_t gfp)
{
	return kmem_cache_alloc(cache, kapi_to_gfp(gfp));
}

void kapi_kmem_cache_free(struct kmem_cache *cache, void *obj)
{
	kmem_cache_free(cache, obj);
}

struct page *kapi_alloc_page(kapi_gfp_t gfp)
{
	return alloc_page(kapi_to_gfp(gfp));
}

void kapi_free_page(struct page *page)
{
	__free_page(page);
}

// kapi_to_gfp never adds __GFP_HIGHMEM, so pages from kapi_alloc_page have a kernel address
// without kmap.
void *kapi_page_address(struct page *page)
{
	return page_address(page);
}

unsigned long kapi_page_private(struct page *page)
{
	return page_private(page);
}

void kapi_set_page_private(struct page *page, unsigned long value)
{
	set_page_private(page, value);
}
