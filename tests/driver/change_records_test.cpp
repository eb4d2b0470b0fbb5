// change_records_test.cpp: the change-record queue: what one write records, both fetch
// versions with their waiting, unblocking and tracking flag, the flushes, and releasing
// change-tracking records at unload while records and bios may still point at them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "registry_fixture.h"

namespace {

using registry::make_bio;

void passthrough(bio *b) { kapi_bio_endio(b); }

template <typename Request, typename Element> struct Fetched {
	int result = -100;
	Request request{};
	std::vector<Element> records;
};

// Disk (8,0) whose first partition (8,1) is tracked.
class RecordsTest : public registry::RegistryTest {
protected:
	void SetUp() override
	{
		RegistryTest::SetUp();
		disk_ = make_disk(8, 0, {{2048, 2048}});
		p1_ = sim::disk_bdev(disk_, 1);
		cts_ = add_cts(p1_);
	}

	void write(block_device *bdev, kapi_sector_t sector, unsigned size, ct_session *cts = nullptr, int virt = 0)
	{
		record_change(cts ? cts : cts_, track(make_bio(bdev, sector, size)), virt);
	}

	// A fetch as the client makes it: size elements, pre-filled with a marker to show what is written.
	template <typename Request, typename Element> Fetched<Request, Element> fetch(int size)
	{
		Fetched<Request, Element> f;
		f.records.assign(static_cast<size_t>(size > 0 ? size : 0), Element{});
		for (Element &e : f.records)
			e.num_sectors = 0xdead;
		f.request.size = size;
		f.request.tracking = -1;
		f.request.inqueue = -1;
		f.request.cru = f.records.data();
		auto arg = reinterpret_cast<unsigned long>(&f.request);
		if constexpr (sizeof(Element) == sizeof(change_record_usr))
			f.result = handle_ioctlGetChangedRecords(arg);
		else
			f.result = handle_ioctlGetChangedRecordsV2(arg);
		return f;
	}
	auto fetch_v1(int size) { return fetch<change_recrod_request, change_record_usr>(size); }
	auto fetch_v2(int size) { return fetch<change_recrod_request_v2, change_record_usr_v2>(size); }

	gendisk *disk_ = nullptr;
	block_device *p1_ = nullptr;
	ct_session *cts_ = nullptr;
};

TEST_F(RecordsTest, OneWriteGivesOneRecordRelativeToItsDevice)
{
	gendisk *snapshot = make_disk(121, 3);
	struct Case {
		block_device *bdev;
		kapi_sector_t sector; // relative to bdev
		unsigned bytes;
		int virt;
		change_record_usr_v2 want;
	} cases[] = {
		{p1_, 0, 4096, 0, {8, 1, 0, 8}},  // the partition starts at disk sector 2048
		{p1_, 100, 1000, 0, {8, 1, 100, 2}},
		{p1_, 7, 0, 0, {8, 1, 7, 0}},     // no data
		{sim::disk_bdev(snapshot, 0), 24, 4096, 1, {121, 3, 24, 8}},
	};
	for (const Case &c : cases) {
		write(c.bdev, c.sector, c.bytes, nullptr, c.virt);
		auto f = fetch_v2(1);
		ASSERT_EQ(f.result, 1);
		EXPECT_EQ(f.records[0].major, c.want.major);
		EXPECT_EQ(f.records[0].minor, c.want.minor);
		EXPECT_EQ(f.records[0].start_sector, c.want.start_sector);
		EXPECT_EQ(f.records[0].num_sectors, c.want.num_sectors);
		EXPECT_EQ(f.request.tracking, 1);
		EXPECT_EQ(f.request.inqueue, 0);
	}
}

TEST_F(RecordsTest, VersionOneCutsDeviceNumbersTo16Bits)
{
	gendisk *wide = make_disk(8, 65536, {{2048, 2048}});
	ct_session *cts = add_cts(sim::disk_bdev(wide, 1));
	write(sim::disk_bdev(wide, 1), 0, 512, cts);
	write(sim::disk_bdev(wide, 1), 0, 512, cts);
	auto v1 = fetch_v1(1);
	ASSERT_EQ(v1.result, 1);
	EXPECT_EQ(v1.records[0].minor, 1);
	EXPECT_EQ(v1.request.inqueue, 1);
	auto v2 = fetch_v2(1);
	ASSERT_EQ(v2.result, 1);
	EXPECT_EQ(v2.records[0].minor, 65537u);
}

TEST_F(RecordsTest, RecordsComeOutInWriteOrderEvenForTheSameSectors)
{
	write(p1_, 8, 4096);
	write(p1_, 8, 4096);
	write(p1_, 40, 512);
	auto f = fetch_v2(3);
	ASSERT_EQ(f.result, 3);
	const u64 starts[] = {8, 8, 40}, lengths[] = {8, 8, 1};
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(f.records[i].start_sector, starts[i]) << i;
		EXPECT_EQ(f.records[i].num_sectors, lengths[i]) << i;
	}
}

