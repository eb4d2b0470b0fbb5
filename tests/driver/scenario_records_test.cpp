// scenario_records_test.cpp: recorded changes under concurrency: several writers and one
// fetching client see every change exactly once, and unload frees change-tracking records
// while writers that looked them up keep recording against them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "driver/change_map.h"
#include "registry_fixture.h"

namespace {


constexpr int kWriters = 4;
constexpr int kWritesEach = 300;
constexpr u64 kMapPages = 16;

void passthrough(bio *b) { kapi_bio_endio(b); }

class RecordsScenario : public registry::RegistryTest {
protected:
	void SetUp() override
	{
		RegistryTest::SetUp();
		disk_ = make_disk(8, 0, {{2048, 4096}});
		p1_ = sim::disk_bdev(disk_, 1);
		// Long enough for a unit of its own for every write, and for map pages of their own
		// for writers: the map knows the device by this length only.
		cts_ = add_cts(p1_, false);
		cts_->nr_sects = kMapPages * CHANGE_UNITS_PER_PAGE * CHANGE_UNIT_SECTORS;
		sem_guard guard(&session_list_lock);
		start_cts(cts_);
		for (int w = 0; w < kWriters; w++)
			writer_bios_.push_back(make_bio(p1_, static_cast<kapi_sector_t>(w), 512));
	}

	gendisk *disk_ = nullptr;
	block_device *p1_ = nullptr;
	ct_session *cts_ = nullptr;
	std::vector<bio *> writer_bios_; // one per writer: its sector says who wrote
};

// Every writer marks units of its own, one apart, so that each write is a run of its own:
// the fetches must hand out each exactly once, never more than asked, each fetch's runs
// in sector order.
TEST_F(RecordsScenario, EveryChangeOfConcurrentWritersIsFetchedExactlyOnceInSectorOrder)
{
	std::vector<std::vector<bio *>> bios(kWriters);
	for (int i = 0; i < kWritesEach; i++)
		for (int w = 0; w < kWriters; w++) {
			const u64 unit = 2 * static_cast<u64>(i * kWriters + w);
			bios[static_cast<size_t>(w)].push_back(make_bio(p1_, static_cast<kapi_sector_t>(unit * 128), 4096));
		}
	std::vector<std::unique_ptr<sim::TaskThread>> writers;
	for (int w = 0; w < kWriters; w++) {
		writers.push_back(std::make_unique<sim::TaskThread>(sim::task_create("writer"), [this, &bios, w] {
			for (bio *b : bios[static_cast<size_t>(w)])
				record_change(cts_, b, 0);
		}));
	}
	std::set<u64> seen;
	int remaining = kWriters * kWritesEach;
	while (remaining > 0) {
		int size = remaining < 32 ? remaining : 32;
		std::vector<change_record_usr_v2> batch(static_cast<size_t>(size) + 1);
		change_recrod_request_v2 request{size, 0, 0, batch.data()};
		int got = handle_ioctlGetChangedRecordsV2(reinterpret_cast<unsigned long>(&request));
		ASSERT_EQ(got, size);
		EXPECT_EQ(request.tracking, 1);
		EXPECT_EQ(batch[static_cast<size_t>(size)].num_sectors, 0u) << "more than asked for";
		for (int i = 0; i < got; i++) {
			const change_record_usr_v2 &r = batch[static_cast<size_t>(i)];
			EXPECT_EQ(r.num_sectors, 128u);
			EXPECT_TRUE(seen.insert(r.start_sector / 128).second) << "fetched twice: " << r.start_sector;
			if (i > 0) {
				EXPECT_LT(batch[static_cast<size_t>(i) - 1].start_sector, r.start_sector) << "out of order";
			}
		}
		remaining -= got;
	}
	for (auto &w : writers)
		w->join();
	EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kWritesEach));
	EXPECT_EQ(*seen.rbegin(), 2 * static_cast<u64>(kWriters * kWritesEach - 1));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}

