// memory_test.cpp: allocation-failure injection by kind and by position, the attempt
// count a test sweeps with, live-object accounting, and the aborts on frees of memory the
// allocator did not hand out.
#include <gtest/gtest.h>

#include "sim/sim.h"

namespace {

// Exercises the sim's allocators under injected failures and checks its counts of attempts and of
// live objects. The allocators table wraps each way of allocating in a function that allocates and
// frees at once, so the failure tests can run through them uniformly and look only at success.
// Each test has a slab cache from SetUp, which therefore appears in the live counts and must be
// empty again when TearDown destroys it.
class Memory : public ::testing::Test {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		sim::reset();
		cache = kapi_kmem_cache_create("test_cache", 48, KAPI_SLAB_HWCACHE_ALIGN);
		ASSERT_NE(cache, nullptr);
	}
	void TearDown() override { kapi_kmem_cache_destroy(cache); }
	kmem_cache *cache = nullptr;
};

// One allocation of each kind, freed at once; true when it succeeded.
struct Allocator {
	const char *name;
	sim::AllocKind kind;
	bool (*alloc_and_free)(kmem_cache *cache);
};

// Tests index this table, with 0 as a kmalloc and 3 as a page, so the order matters. When an
// allocation fails, the null result still goes to the matching free function, which has to accept
// it.
const Allocator allocators[] = {
	{"kmalloc", sim::AllocKind::kmalloc,
	 [](kmem_cache *) {
		 void *p = kapi_kmalloc(100, KAPI_GFP_KERNEL);
		 kapi_kfree(p);
		 return p != nullptr;
	 }},
	{"kzalloc", sim::AllocKind::kmalloc,
	 [](kmem_cache *) {
		 void *p = kapi_kzalloc(100, KAPI_GFP_NOIO);
		 kapi_kfree(p);
		 return p != nullptr;
	 }},
	{"kmem_cache_alloc", sim::AllocKind::slab,
	 [](kmem_cache *c) {
		 void *p = kapi_kmem_cache_alloc(c, KAPI_GFP_ATOMIC);
		 kapi_kmem_cache_free(c, p);
		 return p != nullptr;
	 }},
	{"alloc_page", sim::AllocKind::page,
	 [](kmem_cache *) {
		 page *p = kapi_alloc_page(KAPI_GFP_NOFS);
		 kapi_free_page(p);
		 return p != nullptr;
	 }},
};

TEST_F(Memory, FailingAKindFailsOnlyThatKind)
{
	for (const Allocator &failing : allocators) {
		sim::fail_allocations(failing.kind, true);
		for (const Allocator &a : allocators) {
			SCOPED_TRACE(std::string(a.name) + " while failing " + failing.name);
			// The comparison is by kind and not by row: kmalloc and kzalloc share one, so failing
			// either makes both fail.
			EXPECT_EQ(a.alloc_and_free(cache), a.kind != failing.kind);
		}
		// Switched off before the next round, or two kinds would be failing at once.
		sim::fail_allocations(failing.kind, false);
	}
	sim::fail_allocations(sim::AllocKind::any, true);
	for (const Allocator &a : allocators)
		EXPECT_FALSE(a.alloc_and_free(cache)) << a.name;
}

TEST_F(Memory, TheNthAllocationFailsOnce)
{
	for (unsigned long nth = 1; nth <= 4; ++nth) {
		SCOPED_TRACE(nth);
		// The count starts at this call and runs across kinds: the loop below uses rows 1, 2, 3,
		// 0, 1, 2. With nth at 3 only the page allocation fails, and attempts 4 to 6 succeed
		// again.
		sim::fail_nth_allocation(nth);
		for (unsigned long i = 1; i <= 6; ++i)
			EXPECT_EQ(allocators[i % 4].alloc_and_free(cache), i != nth) << "allocation " << i;
	}
	// Counting only pages: the kmalloc calls in between do not count.
	sim::fail_nth_allocation(2, sim::AllocKind::page);
	EXPECT_TRUE(allocators[3].alloc_and_free(cache));
	EXPECT_TRUE(allocators[0].alloc_and_free(cache));
	// The second page attempt, although the third allocation overall. The one after it succeeds
	// because the failure fires once.
	EXPECT_FALSE(allocators[3].alloc_and_free(cache));
	EXPECT_TRUE(allocators[3].alloc_and_free(cache));
}

