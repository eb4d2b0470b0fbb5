// session_test.cpp: the session registry: which sessions a bio falls into, the pins the
// lookup takes and drops, the error and shutdown flags, and the small helpers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "registry_fixture.h"

namespace {


// Disk (8,0) with three partitions; the first two have sessions 1 and 2, the third none.
class SessionLookupTest : public registry::RegistryTest {
protected:
	void SetUp() override
	{
		RegistryTest::SetUp();
		disk_ = make_disk(8, 0, {{2048, 2048}, {4096, 2048}, {6400, 1024}});
		p1_ = add_session(sim::disk_bdev(disk_, 1), 1);
		p2_ = add_session(sim::disk_bdev(disk_, 2), 2);
	}

	// Ids of the sessions a write at absolute sector of the whole disk falls into.
	std::set<int> collected_ids(block_device *bdev, kapi_sector_t sector)
	{
		bio *b = make_bio(bdev, sector - kapi_bdev_start_sect(bdev), 4096);
		session_set set;
		u64 n = get_cow_sessions(place_of(b), &set);
		std::set<int> ids;
		for (unsigned i = 0; i < set.count; i++)
			ids.insert(set.nodes[i].cs->clone_id);
		EXPECT_EQ(n, ids.size());
		put_cow_sessions(&set);
		EXPECT_EQ(set.count, 0u);
		return ids;
	}