// Writers charge their writes as the interceptor does: a write whose units are marked
// already is told so under session_list_lock, without the records' lock, and left
// unrecorded. Each writer's units lie in map pages of their own, so that the fetches beside
// them keep emptying pages the writers are reading: every unit written must still be
// fetched, and no page may be reused or freed while a writer can read it.
TEST_F(RecordsScenario, RewritesToldMarkedWithoutTheRecordsLockAreNeverLostToAFetch)
{
	constexpr u64 kPages = kMapPages;
	constexpr u64 kRounds = 40;
	constexpr u64 kUnitsPerPage = CHANGE_UNITS_PER_PAGE;
	std::vector<std::vector<bio *>> bios(kWriters);
	std::set<u64> written;
	for (u64 round = 0; round < kRounds; round++)
		for (u64 page = 0; page < kPages; page++) {
			const u64 unit = page * kUnitsPerPage + round;
			written.insert(unit);
			auto &mine = bios[page % kWriters];
			bio *b = make_bio(p1_, static_cast<kapi_sector_t>(unit * CHANGE_UNIT_SECTORS), 4096);
			mine.push_back(b);
			mine.push_back(b); // the rewrite, told marked unless a fetch came between
		}
	std::atomic<bool> writers_done{false};
	std::set<u64> fetched;
	sim::TaskThread fetcher(sim::task_create("fetcher"), [&] {
		for (;;) {
			const bool done = writers_done;
			const int queued = atomic_read(&record_list_lenght);
			if (done && queued == 0)
				return;
			const int size = queued == 0 ? 1 : (queued < 32 ? queued : 32);
			std::vector<change_record_usr_v2> batch(static_cast<size_t>(size));
			change_recrod_request_v2 request{size, 0, 0, batch.data()};
			const int got = handle_ioctlGetChangedRecordsV2(reinterpret_cast<unsigned long>(&request));
			for (int i = 0; i < got; i++)
				for (u64 s = 0; s < batch[static_cast<size_t>(i)].num_sectors; s += CHANGE_UNIT_SECTORS)
					fetched.insert((batch[static_cast<size_t>(i)].start_sector + s) / CHANGE_UNIT_SECTORS);
		}
	});
	std::vector<std::unique_ptr<sim::TaskThread>> writers;
	for (int w = 0; w < kWriters; w++) {
		writers.push_back(std::make_unique<sim::TaskThread>(sim::task_create("writer"), [this, &bios, w] {
			for (bio *b : bios[static_cast<size_t>(w)]) {
				const kapi_sector_t first = kapi_bio_sector(b);
				bool recorded;
				{
					sem_guard guard(&session_list_lock);
					recorded = changes_recorded(cts_, first, first + kapi_bio_size(b) / SECTOR_SIZE);
				}
				if (!recorded)
					record_change(cts_, b, 0);
			}
		}));
	}
	for (auto &w : writers)
		w->join();
	writers_done = true;
	EXPECT_EQ(handle_ioctlUnblockChangeRecords(0), 0); // a fetch may be waiting for one more
	fetcher.join();
	std::vector<u64> lost, extra;
	std::set_difference(written.begin(), written.end(), fetched.begin(), fetched.end(), std::back_inserter(lost));
	std::set_difference(fetched.begin(), fetched.end(), written.begin(), written.end(), std::back_inserter(extra));
	EXPECT_TRUE(lost.empty()) << lost.size() << " units written but never fetched, the first " << (lost.empty() ? 0 : lost.front());
	EXPECT_TRUE(extra.empty()) << extra.size() << " units fetched but never written, the first " << (extra.empty() ? 0 : extra.front());
}

TEST_F(RecordsScenario, UnloadFreesRecordsWhileWritersStillRecordAgainstThem)
{
	saved_sb *ssb = get_ssb(disk_);
	ASSERT_EQ(set_sb(ssb, p1_, passthrough), 0);
	cts_->ssb = ssb;
	atomic_set(&cts_->mapped, 1);
	ct_session *looked_up = cts_; // what in-flight bios hold
	forget_cts();

	std::atomic<bool> stop{false};
	std::atomic<int> started{0};
	std::vector<std::unique_ptr<sim::TaskThread>> writers;
	for (int w = 0; w < kWriters; w++) {
		writers.push_back(std::make_unique<sim::TaskThread>(sim::task_create("writer"), [&, w] {
			started++;
			while (!stop)
				record_change(looked_up, writer_bios_[static_cast<size_t>(w)], 0);
		}));
	}
	while (started < kWriters)
		std::this_thread::yield();
	stop_all_cts();
	int queued_after_free = atomic_read(&record_list_lenght);
	for (int i = 0; i < 100; i++)
		std::this_thread::yield();
	stop = true;
	for (auto &w : writers)
		w->join();
	// Nothing was charged to the freed record once it was gone.
	EXPECT_EQ(atomic_read(&record_list_lenght), queued_after_free);
	EXPECT_TRUE(list_empty(&ct_list_head));
	shutdown_flush_changed_recores();
}

} // namespace
