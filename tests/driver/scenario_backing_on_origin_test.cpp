// scenario_backing_on_origin_test.cpp: a backing file on the snapshotted device itself, as a
// single-volume machine has it. The file is preallocated before the start (unwritten
// extents at known blocks of the origin); the test plays the file system's flusher, writing
// the file's bytes back to those blocks from a task of its own. Those writes pass uncopied,
// the snapshot keeps everything else it had, slots need no zero-fill, the lent task's other
// writes are preserved like anyone's, and the file cannot grow past what was preallocated.
// A file on the device that is not freshly preallocated is refused at the loan.
#include "snapshot_client.h"

#include "driver/chunk_bitmap.h"
#include "driver/session.h"

namespace snaptest {
namespace {

constexpr unsigned long long kDiskBlocks = 2048;
constexpr unsigned long long kFileFirstBlock = 1024; // where the file's blocks lie
constexpr unsigned long long kChunkBlocks = 128 * 1024 / kBlock;
constexpr unsigned long long kFileBlocks = 2 * kChunkBlocks; // two slots preallocated
// A disk partitioned for the whole-disk case: its partition starts here, before the file.
constexpr unsigned long long kPartitionFirstBlock = 256;

kapi_file_extent unwritten(unsigned long long logical_block, unsigned long long physical_block, unsigned long long blocks,
			   bool last)
{
	kapi_file_extent e = {};
	e.logical = logical_block * kBlock;
	e.physical = physical_block * kBlock;
	e.length = blocks * kBlock;
	e.flags = KAPI_FILE_EXTENT_UNWRITTEN | (last ? KAPI_FILE_EXTENT_LAST : 0);
	return e;
}

class BackingOnOrigin : public SnapshotFixture {
protected:
	// A session on a fresh disk whose backing file lies on it, placed as extents says; with
	// on_partition, a session of the whole disk whose file lies on the disk's partition,
	// extents in the partition's blocks.
	int begin(unsigned long long file_blocks, std::vector<kapi_file_extent> extents, bool on_partition = false)
	{
		const kapi_sector_t disk_sectors = kDiskBlocks * kSectorsPerBlock;
		const kapi_sector_t part_start = kPartitionFirstBlock * kSectorsPerBlock;
		disk_ = on_partition ? make_disk("sda", 8, disk_sectors, {{part_start, disk_sectors - part_start}})
				     : make_disk("sda", 8, disk_sectors);
		origin_ = sim::disk_bdev(disk_);
		file_device_ = on_partition ? sim::disk_bdev(disk_, 1) : origin_;
		file_device_first_block_ = on_partition ? kPartitionFirstBlock : 0;
		sim::mount(origin_, kBlock);
		const int id = start(origin_);
		EXPECT_EQ(id, 1);
		backing_ = sim::create_file(sim::FileShape::iter, true, client_);
		sim::set_file_bytes(backing_.file, std::vector<unsigned char>(file_blocks * kBlock, 0));
		sim::place_file(backing_.file, file_device_->bd_dev, std::move(extents));
		lent_thread_ = &lend_thread(id, sim::FileShape::iter, true, backing_.fd);
		EXPECT_EQ(session_command(ZSV_ThreadWaitTimeout, id), 0);
		return id;
	}

	// The flusher's writeback: the file's bytes to its blocks, through its file system's device.
	kapi_blk_status_t write_back_file()
	{
		const std::vector<unsigned char> bytes = sim::file_bytes(backing_.file);
		kapi_blk_status_t status = 0xff;
		sim::TaskThread(sim::task_create("kworker/u8:2"), [&] {
			status = write_origin(file_device_, (kFileFirstBlock - file_device_first_block_) * kSectorsPerBlock, bytes);
		}).join();
		return status;
	}

	kapi_blk_status_t write_as(sim::Task *task, unsigned long long blk, unsigned char fill)
	{
		kapi_blk_status_t status = 0xff;
		sim::TaskThread(task, [&] { status = write_origin(origin_, blk * kSectorsPerBlock, filled(fill)); }).join();
		return status;
	}