TEST_F(Memory, AttemptsAreCountedByKindFailedOnesIncluded)
{
	// Compared as differences, so whatever SetUp already counted does not matter. One kmalloc and
	// two failed page attempts make 3.
	unsigned long before = sim::allocation_count();
	unsigned long pages_before = sim::allocation_count(sim::AllocKind::page);
	allocators[0].alloc_and_free(cache);
	sim::fail_allocations(sim::AllocKind::page, true);
	allocators[3].alloc_and_free(cache);
	allocators[3].alloc_and_free(cache);
	EXPECT_EQ(sim::allocation_count() - before, 3u);
	EXPECT_EQ(sim::allocation_count(sim::AllocKind::page) - pages_before, 2u);
}

TEST_F(Memory, LiveObjectsAreCountedUntilFreed)
{
	void *k = kapi_kmalloc(10, KAPI_GFP_KERNEL);
	void *s = kapi_kmem_cache_alloc(cache, KAPI_GFP_KERNEL);
	page *p = kapi_alloc_page(KAPI_GFP_KERNEL);
	sim::LiveObjects live = sim::live_objects();
	EXPECT_EQ(live.kmalloc, 1u);
	EXPECT_EQ(live.slab_objects, 1u);
	EXPECT_EQ(live.slab_caches, 1u);
	EXPECT_EQ(live.pages, 1u);
	kapi_kfree(k);
	kapi_kmem_cache_free(cache, s);
	kapi_free_page(p);
	EXPECT_EQ(sim::live_objects().total(), 1u); // the fixture's cache
}

TEST_F(Memory, OnlyKzallocMemoryStartsZeroed)
{
	auto *z = static_cast<unsigned char *>(kapi_kzalloc(64, KAPI_GFP_KERNEL));
	auto *k = static_cast<unsigned char *>(kapi_kmalloc(64, KAPI_GFP_KERNEL));
	page *p = kapi_alloc_page(KAPI_GFP_KERNEL);
	auto *pa = static_cast<unsigned char *>(kapi_page_address(p));
	EXPECT_EQ(reinterpret_cast<unsigned long>(pa) % KAPI_PAGE_SIZE, 0u);
	// The last two must turn false: unzeroed memory has to hold some nonzero byte among its first
	// 64, so that code relying on zeros gets noticed.
	bool z_zero = true, k_zero = true, p_zero = true;
	for (int i = 0; i < 64; ++i) {
		z_zero = z_zero && z[i] == 0;
		k_zero = k_zero && k[i] == 0;
		p_zero = p_zero && pa[i] == 0;
	}
	EXPECT_TRUE(z_zero);
	EXPECT_FALSE(k_zero);
	EXPECT_FALSE(p_zero);
	kapi_set_page_private(p, 0x1234);
	EXPECT_EQ(kapi_page_private(p), 0x1234u);
	kapi_kfree(z);
	kapi_kfree(k);
	kapi_free_page(p);
}

TEST_F(Memory, FreeingWhatWasNotAllocatedAborts)
{
	// What these statements allocate exists only in the child, so the parent has nothing to free.
	EXPECT_DEATH(
		{
			void *p = kapi_kmalloc(8, KAPI_GFP_KERNEL);
			kapi_kfree(p);
			kapi_kfree(p);
		},
		"kfree of an address it did not allocate");
	EXPECT_DEATH(
		{
			kmem_cache *other = kapi_kmem_cache_create("other", 48, 0);
			kapi_kmem_cache_free(other, kapi_kmem_cache_alloc(cache, KAPI_GFP_KERNEL));
		},
		"kmem_cache_free of an object from another cache");
	EXPECT_DEATH(
		{
			kapi_kmem_cache_alloc(cache, KAPI_GFP_KERNEL);
			kapi_kmem_cache_destroy(cache);
		},
		"Slab cache still has objects");
}

TEST_F(Memory, ResetReportsLeakedObjects)
{
	// Leaked on purpose. The slab cache in the expected report is the fixture's own.
	kapi_kmalloc(10, KAPI_GFP_KERNEL);
	std::string left = sim::reset();
	EXPECT_NE(left.find("live objects: 1 kmalloc, 0 slab objects, 1 slab caches, 0 pages"), std::string::npos) << left;
	EXPECT_EQ(sim::live_objects().total(), 0u);
	// The reset took the fixture's cache away too, so TearDown needs a new one to destroy.
	cache = kapi_kmem_cache_create("test_cache", 48, 0);
}

} // namespace
