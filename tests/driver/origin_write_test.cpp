// origin_write_test.cpp: the origin write interceptor, block by block. Each row of the
// block-state table puts one block in a state, writes it, and checks whether the write
// waited, whether the old contents were copied out, and the marks and change records it
// left. Further cases: reads, writes over runs of blocks, parked writes, racing writers,
// failed copy reads, copy-out allocation failures and a disk without a submit function to
// hand bios to.
#include "snapshot_client.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "driver/backing_file_blocks.h"
#include "driver/chunk_bitmap.h"
#include "driver/change_records.h"
#include "driver/forwarded_reads.h"
#include "driver/origin_write.h"
#include "driver/io_thread.h"
#include "driver/interposer.h"
#include "test_bio.h"

namespace snaptest {
namespace {

constexpr unsigned long long kBlk = 5;

std::atomic<int> passes{0};

// Installed over the interceptor in the disk's table so a test can see every pass.
void counting_cow_request(bio *bio)
{
	passes.fetch_add(1);
	cow_request(bio);
}

void wait_for_passes(int at_least)
{
	while (passes.load() < at_least)
		std::this_thread::yield();
}

// An allocation that fails once, or every time, under a write.
struct AllocFailureCase {
	const char *name;
	bool every_fails;   // else only the first try
	const char *reason; // the session's error afterwards, "" when healthy
};

class Interceptor : public SnapshotFixture {
protected:
	void SetUp() override
	{
		SnapshotFixture::SetUp();
		disk_ = make_disk("sda", 8, 4096);
		origin_ = sim::disk_bdev(disk_);
		sim::mount(origin_, kBlock);
		// No IO thread: copies stay queued where the test can look at them.
		id_ = start(origin_, USER_SPACE_FILE | CTS);
		ASSERT_EQ(id_, 1);
		cs_ = session(id_);
		ASSERT_NE(cs_, nullptr);
		kapi_fops_set_submit_bio(cs_->ssb->fops, counting_cow_request);
		passes = 0;
		sim::disk_forget_seen_bios(disk_);
		baseline_records_ = atomic_read(&record_list_lenght);
	}

	int seen(unsigned op, kapi_sector_t sector)
	{
		int n = 0;
		for (const sim::SeenBio &b : sim::disk_seen_bios(disk_))
			if ((b.opf & REQ_OP_MASK) == op && b.sector == sector)
				n++;
		return n;
	}

	// The contents of every block copied to the IO thread's queue, in queue order (a copy
	// of a run of blocks holds one block per page).
	std::vector<std::vector<unsigned char>> queued_copies()
	{
		std::vector<std::vector<unsigned char>> copies;
		spin_guard guard(&cs_->thread_info->io_threads[0]->lock);
		for (bio *b = cs_->thread_info->io_threads[0]->bio_list_head; b; b = kapi_bio_next(b)) {
			for (unsigned i = 0; i < b->bi_vcnt; i++) {
				const auto *bytes = static_cast<unsigned char *>(kapi_page_address(b->bi_io_vec[i].bv_page));
				copies.emplace_back(bytes, bytes + kBlock);
			}
		}
		return copies;
	}

	// A one-block write of byte at sector, its page owned by the test.
	bio *make_write(kapi_sector_t sector, unsigned char byte)
	{
		bio *write = kapi_bio_alloc(origin_, 1, KAPI_REQ_OP_WRITE, KAPI_GFP_KERNEL, nullptr);
		page *data = kapi_alloc_page(KAPI_GFP_KERNEL);
		EXPECT_NE(write, nullptr);
		EXPECT_NE(data, nullptr);
		std::memset(kapi_page_address(data), byte, kBlock);
		EXPECT_EQ(kapi_bio_add_page(write, data, kBlock, 0), kBlock);
		kapi_bio_set_sector(write, sector);
		return write;
	}

	static void free_write(bio *write)
	{
		kapi_free_page(write->bi_io_vec[0].bv_page);
		kapi_bio_put(write);
	}

	// A write of blocks 0 .. blocks - 1, every byte byte, with the request flags flags.
	bio *make_long_write(unsigned blocks, unsigned char byte, unsigned flags)
	{
		bio *write = kapi_bio_alloc(origin_, blocks, KAPI_REQ_OP_WRITE | flags, KAPI_GFP_KERNEL, nullptr);
		EXPECT_NE(write, nullptr);
		for (unsigned i = 0; i < blocks; i++) {
			page *data = kapi_alloc_page(KAPI_GFP_KERNEL);
			std::memset(kapi_page_address(data), byte, kBlock);
			EXPECT_EQ(kapi_bio_add_page(write, data, kBlock, 0), kBlock);
		}
		kapi_bio_set_sector(write, 0);
		return write;
	}

	static void free_long_write(bio *write)
	{
		for (unsigned i = 0; i < write->bi_vcnt; i++)
			kapi_free_page(write->bi_io_vec[i].bv_page);
		kapi_bio_put(write);
	}

	std::vector<sim::SeenBio> seen_writes()
	{
		std::vector<sim::SeenBio> writes;
		for (const sim::SeenBio &b : sim::disk_seen_bios(disk_))
			if ((b.opf & REQ_OP_MASK) == KAPI_REQ_OP_WRITE)
				writes.push_back(b);
		return writes;
	}

	// A one-block write of byte at block kBlk, submitted while allocations of kind fail as
	// c says. The write goes through either way; the session is given up with c's reason,
	// logging logged, or stays healthy with the block's copy queued. True when given up.
	bool write_while_failing(sim::AllocKind kind, const AllocFailureCase &c, unsigned char byte, const char *logged)
	{
		// The write's own bio is made before the failures start.
		bio *write = make_write(kBlk * kSectorsPerBlock, byte);
		if (c.every_fails)
			sim::fail_allocations(kind, true);
		else
			sim::fail_nth_allocation(1, kind);
		const kapi_blk_status_t status = sim::submit_bio_wait(write);
		sim::fail_allocations(kind, false);
		free_write(write);
		EXPECT_EQ(status, KAPI_BLK_STS_OK);
		EXPECT_EQ(session_error(id_), c.reason);
		const bool given_up = *c.reason != '\0';
		EXPECT_EQ(logged_error(logged), given_up);
		EXPECT_EQ(queued_copies().size(), given_up ? 0u : 1u);
		return given_up;
	}

	std::unique_ptr<sim::TaskThread> write_async(sim::Task *writer, kapi_sector_t sector,
						     std::vector<unsigned char> bytes, kapi_blk_status_t *status)
	{
		return std::make_unique<sim::TaskThread>(writer, [this, sector, bytes, status] {
			*status = write_origin(origin_, sector, bytes);
		});
	}

	int records() { return atomic_read(&record_list_lenght) - baseline_records_; }
	// The queued changes, taken off as (start, sectors) runs in sector order.
	std::vector<std::pair<u64, u64>> fetched_runs()
	{
		std::vector<change_record_usr_v2> batch(16);
		change_recrod_request_v2 request{16, 0, 0, batch.data()};
		unblock_record_waiters();
		const int got = handle_ioctlGetChangedRecordsV2(reinterpret_cast<unsigned long>(&request));
		std::vector<std::pair<u64, u64>> runs;
		for (int i = 0; i < got; i++)
			runs.emplace_back(batch[static_cast<size_t>(i)].start_sector, batch[static_cast<size_t>(i)].num_sectors);
		return runs;
	}