	gendisk *disk_ = nullptr;
	block_device *origin_ = nullptr;
	block_device *file_device_ = nullptr; // where the file's file system is: origin_ or its partition
	unsigned long long file_device_first_block_ = 0;
	sim::NewFile backing_ = {};
	LentThread *lent_thread_ = nullptr;
};

class BackingOnOriginPlaces : public BackingOnOrigin, public ::testing::WithParamInterface<bool> {};

// On the session's device itself, or (a session of the whole disk) on one of its
// partitions, whose blocks the file's extents count from the partition's start.
TEST_P(BackingOnOriginPlaces, TheFilesOwnWritebackPassesAndTheSnapshotKeepsTheRest)
{
	const unsigned long long first = kFileFirstBlock - (GetParam() ? kPartitionFirstBlock : 0);
	const int id = begin(kFileBlocks, {unwritten(0, first, kFileBlocks, true)}, GetParam());
	ASSERT_EQ(session_error(id), "");
	EXPECT_TRUE(backing_.file->keeps_times) << "its writes must not rewrite its inode";
	// Copies of blocks in two chunks fill both slots of the file.
	const unsigned long long written[] = {3, 4, kChunkBlocks + 7};
	for (unsigned long long blk : written)
		ASSERT_EQ(write_origin(origin_, blk * kSectorsPerBlock, filled(0x5a)), KAPI_BLK_STS_OK);
	for (unsigned long long blk : written)
		EXPECT_EQ(read_snapshot(id, blk * kSectorsPerBlock, kBlock), original_block(blk)) << "block " << blk;
	// Twice, as a flusher would again after later copies: no copy, no growth, ever.
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(write_back_file(), KAPI_BLK_STS_OK);
		EXPECT_EQ(session_error(id), "");
		EXPECT_EQ(sim::file_bytes(backing_.file).size(), kFileBlocks * kBlock) << "the file never grows";
	}
	cow_session *cs = session(id);
	for (unsigned long long blk = kFileFirstBlock; blk < kFileFirstBlock + kFileBlocks; blk++)
		ASSERT_EQ(spbm_check_bit(cs->cowed, blk), 0) << "the file's own block " << blk << " was copied";
	EXPECT_EQ(sim::file_calls(backing_.file).fallocate, 0u) << "fresh slots read as zeros already";
	// The lent task's writes elsewhere (a swap-out, a log write made in its context) are
	// preserved like anyone's.
	ASSERT_EQ(write_as(lent_thread_->task, 5, 0x77), KAPI_BLK_STS_OK);
	EXPECT_EQ(read_snapshot(id, 5 * kSectorsPerBlock, kBlock), original_block(5));
	for (unsigned long long blk : written)
		EXPECT_EQ(read_snapshot(id, blk * kSectorsPerBlock, kBlock), original_block(blk)) << "block " << blk;
	EXPECT_EQ(read_snapshot(id, 100 * kSectorsPerBlock, kBlock), original_block(100));
	EXPECT_EQ(session_error(id), "");
	EXPECT_EQ(stop(id), 0);
}

// One bio over the file's first blocks and the blocks before them, in a chunk of their own
// (a writeback that merged the file's pages with its neighbours'): only the neighbours are
// copied, so their chunk takes one slot and the other is left for a copy elsewhere.
TEST_P(BackingOnOriginPlaces, AWriteOverTheFilesBlocksAndTheirNeighboursCopiesOnlyTheNeighbours)
{
	const unsigned long long first = kFileFirstBlock - (GetParam() ? kPartitionFirstBlock : 0);
	const int id = begin(kFileBlocks, {unwritten(0, first, kFileBlocks, true)}, GetParam());
	ASSERT_EQ(session_error(id), "");
	constexpr unsigned long long kNeighbours = 4;
	const unsigned long long from = kFileFirstBlock - kNeighbours;
	ASSERT_EQ(write_origin(origin_, from * kSectorsPerBlock, std::vector<unsigned char>(2 * kNeighbours * kBlock, 0x6b)),
		  KAPI_BLK_STS_OK);
	for (unsigned long long blk = from; blk < kFileFirstBlock; blk++)
		EXPECT_EQ(read_snapshot(id, blk * kSectorsPerBlock, kBlock), original_block(blk)) << "block " << blk;
	cow_session *cs = session(id);
	for (unsigned long long blk = kFileFirstBlock; blk < kFileFirstBlock + kNeighbours; blk++) {
		EXPECT_EQ(spbm_check_bit(cs->cowed, blk), 0) << "the file's own block " << blk << " was copied";
		EXPECT_EQ(spbm_check_bit(cs->copying, blk), 0) << "the file's own block " << blk << " is being copied";
	}
	ASSERT_EQ(write_origin(origin_, 5 * kSectorsPerBlock, filled(0x5a)), KAPI_BLK_STS_OK);
	EXPECT_EQ(read_snapshot(id, 5 * kSectorsPerBlock, kBlock), original_block(5));
	EXPECT_EQ(session_error(id), "") << "the file's second slot went to a copy of its own blocks";
	EXPECT_EQ(sim::file_bytes(backing_.file).size(), kFileBlocks * kBlock) << "the file never grows";
	EXPECT_EQ(stop(id), 0);
}

INSTANTIATE_TEST_SUITE_P(Places, BackingOnOriginPlaces, ::testing::Values(false, true),
			 [](const auto &info) { return std::string(info.param ? "on_a_partition_of_the_whole_disk" : "on_the_device"); });

TEST_F(BackingOnOrigin, AFileFullAtItsPreallocatedSizeEndsTheSessionInsteadOfGrowing)
{
	const int id = begin(kFileBlocks, {unwritten(0, kFileFirstBlock, kFileBlocks, true)});
	for (unsigned long long chunk = 0; chunk < 3; chunk++)
		ASSERT_EQ(write_origin(origin_, chunk * kChunkBlocks * kSectorsPerBlock, filled(0x33)), KAPI_BLK_STS_OK);
	std::vector<unsigned char> bytes(kBlock);
	read_snapshot_into(id, 2 * kChunkBlocks * kSectorsPerBlock, bytes); // behind the third copy
	EXPECT_EQ(session_error(id), "FILE IO ERROR");
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: the backing file of session 1 is full: it lives on the "
					       "snapshotted device and its 262144 preallocated bytes hold 2 slots"));
	EXPECT_EQ(sim::file_bytes(backing_.file).size(), kFileBlocks * kBlock);
	EXPECT_EQ(stop(id), 0);
}