	gendisk *disk_ = nullptr;
	cow_session *p1_ = nullptr;
	cow_session *p2_ = nullptr;
};

// 8-sector bios on the whole disk.
TEST_F(SessionLookupTest, BioFallsIntoSessionsItStartsInOrRunsIntoEndInclusive)
{
	struct Case {
		kapi_sector_t sector;
		std::set<int> ids;
	} cases[] = {
		{2040, {}},     // ends just before the first partition
		{2047, {1}},    // starts before it and runs into it
		{2048, {1}},    // its first sector
		{4088, {1}},    // its last eight sectors
		{4095, {1, 2}}, // runs from the first partition into the second
		{4096, {1, 2}}, // first sector of the second: also just past the first (inclusive end)
		{6143, {2}},
		{6144, {2}},    // just past the second partition
		{6145, {}},
		{6500, {}},     // the third partition: the disk is intercepted, the partition is not
	};
	for (const Case &c : cases) {
		EXPECT_EQ(collected_ids(sim::disk_bdev(disk_, 0), c.sector), c.ids) << "sector " << c.sector;
		EXPECT_EQ(get_users(p1_), 0u);
		EXPECT_EQ(get_users(p2_), 0u);
	}
}

TEST_F(SessionLookupTest, AnotherDiskWithTheSameMajorMatchesNothing)
{
	gendisk *other = make_disk(8, 16, {{2048, 2048}});
	EXPECT_EQ(collected_ids(sim::disk_bdev(other, 1), 2048), std::set<int>{});
}

TEST_F(SessionLookupTest, StoppingAndInvalidatedSessionsAreSkipped)
{
	struct Case {
		int sd;
		int error;
		std::set<int> ids;
	} cases[] = {{0, 0, {1}}, {1, 0, {}}, {0, 1, {}}, {1, 1, {}}};
	for (const Case &c : cases) {
		atomic_set(&p1_->sd, c.sd);
		atomic_set(&p1_->error, c.error);
		EXPECT_EQ(is_shutdown(p1_), c.sd);
		EXPECT_EQ(is_error(p1_), c.error);
		EXPECT_EQ(is_valid_session(p1_), c.sd == 0 && c.error == 0);
		EXPECT_EQ(collected_ids(sim::disk_bdev(disk_, 1), 2048), c.ids) << c.sd << "/" << c.error;
	}
}

// Collected, the sessions are the lock holder's; a set used past the lock is pinned, once
// however often it asks, until it is put.
TEST_F(SessionLookupTest, EachCollectedSessionIsPinnedOnceWhenAskedUntilTheSetIsPut)
{
	bio *b = make_bio(sim::disk_bdev(disk_, 0), 4096, 4096);
	session_set set;
	ASSERT_EQ(get_cow_sessions(place_of(b), &set), 2u);
	EXPECT_EQ(get_users(p1_), 0u);
	EXPECT_EQ(get_users(p2_), 0u);
	pin_cow_sessions(&set);
	pin_cow_sessions(&set);
	EXPECT_EQ(get_users(p1_), 1u);
	EXPECT_EQ(get_users(p2_), 1u);
	// The interceptor remembers marked blocks on the node; putting the set forgets them.
	set.nodes[0].mark_base = 8;
	set.nodes[0].marks = 0xf;
	set.nodes[0].nr_marked = 4;
	put_cow_sessions(&set);
	EXPECT_EQ(get_users(p1_), 0u);
	EXPECT_EQ(get_users(p2_), 0u);
	EXPECT_EQ(set.count, 0u);
	EXPECT_EQ(set.nodes[0].nr_marked, 0u);
	EXPECT_EQ(set.nodes[0].marks, 0u);
	// Collected again and put without a pin: no pin is dropped that was not taken.
	inc_users(p1_);
	ASSERT_EQ(get_cow_sessions(place_of(b), &set), 2u);
	put_cow_sessions(&set);
	EXPECT_EQ(get_users(p1_), 1u);
	dec_users(p1_);
}

// Leaving a session out would let the write overwrite blocks its snapshot still needs.
TEST_F(SessionLookupTest, CollectingNeedsNoMemory)
{
	bio *b = make_bio(sim::disk_bdev(disk_, 0), 4096, 4096);
	session_set set;
	sim::fail_allocations(sim::AllocKind::any, true);
	const u64 collected = get_cow_sessions(place_of(b), &set);
	put_cow_sessions(&set);
	sim::fail_allocations(sim::AllocKind::any, false);
	EXPECT_EQ(collected, 2u);
	EXPECT_EQ(is_error(p1_) + is_error(p2_), 0);
	EXPECT_EQ(get_users(p1_) + get_users(p2_), 0u);
}

TEST_F(SessionLookupTest, ById)
{
	EXPECT_EQ(get_cow_session_by_id(2), p2_);
	EXPECT_EQ(get_cow_session_by_id(1), p1_);
	EXPECT_EQ(get_cow_session_by_id(3), nullptr);
}

using SessionFlagsTest = SessionLookupTest;

TEST_F(SessionFlagsTest, PinsNeverGoBelowZero)
{
	inc_users(p1_);
	inc_users(p1_);
	dec_users(p1_);
	EXPECT_EQ(get_users(p1_), 1u);
	dec_users(p1_);
	dec_users(p1_);
	EXPECT_EQ(get_users(p1_), 0u);
}

TEST_F(SessionFlagsTest, TheFirstInvalidationReasonIsKept)
{
	invalidate_session(nullptr, "ignored");
	EXPECT_EQ(is_error(p1_), 0);
	invalidate_session(p1_, "COW_REQ COPYING SET BIT");
	invalidate_session(p1_, "FILE IO ERROR");
	EXPECT_EQ(is_error(p1_), 1);
	EXPECT_EQ(atomic_read(&p1_->error), 1);
	EXPECT_STREQ(p1_->errorMsg, "COW_REQ COPYING SET BIT");
	EXPECT_EQ(is_error(p2_), 0);
}

TEST_F(SessionFlagsTest, AReasonLongerThanTheBufferIsCutToIt)
{
	std::string reason(300, 'x');
	invalidate_session(p1_, reason.c_str());
	EXPECT_EQ(std::string(p1_->errorMsg, ZSV_ERROR_MSG_LEN), std::string(ZSV_ERROR_MSG_LEN, 'x'));
}

TEST(SessionHelpers, YfoProcessesAreThoseWhoseNameBeginsWithYfo)
{
	EXPECT_EQ(sim::reset(), "");
	struct Case {
		const char *comm;
		int yfo;
	} cases[] = {{"yfo-agent", 1}, {"yfo", 1}, {"yf", 0}, {"xyfo", 0}, {"test", 0}};
	for (const Case &c : cases) {
		sim::TaskScope scope(sim::task_create(c.comm));
		EXPECT_EQ(is_yfo_process(), c.yfo) << c.comm;
	}
}

TEST(SessionHelpers, TimeDifferenceBorrowsASecondForNegativeNanoseconds)
{
	struct Case {
		kapi_timespec start, end, diff;
	} cases[] = {
		{{10, 900000000}, {12, 100000000}, {1, 200000000}},
		{{5, 100}, {7, 300}, {2, 200}},
		{{3, 0}, {3, 0}, {0, 0}},
		{{3, 999999999}, {4, 0}, {0, 1}},
	};
	for (const Case &c : cases) {
		kapi_timespec out{-1, -1};
		calcTimeDiff(&c.start, &c.end, &out);
		EXPECT_EQ(out.tv_sec, c.diff.tv_sec);
		EXPECT_EQ(out.tv_nsec, c.diff.tv_nsec);
	}
}

} // namespace
