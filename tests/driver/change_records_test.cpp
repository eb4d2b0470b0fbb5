// change_records_test.cpp: the recorded changes: the 64 KiB units one write marks, the runs
// fetches hand out in sector order, both fetch versions with their waiting, unblocking and
// tracking flag, writes that find no memory, the flushes, and releasing change-tracking
// records at unload while queued changes and bios may still point at them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "registry_fixture.h"

namespace {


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
		record_change(cts ? cts : cts_, make_bio(bdev, sector, size), virt);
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

TEST_F(RecordsTest, AWriteGivesTheUnitsItTouchesRelativeToItsDevice)
{
	gendisk *snapshot = make_disk(121, 3);
	// The second partition ends 1000 sectors in, inside its eighth unit.
	gendisk *short_disk = make_disk(8, 32, {{2048, 1000}});
	ct_session *short_cts = add_cts(sim::disk_bdev(short_disk, 1));
	struct Case {
		block_device *bdev;
		kapi_sector_t sector; // relative to bdev
		unsigned bytes;
		int virt;
		ct_session *cts;
		int records;
		change_record_usr_v2 want;
	} cases[] = {
		{p1_, 0, 4096, 0, nullptr, 1, {8, 1, 0, 128}}, // the partition starts at disk sector 2048
		{p1_, 100, 1000, 0, nullptr, 1, {8, 1, 0, 128}},
		{p1_, 120, 8192, 0, nullptr, 1, {8, 1, 0, 256}}, // across a unit's end
		{p1_, 7, 0, 0, nullptr, 0, {}},                 // no data, no sectors written
		{sim::disk_bdev(snapshot, 0), 300, 4096, 1, nullptr, 1, {121, 3, 256, 128}},
		{sim::disk_bdev(short_disk, 1), 990, 4096, 0, short_cts, 1, {8, 33, 896, 104}}, // cut at the end
	};
	for (const Case &c : cases) {
		write(c.bdev, c.sector, c.bytes, c.cts, c.virt);
		auto f = fetch_v2(c.records);
		ASSERT_EQ(f.result, c.records);
		EXPECT_EQ(f.request.inqueue, 0);
		if (c.records == 0)
			continue;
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
	write(sim::disk_bdev(wide, 1), 256, 512, cts);
	auto v1 = fetch_v1(1);
	ASSERT_EQ(v1.result, 1);
	EXPECT_EQ(v1.records[0].minor, 1);
	EXPECT_EQ(v1.request.inqueue, 1);
	auto v2 = fetch_v2(1);
	ASSERT_EQ(v2.result, 1);
	EXPECT_EQ(v2.records[0].minor, 65537u);
}

// Writes to the same or neighbouring units make one run; runs come out lowest first,
// whatever the order of the writes, and a fetch takes no more than it asked for.
TEST_F(RecordsTest, RunsComeOutInSectorOrderEachOnce)
{
	write(p1_, 5 * 128, 512);
	write(p1_, 8, 4096);
	write(p1_, 8, 4096);
	write(p1_, 3 * 128 + 64, 512);
	write(p1_, 128, 512); // joins unit 0's run
	auto f = fetch_v2(2);
	ASSERT_EQ(f.result, 2);
	EXPECT_EQ(f.request.inqueue, 1);
	const u64 starts[] = {0, 3 * 128}, lengths[] = {256, 128};
	for (size_t i = 0; i < 2; i++) {
		EXPECT_EQ(f.records[i].start_sector, starts[i]) << i;
		EXPECT_EQ(f.records[i].num_sectors, lengths[i]) << i;
	}
	write(p1_, 0, 512); // after its unit was fetched: a change again
	EXPECT_EQ(handle_ioctlUnblockChangeRecords(0), 0); // asks for more than there are
	auto g = fetch_v2(3);
	ASSERT_EQ(g.result, 2);
	EXPECT_EQ(g.records[0].start_sector, 0u);
	EXPECT_EQ(g.records[1].start_sector, 5u * 128);
	EXPECT_EQ(g.request.inqueue, 0);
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
		write(p1_, static_cast<kapi_sector_t>(i) * 256, 4096);
	Fetched<change_recrod_request_v2, change_record_usr_v2> f;
	sim::TaskThread client(sim::task_create("client"), [&] { f = fetch_v2(10); });
	EXPECT_EQ(handle_ioctlUnblockChangeRecords(0), 0);
	client.join();
	ASSERT_EQ(f.result, 3);
	EXPECT_EQ(f.request.inqueue, 0);
	EXPECT_EQ(f.request.size, 10);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(f.records[static_cast<size_t>(i)].start_sector, static_cast<u64>(i) * 256);
	for (size_t i = 3; i < 10; i++)
		EXPECT_EQ(f.records[i].num_sectors, 0u) << i; // unfilled elements come back zero
	EXPECT_EQ(atomic_read(&record_list_unblock), 0);
}

TEST_F(RecordsTest, AWaitingFetchWakesWhenEnoughRecordsAreQueued)
{
	Fetched<change_recrod_request_v2, change_record_usr_v2> f;
	sim::TaskThread client(sim::task_create("client"), [&] { f = fetch_v2(2); });
	write(p1_, 0, 4096);
	write(p1_, 8, 4096); // the same unit: still one record
	write(p1_, 256, 4096);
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
	write(p1_, 256, 4096);
	write(p1_, 512, 4096);
	client.join();
	EXPECT_EQ(f.result, 2);
	EXPECT_EQ(f.records[0].start_sector, 256u);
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
	write(p1_, 256, 4096);
	cts_set_error(cts_);
	auto first = fetch_v2(1);
	EXPECT_EQ(first.result, 1);
	EXPECT_EQ(first.request.tracking, 0);
	auto second = fetch_v2(1);
	EXPECT_EQ(second.result, 1);
	EXPECT_EQ(second.records[0].start_sector, 256u);
	EXPECT_EQ(second.request.tracking, 1) << "the same loss told twice";
}

TEST_F(RecordsTest, NothingIsRecordedForADeviceThatMissedWrites)
{
	atomic_set(&cts_->missed_write, 1);
	write(p1_, 0, 4096);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: record_change Error!"));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	record_change(nullptr, make_bio(p1_, 0, 512), 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// A tracked device three map pages long (32768 units, 2 GiB, each): the map knows a
// device by its length only, so a small disk's record is given that length.
class LargeDeviceRecordsTest : public RecordsTest {
protected:
	static constexpr u64 kUnitsPerPage = 32768;
	void SetUp() override
	{
		RecordsTest::SetUp();
		large_ = make_disk(8, 48, {{2048, 2048}});
		bdev_ = sim::disk_bdev(large_, 1);
		cts_large_ = add_cts(bdev_, false);
		cts_large_->nr_sects = 3 * kUnitsPerPage * 128;
		sem_guard guard(&session_list_lock);
		start_cts(cts_large_);
	}
	void write_unit(u64 unit) { write(bdev_, static_cast<kapi_sector_t>(unit * 128), 4096, cts_large_); }

	gendisk *large_ = nullptr;
	block_device *bdev_ = nullptr;
	ct_session *cts_large_ = nullptr;
};

// A write in submission context cannot wait for memory: when no page is to be had for its
// part of the map it marks the page's whole range, so a client copies more than it must
// but never misses a change, and the history stays intact.
TEST_F(LargeDeviceRecordsTest, AWriteThatGetsNoPageWidensItsChangeInsteadOfLosingIt)
{
	struct Case {
		const char *what;
		std::vector<u64> before; // units written while pages can be had
		std::vector<u64> after;  // and while none can
		std::vector<std::pair<u64, u64>> runs; // in units
	} cases[] = {
		{"a lone write", {}, {5, 9, kUnitsPerPage + 3}, {{5, 6}, {9, 10}, {kUnitsPerPage, 2 * kUnitsPerPage}}},
		{"joining its neighbours", {kUnitsPerPage - 1, 2 * kUnitsPerPage}, {kUnitsPerPage + 7},
		 {{kUnitsPerPage - 1, 2 * kUnitsPerPage + 1}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (u64 unit : c.before)
			write_unit(unit);
		sim::fail_allocations(sim::AllocKind::page, true);
		for (u64 unit : c.after)
			write_unit(unit);
		sim::fail_allocations(sim::AllocKind::page, false);
		EXPECT_EQ(atomic_read(&cts_large_->missed_write), 0);
		EXPECT_EQ(handle_ioctlUnblockChangeRecords(0), 0); // asks for more than there are
		auto f = fetch_v2(8);
		ASSERT_EQ(f.result, static_cast<int>(c.runs.size()));
		for (size_t i = 0; i < c.runs.size(); i++) {
			EXPECT_EQ(f.records[i].start_sector, c.runs[i].first * 128) << i;
			EXPECT_EQ(f.records[i].num_sectors, (c.runs[i].second - c.runs[i].first) * 128) << i;
		}
		EXPECT_EQ(f.request.tracking, 1);
		EXPECT_EQ(f.request.inqueue, 0);
	}
	EXPECT_FALSE(sim::log_has(KAPI_LOG_INFO, "zsv: INFO: CTS has been disabled 8.48[2048+" +
							   std::to_string(3 * kUnitsPerPage * 128) + "]"));
}

// A writer that holds session_list_lock may learn without the records' own lock that its
// units are marked already, and skip recording: only where every unit its sectors touch on
// the device is marked, a page marked whole included, and never once a fetch took them.
TEST_F(LargeDeviceRecordsTest, ARewriteOfMarkedUnitsIsToldApartUnderTheSessionListLock)
{
	const kapi_sector_t start = 2048; // the partition's first disk sector
	const kapi_sector_t end = start + 3 * kUnitsPerPage * 128;
	for (u64 unit : {u64{0}, u64{5}, u64{6}, 3 * kUnitsPerPage - 1})
		write_unit(unit);
	sim::fail_allocations(sim::AllocKind::page, true);
	write_unit(kUnitsPerPage + 1); // marks the second page whole
	sim::fail_allocations(sim::AllocKind::page, false);
	struct Case {
		const char *what;
		kapi_sector_t first, last; // disk sectors [first, last)
		bool marked;
	} cases[] = {
		{"one marked unit", start + 5 * 128, start + 5 * 128 + 8, true},
		{"two marked units", start + 5 * 128, start + 7 * 128, true},
		{"the unit beside them", start + 7 * 128, start + 7 * 128 + 8, false},
		{"from a marked unit into an unmarked one", start + 6 * 128 + 120, start + 7 * 128 + 8, false},
		{"a page marked whole", start + (kUnitsPerPage + 9) * 128, start + (kUnitsPerPage + 9) * 128 + 8, true},
		{"a page with nothing marked", start + (2 * kUnitsPerPage + 1) * 128, start + (2 * kUnitsPerPage + 1) * 128 + 8, false},
		{"from before the device into a marked unit", start - 8, start + 8, true},
		{"wholly before the device", 100, 200, false},
		{"from the last unit past the device's end", end - 8, end + 64, true},
		{"nothing written", start + 5 * 128, start + 5 * 128, false},
	};
	auto told = [this](const Case &c) {
		sem_guard guard(&session_list_lock);
		return changes_recorded(cts_large_, c.first, c.last);
	};
	for (const Case &c : cases)
		EXPECT_EQ(told(c), c.marked) << c.what;
	EXPECT_EQ(handle_ioctlUnblockChangeRecords(0), 0); // asks for more than there are
	auto f = fetch_v2(16);
	ASSERT_EQ(f.result, 4);
	for (const Case &c : cases)
		EXPECT_FALSE(told(c)) << "after the fetch: " << c.what;
}

// Nothing bounds how long nobody fetches: the map holds every change however many there
// are, and hands them out across its pages in order.
TEST_F(LargeDeviceRecordsTest, EveryOtherUnitOfALargeDeviceIsKeptAndFetchedInOrder)
{
	for (u64 unit = 0; unit < 3 * kUnitsPerPage; unit += 2)
		write_unit(unit);
	EXPECT_EQ(atomic_read(&record_list_lenght), static_cast<int>(3 * kUnitsPerPage / 2));
	u64 next = 0;
	for (;;) {
		auto f = fetch_v2(4096);
		ASSERT_GE(f.result, 0);
		EXPECT_EQ(f.request.tracking, 1);
		for (int i = 0; i < f.result; i++) {
			ASSERT_EQ(f.records[static_cast<size_t>(i)].start_sector, next * 128);
			ASSERT_EQ(f.records[static_cast<size_t>(i)].num_sectors, 128u);
			next += 2;
		}
		if (f.request.inqueue == 0)
			break;
	}
	EXPECT_EQ(next, 3 * kUnitsPerPage);
}

// The map costs one page per 2 GiB of the device with changes in it, whatever the writes:
// nothing per write or per unit, and the pages a fetch empties go back.
TEST_F(LargeDeviceRecordsTest, TheMapHoldsAtMostAPagePer2GiBAfterAnyWrites)
{
	struct Case {
		const char *what;
		u64 first_unit, step, count;
	} cases[] = {
		{"every unit of the first page", 0, 1, kUnitsPerPage},
		{"every other unit of all three", 0, 2, 3 * kUnitsPerPage / 2},
		{"one unit in every 1021 across all three", 17, 1021, 3 * kUnitsPerPage / 1021},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const sim::LiveObjects before = sim::live_objects();
		for (u64 i = 0; i < c.count; i++)
			write_unit(c.first_unit + i * c.step);
		const sim::LiveObjects written = sim::live_objects();
		const u64 pages_touched = (c.first_unit + (c.count - 1) * c.step) / kUnitsPerPage + 1;
		EXPECT_LE(written.pages - before.pages, pages_touched);
		EXPECT_EQ(written.kmalloc, before.kmalloc);
		EXPECT_EQ(written.slab_objects, before.slab_objects);
		// each fetch released, as a client that fetches whatever there is
		int inqueue = 1;
		while (inqueue > 0) {
			ASSERT_EQ(handle_ioctlUnblockChangeRecords(0), 0);
			auto f = fetch_v2(4096);
			ASSERT_GT(f.result, 0);
			inqueue = f.request.inqueue;
		}
		// one emptied page stays as the next write's spare
		EXPECT_LE(sim::live_objects().pages, before.pages + 1);
	}
}

// Its map is made when tracking starts; a start that cannot have one tells of the loss.
TEST_F(RecordsTest, ATrackingStartWithoutMemoryForItsMapGivesTheHistoryUp)
{
	gendisk *other = make_disk(8, 16);
	ct_session *cts = add_cts(sim::disk_bdev(other, 0), false);
	sim::fail_allocations(sim::AllocKind::kmalloc, true);
	{
		sem_guard guard(&session_list_lock);
		start_cts(cts);
	}
	sim::fail_allocations(sim::AllocKind::kmalloc, false);
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO,
				 "zsv: INFO: CTS has been disabled 8.16[0+" + std::to_string(cts->nr_sects) + "]"));
	// Tracked afresh by a later start that still has no map: the writes cannot be kept.
	cts_clear_error(cts);
	write(sim::disk_bdev(other, 0), 0, 4096, cts);
	EXPECT_EQ(atomic_read(&cts->missed_write), 1);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(fetch_v2(0).request.tracking, 0);
}

// A device of many TiB has a long page table: its start must not need one allocation above
// a page, which fragmented memory can refuse, and its far units are kept like the near ones.
TEST_F(RecordsTest, ATrackingStartOfAHugeDeviceNeedsNoAllocationAboveAPage)
{
	constexpr u64 kTiB = u64{1} << 31; // sectors
	const struct {
		int minor;
		u64 sectors;
	} cases[] = {{16, 16 * kTiB}, {32, 64 * kTiB}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.sectors);
		block_device *bdev = sim::disk_bdev(make_disk(8, c.minor), 0);
		ct_session *cts = add_cts(bdev, false);
		cts->nr_sects = c.sectors;
		sim::fail_kmalloc_above(KAPI_PAGE_SIZE);
		{
			sem_guard guard(&session_list_lock);
			start_cts(cts);
		}
		sim::fail_kmalloc_above(0);
		ASSERT_EQ(atomic_read(&cts->missed_write), 0) << "the start gave the history up";
		write(bdev, 0, 4096, cts);
		write(bdev, static_cast<kapi_sector_t>(c.sectors - 128), 4096, cts);
		ASSERT_EQ(atomic_read(&record_list_lenght), 2); // or the fetch would wait for them
		auto f = fetch_v2(2);
		ASSERT_EQ(f.result, 2);
		EXPECT_EQ(f.records[0].start_sector, 0u);
		EXPECT_EQ(f.records[1].start_sector, c.sectors - 128);
		EXPECT_EQ(f.records[1].num_sectors, 128u);
		EXPECT_EQ(f.request.tracking, 1);
	}
}

// A start starts its tracking under session_list_lock, which every origin writer takes, and
// with its device frozen: what the tracking needs is made when the session is built.
TEST_F(RecordsTest, ATrackingStartMakesNoSleepingAllocationUnderTheSessionListLock)
{
	block_device *bdev = sim::disk_bdev(make_disk(8, 48), 0);
	sim::mount(bdev, 4096);
	cow_session *cs = built_session::build(bdev, USER_SPACE_FILE | CTS);
	ASSERT_NE(cs, nullptr);
	ct_session *cts = cs->cts;
	ASSERT_NE(cts, nullptr);
	sim::count_sleeping_allocations_under(&session_list_lock);
	{
		sem_guard guard(&session_list_lock);
		start_cts(cts);
	}
	EXPECT_EQ(sim::sleeping_allocations_under_lock(), 0u);
	sim::count_sleeping_allocations_under(nullptr);
	EXPECT_EQ(atomic_read(&cts->missed_write), 0);
	write(bdev, 0, 4096, cts);
	ASSERT_EQ(atomic_read(&record_list_lenght), 1); // or the fetch would wait for it
	auto f = fetch_v2(1);
	ASSERT_EQ(f.result, 1);
	EXPECT_EQ(f.records[0].minor, 48u);
	EXPECT_EQ(f.records[0].num_sectors, 128u);
	cs->cts = nullptr; // started: the record outlives its session, as at unload
	put_ssb(cts->ssb);
	free_cts(cts);
	put_cow_session(cs);
	sim::unmount(bdev);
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
	record_change(stale, make_bio(p1_, 8, 4096), 0);
	EXPECT_EQ(atomic_read(&record_list_lenght), 1);
	// The record queued before is still fetched; it no longer names the freed record.
	auto f = fetch_v2(1);
	EXPECT_EQ(f.result, 1);
	EXPECT_EQ(f.records[0].start_sector, 0u);
	EXPECT_EQ(f.request.tracking, 1);
}

} // namespace