TEST_F(RecordsTest, AFetchOfZeroTakesNothingAndDoesNotWait)
{
	write(p1_, 0, 4096);
	auto f = fetch_v2(0);
	EXPECT_EQ(f.result, 0);
	EXPECT_EQ(f.request.tracking, 1);
	EXPECT_EQ(f.request.inqueue, 1);
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
}

TEST_F(RecordsTest, AFetchWaitsForItsSizeAndReturnsWhatCameWhenUnblocked)
{
	for (int i = 0; i < 3; i++)
		write(p1_, static_cast<kapi_sector_t>(i) * 8, 4096);
	Fetched<change_recrod_request_v2, change_record_usr_v2> f;
	sim::TaskThread client(sim::task_create("client"), [&] { f = fetch_v2(10); });
	EXPECT_EQ(handle_ioctlUnblockChangeRecords(0), 0);
	client.join();
	ASSERT_EQ(f.result, 3);
	EXPECT_EQ(f.request.inqueue, 0);
	EXPECT_EQ(f.request.size, 10);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(f.records[static_cast<size_t>(i)].start_sector, static_cast<u64>(i) * 8);
	for (size_t i = 3; i < 10; i++)
		EXPECT_EQ(f.records[i].num_sectors, 0u) << i; // unfilled elements come back zero
	EXPECT_EQ(atomic_read(&record_list_unblock), 0);
}

TEST_F(RecordsTest, AWaitingFetchWakesWhenEnoughRecordsAreQueued)
{
	Fetched<change_recrod_request_v2, change_record_usr_v2> f;
	sim::TaskThread client(sim::task_create("client"), [&] { f = fetch_v2(2); });
	write(p1_, 0, 4096);
	write(p1_, 8, 4096);
	client.join();
	EXPECT_EQ(f.result, 2);
}

TEST_F(RecordsTest, ASignalEndsTheWaitWithoutAnError)
{
	write(p1_, 0, 4096);
	sim::Task *client = sim::task_create("client");
	client->sigpending = true;
	Fetched<change_recrod_request_v2, change_record_usr_v2> f;
	sim::TaskThread thread(client, [&] { f = fetch_v2(10); });
	thread.join();
	EXPECT_EQ(f.result, 1);
}

TEST_F(RecordsTest, AnUnblockWithNobodyWaitingReleasesOnlyTheNextFetch)
{
	write(p1_, 0, 4096);
	EXPECT_EQ(handle_ioctlUnblockChangeRecords(0), 0);
	EXPECT_EQ(fetch_v2(10).result, 1);
	// The next one waits again, until records come or it is unblocked.
	Fetched<change_recrod_request_v2, change_record_usr_v2> f;
	sim::TaskThread client(sim::task_create("client"), [&] { f = fetch_v2(2); });
	write(p1_, 8, 4096);
	write(p1_, 16, 4096);
	client.join();
	EXPECT_EQ(f.result, 2);
	EXPECT_EQ(f.records[0].start_sector, 8u);
}

TEST_F(RecordsTest, TrackingIsLostAfterErrorAllEvenWithAnEmptyQueue)
{
	EXPECT_EQ(fetch_v2(0).request.tracking, 1);
	EXPECT_EQ(handle_ioctlErrorCTS(0), 0);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, "zsv: INFO: CTS has been disabled 8.0[2048+2048]"));
	auto f = fetch_v2(0);
	EXPECT_EQ(f.result, 0);
	EXPECT_EQ(f.request.tracking, 0);
}

