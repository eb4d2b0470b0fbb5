// scenario_consistency_test.cpp: the promise of a snapshot under load. Several writers
// overwrite random blocks of the origin, again and again, while the snapshot device is
// read from the client's process; every byte read must equal the image at the freeze,
// whether copies reach the backing file through the lent buffer or by direct writes.
#include "snapshot_client.h"

#include <atomic>
#include <random>

namespace snaptest {
namespace {

constexpr int kWriters = 4;
constexpr int kWritesEach = 600;
constexpr unsigned long long kBlocks = 256; // 8 chunks of the backing file

struct Store {
	const char *name;
	sim::FileShape shape; // iter: a file that does direct I/O (and zeroes by fallocate)
};

class Consistency : public SnapshotFixture, public ::testing::WithParamInterface<Store> {};

TEST_P(Consistency, EverySnapshotReadEqualsTheFrozenImage)
{
	gendisk *disk = make_disk("sda", 8, kBlocks * kSectorsPerBlock);
	block_device *origin = sim::disk_bdev(disk);
	int id = 0;
	LentThread *lent = nullptr;
	ASSERT_NO_FATAL_FAILURE(start_first_served(origin, kBlock, &id, &lent, GetParam().shape));

	std::atomic<int> writers_left{kWriters};
	std::atomic<int> failed_writes{0};
	std::vector<std::unique_ptr<sim::TaskThread>> writers;
	for (int w = 0; w < kWriters; w++) {
		writers.push_back(std::make_unique<sim::TaskThread>(sim::task_create("writer"), [&, w] {
			std::mt19937 random(1234 + w);
			std::uniform_int_distribution<unsigned long long> pick(0, kBlocks - 1);
			std::uniform_int_distribution<int> sectors(1, 2 * kSectorsPerBlock);
			for (int i = 0; i < kWritesEach; i++) {
				// Writes of 1 to 16 sectors at any sector: aligned, partial and straddling.
				const kapi_sector_t sector = pick(random) * kSectorsPerBlock + random() % kSectorsPerBlock;
				const unsigned n = sectors(random);
				if (sector + n > kBlocks * kSectorsPerBlock)
					continue;
				if (write_origin(origin, sector, filled(static_cast<unsigned char>(w * 50 + i), n * 512)) !=
				    KAPI_BLK_STS_OK)
					failed_writes++;
			}
			writers_left--;
		}));
	}

	// Read the whole snapshot, in reads of 1 to 40 blocks (across the 128 KiB chunks), while
	// the writers run, and once more after they finished.
	int mismatched_blocks = 0;
	bool last_round = false;
	std::mt19937 random(99);
	while (!last_round) {
		last_round = writers_left.load() == 0;
		for (unsigned long long blk = 0; blk < kBlocks;) {
			const unsigned long long run = std::min<unsigned long long>(1 + random() % 40, kBlocks - blk);
			std::vector<unsigned char> bytes(run * kBlock);
			ASSERT_EQ(read_snapshot_into(id, blk * kSectorsPerBlock, bytes), KAPI_BLK_STS_OK);
			for (unsigned long long i = 0; i < run; i++) {
				const std::vector<unsigned char> expected = original_block(blk + i);
				if (!std::equal(expected.begin(), expected.end(), bytes.begin() + i * kBlock))
					mismatched_blocks++;
			}
			blk += run;
		}
	}
	for (auto &w : writers)
		w->join();
	EXPECT_EQ(mismatched_blocks, 0);
	EXPECT_EQ(failed_writes.load(), 0);
	EXPECT_EQ(sim::file_calls(lent->backing.file).write_direct > 0, GetParam().shape == sim::FileShape::iter);
	EXPECT_EQ(session_error(id), "");
	EXPECT_EQ(stop(id), 0);
	lent->thread->join();
	EXPECT_EQ(lent->result, 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, Consistency,
			 ::testing::Values(Store{"through_the_lent_buffer", sim::FileShape::read_write},
					   Store{"by_direct_writes", sim::FileShape::iter}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace snaptest
