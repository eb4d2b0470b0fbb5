// copy_pages_test.cpp: the pool of copy pages alone: what a take finds after pages were
// given back, the surplus beyond the pool's bound freed, and an emptied pool holding
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "driver/copy_pages.h"
#include "sim/memory.h"
#include "sim/sim.h"

namespace {
unsigned kept_pages(copy_pages *pool)
{
	spin_guard guard(&pool->lock);
	return pool->count;
}

struct PoolCase {
	const char *name;
	unsigned given; // fresh pages given back to an empty pool
	unsigned asked; // then a take of this many
	unsigned kept;  // pages the pool kept of those given
	unsigned taken; // pages the take got
};

void PrintTo(const PoolCase &c, std::ostream *os) { *os << c.name; }

class PoolAlone : public ::testing::TestWithParam<PoolCase> {
protected:
	void SetUp() override { EXPECT_EQ(sim::reset(), ""); }
	void TearDown() override { EXPECT_EQ(sim::reset(), ""); }
};

TEST_P(PoolAlone, KeepsUpToItsBoundAndHandsOutOnlyWhatItKept)
{
	const PoolCase &c = GetParam();
	auto pool = std::make_unique<copy_pages>();
	init_copy_pages(pool.get());
	std::vector<page *> given(c.given);
	for (page *&pg : given) {
		pg = kapi_alloc_page(KAPI_GFP_KERNEL);
		ASSERT_NE(pg, nullptr);
	}
	give_back_copy_pages(pool.get(), given.data(), c.given);
	EXPECT_EQ(kept_pages(pool.get()), c.kept);
	EXPECT_EQ(sim::live_objects().pages, c.kept) << "the surplus is freed";

	std::vector<page *> taken(c.asked, nullptr);
	ASSERT_EQ(take_copy_pages(pool.get(), taken.data(), c.asked), c.taken);
	EXPECT_EQ(kept_pages(pool.get()), c.kept - c.taken);
	taken.resize(c.taken);
	const std::set<page *> distinct(taken.begin(), taken.end());
	EXPECT_EQ(distinct.size(), taken.size()) << "a page handed out twice";
	for (page *pg : taken)
		EXPECT_NE(std::find(given.begin(), given.begin() + c.kept, pg), given.begin() + c.kept)
			<< "a page the pool did not keep";

	give_back_copy_pages(pool.get(), taken.data(), c.taken);
	EXPECT_EQ(kept_pages(pool.get()), c.kept);
	empty_copy_pages(pool.get());
	EXPECT_EQ(kept_pages(pool.get()), 0u);
	EXPECT_EQ(sim::live_objects().pages, 0u);
	page *none = nullptr;
	EXPECT_EQ(take_copy_pages(pool.get(), &none, 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(
	Table, PoolAlone,
	::testing::Values(PoolCase{"empty", 0, 8, 0, 0}, PoolCase{"fewer_kept_than_asked", 10, 64, 10, 10},
			  PoolCase{"more_kept_than_asked", 100, 64, 100, 64},
			  PoolCase{"full", COPY_POOL_PAGES, 64, COPY_POOL_PAGES, 64},
			  PoolCase{"past_the_bound", COPY_POOL_PAGES + 44, COPY_POOL_PAGES + 44, COPY_POOL_PAGES,
				   COPY_POOL_PAGES}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
