// scenario_races_test.cpp: ending sessions while everything else runs at once: origin
// writers, snapshot readers and change-record fetches of the client, a second stop of the
// same session, an unload racing a stop, and two sessions of one disk stopped together.
// Run under ThreadSanitizer too. Every write completes and lands, every snapshot read that
// succeeds returns the frozen image, every command ends, the lent threads return, and the
// fixture's reset proves nothing is left.
#include "snapshot_client.h"

#include <atomic>
#include <thread>

#include "driver/interposer.h"

namespace snaptest {
namespace {

constexpr unsigned long long kPartitionBlocks = 256;
constexpr int kWriters = 3;
constexpr int kReadsEach = 64;

enum class Ender {
	stop,         // the stop command for each session
	stop_twice,   // two stop commands for each session at once
	unload,       // the unload command
	unload_and_stop, // the unload command and a stop of each session at once
};

struct RaceCase {
	const char *name;
	int sessions; // on the disk's first partitions, each with its own lent thread
	Ender ender;
	bool readers;
	bool fetcher;
};

class Races : public SnapshotFixture, public ::testing::WithParamInterface<RaceCase> {
protected:
	long client_command(unsigned cmd, void *arg) { return sim::ioctl(control_, cmd, reinterpret_cast<unsigned long>(arg)); }

	// A task of the client's process, so that the driver treats it as the client.
	sim::Task *client_thread_task(const char *comm) { return sim::task_create(comm, client_, true); }

	std::vector<unsigned char> written(int writer, unsigned round) const
	{
		return filled(static_cast<unsigned char>(writer * 64 + round % 64 + 1));
	}

	// Reads every block of session id's snapshot in turn until the device goes away; each
	// read that succeeds must return the frozen image.
	void read_until_gone(int id, unsigned long long first_disk_blk)
	{
		for (int i = 0; i < kReadsEach; i++) {
			file *f = nullptr;
			if (kapi_bdev_open_by_dev(KAPI_MKDEV(ZSV_CLONE_MAJOR, id), &f) != 0)
				return;
			const unsigned long long blk = static_cast<unsigned long long>(i) % kPartitionBlocks;
			std::vector<unsigned char> bytes(kBlock);
			const kapi_blk_status_t status = sim::bdev_read(kapi_file_bdev(f), blk * kSectorsPerBlock, bytes.data(), kBlock);
			kapi_bdev_fput(f);
			if (status == KAPI_BLK_STS_OK) {
				EXPECT_EQ(bytes, original_block(first_disk_blk + blk)) << "zsv" << id << " block " << blk;
			} else {
				EXPECT_EQ(status, KAPI_BLK_STS_IOERR);
			}
		}
	}
};

TEST_P(Races, EveryActorFinishesAndNothingIsLost)
{
	const RaceCase &c = GetParam();
	std::vector<sim::PartitionLayout> parts;
	for (int s = 0; s < 2; s++)
		parts.push_back({static_cast<kapi_sector_t>(2048 + s * kPartitionBlocks * kSectorsPerBlock), kPartitionBlocks * kSectorsPerBlock});
	gendisk *disk = make_disk("sda", 8, 2048 + 2 * kPartitionBlocks * kSectorsPerBlock, parts);
	std::vector<block_device *> partitions;
	std::vector<int> ids;
	for (int s = 0; s < c.sessions; s++) {
		block_device *p = sim::disk_bdev(disk, s + 1);
		sim::mount(p, kBlock);
		partitions.push_back(p);
		const int id = start(p, USER_SPACE_FILE | CTS, "/var/snap" + std::to_string(s));
		ASSERT_GT(id, 0);
		lend_thread(id);
		ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id), 0);
		ids.push_back(id);
	}

