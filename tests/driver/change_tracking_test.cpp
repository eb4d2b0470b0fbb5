// change_tracking_test.cpp: change-tracking records: the lookups by bio and by session, starting
// a record, and the marks that say a device's change history is broken.
#include <gtest/gtest.h>

#include "registry_fixture.h"

namespace {


// Disk (8,0) with two tracked partitions.
class CtsTest : public registry::RegistryTest {
protected:
	void SetUp() override
	{
		RegistryTest::SetUp();
		disk_ = make_disk(8, 0, {{2048, 2048}, {4096, 2048}});
		p1_ = add_cts(sim::disk_bdev(disk_, 1));
		p2_ = add_cts(sim::disk_bdev(disk_, 2));
	}

	ct_session *lookup(kapi_sector_t sector)
	{
		return get_cts_session_bio(place_of(make_bio(sim::disk_bdev(disk_, 0), sector, 4096)));
	}

	int listed(ct_session *cts)
	{
		int n = 0;
		ct_session *pos;
		list_for_each_entry(pos, &ct_list_head, list)
			n += pos == cts;
		return n;
	}

	gendisk *disk_ = nullptr;
	ct_session *p1_ = nullptr;
	ct_session *p2_ = nullptr;
};

// A write is charged to the first tracked device it writes into (8-sector bios here).
TEST_F(CtsTest, BioFindsTheFirstRecordItWritesInto)
{
	struct Case {
		kapi_sector_t sector;
		int p1_missed;
		int expected; // 0 none, 1 p1, 2 p2
	} cases[] = {
		{2040, 0, 0}, // ends just before p1
		{2047, 0, 1}, // starts before p1 and runs into it: p1 was written
		{2048, 0, 1},
		{4096, 0, 2}, // the first sector of p2 is p2's, not the end of p1's
		{6143, 0, 2},
		{6144, 0, 0}, // just past p2
		// The first match has missed writes: no record, even though p2 also matches.
		{4090, 1, 0},
		{4096, 1, 2},
	};
	for (const Case &c : cases) {
		atomic_set(&p1_->missed_write, c.p1_missed);
		ct_session *want = c.expected == 1 ? p1_ : c.expected == 2 ? p2_ : nullptr;
		EXPECT_EQ(lookup(c.sector), want) << c.sector << "/" << c.p1_missed;
	}
}

TEST_F(CtsTest, SessionFindsTheRecordOfExactlyItsDeviceWhateverItsErrorFlag)
{
	cow_session *cs1 = add_session(sim::disk_bdev(disk_, 1), 1);
	cow_session *cs2 = add_session(sim::disk_bdev(disk_, 2), 2);
	cow_session *whole = add_session(sim::disk_bdev(disk_, 0), 3);
	cts_set_error(p1_);
	EXPECT_EQ(get_cts_session_cs(cs1), p1_);
	EXPECT_EQ(get_cts_session_cs(cs2), p2_);
	EXPECT_EQ(get_cts_session_cs(whole), nullptr);
}

TEST_F(CtsTest, StartingAStartedRecordChangesNothing)
{
	ct_session *fresh = add_cts(sim::disk_bdev(disk_, 0), false);
	EXPECT_EQ(listed(fresh), 0);
	for (int i = 0; i < 2; i++) {
		sem_guard guard(&session_list_lock);
		start_cts(fresh);
	}
	EXPECT_EQ(listed(fresh), 1);
	EXPECT_EQ(atomic_read(&fresh->started), 1);
	EXPECT_EQ(listed(p1_), 1);
}

TEST_F(CtsTest, ErrorAllMarksOnlyStartedRecordsEachWithItsMessage)
{
	// Listed but not (yet) marked started, as during a start: it is left alone.
	atomic_set(&p2_->started, 0);
	error_all_cts();
	EXPECT_EQ(atomic_read(&p1_->missed_write), 1);
	EXPECT_EQ(atomic_read(&p2_->missed_write), 0);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, "zsv: INFO: CTS has been disabled 8.0[2048+2048]"));
	EXPECT_FALSE(sim::log_has(KAPI_LOG_INFO, "zsv: INFO: CTS has been disabled 8.0[4096+2048]"));
	cts_clear_error(p1_);
	EXPECT_EQ(atomic_read(&p1_->missed_write), 0);
}

TEST_F(CtsTest, ErrorFlagHelpersIgnoreNull)
{
	cts_set_error(nullptr);
	cts_clear_error(nullptr);
	EXPECT_TRUE(sim::log_lines().empty());
}

TEST_F(CtsTest, ClearAllMarksTheRecordsOfRunningSessionsOnly)
{
	clear_all_cts(); // no sessions yet
	EXPECT_EQ(atomic_read(&p1_->missed_write), 0);
	EXPECT_EQ(atomic_read(&p2_->missed_write), 0);

	cow_session *running = add_session(sim::disk_bdev(disk_, 1), 1, CTS);
	running->cts = p1_;
	// p2's session has stopped: its record is still listed but no session points at it.
	clear_all_cts();
	EXPECT_EQ(atomic_read(&p1_->missed_write), 1);
	EXPECT_EQ(atomic_read(&p2_->missed_write), 0);
	EXPECT_TRUE(sim::log_lines().empty());
}

TEST_F(CtsTest, FreeingARecordUnlinksIt)
{
	forget_cts();
	free_cts(p1_);
	EXPECT_EQ(lookup(2048), nullptr);
	EXPECT_EQ(lookup(5000), p2_);
	free_cts(p2_);
	EXPECT_TRUE(list_empty(&ct_list_head));
}

} // namespace