	// A backing file preallocated on the origin at blocks first .. first + count - 1, its
	// blocks claimed as the session's own. The file's size, which its slots may not pass.
	kapi_loff_t claim_own(sim::Task *client, unsigned long long first, unsigned long long count)
	{
		sim::NewFile backing = sim::create_file(sim::FileShape::iter, true, client);
		sim::set_file_bytes(backing.file, std::vector<unsigned char>(count * kBlock, 0));
		sim::place_file(backing.file, origin_->bd_dev,
				{{0, first * kBlock, count * kBlock, {}, KAPI_FILE_EXTENT_UNWRITTEN | KAPI_FILE_EXTENT_LAST, {}}});
		std::vector<unsigned char> map_area(4096);
		kapi_loff_t limit = 0;
		sim::TaskScope as(client);
		EXPECT_EQ(claim_own_blocks(cs_, backing.file, reinterpret_cast<unsigned long>(map_area.data()),
					   static_cast<int>(map_area.size()), &limit),
			  own_file_claim::claimed);
		return limit;
	}

	gendisk *disk_ = nullptr;
	block_device *origin_ = nullptr;
	int id_ = 0;
	cow_session *cs_ = nullptr;
	int baseline_records_ = 0;
};

struct BlockStateCase {
	const char *name;
	bool copying, cowed;          // the block's marks before the write
	bool reading;                 // a forwarded snapshot read of kBlk - 1 .. kBlk + 1 in flight
	bool waits;                   // the write is held back until the test releases the block
	int copies;                   // copy reads the write issues
};

void release_block(cow_session *cs, const BlockStateCase &c, read_range *read)
{
	// What the holder of the mark would do when it is done.
	if (c.copying) {
		EXPECT_EQ(spbm_set_bit(cs->cowed, kBlk), 1);
		spbm_unset_bit(cs->copying, kBlk);
	}
	if (c.reading)
		remove_forwarded_read(&cs->reading, read);
}

class BlockStates : public Interceptor, public ::testing::WithParamInterface<BlockStateCase> {};

TEST_P(BlockStates, WriteWaitsOrCopiesAsTheBlockStateSays)
{
	const BlockStateCase &c = GetParam();
	if (c.copying) {
		EXPECT_EQ(spbm_set_bit(cs_->copying, kBlk), 1);
	}
	if (c.cowed) {
		EXPECT_EQ(spbm_set_bit(cs_->cowed, kBlk), 1);
	}
	read_range read = {{}, kBlk - 1, kBlk + 2};
	if (c.reading) {
		sem_guard guard(&session_list_lock);
		add_forwarded_read(&cs_->reading, &read);
	}

	kapi_blk_status_t status = 0xff;
	sim::Task *writer_task = sim::task_create("writer");
	auto writer = write_async(writer_task, kBlk * kSectorsPerBlock, filled(0xee), &status);
	if (c.waits) {
		wait_for_passes(3);
		EXPECT_EQ(seen(KAPI_REQ_OP_WRITE, kBlk * kSectorsPerBlock), 0) << "handed on while the block is busy";
		EXPECT_EQ(seen(KAPI_REQ_OP_READ, kBlk * kSectorsPerBlock), 0) << "copied a block someone else holds";
		// Each pass after the first came round after a yield: on a kernel that does not
		// preempt, the block's holder gets to run and let it go.
		EXPECT_GE(writer_task->io_schedules.load(), 2u) << "came round without yielding";
		release_block(cs_, c, &read);
	}
	writer->join();
	if (!c.waits) {
		EXPECT_EQ(writer_task->io_schedules.load(), 0u) << "yielded though nothing held the block";
	}
	EXPECT_EQ(status, KAPI_BLK_STS_OK);

	EXPECT_EQ(seen(KAPI_REQ_OP_READ, kBlk * kSectorsPerBlock), c.copies);
	EXPECT_EQ(seen(KAPI_REQ_OP_WRITE, kBlk * kSectorsPerBlock), 1);
	EXPECT_EQ(queued_copies().size(), static_cast<size_t>(c.copies));
	if (c.copies) {
		EXPECT_EQ(queued_copies()[0], original_block(kBlk));
	}
	EXPECT_EQ(spbm_check_bit(cs_->cowed, kBlk), 1);
	EXPECT_EQ(spbm_check_bit(cs_->copying, kBlk), 0);
	EXPECT_FALSE(forwarded_read_overlaps(&cs_->reading, kBlk, kBlk + 1));
	EXPECT_EQ(records(), 1) << "recorded once, on the pass that hands the write on";
	// A write that copies comes back at least once; one that finds its block preserved
	// passes on its first pass.
	EXPECT_EQ(passes.load() == 1, !c.waits && c.copies == 0);
}

INSTANTIATE_TEST_SUITE_P(Table, BlockStates,
			 ::testing::Values(BlockStateCase{"untouched", false, false, false, false, 1},
					   BlockStateCase{"cowed", false, true, false, false, 0},
					   BlockStateCase{"copying", true, false, false, true, 0},
					   BlockStateCase{"reading", false, false, true, true, 1}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Interceptor, ReadsPassWithoutMarksOrRecords)
{
	std::vector<unsigned char> bytes(kBlock);
	ASSERT_EQ(sim::bdev_read(origin_, kBlk * kSectorsPerBlock, bytes.data(), kBlock), KAPI_BLK_STS_OK);
	EXPECT_EQ(bytes, original_block(kBlk));
	EXPECT_EQ(passes.load(), 1);
	EXPECT_EQ(spbm_check_bit(cs_->copying, kBlk), 0);
	EXPECT_EQ(spbm_check_bit(cs_->cowed, kBlk), 0);
	EXPECT_EQ(records(), 0);
}

TEST_F(Interceptor, WriteAcrossABlockBoundaryPreservesBothBlocksInOneRead)
{
	ASSERT_EQ(write_origin(origin_, 4, filled(0x31)), KAPI_BLK_STS_OK);
	EXPECT_EQ(seen(KAPI_REQ_OP_READ, 0), 1);
	EXPECT_EQ(seen(KAPI_REQ_OP_READ, kSectorsPerBlock), 0) << "the run is read at once";
	const auto copies = queued_copies();
	ASSERT_EQ(copies.size(), 2u);
	EXPECT_EQ(copies[0], original_block(0));
	EXPECT_EQ(copies[1], original_block(1));
	EXPECT_EQ(spbm_check_bit(cs_->cowed, 0), 1);
	EXPECT_EQ(spbm_check_bit(cs_->cowed, 1), 1);
}

// A long write over blocks that are partly preserved already: one read per run of fresh
// blocks, none of a preserved block, and no read longer than the longest copy run. The
// write goes in two pieces: a pass copies one window of 64 blocks.
TEST_F(Interceptor, ALongWriteCopiesItsFreshBlocksInRuns)
{
	constexpr unsigned kBlocks = 80; // more than one copy run
	EXPECT_EQ(spbm_set_bit(cs_->cowed, 3), 1);
	std::vector<unsigned char> bytes(kBlocks * kBlock, 0x77);
	ASSERT_EQ(write_origin(origin_, 0, bytes), KAPI_BLK_STS_OK);
	std::vector<kapi_sector_t> reads;
	for (const sim::SeenBio &b : sim::disk_seen_bios(disk_))
		if ((b.opf & REQ_OP_MASK) == KAPI_REQ_OP_READ)
			reads.push_back(b.sector);
	EXPECT_EQ(reads, (std::vector<kapi_sector_t>{0, 4 * kSectorsPerBlock, 64 * kSectorsPerBlock}));
	const auto copies = queued_copies();
	ASSERT_EQ(copies.size(), kBlocks - 1);
	for (unsigned blk = 0, i = 0; blk < kBlocks; blk++) {
		if (blk == 3)
			continue;
		EXPECT_EQ(copies[i++], original_block(blk)) << "block " << blk;
		EXPECT_EQ(spbm_check_bit(cs_->cowed, blk), 1);
		EXPECT_EQ(spbm_check_bit(cs_->copying, blk), 0);
	}
	// Both pieces: the run reaches the write's last unit.
	EXPECT_EQ(fetched_runs(), (std::vector<std::pair<u64, u64>>{{0, kBlocks * kSectorsPerBlock}}));
	std::vector<unsigned char> on_disk(bytes.size());
	sim::disk_raw_read(disk_, 0, on_disk.data(), on_disk.size());
	EXPECT_EQ(on_disk, bytes);
}

struct ExtentCase {
	const char *name;
	std::vector<unsigned long long> earlier; // blocks written first, a write each
	unsigned long long block, blocks;        // then this write
	std::vector<unsigned long long> reading; // blocks a snapshot read holds meanwhile
	unsigned long long own_first, own_count; // the backing file's own blocks, if any
	std::vector<unsigned long long> copied;  // blocks preserved, all writes together
	int reads;                               // copy reads issued, all writes together
};

std::vector<unsigned long long> blocks_from_to(unsigned long long first, unsigned long long end,
					       std::vector<unsigned long long> except = {})
{
	std::vector<unsigned long long> blocks;
	for (unsigned long long blk = first; blk < end; blk++)
		if (std::find(except.begin(), except.end(), blk) == except.end())
			blocks.push_back(blk);
	return blocks;
}

class ExtentCopies : public Interceptor, public ::testing::WithParamInterface<ExtentCase> {};

// A first write copies its own blocks, and the rest of its 64 KiB extent (16 blocks) once
// another write has been in that extent, or at once where the session's writes are dense
// and an extent near it is written: every fresh block of the extent is copied once,
// with its old contents, in one read per run, and none that is preserved already, held
// by a snapshot read or the backing file's own.
TEST_P(ExtentCopies, AWrittenExtentIsCopiedWholeAndALoneWriteCopiesItsOwnBlocks)
{
	const ExtentCase &c = GetParam();
	if (c.own_count)
		claim_own(sim::task_create("client"), c.own_first, c.own_count);
	for (unsigned long long blk : c.earlier)
		ASSERT_EQ(write_origin(origin_, blk * kSectorsPerBlock, filled(0x10)), KAPI_BLK_STS_OK);
	std::vector<read_range> held(c.reading.size());
	for (size_t i = 0; i < held.size(); i++) {
		held[i] = {{}, c.reading[i], c.reading[i] + 1};
		sem_guard guard(&session_list_lock);
		add_forwarded_read(&cs_->reading, &held[i]);
	}
	ASSERT_EQ(write_origin(origin_, c.block * kSectorsPerBlock, filled(0x20, c.blocks * kBlock)), KAPI_BLK_STS_OK);
	for (read_range &read : held)
		remove_forwarded_read(&cs_->reading, &read);

	int reads = 0;
	for (const sim::SeenBio &b : sim::disk_seen_bios(disk_))
		if ((b.opf & REQ_OP_MASK) == KAPI_REQ_OP_READ) {
			reads++;
			EXPECT_LE(b.bytes, 64 * kBlock) << "a read within one window";
		}
	EXPECT_EQ(reads, c.reads);
	std::vector<unsigned long long> cowed;
	for (unsigned long long blk = 0; blk < 64; blk++)
		if (spbm_check_bit(cs_->cowed, blk) == 1)
			cowed.push_back(blk);
	EXPECT_EQ(cowed, c.copied);
	// Each preserved block's old contents, once: a block copied twice, or after its write,
	// would show as a second or a wrong copy.
	auto copies = queued_copies();
	ASSERT_EQ(copies.size(), c.copied.size());
	for (unsigned long long blk : c.copied) {
		auto found = std::find(copies.begin(), copies.end(), original_block(blk));
		EXPECT_NE(found, copies.end()) << "old contents of block " << blk;
		if (found != copies.end())
			copies.erase(found);
	}
	for (unsigned long long blk = 0; blk < 64; blk++)
		EXPECT_EQ(spbm_check_bit(cs_->copying, blk), 0) << blk;
	EXPECT_EQ(session_error(id_), "");
	if (c.own_count)
		release_own_blocks(cs_);
}

INSTANTIATE_TEST_SUITE_P(
	Table, ExtentCopies,
	::testing::Values(ExtentCase{"lone_write", {}, 5, 1, {}, 0, 0, {5}, 1},
			  ExtentCase{"lone_write_of_two_blocks", {}, 5, 2, {}, 0, 0, {5, 6}, 1},
			  ExtentCase{"second_write_copies_the_rest", {5}, 9, 1, {}, 0, 0, blocks_from_to(0, 16), 3},
			  ExtentCase{"neighbour_in_the_next_extent", {15}, 16, 1, {}, 0, 0, {15, 16}, 2},
			  ExtentCase{"block_held_by_a_snapshot_read", {5}, 9, 1, {7}, 0, 0, blocks_from_to(0, 16, {7}), 4},
			  ExtentCase{"own_blocks_of_the_backing_file", {5}, 1, 1, {}, 8, 4,
				     blocks_from_to(0, 16, {8, 9, 10, 11}), 4},
			  ExtentCase{"third_write_copies_nothing", {5, 9}, 12, 1, {}, 0, 0, blocks_from_to(0, 16), 3},
			  // The second write into extent 0 makes the session's writes dense: a first
			  // write into the fresh extent next to it copies that whole.
			  ExtentCase{"fresh_extent_next_to_a_written_one", {5, 9}, 20, 1, {}, 0, 0, blocks_from_to(0, 32), 4},
			  ExtentCase{"fresh_extent_with_a_block_held_by_a_snapshot_read", {5, 9}, 20, 1, {25}, 0, 0,
				     blocks_from_to(0, 32, {25}), 5},
			  // Three extents away: its own block only (blocks 0 .. 15 and 60).
			  ExtentCase{"fresh_extent_far_from_written_ones", {5, 9}, 60, 1, {}, 0, 0,
				     blocks_from_to(0, 61, blocks_from_to(16, 60)), 4},
			  // Its second write makes the session's writes dense: the fresh extent after the
			  // written one is copied whole with it.
			  ExtentCase{"long_write_over_a_written_extent", {20}, 30, 4, {}, 0, 0, blocks_from_to(16, 48), 3}),
	[](const auto &info) { return std::string(info.param.name); });

// One write of blocks blocks from block first.
struct BlockWrite {
	unsigned long long first, blocks;
};

// A write order over a region of 64 KiB extents (16 blocks each), after a warm-up that
// is not counted.
struct DensityCase {
	const char *name;
	std::vector<BlockWrite> warm_up;
	std::vector<BlockWrite> writes;
	unsigned long long region_first, region_end; // the blocks whose snapshot is checked
	int max_reads;          // copy reads the counted writes may issue
	unsigned copied_blocks; // blocks those reads cover, exactly, but for:
	unsigned whole_extents; // extents of single writes that may be copied whole while the
	                        // session learns that its writes have become sparse
};

constexpr unsigned long long kExtent = 16;
// Fresh extents that a session whose writes were as dense as can be copies whole once its
// writes turn sparse: its estimate follows the last 32 or so fresh extents.
constexpr unsigned kTurnToSparse = 27;

std::vector<BlockWrite> one_block_writes(const std::vector<unsigned long long> &blocks)
{
	std::vector<BlockWrite> writes;
	for (unsigned long long blk : blocks)
		writes.push_back({blk, 1});
	return writes;
}

std::vector<unsigned long long> shuffled(std::vector<unsigned long long> blocks, unsigned seed)
{
	std::mt19937 random(seed);
	std::shuffle(blocks.begin(), blocks.end(), random);
	return blocks;
}

// Every block of extents first .. first + count - 1 once, in random order.
std::vector<unsigned long long> dense_blocks(unsigned long long first, unsigned long long count, unsigned seed)
{
	return shuffled(blocks_from_to(first * kExtent, (first + count) * kExtent), seed);
}

// Every block of every other extent of count extents from first, in random order.
std::vector<unsigned long long> every_other_extent_dense(unsigned long long first, unsigned long long count, unsigned seed)
{
	std::vector<unsigned long long> blocks;
	for (unsigned long long e = first; e < first + count; e += 2)
		for (unsigned long long b = 0; b < kExtent; b++)
			blocks.push_back(e * kExtent + b);
	return shuffled(blocks, seed);
}

// One block at a random place in each of count extents from first, every step-th, in
// random order.
std::vector<unsigned long long> sparse_blocks(unsigned long long first, unsigned long long count, unsigned long long step,
					      unsigned seed)
{
	std::mt19937 random(seed);
	std::vector<unsigned long long> blocks;
	for (unsigned long long e = 0; e < count; e++)
		blocks.push_back((first + e * step) * kExtent + random() % kExtent);
	return shuffled(blocks, seed + 1);
}

// The writes of a with one of b after every every-th.
std::vector<BlockWrite> interleaved(const std::vector<BlockWrite> &a, const std::vector<BlockWrite> &b, size_t every)
{
	std::vector<BlockWrite> writes;
	size_t next_b = 0;
	for (size_t i = 0; i < a.size(); i++) {
		writes.push_back(a[i]);
		if ((i + 1) % every == 0 && next_b < b.size())
			writes.push_back(b[next_b++]);
	}
	writes.insert(writes.end(), b.begin() + static_cast<std::ptrdiff_t>(next_b), b.end());
	return writes;
}

std::vector<BlockWrite> sequential(unsigned long long first, unsigned long long end, unsigned long long blocks)
{
	std::vector<BlockWrite> writes;
	for (unsigned long long blk = first; blk < end; blk += blocks)
		writes.push_back({blk, blocks});
	return writes;
}

class WriteDensity : public SnapshotFixture, public ::testing::WithParamInterface<DensityCase> {};

// Where writes are dense, an extent whose neighbour is written is copied whole on its first
// write: about one copy read per extent instead of two. Sparse writes, whose extents never
// get a second write, keep copying only their own blocks, next to dense ones too. Every
// snapshot block keeps its frozen contents either way.
TEST_P(WriteDensity, DenseExtentsAreCopiedOnceAndSparseWritesCopyOnlyTheirBlocks)
{
	const DensityCase &c = GetParam();
	gendisk *disk = make_disk("sdd", 8, 256 * kExtent * kSectorsPerBlock);
	block_device *origin = sim::disk_bdev(disk);
	sim::mount(origin, kBlock);
	const int id = start(origin);
	ASSERT_EQ(id, 1);
	lend_thread(id);
	ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id), 0);
	auto write_all = [&](const std::vector<BlockWrite> &writes) {
		for (const BlockWrite &w : writes)
			ASSERT_EQ(write_origin(origin, w.first * kSectorsPerBlock, filled(0x5a, w.blocks * kBlock)),
				  KAPI_BLK_STS_OK);
	};
	write_all(c.warm_up);
	sim::disk_forget_seen_bios(disk);
	write_all(c.writes);
	int reads = 0;
	unsigned long long read_bytes = 0;
	for (const sim::SeenBio &b : sim::disk_seen_bios(disk))
		if ((b.opf & REQ_OP_MASK) == KAPI_REQ_OP_READ) {
			reads++;
			read_bytes += b.bytes;
		}
	EXPECT_LE(reads, c.max_reads);
	EXPECT_GE(read_bytes, static_cast<unsigned long long>(c.copied_blocks) * kBlock);
	EXPECT_LE(read_bytes, static_cast<unsigned long long>(c.copied_blocks + c.whole_extents * (kExtent - 1)) * kBlock);
	EXPECT_EQ(session_error(id), "");
	std::vector<unsigned char> bytes(kExtent * kBlock);
	for (unsigned long long blk = c.region_first; blk < c.region_end; blk += kExtent) {
		ASSERT_EQ(read_snapshot_into(id, blk * kSectorsPerBlock, bytes), KAPI_BLK_STS_OK);
		for (unsigned long long i = 0; i < kExtent; i++)
			EXPECT_TRUE(std::equal(bytes.begin() + i * kBlock, bytes.begin() + (i + 1) * kBlock,
					       original_block(blk + i).begin()))
				<< "block " << blk + i;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Table, WriteDensity,
	::testing::Values(
		// 64 extents after 32 others: at most 1.4 reads per extent.
		DensityCase{"dense_random", one_block_writes(dense_blocks(0, 32, 1)), one_block_writes(dense_blocks(64, 64, 2)),
			    0, 128 * kExtent, 64 * 14 / 10, 64 * kExtent, 0},
		// One block in each of 128 neighbouring extents: one one-block read per write.
		DensityCase{"sparse_random", {}, one_block_writes(sparse_blocks(0, 128, 1, 3)), 0, 128 * kExtent, 128, 128, 0},
		// Sparse writes after dense ones, two unwritten extents apart: still their own blocks
		// only.
		DensityCase{"sparse_after_dense", one_block_writes(dense_blocks(0, 32, 4)),
			    one_block_writes(sparse_blocks(34, 40, 3, 5)), 0, 160 * kExtent, 40, 40, 0},
		// The same, but the sparse writes' extents are next to each other: written ones soon
		// lie near every fresh one, and only the session's estimate tells that its writes
		// have turned sparse, from its densest within about 27 extents (kTurnToSparse).
		DensityCase{"sparse_next_to_each_other_after_dense", one_block_writes(dense_blocks(0, 32, 4)),
			    one_block_writes(sparse_blocks(32, 128, 1, 5)), 0, 160 * kExtent, 128, 128, kTurnToSparse},
		// Sparse writes into the extents between those of dense ones: every fresh extent has
		// written neighbours from the start.
		DensityCase{"sparse_among_written_extents", one_block_writes(every_other_extent_dense(0, 64, 4)),
			    one_block_writes(sparse_blocks(1, 64, 2, 10)), 0, 128 * kExtent, 64, 64, kTurnToSparse},
		// A dense region and sparse writes every third extent, one after each 16 dense ones.
		DensityCase{"dense_and_sparse_mixed", one_block_writes(dense_blocks(0, 16, 6)),
			    interleaved(one_block_writes(dense_blocks(32, 32, 7)), one_block_writes(sparse_blocks(96, 32, 3, 8)), kExtent),
			    0, 192 * kExtent, 32 * 3 / 2 + 32, 32 * kExtent + 32, 0},
		// Small sequential writes: the first extent costs two reads, every later one one.
		DensityCase{"sequential_4k", {}, sequential(0, 64 * kExtent, 1), 0, 64 * kExtent, 65, 64 * kExtent, 0},
		// Long sequential writes: one read per window of 64 blocks, as ever.
		DensityCase{"sequential_1m", {}, sequential(0, 64 * kExtent, 256), 0, 64 * kExtent, 16, 64 * kExtent, 0}),
	[](const auto &info) { return std::string(info.param.name); });

// The first try of a mark's page is the one under session_list_lock.
class MarkPages : public Interceptor, public ::testing::WithParamInterface<AllocFailureCase> {};

// Marks are set under session_list_lock, which every writer takes, so they never sleep for
// a bitmap page: a mark that finds none at hand lets the lock go, gets one that may sleep,
// and goes on. When even that fails the session, which can no longer protect the block, is
// invalidated instead of letting the write through uncopied.
TEST_P(MarkPages, AMarkWithoutAPageGetsOneWithTheLockReleased)
{
	// The copying map has no page yet: the first mark's try is the first page allocation.
	const bool given_up = write_while_failing(sim::AllocKind::page, GetParam(), 0x78, "Failed to set cow bit!");
	EXPECT_EQ(logged_error("SET BIT ALLOC PAGE FAILURE"), given_up) << "the try under the lock logs nothing";
	EXPECT_EQ(spbm_check_bit(cs_->copying, kBlk), 0);
	if (!given_up) {
		EXPECT_EQ(queued_copies()[0], original_block(kBlk));
	}
}

INSTANTIATE_TEST_SUITE_P(Table, MarkPages,
			 ::testing::Values(AllocFailureCase{"refilled", false, ""},
					   AllocFailureCase{"given_up", true, "COW_REQ COPYING SET BIT"}),
			 [](const auto &info) { return std::string(info.param.name); });

// A REQ_NOWAIT write (io_uring's, for one) may not sleep in its submission: when the
// copies of its blocks would have to wait for room in a full queue, it ends at once with
// BLK_STS_AGAIN, having marked and copied nothing, and its submitter retries it from a
// context that may wait.
TEST_F(Interceptor, ANoWaitWriteOnAFullQueueEndsWithAgainInsteadOfWaiting)
{
	io_thread *queue = cs_->thread_info->io_threads[0];
	atomic_set(&queue->queued_pages, 1 << 20); // far past the limit, and no thread to serve it
	bio *write = make_write(kBlk * kSectorsPerBlock, 0x5a);
	kapi_bio_set_opf(write, kapi_bio_opf(write) | KAPI_REQ_NOWAIT);
	const kapi_blk_status_t status = sim::submit_bio_wait(write);
	atomic_set(&queue->queued_pages, 0);
	free_write(write);
	EXPECT_EQ(status, KAPI_BLK_STS_AGAIN);
	EXPECT_EQ(seen(KAPI_REQ_OP_WRITE, kBlk * kSectorsPerBlock), 0);
	EXPECT_EQ(seen(KAPI_REQ_OP_READ, kBlk * kSectorsPerBlock), 0);
	EXPECT_EQ(spbm_check_bit(cs_->copying, kBlk), 0);
	EXPECT_TRUE(queued_copies().empty());
	EXPECT_EQ(session_error(id_), "");
	EXPECT_EQ(write_origin(origin_, kBlk * kSectorsPerBlock, std::vector<unsigned char>(kBlock, 0x5b)), KAPI_BLK_STS_OK)
		<< "a write that may wait goes on once there is room";
	EXPECT_EQ(queued_copies().size(), 1u);
}

// A REQ_NOWAIT write's submission never sleeps (the sim fails a sleeping lock or
// allocation in it): whatever would wait, the session list's lock held by another, a page
// for a mark or a copy, the memory to park it, a block in others' hands, ends it with
// BLK_STS_AGAIN, leaving no mark behind and the session healthy, and its submitter retries
// it from a context that may wait. With nothing in the way it is copied and lands.
enum class NowaitObstacle { none, list_lock_held, no_mark_page, no_copy_page, no_memory_to_park, block_in_transit };

struct NowaitCase {
	const char *name;
	NowaitObstacle obstacle;
	kapi_blk_status_t status;
	unsigned copies; // queued afterwards: a copy issued before the write ended still completes
};

class NowaitWrites : public Interceptor, public ::testing::WithParamInterface<NowaitCase> {};

TEST_P(NowaitWrites, SleepNowhereAndEndWithAgainWhereTheyWouldWait)
{
	const NowaitCase &c = GetParam();
	if (c.obstacle == NowaitObstacle::no_copy_page || c.obstacle == NowaitObstacle::no_memory_to_park) {
		EXPECT_EQ(spbm_set_bit(cs_->copying, 500), 1); // the marks' page is in place
	}
	if (c.obstacle == NowaitObstacle::block_in_transit) {
		EXPECT_EQ(spbm_set_bit(cs_->copying, kBlk), 1); // as a snapshot write's copy leaves it
	}
	bio *write = make_write(kBlk * kSectorsPerBlock, 0x5c);
	kapi_bio_set_opf(write, kapi_bio_opf(write) | KAPI_REQ_NOWAIT);
	kapi_blk_status_t status = KAPI_BLK_STS_OK;
	auto submit = [&] {
		sim::TaskThread(sim::task_create("writer"), [&] { status = sim::submit_bio_wait(write); }).join();
	};
	switch (c.obstacle) {
	case NowaitObstacle::list_lock_held: {
		sem_guard held(&session_list_lock);
		submit();
		break;
	}
	case NowaitObstacle::no_mark_page:
	case NowaitObstacle::no_copy_page:
		sim::fail_allocations(sim::AllocKind::page, true);
		submit();
		sim::fail_allocations(sim::AllocKind::page, false);
		break;
	case NowaitObstacle::no_memory_to_park:
		sim::fail_nth_allocation(1, sim::AllocKind::kmalloc); // the parked write is the first
		submit();
		break;
	default:
		submit();
	}
	free_write(write);
	sim::completions_drain(); // a copy issued before the write ended
	EXPECT_EQ(status, c.status);
	EXPECT_EQ(seen(KAPI_REQ_OP_WRITE, kBlk * kSectorsPerBlock), c.status == KAPI_BLK_STS_OK ? 1 : 0);
	EXPECT_EQ(queued_copies().size(), c.copies);
	EXPECT_EQ(spbm_check_bit(cs_->copying, kBlk), c.obstacle == NowaitObstacle::block_in_transit ? 1 : 0);
	EXPECT_EQ(session_error(id_), "");
}

INSTANTIATE_TEST_SUITE_P(
	Table, NowaitWrites,
	::testing::Values(NowaitCase{"nothing_in_the_way", NowaitObstacle::none, KAPI_BLK_STS_OK, 1},
			  NowaitCase{"list_lock_held", NowaitObstacle::list_lock_held, KAPI_BLK_STS_AGAIN, 0},
			  NowaitCase{"no_mark_page", NowaitObstacle::no_mark_page, KAPI_BLK_STS_AGAIN, 0},
			  NowaitCase{"no_copy_page", NowaitObstacle::no_copy_page, KAPI_BLK_STS_AGAIN, 0},
			  NowaitCase{"no_memory_to_park", NowaitObstacle::no_memory_to_park, KAPI_BLK_STS_AGAIN, 1},
			  NowaitCase{"block_in_transit", NowaitObstacle::block_in_transit, KAPI_BLK_STS_AGAIN, 0}),
	[](const auto &info) { return std::string(info.param.name); });

// A REQ_NOWAIT write longer than one pass's window is not split (neither does the block
// layer split one): split, its front could reach the disk and the rest end with
// BLK_STS_AGAIN, a failed write partly written. It ends with BLK_STS_AGAIN whole, nothing
// of it on the disk and none of its marks left.
TEST_F(Interceptor, ANoWaitWriteThatWouldBeSplitEndsWithAgainHavingWrittenNothing)
{
	constexpr unsigned kBlocks = 80;   // fresh blocks: more than one window of copies
	constexpr u64 kInTransit = 70;     // beyond the first window
	EXPECT_EQ(spbm_set_bit(cs_->copying, kInTransit), 1); // as a snapshot write's copy leaves it
	bio *write = make_long_write(kBlocks, 0x6d, KAPI_REQ_NOWAIT);
	kapi_blk_status_t status = KAPI_BLK_STS_OK;
	sim::TaskThread(sim::task_create("writer"), [&] { status = sim::submit_bio_wait(write); }).join();
	sim::completions_drain();
	EXPECT_EQ(status, KAPI_BLK_STS_AGAIN);
	for (const sim::SeenBio &b : seen_writes())
		ADD_FAILURE() << "a write reached the disk at sector " << b.sector;
	EXPECT_TRUE(queued_copies().empty());
	EXPECT_EQ(spbm_find_next_set(cs_->copying, 0, kBlocks), kInTransit) << "a mark of the write was left";
	EXPECT_EQ(session_error(id_), "");
	spbm_unset_bit(cs_->copying, kInTransit);
	free_long_write(write);
}

// An atomic write longer than one pass's window reaches the disk whole, once every window
// of it is copied: split at a window's end, it would be refused (later kernels) or become
// two writes that each land on their own (6.12).
TEST_F(Interceptor, AnAtomicWriteLongerThanAWindowReachesTheDiskWhole)
{
	constexpr unsigned kBlocks = 80; // fresh blocks: more than one window of copies
	bio *write = make_long_write(kBlocks, 0x6e, KAPI_REQ_ATOMIC);
	EXPECT_EQ(sim::submit_bio_wait(write), KAPI_BLK_STS_OK);
	free_long_write(write);
	const std::vector<sim::SeenBio> writes = seen_writes();
	ASSERT_EQ(writes.size(), 1u);
	EXPECT_EQ(writes[0].sector, 0u);
	EXPECT_EQ(writes[0].bytes, kBlocks * kBlock);
	EXPECT_NE(writes[0].opf & KAPI_REQ_ATOMIC, 0u);
	const auto copies = queued_copies();
	ASSERT_EQ(copies.size(), kBlocks);
	for (unsigned blk = 0; blk < kBlocks; blk++)
		EXPECT_EQ(copies[blk], original_block(blk)) << "block " << blk;
	EXPECT_EQ(session_error(id_), "");
	std::vector<unsigned char> on_disk(kBlocks * kBlock);
	sim::disk_raw_read(disk_, 0, on_disk.data(), on_disk.size());
	EXPECT_EQ(on_disk, std::vector<unsigned char>(on_disk.size(), 0x6e));
}

std::atomic<int> writes_done{0};

void count_write_done(bio *)
{
	writes_done.fetch_add(1);
}

// The submitter of a write that must wait for its copy goes on at once: copies of several
// writes are in flight together, and each write reaches the disk only after its copy. The
// two writes lie in different 64 KiB extents, so each copies its own block only.
TEST_F(Interceptor, AParkedWriteLeavesItsSubmitterFree)
{
	constexpr kapi_sector_t kSectors[] = {5 * kSectorsPerBlock, 21 * kSectorsPerBlock};
	bio *writes[2];
	writes_done = 0;
	for (int i = 0; i < 2; i++) {
		writes[i] = make_write(kSectors[i], static_cast<unsigned char>(0xa0 + i));
		kapi_bio_set_end_io(writes[i], count_write_done);
	}
	sim::completions_pause();
	sim::TaskThread(sim::task_create("writer"), [&] {
		for (bio *write : writes)
			kapi_submit_bio_noacct(write);
	}).join();
	for (kapi_sector_t sector : kSectors) {
		EXPECT_EQ(seen(KAPI_REQ_OP_READ, sector), 1) << "copy in flight";
		EXPECT_EQ(seen(KAPI_REQ_OP_WRITE, sector), 0) << "handed on before its copy completed";
	}
	sim::completions_resume();
	while (writes_done.load() < 2)
		std::this_thread::yield();
	for (kapi_sector_t sector : kSectors)
		EXPECT_EQ(seen(KAPI_REQ_OP_WRITE, sector), 1);
	const auto copies = queued_copies();
	ASSERT_EQ(copies.size(), 2u);
	EXPECT_EQ(copies[0], original_block(5));
	EXPECT_EQ(copies[1], original_block(21));
	EXPECT_EQ(records(), 1); // blocks 5 and 21 lie in neighbouring 64 KiB units: one run
	for (bio *write : writes)
		free_write(write);
}

// Without the memory to park it, a write polls by resubmission and still gets through.
TEST_F(Interceptor, AWriteThatCannotBeParkedStillWaitsForItsCopy)
{
	bio *write = make_write(kBlk * kSectorsPerBlock, 0x52);
	// The first pass keeps its marks of a one-block write in the session node: the parked
	// write is the first kmalloc.
	sim::fail_nth_allocation(1, sim::AllocKind::kmalloc);
	EXPECT_EQ(sim::submit_bio_wait(write), KAPI_BLK_STS_OK);
	free_write(write);
	EXPECT_EQ(session_error(id_), "");
	EXPECT_GE(passes.load(), 2);
	EXPECT_EQ(seen(KAPI_REQ_OP_WRITE, kBlk * kSectorsPerBlock), 1);
	ASSERT_EQ(queued_copies().size(), 1u);
	EXPECT_EQ(queued_copies()[0], original_block(kBlk));
}

// Writers of a block whose copy is in flight park on that copy: their submitters go on
// after one pass each, the block is copied once, and when the copy completes the writes
// reach the disk in the order they came, the copy's own first.
TEST_F(Interceptor, RacingWritersOfABlockParkOnItsCopyAndLandInTheirOrder)
{
	constexpr int kWriters = 3;
	bio *writes[kWriters];
	writes_done = 0;
	for (int i = 0; i < kWriters; i++) {
		writes[i] = make_write(kBlk * kSectorsPerBlock, static_cast<unsigned char>(0x01 + i));
		kapi_bio_set_end_io(writes[i], count_write_done);
	}
	sim::completions_pause();
	for (bio *write : writes) {
		// Returns once the write is parked: a write that polled would hold its submitter
		// until the copy completed.
		sim::TaskThread(sim::task_create("writer"), [write] { kapi_submit_bio_noacct(write); }).join();
	}
	EXPECT_EQ(passes.load(), kWriters + 1) << "one pass each, and the copy read's, until the copy completes";
	EXPECT_EQ(seen(KAPI_REQ_OP_READ, kBlk * kSectorsPerBlock), 1);
	EXPECT_EQ(seen(KAPI_REQ_OP_WRITE, kBlk * kSectorsPerBlock), 0);
	sim::completions_resume();
	while (writes_done.load() < kWriters)
		std::this_thread::yield();
	EXPECT_EQ(seen(KAPI_REQ_OP_WRITE, kBlk * kSectorsPerBlock), kWriters);
	ASSERT_EQ(queued_copies().size(), 1u);
	EXPECT_EQ(queued_copies()[0], original_block(kBlk));
	std::vector<unsigned char> on_disk(kBlock);
	sim::disk_raw_read(disk_, kBlk * kBlock, on_disk.data(), on_disk.size());
	EXPECT_EQ(on_disk, filled(0x01 + kWriters - 1)) << "the last to come lands last";
	EXPECT_EQ(records(), 1); // writes of one block: one unit
	for (bio *write : writes)
		free_write(write);
}

// Each session's parked writes are sent round again by a worker of its own: a long write
// into a session whose store is stalled waits for room there with the rest it was split
// from, and holds back no other session's write, whose copy completes after its own.
TEST_F(Interceptor, AStalledStoreHoldsBackOnlyItsOwnSessionsParkedWrites)
{
	gendisk *other_disk = make_disk("sdb", 8, 4096, {}, sim::DiskKind::bio_based, 16);
	block_device *other = sim::disk_bdev(other_disk);
	sim::mount(other, kBlock);
	ASSERT_EQ(start(other, USER_SPACE_FILE), 2);
	TestBio stalled(origin_, KAPI_REQ_OP_WRITE, 0, std::vector<unsigned char>(80 * kBlock, 0x3c));
	TestBio free_to_go(other, KAPI_REQ_OP_WRITE, kBlk * kSectorsPerBlock, filled(0x3d));
	std::future<kapi_blk_status_t> stalled_done = stalled.record_completion();
	std::future<kapi_blk_status_t> other_done = free_to_go.record_completion();
	sim::completions_pause();
	for (TestBio *write : {&stalled, &free_to_go})
		sim::TaskThread(sim::task_create("writer"), [write] { kapi_submit_bio_noacct(write->get()); }).join();
	// The first window's copy is in flight; the rest of the long write has blocks to copy,
	// which wait for room in a queue no thread serves.
	io_thread *queue = cs_->thread_info->io_threads[0];
	atomic_set(&queue->queued_pages, 1 << 20);
	sim::completions_resume();
	EXPECT_EQ(other_done.get(), KAPI_BLK_STS_OK);
	std::vector<unsigned char> on_disk(kBlock);
	sim::disk_raw_read(other_disk, kBlk * kBlock, on_disk.data(), on_disk.size());
	EXPECT_EQ(on_disk, filled(0x3d));
	EXPECT_EQ(stalled_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
		<< "the rest of the long write waits for room in its session's queue";
	atomic_set(&queue->queued_pages, 0);
	kapi_wake_up(&queue->queue_wait);
	EXPECT_EQ(stalled_done.get(), KAPI_BLK_STS_OK);
	on_disk.resize(80 * kBlock);
	sim::disk_raw_read(disk_, 0, on_disk.data(), on_disk.size());
	EXPECT_EQ(on_disk, stalled.data());
}

TEST_F(Interceptor, AFailedCopyReadInvalidatesTheSessionInsteadOfStoringGarbage)
{
	sim::disk_inject_io_error(disk_, kBlk * kSectorsPerBlock, kSectorsPerBlock);
	write_origin(origin_, kBlk * kSectorsPerBlock, filled(0x41));
	EXPECT_EQ(session_error(id_), "COPY BLOCK READ ERROR");
	EXPECT_TRUE(queued_copies().empty()) << "nothing is stored for the failed read";
	EXPECT_EQ(spbm_check_bit(cs_->cowed, kBlk), 0);
	EXPECT_EQ(spbm_check_bit(cs_->copying, kBlk), 0);
}

// A backing file on the session's own device, preallocated before the start: its blocks
// are the session's own, and their writes pass uncopied whoever issues them (the flusher
// writes the file's pages back, not the lent thread); only they do, and they are still
// recorded for change tracking.
TEST_F(Interceptor, OnlyTheOwnBlocksOfABackingFileOnTheDevicePassUncopied)
{
	constexpr unsigned long long kFirstOwn = 40, kOwnBlocks = 8;
	sim::Task *client = sim::task_create("client");
	EXPECT_EQ(claim_own(client, kFirstOwn, kOwnBlocks), static_cast<kapi_loff_t>(kOwnBlocks * kBlock));
	sim::Task *flusher = sim::task_create("kworker/u8:1");
	kapi_blk_status_t status = 0xff;
	sim::TaskThread(flusher, [&] {
		status = write_origin(origin_, (kFirstOwn + 1) * kSectorsPerBlock,
				      std::vector<unsigned char>(2 * kBlock, 0x61));
	}).join();
	EXPECT_EQ(status, KAPI_BLK_STS_OK);
	EXPECT_EQ(passes.load(), 1);
	EXPECT_TRUE(queued_copies().empty());
	EXPECT_EQ(spbm_check_bit(cs_->cowed, kFirstOwn + 1), 0);
	EXPECT_EQ(records(), 1) << "still a change of the device";
	// One block past the file's, in the same write: the whole write is preserved as usual.
	passes = 0;
	sim::TaskThread(flusher, [&] {
		status = write_origin(origin_, (kFirstOwn + kOwnBlocks - 1) * kSectorsPerBlock,
				      std::vector<unsigned char>(2 * kBlock, 0x62));
	}).join();
	EXPECT_EQ(status, KAPI_BLK_STS_OK);
	EXPECT_GE(passes.load(), 2);
	EXPECT_EQ(spbm_check_bit(cs_->cowed, kFirstOwn + kOwnBlocks), 1);
	// The lending process's own writes elsewhere (a swap-out, a log write) are preserved too.
	sim::TaskThread(client, [&] { status = write_origin(origin_, kBlk * kSectorsPerBlock, filled(0x63)); }).join();
	EXPECT_EQ(status, KAPI_BLK_STS_OK);
	EXPECT_EQ(spbm_check_bit(cs_->cowed, kBlk), 1);
	release_own_blocks(cs_);
	passes = 0;
	sim::TaskThread(flusher, [&] {
		status = write_origin(origin_, (kFirstOwn + 4) * kSectorsPerBlock, filled(0x64));
	}).join();
	EXPECT_GE(passes.load(), 2) << "released: the file's blocks are preserved like any other";
	EXPECT_EQ(spbm_check_bit(cs_->cowed, kFirstOwn + 4), 1);
}

// On a full IO queue, a first write waits for room, holding its session pinned through the
// wait, as the wait uses the session with the list's lock let go; a write of the backing
// file's own blocks passes without waiting (the flusher writing the file's pages back may
// be what the serving thread waits for). Each lands and is recorded.
struct FullQueueCase {
	const char *name;
	bool own_block;        // the block written is one of the backing file's
	bool waits;            // the write sleeps before the disk sees it
	unsigned copies;       // copies queued by the write
};

class FullQueue : public Interceptor, public ::testing::WithParamInterface<FullQueueCase> {};

TEST_P(FullQueue, AFirstWriteWaitsPinnedAndAnOwnBlockWritePasses)
{
	const FullQueueCase &c = GetParam();
	constexpr unsigned long long kFirstOwn = 40;
	const unsigned long long blk = c.own_block ? kFirstOwn + 1 : kBlk;
	sim::Task *writer = sim::task_create("kworker/u8:1");
	if (c.own_block)
		claim_own(sim::task_create("client"), kFirstOwn, 8);
	io_thread *queue = cs_->thread_info->io_threads[0];
	atomic_set(&queue->queued_pages, 1 << 20); // far past the limit, and no thread to serve it
	ASSERT_EQ(get_users(cs_), 0u);
	std::vector<u64> pins_while_waiting;
	sim::before_sleeps(writer, [&] {
		if (seen(KAPI_REQ_OP_WRITE, blk * kSectorsPerBlock) != 0)
			return; // waiting for the write's own completion
		pins_while_waiting.push_back(get_users(cs_));
		atomic_set(&queue->queued_pages, 0);
		kapi_wake_up(&queue->queue_wait);
	});
	kapi_blk_status_t status = 0xff;
	sim::TaskThread(writer, [&] { status = write_origin(origin_, blk * kSectorsPerBlock, filled(0x65)); }).join();
	EXPECT_EQ(status, KAPI_BLK_STS_OK);
	EXPECT_EQ(!pins_while_waiting.empty(), c.waits);
	for (const u64 pins : pins_while_waiting)
		EXPECT_EQ(pins, 1u) << "the waiting write's own pin";
	EXPECT_EQ(seen(KAPI_REQ_OP_WRITE, blk * kSectorsPerBlock), 1);
	EXPECT_EQ(queued_copies().size(), c.copies);
	EXPECT_EQ(records(), 1);
	EXPECT_EQ(get_users(cs_), 0u) << "no pin outlives the write and its copy read";
	release_own_blocks(cs_);
}

INSTANTIATE_TEST_SUITE_P(Table, FullQueue,
			 ::testing::Values(FullQueueCase{"first_write", false, true, 1},
					   FullQueueCase{"own_block", true, false, 0}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(Interceptor, AWriteWithoutDataTouchesNoBlockAndIsHandedOn)
{
	bio *flush = kapi_bio_alloc(origin_, 0, KAPI_REQ_OP_WRITE | REQ_PREFLUSH, KAPI_GFP_KERNEL, nullptr);
	ASSERT_NE(flush, nullptr);
	EXPECT_EQ(sim::submit_bio_wait(flush), KAPI_BLK_STS_OK);
	kapi_bio_put(flush);
	EXPECT_EQ(passes.load(), 1);
	EXPECT_TRUE(queued_copies().empty());
	EXPECT_EQ(seen(KAPI_REQ_OP_WRITE, 0), 1);
}

// The first try is the copy's bio.
class CopyAllocation : public Interceptor, public ::testing::WithParamInterface<AllocFailureCase> {};

TEST_P(CopyAllocation, OneRetryThenTheSessionIsInvalidated)
{
	write_while_failing(sim::AllocKind::bio, GetParam(), 0x51, "COPY_BIO: Failed to allocate bio");
}

INSTANTIATE_TEST_SUITE_P(Table, CopyAllocation,
			 ::testing::Values(AllocFailureCase{"retried", false, ""},
					   AllocFailureCase{"given_up", true, "COW_REQ COWED SET BIT"}),
			 [](const auto &info) { return std::string(info.param.name); });

// Under memory pressure (the page allocator fails, so bios come from their sets' reserves)
// a write that is split and copies takes one reserve bio for its piece and one for each
// copy-out read while it holds the piece: they must come from different sets, or writers
// holding pieces could wait for ever for copy bios that only their own pieces' progress
// frees (the sim fails such a second reserve bio at once). With no page for the copy, the
// session is given up and the write goes on; a write that needs no split takes its copy's
// bio all the same.
struct PressureCase {
	const char *name;
	unsigned blocks; // written from block 0: more than a window's 64 is split
};

class MemoryPressure : public Interceptor, public ::testing::WithParamInterface<PressureCase> {};

TEST_P(MemoryPressure, AWriteTakesAtMostOneReserveBioOfEachSet)
{
	// The copying map's first page is in place before the pressure: the marks need none.
	EXPECT_EQ(spbm_set_bit(cs_->copying, 500), 1);
	TestBio write(origin_, KAPI_REQ_OP_WRITE, 0, std::vector<unsigned char>(GetParam().blocks * kBlock, 0x6c));
	sim::fail_allocations(sim::AllocKind::page, true);
	const kapi_blk_status_t status = write.submit_and_wait();
	sim::fail_allocations(sim::AllocKind::page, false);
	EXPECT_EQ(status, KAPI_BLK_STS_OK);
	EXPECT_EQ(session_error(id_), "COW_REQ COWED SET BIT");
	EXPECT_TRUE(logged_error("COPY_BIO: Failed to allocate page!"));
	std::vector<unsigned char> on_disk(GetParam().blocks * kBlock);
	sim::disk_raw_read(disk_, 0, on_disk.data(), on_disk.size());
	EXPECT_EQ(on_disk, write.data());
}

INSTANTIATE_TEST_SUITE_P(Table, MemoryPressure,
			 ::testing::Values(PressureCase{"one_window", 8}, PressureCase{"split", 80}),
			 [](const auto &info) { return std::string(info.param.name); });

// A partition whose last block is short: the rest of its last extent is copied up to the
// device's end, the short block as far as the device has it, and no further.
class ShortDeviceEnd : public SnapshotFixture {};

TEST_F(ShortDeviceEnd, TheLastExtentIsCopiedUpToTheDeviceEnd)
{
	constexpr kapi_sector_t kPartStart = 2048;
	constexpr unsigned long long kFullBlocks = 100;
	constexpr kapi_sector_t kPartSectors = kFullBlocks * kSectorsPerBlock + 4;
	gendisk *disk = make_disk("sdb", 8, kPartStart + kPartSectors + 64, {{kPartStart, kPartSectors}});
	block_device *part = sim::disk_bdev(disk, 1);
	sim::mount(part, kBlock);
	const int id = start(part);
	ASSERT_EQ(id, 1);
	lend_thread(id);
	ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id), 0);
	ASSERT_EQ(write_origin(part, 97 * kSectorsPerBlock, filled(0x41)), KAPI_BLK_STS_OK);
	sim::disk_forget_seen_bios(disk);
	ASSERT_EQ(write_origin(part, 99 * kSectorsPerBlock, filled(0x42)), KAPI_BLK_STS_OK);
	EXPECT_EQ(session_error(id), "");
	unsigned copied_bytes = 0;
	for (const sim::SeenBio &b : sim::disk_seen_bios(disk))
		if ((b.opf & REQ_OP_MASK) == KAPI_REQ_OP_READ) {
			copied_bytes += b.bytes;
			EXPECT_LE(b.sector + b.bytes / 512, kPartStart + kPartSectors) << "a read past the device";
		}
	EXPECT_EQ(copied_bytes, 3 * kBlock + 2048) << "blocks 96, 98, 99 and the short 100";
	constexpr unsigned long long kFirstDiskBlock = kPartStart / kSectorsPerBlock;
	for (unsigned long long blk = 96; blk < kFullBlocks; blk++) {
		std::vector<unsigned char> bytes(kBlock);
		ASSERT_EQ(read_snapshot_into(id, blk * kSectorsPerBlock, bytes), KAPI_BLK_STS_OK);
		EXPECT_EQ(bytes, original_block(kFirstDiskBlock + blk)) << "block " << blk;
	}
	std::vector<unsigned char> tail(2048);
	ASSERT_EQ(read_snapshot_into(id, kFullBlocks * kSectorsPerBlock, tail), KAPI_BLK_STS_OK);
	const std::vector<unsigned char> last = original_block(kFirstDiskBlock + kFullBlocks);
	EXPECT_TRUE(std::equal(tail.begin(), tail.end(), last.begin()));
}

// A multi-queue disk whose bios would go to blk_mq_submit_bio, never registered.
// A rewrite of preserved blocks needs nothing of its session past the session list's lock:
// it holds no pin while it sleeps in the disk's queue (for a tag), so a stop meanwhile is
// not held up by it. A first write's copy read, asleep there, keeps its session pinned.
class PinsInTheDiskQueue : public SnapshotFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(PinsInTheDiskQueue, OnlyAWriteThatCopiesKeepsItsSessionPinned)
{
	const bool preserved = GetParam();
	unsigned long mq_submit = reinterpret_cast<unsigned long>(&sim::blk_mq_submit_bio);
	ASSERT_EQ(command(ZSV_SetDefaultRequestFnAbs, &mq_submit), 0);
	gendisk *disk = make_disk("sdc", 8, 4096, {}, sim::DiskKind::multi_queue);
	block_device *origin = sim::disk_bdev(disk);
	sim::mount(origin, kBlock);
	const int id = start(origin, USER_SPACE_FILE);
	ASSERT_EQ(id, 1);
	cow_session *cs = session(id);
	ASSERT_NE(cs, nullptr);
	if (preserved) {
		ASSERT_EQ(spbm_set_bit(cs->cowed, kBlk), 1);
	}
	ASSERT_EQ(get_users(cs), 0u);
	kapi_blk_status_t status = 0xff;
	{
		sim::SubmitterHold hold(disk, sim::HoldPoint::waiting_for_tag);
		sim::TaskThread writer(sim::task_create("writer"),
				       [&] { status = write_origin(origin, kBlk * kSectorsPerBlock, filled(0x66)); });
		hold.wait_held();
		EXPECT_EQ(get_users(cs), preserved ? 0u : 1u);
		hold.release();
	}
	EXPECT_EQ(status, KAPI_BLK_STS_OK);
	EXPECT_EQ(session_error(id), "");
}

INSTANTIATE_TEST_SUITE_P(Table, PinsInTheDiskQueue, ::testing::Values(true, false),
			 [](const auto &info) { return std::string(info.param ? "preserved_block" : "fresh_block"); });

class NoSubmitFunction : public SnapshotFixture {};

TEST_F(NoSubmitFunction, DiskIsTakenOffTheInterceptorAndItsBiosStillComplete)
{
	gendisk *disk = make_disk("sdc", 8, 4096, {}, sim::DiskKind::multi_queue);
	block_device *origin = sim::disk_bdev(disk);
	sim::mount(origin, kBlock);
	ASSERT_EQ(start(origin), 1);
	std::vector<unsigned char> bytes(kBlock);
	ASSERT_EQ(sim::bdev_read(origin, 0, bytes.data(), kBlock), KAPI_BLK_STS_OK);
	EXPECT_EQ(bytes, original_block(0));
	EXPECT_TRUE(logged_error("failed to get default request fn for device, incrementals would fail"));
	// Only the flag changes: a submitter that read it just before still finds a function.
	EXPECT_EQ(kapi_fops_submit_bio(kapi_disk_fops(disk)), &cow_request);
	EXPECT_FALSE(kapi_bdev_has_submit_bio(origin));
	sim::clear_log();
	ASSERT_EQ(sim::bdev_read(origin, 8, bytes.data(), kBlock), KAPI_BLK_STS_OK);
	EXPECT_FALSE(logged_error("failed to get default request fn for device, incrementals would fail"));
}

} // namespace
} // namespace snaptest