// Blocks a file system reserves past the file's end (XFS's speculative preallocation) are
// not what was allocated for the file: they are preserved like any other.
TEST_F(BackingOnOrigin, BlocksPastTheFilesEndArePreservedAsUsual)
{
	kapi_file_extent beyond = unwritten(kFileBlocks, kFileFirstBlock + kFileBlocks, 16, true);
	beyond.flags = KAPI_FILE_EXTENT_LAST | 0x4; // delayed allocation
	const int id = begin(kFileBlocks, {unwritten(0, kFileFirstBlock, kFileBlocks, false), beyond});
	ASSERT_EQ(session_error(id), "");
	const unsigned long long past = kFileFirstBlock + kFileBlocks + 3;
	ASSERT_EQ(write_as(sim::task_create("kworker/u8:2"), past, 0x44), KAPI_BLK_STS_OK);
	EXPECT_EQ(read_snapshot(id, past * kSectorsPerBlock, kBlock), original_block(past));
	EXPECT_EQ(stop(id), 0);
}

struct RefusedPlacement {
	const char *name;
	unsigned long long file_blocks;
	std::vector<kapi_file_extent> extents;
};

void PrintTo(const RefusedPlacement &c, std::ostream *os) { *os << c.name; }

class BackingOnOriginRefused : public BackingOnOrigin, public ::testing::WithParamInterface<RefusedPlacement> {};

// Each of these would let the file take blocks the snapshot still needs, or overwrite
// contents the snapshot holds, so the loan refuses it.
TEST_P(BackingOnOriginRefused, IsRefusedAtTheLoan)
{
	const RefusedPlacement &c = GetParam();
	const int id = begin(c.file_blocks, c.extents);
	EXPECT_EQ(session_error(id), "FILE ERROR");
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: zsv_io: session 1 refuses its backing file on the snapshotted "
					       "device itself: it must be preallocated whole (fallocate)"));
	EXPECT_EQ(sim::inode_writecount(backing_.file), 1) << "the claim was given back";
	EXPECT_EQ(stop(id), 0);
}

kapi_file_extent shared_extent(unsigned long long blocks)
{
	kapi_file_extent e = unwritten(0, kFileFirstBlock, blocks, true);
	e.flags = KAPI_FILE_EXTENT_LAST | 0x2000; // shared with another file by a reflink
	return e;
}

INSTANTIATE_TEST_SUITE_P(
	Placements, BackingOnOriginRefused,
	::testing::Values(RefusedPlacement{"empty", 0, {}},
			  RefusedPlacement{"shared", kFileBlocks, {shared_extent(kFileBlocks)}},
			  RefusedPlacement{"with_a_hole", kFileBlocks,
					   {unwritten(0, kFileFirstBlock, 8, false),
					    unwritten(16, kFileFirstBlock + 16, kFileBlocks - 16, true)}},
			  RefusedPlacement{"short_of_its_size", kFileBlocks, {unwritten(0, kFileFirstBlock, 8, true)}}),
	[](const ::testing::TestParamInfo<RefusedPlacement> &info) { return std::string(info.param.name); });

} // namespace
} // namespace snaptest
