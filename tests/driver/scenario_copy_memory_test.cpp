// scenario_copy_memory_test.cpp: the memory that copies of the old contents hold stays
// bounded whatever one bio covers. A discard or write-zeroes bio of 48 MiB over blocks never
// written in the session is preserved in pieces, and while the IO thread does not take the
// copies (here: none is lent yet), the writer waits instead of allocating more: the pages
// held never pass a fixed figure. Once the thread serves the queue the bio completes and
// the snapshot still reads the frozen image.
#include "snapshot_client.h"

#include <atomic>

#include "driver/io_thread.h"

namespace snaptest {
namespace {

constexpr kapi_sector_t kDiskSectors = 64ull << 11; // 64 MiB
constexpr kapi_sector_t kOpSectors = 48ull << 11;   // 48 MiB: 12288 blocks, as many pages to copy them
// The IO thread's queue takes 16 MiB of copies (4096 pages) before writers wait; one pass
// of a write adds at most 64 more, and the session's bitmaps a few pages.
constexpr unsigned long kPageBound = 4096 + 256;

struct NoDataOp {
	const char *name;
	unsigned op;
};

void PrintTo(const NoDataOp &c, std::ostream *os) { *os << c.name; }

class CopyMemory : public SnapshotFixture, public ::testing::WithParamInterface<NoDataOp> {};

TEST_P(CopyMemory, AHugeBioHoldsABoundedNumberOfPagesAndThenCompletes)
{
	gendisk *disk = make_disk("sde", 8, kDiskSectors);
	block_device *origin = sim::disk_bdev(disk);
	sim::mount(origin, kBlock);
	const int id = start(origin);
	ASSERT_EQ(id, 1);
	const io_thread *queue = session(id)->thread_info->io_threads[0];
	sim::reset_peak_live_pages();

	std::atomic<bool> done{false};
	kapi_blk_status_t status = 0xff;
	sim::TaskThread writer(sim::task_create("fstrim"), [&] {
		status = sim::bdev_no_data_op(origin, GetParam().op, 0, kOpSectors);
		done = true;
	});
	// Without a thread to take them the copies stay queued, and the queue reaches its limit.
	while (!done.load() && atomic_read(&queue->bio_list_count) < 4096 / 64)
		std::this_thread::yield();
	EXPECT_FALSE(done.load()) << "the whole bio was preserved at once";
	EXPECT_LE(sim::live_objects().pages, kPageBound);

	lend_thread(id);
	ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id), 0);
	writer.join();
	EXPECT_EQ(status, KAPI_BLK_STS_OK);
	EXPECT_LE(sim::peak_live_pages(), kPageBound);

	std::vector<unsigned char> zeros(kBlock, 0), live(kBlock);
	for (unsigned long long blk = 0; blk < kDiskSectors / kSectorsPerBlock; blk += 97) {
		ASSERT_EQ(read_snapshot(id, blk * kSectorsPerBlock, kBlock), original_block(blk)) << "block " << blk;
		sim::disk_raw_read(disk, blk * kBlock, live.data(), live.size());
		EXPECT_EQ(live, blk < kOpSectors / kSectorsPerBlock ? zeros : original_block(blk)) << "block " << blk;
	}
	EXPECT_EQ(session_error(id), "");
}

INSTANTIATE_TEST_SUITE_P(Ops, CopyMemory,
			 ::testing::Values(NoDataOp{"discard", KAPI_REQ_OP_DISCARD}, NoDataOp{"write_zeroes", REQ_OP_WRITE_ZEROES}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace snaptest