// A loss is news once. Were it told by every fetch while the device waits for its next
// start, a client could not tell one loss from many, and would take every history since
// (every device's) for broken.
TEST_F(RecordsTest, ALossIsToldByOneFetchOnly)
{
	gendisk *other = make_disk(8, 16);
	block_device *intact = sim::disk_bdev(other, 0);
	ct_session *second = add_cts(intact);
	struct Step {
		const char *what;
		std::function<void()> action;
		int tracking; // of the fetch after it
	};
	const Step steps[] = {
		{"ErrorCTS", [] { EXPECT_EQ(handle_ioctlErrorCTS(0), 0); }, 0},
		{"nothing more", [] {}, 1},
		{"a write to the device still marked", [&] { write(p1_, 0, 4096); }, 1},
		{"a write to a device tracked afresh", [&] {
			 cts_clear_error(second);
			 write(intact, 0, 4096, second);
		 }, 1},
		// Its records queued before a second ErrorCTS are fetched after that loss was told.
		{"a write, then ErrorCTS again", [&] {
			 write(intact, 8, 4096, second);
			 EXPECT_EQ(handle_ioctlErrorCTS(0), 0);
		 }, 0},
		{"nothing more", [] {}, 1},
		// The first device's history, told lost and still marked, is not lost anew.
		{"ErrorCTS with every device already marked", [] { EXPECT_EQ(handle_ioctlErrorCTS(0), 0); }, 1},
		// The start of a new history after the loss was told: the new one is intact.
		{"a new start of the first device", [&] { cts_clear_error(cts_); }, 1},
		{"a write to it", [&] { write(p1_, 8, 4096); }, 1},
	};
	for (const Step &step : steps) {
		SCOPED_TRACE(step.what);
		step.action();
		EXPECT_EQ(handle_ioctlUnblockChangeRecords(0), 0); // the fetch takes what is queued, without waiting
		EXPECT_EQ(fetch_v2(16).request.tracking, step.tracking);
	}
	EXPECT_EQ(fetch_v2(0).request.inqueue, 0);
}

// A start clears the device's mark so that new writes are recorded again; the fetch after
// it must still say that the history before it has a hole, once.
TEST_F(RecordsTest, ALossForgivenByAStartIsStillReportedOnce)
{
	cts_set_error(cts_);
	cts_clear_error(cts_);
	EXPECT_EQ(atomic_read(&cts_->missed_write), 0);
	EXPECT_EQ(fetch_v2(0).request.tracking, 0);
	EXPECT_EQ(fetch_v2(0).request.tracking, 1);
	cts_clear_error(cts_); // nothing was lost this time
	EXPECT_EQ(fetch_v2(0).request.tracking, 1);
	// Told, then forgiven by a start: the start brings no second report.
	cts_set_error(cts_);
	EXPECT_EQ(fetch_v2(0).request.tracking, 0);
	cts_clear_error(cts_);
	EXPECT_EQ(fetch_v2(0).request.tracking, 1);
}

// Records taken after a loss are still true writes; the loss itself is told by tracking.
TEST_F(RecordsTest, RecordsQueuedBeforeALossAreFetchedWithIt)
{
	write(p1_, 0, 4096);
	write(p1_, 8, 4096);
	cts_set_error(cts_);
	auto first = fetch_v2(1);
	EXPECT_EQ(first.result, 1);
	EXPECT_EQ(first.request.tracking, 0);
	auto second = fetch_v2(1);
	EXPECT_EQ(second.result, 1);
	EXPECT_EQ(second.records[0].start_sector, 8u);
	EXPECT_EQ(second.request.tracking, 1) << "the same loss told twice";
}