	// Writers: each owns every kWriters-th block of every partition and rewrites it in rounds.
	std::atomic<bool> ending{false};
	std::atomic<int> writes_done{0};
	std::atomic<int> failed_writes{0};
	std::vector<unsigned> rounds(kWriters, 0);
	std::vector<std::unique_ptr<sim::TaskThread>> actors;
	for (int w = 0; w < kWriters; w++) {
		actors.push_back(std::make_unique<sim::TaskThread>(sim::task_create("writer"), [&, w] {
			for (unsigned round = 0; round < 2 || !ending.load(); round++) {
				for (block_device *p : partitions)
					for (unsigned long long blk = static_cast<unsigned long long>(w); blk < kPartitionBlocks; blk += kWriters * 16) {
						if (write_origin(p, blk * kSectorsPerBlock, written(w, round)) != KAPI_BLK_STS_OK)
							failed_writes++;
						writes_done++;
					}
				rounds[static_cast<size_t>(w)] = round;
			}
		}));
	}
	if (c.readers)
		for (int s = 0; s < c.sessions; s++)
			actors.push_back(std::make_unique<sim::TaskThread>(client_thread_task("reader"), [this, &ids, s] {
				read_until_gone(ids[static_cast<size_t>(s)], 2048 / kSectorsPerBlock + static_cast<unsigned long long>(s) * kPartitionBlocks);
			}));
	std::atomic<bool> fetching{c.fetcher};
	std::atomic<int> fetched{0};
	if (c.fetcher)
		actors.push_back(std::make_unique<sim::TaskThread>(client_thread_task("fetcher"), [&] {
			// Fewer than the units the writers keep marking on one partition (six), so that
			// a fetch returns while they write.
			std::vector<change_record_usr_v2> records(4);
			while (!ending.load()) {
				change_recrod_request_v2 request{static_cast<int>(records.size()), 0, 0, records.data()};
				const long got = client_command(ZSV_GetChangedRecordsV2, &request);
				EXPECT_GE(got, 0);
				if (got > 0)
					fetched += static_cast<int>(got);
			}
			fetching = false;
		}));
	// The enders come once the writers are under way and, where there is a fetcher, once it has
	// taken records, so that the stop meets a fetch that is really going on.
	while (writes_done.load() < 32 || (c.fetcher && fetched.load() == 0))
		std::this_thread::yield();

	// The enders, all at once.
	std::vector<long> results;
	{
		std::vector<std::unique_ptr<sim::TaskThread>> enders;
		std::vector<long> slots(static_cast<size_t>(2 * c.sessions + 1), -100);
		auto end_with = [&](size_t slot, unsigned cmd, int id) {
			enders.push_back(std::make_unique<sim::TaskThread>(client_thread_task("ender"), [&, slot, cmd, id] {
				snap_shot_request request = {};
				request.id = id;
				slots[slot] = client_command(cmd, &request);
			}));
		};
		size_t slot = 0;
		if (c.ender == Ender::unload || c.ender == Ender::unload_and_stop)
			end_with(slot++, ZSV_Unload, 0);
		if (c.ender != Ender::unload)
			for (int id : ids) {
				end_with(slot++, ZSV_StopZV, id);
				if (c.ender == Ender::stop_twice)
					end_with(slot++, ZSV_StopZV, id);
			}
		for (auto &e : enders)
			e->join();
		results.assign(slots.begin(), slots.begin() + static_cast<long>(slot));
	}
	ending = true;
	// A fetch may wait for records that no writer makes any more.
	while (fetching.load()) {
		command(ZSV_UnblockChangeRecords, nullptr);
		std::this_thread::yield();
	}
	for (auto &a : actors)
		a->join();

	for (long r : results)
		EXPECT_EQ(r, 0) << "every stop and unload succeeds";
	for (int id : ids)
		EXPECT_EQ(session(id), nullptr) << "zsv" << id << " is gone";
	for (auto &lent : lent_) {
		lent->thread->join();
		EXPECT_EQ(lent->result, 0);
	}
	EXPECT_EQ(failed_writes.load(), 0);
	// Change tracking outlives a stopped session; an unload ends it too.
	if (c.ender == Ender::unload || c.ender == Ender::unload_and_stop) {
		EXPECT_EQ(find_ssb(disk), nullptr) << "the disk has its own submit function back";
	}
	// Each writer's last round is what its blocks hold.
	for (int w = 0; w < kWriters; w++)
		for (size_t s = 0; s < partitions.size(); s++)
			for (unsigned long long blk = static_cast<unsigned long long>(w); blk < kPartitionBlocks; blk += kWriters * 16) {
				std::vector<unsigned char> live(kBlock);
				sim::disk_raw_read(disk, (2048 / kSectorsPerBlock + s * kPartitionBlocks + blk) * kBlock, live.data(), kBlock);
				EXPECT_EQ(live, written(w, rounds[static_cast<size_t>(w)])) << "writer " << w << " block " << blk;
			}
}

INSTANTIATE_TEST_SUITE_P(
	Table, Races,
	::testing::Values(RaceCase{"stop_against_readers", 1, Ender::stop, true, false},
			  RaceCase{"stop_against_a_fetch", 1, Ender::stop, false, true},
			  RaceCase{"stop_against_a_second_stop", 1, Ender::stop_twice, true, true},
			  RaceCase{"unload_against_everything", 2, Ender::unload_and_stop, true, true},
			  RaceCase{"unload_alone_against_everything", 2, Ender::unload, true, true},
			  RaceCase{"two_sessions_of_one_disk_stopping_together", 2, Ender::stop, true, true}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace snaptest
