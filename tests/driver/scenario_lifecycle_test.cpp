// scenario_lifecycle_test.cpp: whole snapshot sessions as a client runs them: start, lend
// the IO thread, confirm it, overwrite the origin, read the frozen image back through the
// snapshot device, stop; on whole disks, on partitions, with two sessions at once, and
// with change tracking carried from one session to the next.
#include "snapshot_client.h"

#include "driver/change_records.h"
#include "driver/change_tracking.h"
#include "driver/interposer.h"

namespace snaptest {
namespace {

constexpr unsigned kSda = 8;

class Lifecycle : public SnapshotFixture {};

TEST_F(Lifecycle, SnapshotShowsTheImageOfTheFreezeWhileTheOriginChanges)
{
	gendisk *disk = make_disk("sda", kSda, 4096);
	block_device *origin = sim::disk_bdev(disk);
	sim::mount(origin, kBlock);
	const block_device_operations *own_table = kapi_disk_fops(disk);

	const int id = start(origin, USER_SPACE_FILE);
	ASSERT_EQ(id, 1);
	EXPECT_TRUE(logged_info("starting new session on device:(8,0)."));
	EXPECT_TRUE(logged_info("session started for device:(8,0) with session id: zsv1"));
	LentThread &lent = lend_thread(id);
	ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id), 0);

	const unsigned long long overwritten[] = {3, 40, 41};
	for (unsigned long long blk : overwritten)
		ASSERT_EQ(write_origin(origin, blk * kSectorsPerBlock, filled(0xa5)), KAPI_BLK_STS_OK);
	// A second write to a block already preserved must not replace the preserved copy.
	ASSERT_EQ(write_origin(origin, 3 * kSectorsPerBlock, filled(0x5a)), KAPI_BLK_STS_OK);

	for (unsigned long long blk : {3ull, 5ull, 40ull, 41ull, 511ull})
		EXPECT_EQ(read_snapshot(id, blk * kSectorsPerBlock, kBlock), original_block(blk)) << "block " << blk;
	std::vector<unsigned char> live(kBlock);
	sim::disk_raw_read(disk, 3 * kBlock, live.data(), kBlock);
	EXPECT_EQ(live, filled(0x5a));
	EXPECT_EQ(session_error(id), "");

	EXPECT_EQ(stop(id), 0);
	lent.thread->join();
	EXPECT_EQ(lent.result, 0);
	EXPECT_TRUE(logged_info("stopping zsv session zsv1."));
	EXPECT_TRUE(logged_info("zsv session zsv1 stopped."));
	EXPECT_EQ(sim::file_refs(lent.backing.file), 1) << "the IO thread keeps no reference on the backing file";
	// The origin's own submit function is back once the last session went.
	EXPECT_EQ(kapi_disk_fops(disk), own_table);
	EXPECT_EQ(find_ssb(disk), nullptr);
}

TEST_F(Lifecycle, StopReturnsTheRecordedBackingFileAndTheActiveCount)
{
	block_device *origin = sim::disk_bdev(make_disk("sda", kSda, 4096));
	sim::mount(origin, kBlock);
	const int id = start(origin, USER_SPACE_FILE, "/backups/vol");
	ASSERT_EQ(id, 1);
	snap_shot_request request = {};
	request.id = id;
	EXPECT_EQ(command(ZSV_StopZV, &request), 0);
	EXPECT_STREQ(request.backing_file, "/backups/vol.cow_zsv1");
	EXPECT_EQ(request.active_sessions, 0);
}

// Partitions of one disk: p1 sectors [2048, 6144), p2 [6144, 10240).
class Partitions : public SnapshotFixture {
protected:
	void SetUp() override
	{
		SnapshotFixture::SetUp();
		disk_ = make_disk("sdb", kSda, 12288, {{2048, 4096}, {6144, 4096}});
		p1_ = sim::disk_bdev(disk_, 1);
		p2_ = sim::disk_bdev(disk_, 2);
		sim::mount(p1_, kBlock);
		sim::mount(p2_, kBlock);
	}
	static unsigned long long disk_block(block_device *part, unsigned long long blk)
	{
		return part->bd_start_sect / kSectorsPerBlock + blk;
	}
	gendisk *disk_ = nullptr;
	block_device *p1_ = nullptr;
	block_device *p2_ = nullptr;
};