TEST_F(RecordsTest, NothingIsRecordedForADeviceThatMissedWrites)
{
	atomic_set(&cts_->missed_write, 1);
	write(p1_, 0, 4096);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: record_change Error!"));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	record_change(nullptr, track(make_bio(p1_, 0, 512)), 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

TEST_F(RecordsTest, ARecordThatCannotBeAllocatedDisablesTracking)
{
	struct Case {
		bool both_attempts_fail;
		int queued;
	} cases[] = {{false, 1}, {true, 0}};
	for (const Case &c : cases) {
		sim::clear_log();
		if (c.both_attempts_fail)
			sim::fail_allocations(sim::AllocKind::slab, true);
		else
			sim::fail_nth_allocation(1, sim::AllocKind::slab);
		write(p1_, 0, 4096);
		sim::fail_allocations(sim::AllocKind::slab, false);
		EXPECT_EQ(atomic_read(&record_list_lenght), c.queued);
		EXPECT_EQ(atomic_read(&cts_->missed_write), c.both_attempts_fail ? 1 : 0);
		EXPECT_EQ(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: record_change Error!"), c.both_attempts_fail);
		EXPECT_EQ(sim::log_has(KAPI_LOG_INFO, "zsv: INFO: CTS has been disabled 8.0[2048+2048]"),
			  c.both_attempts_fail);
		shutdown_flush_changed_recores();
	}
}

// With nobody fetching, the queue would grow with every write for ever.
TEST_F(RecordsTest, AFullQueueGivesUpTheHistoryInsteadOfMemory)
{
	atomic_set(&record_list_lenght, ZSV_MAX_QUEUED_RECORDS - 1);
	write(p1_, 0, 4096);
	EXPECT_EQ(atomic_read(&record_list_lenght), ZSV_MAX_QUEUED_RECORDS);
	EXPECT_EQ(atomic_read(&cts_->missed_write), 0);
	write(p1_, 8, 4096);
	EXPECT_EQ(atomic_read(&record_list_lenght), ZSV_MAX_QUEUED_RECORDS);
	EXPECT_EQ(atomic_read(&cts_->missed_write), 1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, "zsv: INFO: CTS has been disabled 8.0[2048+2048]"));
	atomic_set(&record_list_lenght, 1); // the one real record, which the flush returns
	shutdown_flush_changed_recores();
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

TEST_F(RecordsTest, FailedCopiesFailTheFetchWithTheirMessage)
{
	const unsigned long bad = sim::bad_user_address();
	write(p1_, 0, 4096);
	sim::clear_log();
	EXPECT_EQ(handle_ioctlGetChangedRecordsV2(bad), -1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: Could not copy request from user space."));

	change_recrod_request_v2 negative{};
	negative.size = -1;
	EXPECT_EQ(handle_ioctlGetChangedRecordsV2(reinterpret_cast<unsigned long>(&negative)), -1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: Could not allocate cru."));
	EXPECT_EQ(atomic_read(&cts_->missed_write), 0); // nothing was taken, nothing lost

	change_recrod_request_v2 unwritable{};
	unwritable.size = 1;
	unwritable.cru = reinterpret_cast<change_record_usr_v2 *>(bad);
	EXPECT_EQ(handle_ioctlGetChangedRecordsV2(reinterpret_cast<unsigned long>(&unwritable)), -1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR,
				 "zsv: ERROR: failed to copy cru to user space, change tracking is now being disabled."));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0); // taken off the queue before the copy
	// Those records are lost, so the history is no longer complete.
	EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, "zsv: INFO: CTS has been disabled 8.0[2048+2048]"));
	EXPECT_EQ(fetch_v2(0).request.tracking, 0);
}

TEST_F(RecordsTest, TheLastCloseDropsTheQueueAndMarksItsDevices)
{
	for (int i = 0; i < 5; i++)
		write(p1_, 0, 4096);
	safe_flush_changed_records();
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(atomic_read(&cts_->missed_write), 1);
	auto f = fetch_v2(1); // released by the flush's unblock
	EXPECT_EQ(f.result, 0);
	EXPECT_EQ(f.request.tracking, 0);
	// The device stays marked (nothing recorded) until it is tracked afresh; the loss was told.
	write(p1_, 0, 4096);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(fetch_v2(0).request.tracking, 1);
}

TEST_F(RecordsTest, UnloadUnmapsAndFreesRecordsThatQueuedRecordsAndBiosStillName)
{
	const block_device_operations *own = kapi_disk_fops(disk_);
	saved_sb *ssb = get_ssb(disk_);
	ASSERT_EQ(set_sb(ssb, p1_, passthrough), 0);
	cts_->ssb = ssb;
	atomic_set(&cts_->mapped, 1);
	write(p1_, 0, 4096);
	ct_session *stale = cts_;
	forget_cts();

	stop_all_cts();
	EXPECT_TRUE(list_empty(&ct_list_head));
	EXPECT_EQ(kapi_disk_fops(disk_), own);
	EXPECT_EQ(find_ssb(disk_), nullptr);
	// A bio that looked the record up before it was freed records nothing.
	record_change(stale, track(make_bio(p1_, 8, 4096)), 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
	// The record queued before is still fetched; it no longer names the freed record.
	auto f = fetch_v2(1);
	EXPECT_EQ(f.result, 1);
	EXPECT_EQ(f.records[0].start_sector, 0u);
	EXPECT_EQ(f.request.tracking, 1);
}

} // namespace
