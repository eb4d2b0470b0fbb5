// scenario_stop_test.cpp: ending sessions while the origin is being written: by the stop
// command and by unload, with writers running and with a copy read still in flight. Every
// write completes, the lent thread returns, and the fixture's reset proves nothing is left.
// And a stop whose session stays pinned: it ends with an error after its bound.
#include "snapshot_client.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/interposer.h"

namespace snaptest {
namespace {

constexpr int kWriters = 4;
constexpr unsigned long long kBlocks = 512;

enum class Ending { stop_command, unload };

struct StopCase {
	const char *name;
	Ending ending;
	bool copy_in_flight; // completions held back, so the stop meets an unfinished copy read
};

class StopInFlight : public SnapshotFixture, public ::testing::WithParamInterface<StopCase> {
protected:
	long end_session(int id) { return GetParam().ending == Ending::stop_command ? stop(id) : command(ZSV_Unload, nullptr); }
};

TEST_P(StopInFlight, EveryWriteCompletesAndTheThreadReturns)
{
	const StopCase &c = GetParam();
	gendisk *disk = make_disk("sda", 8, kBlocks * kSectorsPerBlock);
	block_device *origin = sim::disk_bdev(disk);
	int id = 0;
	LentThread *lent = nullptr;
	ASSERT_NO_FATAL_FAILURE(start_first_served(origin, kBlock, &id, &lent));

	std::atomic<int> failed_writes{0};
	std::atomic<int> writes_done{0};
	std::vector<std::unique_ptr<sim::TaskThread>> writers;
	if (c.copy_in_flight)
		sim::completions_pause();
	for (int w = 0; w < kWriters; w++) {
		writers.push_back(std::make_unique<sim::TaskThread>(sim::task_create("writer"), [&, w] {
			for (unsigned long long blk = w; blk < kBlocks; blk += kWriters) {
				if (write_origin(origin, blk * kSectorsPerBlock, filled(static_cast<unsigned char>(w))) !=
				    KAPI_BLK_STS_OK)
					failed_writes++;
				writes_done++;
			}
		}));
	}
	if (c.copy_in_flight) {
		while (sim::disk_seen_bios(disk).empty())
			std::this_thread::yield();
	} else {
		while (writes_done.load() < kWriters * 8)
			std::this_thread::yield();
	}
	long ended = -100;
	{
		sim::TaskThread ender(client_, [&] { ended = end_session(id); });
		if (c.copy_in_flight) {
			// The stop has begun once the session is unlisted or stopping; it then waits
			// for the pins of the copies in flight, which end once completions run again.
			for (;;) {
				cow_session *cs = session(id);
				if (!cs || is_shutdown(cs))
					break;
				std::this_thread::yield();
			}
			sim::completions_resume();
		}
	}
	for (auto &w : writers)
		w->join();
	EXPECT_EQ(ended, 0);
	EXPECT_EQ(failed_writes.load(), 0);
	lent->thread->join();
	EXPECT_EQ(lent->result, 0);
	EXPECT_EQ(find_ssb(disk), nullptr) << "the disk has its own submit function back";
}

INSTANTIATE_TEST_SUITE_P(Table, StopInFlight,
			 ::testing::Values(StopCase{"stop_while_writing", Ending::stop_command, false},
					   StopCase{"stop_with_a_copy_in_flight", Ending::stop_command, true},
					   StopCase{"unload_while_writing", Ending::unload, false},
					   StopCase{"unload_with_a_copy_in_flight", Ending::unload, true}),
			 [](const auto &info) { return std::string(info.param.name); });

class StopOfAPinnedSession : public SnapshotFixture {};

// A lent thread stuck in its backing file's file system (frozen, hung) keeps a pin for as
// long as that lasts. The stop gives up after its bound with an error instead of holding
// workLock for ever, other commands go on, unload refuses while the pin is held (it would
// free what the session points at), and the first command after the pin went releases it.
TEST_F(StopOfAPinnedSession, EndsWithAnErrorAndTheSessionIsReleasedOnceThePinGoes)
{
	gendisk *disk = make_disk("sda", 8, kBlocks * kSectorsPerBlock);
	block_device *origin = sim::disk_bdev(disk);
	int id = 0;
	LentThread *lent = nullptr;
	ASSERT_NO_FATAL_FAILURE(start_first_served(origin, kBlock, &id, &lent));
	cow_session *cs = session(id);
	inc_users(cs); // the pin of the stuck thread

	std::atomic<long> stopped{-100};
	bool ended_while_pinned = false;
	{
		sim::TaskThread stopper(client_, [&] { stopped = stop(id); });
		// Without a bound the stop never returns: give it ample time, then let it go.
		for (int i = 0; i < 600 && stopped.load() == -100; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
		ended_while_pinned = stopped.load() != -100;
		if (!ended_while_pinned)
			dec_users(cs);
	}
	ASSERT_TRUE(ended_while_pinned) << "the stop waited for the pin";
	EXPECT_EQ(stopped.load(), -1);
	EXPECT_TRUE(logged_error("session zsv1 is still in use 10 s after its stop (its IO thread has not returned: "
				 "the backing file's file system may be frozen or hung); it is released once it returns."));
	lent->thread->join();
	EXPECT_EQ(find_ssb(disk), nullptr) << "the stop made the session inert";
	EXPECT_EQ(stop(id), 0) << "workLock is free, and the id names no session any more";
	EXPECT_EQ(session_count, 1) << "counted until released";
	EXPECT_EQ(command(ZSV_Unload, nullptr), -1);
	EXPECT_TRUE(logged_error("could not stop all zsv sessions!"));

	dec_users(cs);
	EXPECT_EQ(stop(id), 0);
	EXPECT_EQ(session_count, 0);
}

} // namespace
} // namespace snaptest
