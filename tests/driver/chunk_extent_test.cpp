// chunk_extent_test.cpp: the extent map against a std::map reference, duplicate and
// extreme keys, the slab's life, and allocation failures.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "driver/chunk_extent.h"
#include "sim/memory.h"
#include "sim/sim.h"

namespace {

// Checks a map from unsigned 64-bit keys to values through its add, search and free calls, on
// simulated kernel memory. The fixture creates the slab before the map and releases them in
// reverse order. Tests add keys, look them up and compare the nodes, the live object counts and
// the log. TearDown then demands that no simulated object is left, so a leak on a refusal path
// fails a test whose own checks passed. The slab's creation and destruction are tested without the
// fixture, which would already have created it.
class ChunkExtentTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset();
		ASSERT_EQ(extent_init_slabs(), 1);
		ASSERT_EQ(init_extent_map(&em_), 1);
	}
	void TearDown() override
	{
		free_extent_map(em_);
		extent_destory_slabs();
		EXPECT_EQ(sim::live_objects().total(), 0u) << "the map left memory behind";
	}

	extent_map *em_ = nullptr;
};

TEST_F(ChunkExtentTest, EmptyMapFindsNothing)
{
	for (unsigned long long key : {0ull, 1ull, 12345ull, ~0ull})
		EXPECT_EQ(extent_search(em_, key), nullptr) << key;
}

TEST_F(ChunkExtentTest, SecondAddOfAKeyIsRefusedAndTheFirstValueStays)
{
	// Both ends of the unsigned range and the top bit alone: a signed comparison would take ~0 for
	// -1 and 1 << 63 for the smallest key.
	const unsigned long long keys[] = {0ull, 7ull, ~0ull, 1ull << 63};
	for (unsigned long long key : keys) {
		SCOPED_TRACE(key);
		// The stored values differ from the 99 of the second add (key 0 holds 0x55, key 7 holds
		// 0x52), so an overwrite would show.
		extent_node *first = extent_add(em_, key, key ^ 0x55);
		ASSERT_NE(first, nullptr);
		EXPECT_EQ(first->key, key);
		EXPECT_EQ(first->value, key ^ 0x55);
		unsigned long long slab_before = sim::live_objects().slab_objects;
		EXPECT_EQ(extent_add(em_, key, 99), nullptr);
		EXPECT_EQ(sim::live_objects().slab_objects, slab_before) << "the refused node was not given back";
		extent_node *found = extent_search(em_, key);
		EXPECT_EQ(found, first);
		EXPECT_EQ(found->value, key ^ 0x55);
	}
	EXPECT_TRUE(sim::log_lines().empty()) << "a duplicate key is refused silently";
}

TEST_F(ChunkExtentTest, MatchesAReferenceMapOverRandomKeys)
{
	// The fixed seed repeats the same keys on every run, so a failure can be reproduced.
	std::mt19937_64 rng(20261222);
	std::map<unsigned long long, unsigned long long> reference;
	for (int i = 0; i < 20000; i++) {
		// Small keys collide often, large ones cover the whole unsigned range.
		unsigned long long key = (i % 2) ? rng() % 5000 : rng();
		unsigned long long value = rng();
		// emplace keeps the old value and reports false for a key already present, which is the
		// behaviour expected of extent_add.
		bool fresh = reference.emplace(key, value).second;
		extent_node *node = extent_add(em_, key, value);
		ASSERT_EQ(node != nullptr, fresh) << key;
	}
	for (const auto &[key, value] : reference) {
		extent_node *node = extent_search(em_, key);
		ASSERT_NE(node, nullptr) << key;
		ASSERT_EQ(node->value, value) << key;
	}
	for (int i = 0; i < 20000; i++) {
		// Odd rounds above stored keys below 5000 only, so drawing below 10000 gives a good share
		// of both hits and misses.
		unsigned long long key = rng() % 10000;
		ASSERT_EQ(extent_search(em_, key) != nullptr, reference.count(key) == 1) << key;
	}
	EXPECT_EQ(sim::live_objects().slab_objects, reference.size());
}

TEST_F(ChunkExtentTest, AscendingKeysAreAllFound)
{
	// Sorted input is what turns a search tree without rebalancing into a list. Values run from N
	// down to 1, so no node has the value 0.
	constexpr unsigned long long N = 100000;
	for (unsigned long long key = 0; key < N; key++)
		ASSERT_NE(extent_add(em_, key, N - key), nullptr) << key;
	for (unsigned long long key = 0; key < N; key++) {
		extent_node *node = extent_search(em_, key);
		ASSERT_NE(node, nullptr) << key;
		ASSERT_EQ(node->value, N - key);
	}
	EXPECT_EQ(extent_search(em_, N), nullptr);
}

TEST_F(ChunkExtentTest, NodeAllocationFailureIsLoggedAndLeavesTheMap)
{
	ASSERT_NE(extent_add(em_, 1, 10), nullptr);
	sim::clear_log();
	sim::fail_allocations(sim::AllocKind::slab, true);
	EXPECT_EQ(extent_add(em_, 2, 20), nullptr);
	sim::fail_allocations(sim::AllocKind::slab, false);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: Failed to allocate extent size: 40"));
	EXPECT_EQ(extent_search(em_, 2), nullptr);
	ASSERT_NE(extent_search(em_, 1), nullptr);
	EXPECT_NE(extent_add(em_, 2, 20), nullptr) << "the key was taken by the failed add";
}

TEST_F(ChunkExtentTest, MapCreationFailureLeavesTheTarget)
{
	// A recognisable non-null value, never dereferenced: starting from null, a null written by the
	// failed call would go unnoticed.
	extent_map *untouched = reinterpret_cast<extent_map *>(0x5678);
	extent_map *em = untouched;
	sim::fail_nth_allocation(1, sim::AllocKind::kmalloc);
	EXPECT_EQ(init_extent_map(&em), 0);
	EXPECT_EQ(em, untouched);
}

TEST_F(ChunkExtentTest, FreeingAnEmptyMapFreesOnlyTheMap)
{
	extent_map *em = nullptr;
	ASSERT_EQ(init_extent_map(&em), 1);
	// Taken with the second map already alive beside the fixture's, so one object fewer afterwards
	// means that just this map went.
	unsigned long kmalloc_before = sim::live_objects().kmalloc;
	free_extent_map(em);
	EXPECT_EQ(sim::live_objects().kmalloc, kmalloc_before - 1);
}

TEST(ChunkExtentSlab, CreationFailureIsLoggedAndDestroyIsIdempotent)
{
	sim::reset();
	sim::fail_allocations(sim::AllocKind::slab, true);
	EXPECT_EQ(extent_init_slabs(), 0);
	sim::fail_allocations(sim::AllocKind::slab, false);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: Failed to create extent_node slab!"));
	extent_destory_slabs(); // nothing was created
	ASSERT_EQ(extent_init_slabs(), 1);
	EXPECT_EQ(sim::live_objects().slab_caches, 1u);
	extent_destory_slabs();
	extent_destory_slabs(); // the unload command, then the module's removal
	EXPECT_EQ(sim::live_objects().slab_caches, 0u);
}

} // namespace