TEST_F(Partitions, WholeDiskWritesArePreservedForThePartitionSessionTheyFallInto)
{
	const int id1 = start(p1_);
	const int id2 = start(p2_);
	ASSERT_EQ(id1, 1);
	ASSERT_EQ(id2, 2);
	lend_thread(id1);
	lend_thread(id2);
	ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id1), 0);
	ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id2), 0);

	block_device *whole = sim::disk_bdev(disk_);
	// Block 2 of p2 through the whole disk, block 7 of p1 through the partition, and the
	// last block of p1 through the whole disk.
	ASSERT_EQ(write_origin(whole, disk_block(p2_, 2) * kSectorsPerBlock, filled(0x11)), KAPI_BLK_STS_OK);
	ASSERT_EQ(write_origin(p1_, 7 * kSectorsPerBlock, filled(0x22)), KAPI_BLK_STS_OK);
	ASSERT_EQ(write_origin(whole, disk_block(p1_, 511) * kSectorsPerBlock, filled(0x33)), KAPI_BLK_STS_OK);
	// The first sector of p2 is also p1's inclusive end: it falls into both sessions, and
	// p1 has no block there to preserve.
	ASSERT_EQ(write_origin(whole, p2_->bd_start_sect, filled(0x44)), KAPI_BLK_STS_OK);

	EXPECT_EQ(read_snapshot(id2, 2 * kSectorsPerBlock, kBlock), original_block(disk_block(p2_, 2)));
	EXPECT_EQ(read_snapshot(id2, 0, kBlock), original_block(disk_block(p2_, 0)));
	EXPECT_EQ(read_snapshot(id1, 7 * kSectorsPerBlock, kBlock), original_block(disk_block(p1_, 7)));
	EXPECT_EQ(read_snapshot(id1, 511 * kSectorsPerBlock, kBlock), original_block(disk_block(p1_, 511)));
	EXPECT_EQ(session_error(id1), "");
	EXPECT_EQ(session_error(id2), "");
}

TEST_F(Partitions, StoppingOneOfTwoSessionsLeavesTheOtherIntercepted)
{
	const int id1 = start(p1_);
	const int id2 = start(p2_);
	ASSERT_GT(id2, 0);
	lend_thread(id1);
	lend_thread(id2);
	ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id2), 0);
	ASSERT_EQ(stop(id1), 0);

	saved_sb *ssb = find_ssb(disk_);
	ASSERT_NE(ssb, nullptr);
	EXPECT_EQ(atomic_read(&ssb->mapped), 1);
	ASSERT_EQ(write_origin(p2_, 9 * kSectorsPerBlock, filled(0x66)), KAPI_BLK_STS_OK);
	EXPECT_EQ(read_snapshot(id2, 9 * kSectorsPerBlock, kBlock), original_block(disk_block(p2_, 9)));
}

TEST_F(Partitions, AWriteInTwoSessionsIsRecordedOnceAgainstTheFirstThatTracks)
{
	ASSERT_EQ(start(p1_, USER_SPACE_FILE), 1);
	ASSERT_EQ(start(p2_, USER_SPACE_FILE | CTS), 2);
	// p2's first sector is p1's inclusive end as well: the write falls into both sessions.
	ASSERT_EQ(write_origin(sim::disk_bdev(disk_), p2_->bd_start_sect, filled(0x55)), KAPI_BLK_STS_OK);
	change_record_usr_v2 records[2] = {};
	change_recrod_request_v2 fetch = {};
	fetch.size = 2;
	fetch.cru = records;
	ASSERT_EQ(command(ZSV_UnblockChangeRecords, nullptr), 0);
	ASSERT_EQ(command(ZSV_GetChangedRecordsV2, &fetch), 1);
	EXPECT_EQ(records[0].minor, KAPI_MINOR(p2_->bd_dev));
	EXPECT_EQ(records[0].start_sector, 0u);
}

TEST_F(Partitions, ChangeTrackingGoesOnBetweenSessionsAndIsReusedByTheNext)
{
	const int first = start(p1_, USER_SPACE_FILE | CTS);
	ASSERT_EQ(first, 1);
	ASSERT_EQ(stop(first), 0);
	ASSERT_FALSE(list_empty(&ct_list_head));
	ct_session *cts = list_entry(ct_list_head.next, ct_session, list);

	// No session runs, yet writes of p1 are still recorded.
	ASSERT_EQ(write_origin(p1_, 12 * kSectorsPerBlock, filled(0x77)), KAPI_BLK_STS_OK);
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);

	const int second = start(p1_, USER_SPACE_FILE | CTS);
	ASSERT_EQ(second, 1);
	cow_session *cs = session(second);
	ASSERT_NE(cs, nullptr);
	EXPECT_EQ(cs->cts, cts) << "the device's record is reused";
	EXPECT_EQ(ct_list_head.next->next, &ct_list_head) << "and listed once";
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);

	change_record_usr_v2 records[4] = {};
	change_recrod_request_v2 fetch = {};
	fetch.size = 4;
	fetch.cru = records;
	ASSERT_EQ(write_origin(p1_, 40 * kSectorsPerBlock, filled(0x78)), KAPI_BLK_STS_OK);
	ASSERT_EQ(command(ZSV_UnblockChangeRecords, nullptr), 0);
	ASSERT_EQ(command(ZSV_GetChangedRecordsV2, &fetch), 2);
	// Each as the 64 KiB unit it fell into.
	EXPECT_EQ(records[0].start_sector, 0u);
	EXPECT_EQ(records[1].start_sector, 256u);
	EXPECT_EQ(records[1].num_sectors, 128u);
}

} // namespace
} // namespace snaptest
