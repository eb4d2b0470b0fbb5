// io_thread_test: a client thread lent to a session built as a start builds it, in its own task
// and process with its own backing file and buffer. Bios are queued as the interceptor and the
// snapshot device queue them; the test checks where blocks land in the file, what reads return,
// and how failures, surplus threads, stops and late bios end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "built_session.h"
#include "test_bio.h"
#include "driver/chunk_extent.h"
#include "driver/module_state.h"
#include "driver/io_thread.h"
#include "driver/locks.h"
#include "driver/session.h"
#include "sim/sim.h"

namespace {

constexpr unsigned BLK = 4096;
constexpr unsigned CHUNK_LEN = CHUNK_BYTES / BLK;
constexpr unsigned SECTORS_PER_BLOCK = BLK / SECTOR_SIZE;
constexpr int SESSION_ID = 3;
constexpr int THREAD_INFO_ID = 1;
constexpr unsigned WAIT_MS = 30000; // generous bound on waits that must succeed
constexpr unsigned char JUNK = 0xee;

struct segment_fill {
	unsigned len;
	unsigned char fill; // the bytes a write carries; reads start from 0
};

// A bio as a producer hands it over (no device: the queue's user moves its bytes), a write's
// segments filled with their byte and a read's zeroed, with a record of its one completion.
struct test_bio : TestBio {
	test_bio(unsigned op, sector_t sector, const std::vector<segment_fill> &segments)
		: TestBio(nullptr, op, sector, segment_bytes(op, segments)), status(record_completion())
	{
	}
	static std::vector<std::vector<unsigned char>> segment_bytes(unsigned op, const std::vector<segment_fill> &segments)
	{
		std::vector<std::vector<unsigned char>> bytes;
		for (const segment_fill &s : segments)
			bytes.emplace_back(s.len, op == KAPI_REQ_OP_WRITE ? s.fill : 0);
		return bytes;
	}
	std::future<kapi_blk_status_t> status;
};

// The lent thread: a task of its own process, its backing file and buffer.
struct lent_thread {
	sim::Task *task = nullptr;
	sim::NewFile file = {};
	std::vector<unsigned char> buffer;
	std::unique_ptr<sim::TaskThread> thread;
	std::atomic<bool> left{false}; // runIOThread has returned
};

struct file_shape {
	const char *name;
	sim::FileShape shape;
	bool fallocate;
	unsigned dio_align = 512; // of an iter file, which does direct I/O
};

// The iter files read copies directly; one whose direct I/O wants more alignment than a
// sector reads what it cannot through the read area. The one that also zeroes slots itself
// (fallocate) writes copies directly too.
const file_shape SHAPES[] = {
	{"read_write_fallocate", sim::FileShape::read_write, true},
	{"read_write", sim::FileShape::read_write, false},
	{"iter", sim::FileShape::iter, false},
	{"iter_direct_4k", sim::FileShape::iter, false, 4096},
	{"iter_fallocate", sim::FileShape::iter, true},
};
const file_shape &DIRECT = SHAPES[2];
const file_shape &DIRECT_WRITES = SHAPES[4];

void PrintTo(const file_shape &shape, std::ostream *os) { *os << shape.name; }

class IoThreadTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset();
		ASSERT_EQ(sim::load_module(), 0);
		disk_ = sim::disk_create({.name = "sda", .major = 8, .first_minor = 0, .sectors = 8192});
		sim::mount(sim::disk_bdev(disk_), blk_size_);
		cs_ = built_session::build(sim::disk_bdev(disk_));
		ASSERT_NE(cs_, nullptr);
		// The id a start would give it, with other sessions' ids below it.
		cs_->clone_id = SESSION_ID;
		sem_guard work(&workLock);
		built_session::list(cs_);
	}

	void TearDown() override
	{
		stop();
		for (auto &t : threads_)
			t->thread.reset();
		if (cs_) {
			sem_guard work(&workLock);
			built_session::drop(cs_);
		}
		if (disk_) {
			sim::unmount(sim::disk_bdev(disk_));
			sim::disk_destroy(disk_);
		}
		bios_.clear();
		EXPECT_EQ(sim::unload_module(), 0);
		EXPECT_EQ(sim::reset(), "");
	}

	// Lend a thread with a buffer of buffer_blocks blocks, its backing file opened as open
	// says and before_loan run on it first; fd_override replaces its descriptor.
	lent_thread &lend(const file_shape &shape, int buffer_blocks, int fd_override = -1, int session_id = SESSION_ID,
			  const sim::FileOpen &open = {}, const std::function<void(lent_thread &)> &before_loan = {})
	{
		auto t = std::make_unique<lent_thread>();
		t->task = sim::task_create("client");
		t->file = sim::create_file(shape.shape, shape.fallocate, t->task, open);
		sim::set_file_dio_align(t->file.file, shape.dio_align);
		if (before_loan)
			before_loan(*t);
		t->buffer.assign(static_cast<std::size_t>(buffer_blocks) * blk_size_, 0);
		q9_thread_info ti = {};
		ti.id = THREAD_INFO_ID;
		ti.session_id = session_id;
		ti.file_fd = fd_override >= 0 ? fd_override : t->file.fd;
		ti.buffer_size = buffer_blocks * static_cast<int>(blk_size_);
		ti.user_addr = reinterpret_cast<unsigned long>(t->buffer.data());
		t->thread = std::make_unique<sim::TaskThread>(t->task, [ti, left = &t->left] {
			runIOThread(ti);
			*left = true;
		});
		threads_.push_back(std::move(t));
		return *threads_.back();
	}

	// Lend a thread and wait until it serves.
	lent_thread &serve(const file_shape &shape, int buffer_blocks)
	{
		lent_thread &t = lend(shape, buffer_blocks);
		EXPECT_EQ(kapi_wait_for_completion_timeout(&cs_->thread_info->io_thread_done, WAIT_MS), 1);
		return t;
	}

	void stop()
	{
		if (!cs_ || stopped_)
			return;
		stopped_ = true;
		atomic_inc(&cs_->thread_info->io_threads_stop);
		kapi_wake_up(&cs_->thread_info->io_threads[0]->io_wait);
		for (auto &t : threads_)
			t->thread->join();
	}

	// A bio as a producer builds it, not yet queued.
	test_bio &prepare(unsigned op, sector_t sector, const std::vector<segment_fill> &segments)
	{
		auto t = std::make_unique<test_bio>(op, sector, segments);
		bios_.push_back(std::move(t));
		return *bios_.back();
	}

	test_bio &queue(unsigned op, sector_t sector, const std::vector<segment_fill> &segments)
	{
		test_bio &t = prepare(op, sector, segments);
		io_thread_queue_bio(cs_, t.get());
		return t;
	}

	test_bio &write_block(u64 blk, unsigned char fill)
	{
		return queue(KAPI_REQ_OP_WRITE, blk * SECTORS_PER_BLOCK, {{BLK, fill}});
	}
	test_bio &read_block(u64 blk) { return queue(KAPI_REQ_OP_READ, blk * SECTORS_PER_BLOCK, {{BLK, 0}}); }

	static kapi_blk_status_t status_of(test_bio &t)
	{
		if (t.status.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready)
			return 0xff; // never completed
		return t.status.get();
	}

	static std::vector<std::string> lines_at(int level)
	{
		std::vector<std::string> lines;
		for (const sim::LogLine &line : sim::log_lines())
			if (line.level == level)
				lines.push_back(line.text);
		return lines;
	}

	static std::vector<unsigned char> bytes(const std::vector<unsigned char> &all, std::size_t at, std::size_t len)
	{
		std::vector<unsigned char> part(len, 0);
		for (std::size_t i = 0; i < len && at + i < all.size(); i++)
			part[i] = all[at + i];
		return part;
	}

	unsigned blk_size_ = BLK; // the mounted file system's block size, for the session
	gendisk *disk_ = nullptr; // the session's device, mounted with blocks of blk_size_
	cow_session *cs_ = nullptr;
	bool stopped_ = false;
	std::vector<std::unique_ptr<lent_thread>> threads_;
	std::vector<std::unique_ptr<test_bio>> bios_;
};

class IoThreadShapeTest : public IoThreadTest, public ::testing::WithParamInterface<file_shape> {};

// A buffer of two blocks leaves one block for writes, so every staged block reaches the
// file at once and the file shows where blocks land.
TEST_P(IoThreadShapeTest, FirstCopyOutOfAChunkGetsSlotZeroZeroFilled)
{
	const file_shape &shape = GetParam();
	lent_thread &t = serve(shape, 2);
	sim::set_file_bytes(t.file.file, std::vector<unsigned char>(2 * CHUNK_BYTES, JUNK));
	EXPECT_EQ(status_of(write_block(5, 0xa5)), KAPI_BLK_STS_OK);
	std::vector<unsigned char> expected(CHUNK_BYTES, 0);
	std::memset(expected.data() + 5 * BLK, 0xa5, BLK);
	const std::vector<unsigned char> file = sim::file_bytes(t.file.file);
	EXPECT_EQ(bytes(file, 0, CHUNK_BYTES), expected);
	EXPECT_EQ(bytes(file, CHUNK_BYTES, CHUNK_BYTES), std::vector<unsigned char>(CHUNK_BYTES, JUNK));
	EXPECT_EQ(sim::file_calls(t.file.file).fallocate, shape.fallocate ? 1u : 0u);
}

TEST_P(IoThreadShapeTest, ChunksGetSlotsInTheOrderOfTheirFirstWrites)
{
	const file_shape &shape = GetParam();
	lent_thread &t = serve(shape, 2);
	EXPECT_EQ(status_of(write_block(9 * CHUNK_LEN + 1, 0x91)), KAPI_BLK_STS_OK);
	EXPECT_EQ(status_of(write_block(2 * CHUNK_LEN + 3, 0x23)), KAPI_BLK_STS_OK);
	EXPECT_EQ(status_of(write_block(9 * CHUNK_LEN + 4, 0x94)), KAPI_BLK_STS_OK);
	std::vector<unsigned char> expected(2 * CHUNK_BYTES, 0);
	std::memset(expected.data() + 1 * BLK, 0x91, BLK);
	std::memset(expected.data() + 4 * BLK, 0x94, BLK);
	std::memset(expected.data() + CHUNK_BYTES + 3 * BLK, 0x23, BLK);
	EXPECT_EQ(sim::file_bytes(t.file.file), expected);
	EXPECT_EQ(sim::file_calls(t.file.file).fallocate, shape.fallocate ? 2u : 0u);
}

// Every zero-range waits for the direct writes in flight on the file: a growing file is
// zeroed ahead of its copies in runs that double, not once per new slot.
TEST_P(IoThreadShapeTest, NewSlotsAreZeroedAheadInRunsThatDouble)
{
	const file_shape &shape = GetParam();
	lent_thread &t = serve(shape, 2);
	constexpr unsigned CHUNKS = 32;
	std::vector<test_bio *> writes;
	for (unsigned c = 0; c < CHUNKS; c++)
		writes.push_back(&write_block(c * CHUNK_LEN + c % CHUNK_LEN, static_cast<unsigned char>(c + 1)));
	for (test_bio *w : writes)
		EXPECT_EQ(status_of(*w), KAPI_BLK_STS_OK);
	std::vector<unsigned char> expected(CHUNKS * CHUNK_BYTES, 0);
	for (unsigned c = 0; c < CHUNKS; c++)
		std::memset(expected.data() + c * CHUNK_BYTES + (c % CHUNK_LEN) * BLK, static_cast<int>(c + 1), BLK);
	EXPECT_EQ(sim::file_bytes(t.file.file), expected) << "slots zeroed ahead and not yet used read as zeros";
	EXPECT_EQ(sim::file_calls(t.file.file).fallocate, shape.fallocate ? 6u : 0u) << "runs of 1, 1, 2, 4, 8 and 16 slots";
	EXPECT_TRUE(lines_at(KAPI_LOG_ERR).empty());
}

// Where the run ahead does not fit, the slot needed now is zeroed alone.
TEST_F(IoThreadTest, AFileSystemTooFullForTheRunAheadStillZeroesTheSlotNeeded)
{
	lent_thread &t = serve(DIRECT_WRITES, 2);
	sim::FileFaults faults;
	faults.size_limit = 3 * CHUNK_BYTES;
	sim::set_file_faults(t.file.file, faults);
	for (unsigned c = 0; c < 3; c++)
		EXPECT_EQ(status_of(write_block(c * CHUNK_LEN, 0xc0 + c)), KAPI_BLK_STS_OK);
	EXPECT_EQ(sim::file_bytes(t.file.file).size(), 3 * CHUNK_BYTES);
	EXPECT_EQ(sim::file_calls(t.file.file).fallocate, 4u) << "slots 0 and 1, then 2 and 3 refused, then 2";
	EXPECT_TRUE(lines_at(KAPI_LOG_ERR).empty());
	EXPECT_FALSE(is_error(cs_));
}

// One operation on the snapshot: a write of segments or a read of len bytes, at a sector.
struct snapshot_op {
	bool write;
	sector_t sector;
	std::vector<segment_fill> segments; // for a read, the fills are ignored
};

struct coherence_case {
	const char *name;
	std::vector<snapshot_op> ops;
};

const coherence_case COHERENCE[] = {
	// A read that spans the start of a staged run, then the same bytes after the run moved on.
	{"read_across_a_staged_run_then_after_it_moved_on",
	 {{true, 2 * 8, {{BLK, 0x22}}},
	  {false, 15, {{1024, 0}}},
	  {true, 20 * 8, {{BLK, 0x20}}},
	  {false, 16, {{512, 0}}}}},
	// The read area holds a block; a sector write then changes part of it.
	{"sector_write_into_a_block_the_read_area_holds",
	 {{true, 2 * 8, {{BLK, 0x22}}},
	  {true, 10 * 8, {{BLK, 0x10}}},
	  {false, 16, {{512, 0}}},
	  {true, 19, {{512, 0x33}}},
	  {false, 2 * 8, {{BLK, 0}}}}},
	// A block whose data lies in two pages: each half lands at its own sectors.
	{"block_split_over_two_pages",
	 {{true, 3 * 8, {{2048, 0x31}, {2048, 0x32}}}, {false, 3 * 8, {{BLK, 0}}}, {false, 3 * 8 + 4, {{1024, 0}}}}},
	// A read of a block whose copy is still staged.
	{"read_of_a_staged_block", {{true, 2 * 8, {{BLK, 0x22}}}, {false, 2 * 8, {{BLK, 0}}}}},
};

void PrintTo(const coherence_case &c, std::ostream *os) { *os << c.name; }

class IoThreadCoherenceTest : public IoThreadTest,
			      public ::testing::WithParamInterface<std::tuple<coherence_case, file_shape>> {};

// Every read returns the newest bytes of the snapshot, whichever area or file holds them.
TEST_P(IoThreadCoherenceTest, ReadsSeeTheNewestBytes)
{
	const coherence_case &c = std::get<0>(GetParam());
	serve(std::get<1>(GetParam()), 8);
	std::vector<unsigned char> snapshot(CHUNK_BYTES, 0); // chunk 0, zero-filled at its first write
	for (const snapshot_op &op : c.ops) {
		test_bio &t = queue(op.write ? KAPI_REQ_OP_WRITE : KAPI_REQ_OP_READ, op.sector, op.segments);
		ASSERT_EQ(status_of(t), KAPI_BLK_STS_OK);
		std::size_t at = op.sector * SECTOR_SIZE;
		if (op.write) {
			for (const segment_fill &s : op.segments) {
				std::memset(snapshot.data() + at, s.fill, s.len);
				at += s.len;
			}
		} else {
			const std::vector<unsigned char> got = t.data();
			EXPECT_EQ(got, bytes(snapshot, at, got.size())) << "read at sector " << op.sector;
		}
	}
	EXPECT_TRUE(lines_at(KAPI_LOG_ERR).empty());
}

INSTANTIATE_TEST_SUITE_P(Coherence, IoThreadCoherenceTest,
			 ::testing::Combine(::testing::ValuesIn(COHERENCE), ::testing::ValuesIn(SHAPES)),
			 [](const ::testing::TestParamInfo<std::tuple<coherence_case, file_shape>> &info) {
				 return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
			 });

INSTANTIATE_TEST_SUITE_P(Shapes, IoThreadShapeTest, ::testing::ValuesIn(SHAPES),
			 [](const ::testing::TestParamInfo<file_shape> &info) { return std::string(info.param.name); });

// A failed slot allocation, zero-fill or placement fails the bio and the session with the
// failing step's own words.
struct failure_case {
	const char *name;
	bool sector_write; // 512 bytes instead of one whole block
	bool no_slab;      // extent nodes cannot be allocated
	bool full_file;    // the file system has no space at all
	bool no_page;      // pages cannot be allocated; the file has no zero-range operation
	std::vector<std::string> lines;
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class IoThreadFailureTest : public IoThreadTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(IoThreadFailureTest, FailsTheBioAndTheSession)
{
	const failure_case &c = GetParam();
	lent_thread &t = serve(c.no_page ? SHAPES[1] : SHAPES[0], 2);
	sim::clear_log();
	if (c.full_file) {
		sim::FileFaults faults = {};
		faults.size_limit = 0;
		sim::set_file_faults(t.file.file, faults);
	}
	test_bio &w = prepare(KAPI_REQ_OP_WRITE, c.sector_write ? 3 : 0, {{c.sector_write ? SECTOR_SIZE : BLK, 0x33}});
	sim::fail_allocations(sim::AllocKind::slab, c.no_slab);
	sim::fail_allocations(sim::AllocKind::page, c.no_page);
	io_thread_queue_bio(cs_, w.get());
	EXPECT_EQ(status_of(w), KAPI_BLK_STS_IOERR);
	sim::fail_allocations(sim::AllocKind::slab, false);
	sim::fail_allocations(sim::AllocKind::page, false);
	EXPECT_EQ(lines_at(KAPI_LOG_ERR), c.lines);
	EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
}

const std::string NO_EXTENT = "zsv: ERROR: Failed to allocate extent size: " + std::to_string(sizeof(extent_node));

INSTANTIATE_TEST_SUITE_P(
	Failures, IoThreadFailureTest,
	::testing::Values(
		failure_case{"block_without_extent_memory", false, true, false, false,
			     {NO_EXTENT, "zsv: ERROR: processBlocks: Failed to add extent 0 -> 0 ",
			      "zsv: ERROR: Failed to do IO on block, return value -1 expected 4096",
			      "zsv: ERROR: Failed to do file io!"}},
		failure_case{"sector_without_extent_memory", true, true, false, false,
			     {NO_EXTENT, "zsv: ERROR: processSectors: Failed to add extent 0 -> 0",
			      "zsv: ERROR: Failed to do file io!"}},
		failure_case{"block_in_a_full_file_system", false, false, true, false,
			     {"zsv: ERROR: zeroBlock: fallocate failed: -28",
			      "zsv: ERROR: Out of space on file: offset 0, length 4096",
			      "zsv: ERROR: An error occurred while writing to backing buffer!",
			      "zsv: ERROR: processBlocks: Failed to zero out extent 0 -> 0",
			      "zsv: ERROR: Failed to do IO on block, return value -1 expected 4096",
			      "zsv: ERROR: Failed to do file io!"}},
		failure_case{"sector_in_a_full_file_system", true, false, true, false,
			     {"zsv: ERROR: zeroBlock: fallocate failed: -28",
			      "zsv: ERROR: Out of space on file: offset 0, length 4096",
			      "zsv: ERROR: An error occurred while writing to backing buffer!",
			      "zsv: ERROR: processSectors: Failed to zero out extent 0 -> 0",
			      "zsv: ERROR: Failed to do file io!"}},
		failure_case{"block_without_a_zero_page", false, false, false, true,
			     {"zsv: ERROR: zeroBlock: Failed to allocate page!",
			      "zsv: ERROR: processBlocks: Failed to zero out extent 0 -> 0",
			      "zsv: ERROR: Failed to do IO on block, return value -1 expected 4096",
			      "zsv: ERROR: Failed to do file io!"}}),
	[](const ::testing::TestParamInfo<failure_case> &info) { return std::string(info.param.name); });

// With 1 KiB blocks a page-sized segment holds four blocks and may span two chunks: each
// sector goes to the slot of its own chunk.
class IoThreadSmallBlockTest : public IoThreadTest {
protected:
	IoThreadSmallBlockTest() { blk_size_ = 1024; }
};

TEST_F(IoThreadSmallBlockTest, SegmentAcrossTwoChunksLandsInBothSlots)
{
	constexpr unsigned small = 1024, chunk_len = CHUNK_BYTES / small, per_block = small / SECTOR_SIZE;
	lent_thread &t = serve(SHAPES[0], 2);
	EXPECT_EQ(status_of(queue(KAPI_REQ_OP_WRITE, (chunk_len + 2) * per_block, {{small, 0x82}})), KAPI_BLK_STS_OK);
	// Blocks chunk_len - 2 .. chunk_len + 1: two at the end of chunk 0, two at the start of chunk 1.
	test_bio &span = queue(KAPI_REQ_OP_WRITE, (chunk_len - 2) * per_block, {{4 * small, 0x5e}});
	EXPECT_EQ(status_of(span), KAPI_BLK_STS_OK);
	std::vector<unsigned char> expected(2 * CHUNK_BYTES, 0);
	std::memset(expected.data(), 0x5e, 2 * small);                // chunk 1, slot 0: blocks 0 and 1
	std::memset(expected.data() + 2 * small, 0x82, small);        // chunk 1, block 2, written first
	std::memset(expected.data() + 2 * CHUNK_BYTES - 2 * small, 0x5e, 2 * small); // chunk 0, slot 1
	EXPECT_EQ(sim::file_bytes(t.file.file), expected);
}

// The queue is served first in, first out: a read queued behind a block's copy finds it.
TEST_F(IoThreadTest, ReadQueuedBehindItsCopyFindsTheCopy)
{
	test_bio &copy = write_block(7, 0x77);
	test_bio &read = read_block(7);
	serve(SHAPES[0], 8);
	EXPECT_EQ(status_of(copy), KAPI_BLK_STS_OK);
	ASSERT_EQ(status_of(read), KAPI_BLK_STS_OK);
	EXPECT_EQ(read.data(), std::vector<unsigned char>(BLK, 0x77));
}

TEST_F(IoThreadTest, ReadOfAStagedBlockComesFromTheStagingAreaNotTheFile)
{
	lent_thread &t = serve(SHAPES[0], 8);
	EXPECT_EQ(status_of(write_block(2, 0x22)), KAPI_BLK_STS_OK);
	test_bio &r = read_block(2);
	ASSERT_EQ(status_of(r), KAPI_BLK_STS_OK);
	EXPECT_EQ(r.data(), std::vector<unsigned char>(BLK, 0x22));
	EXPECT_EQ(bytes(sim::file_bytes(t.file.file), 2 * BLK, BLK), std::vector<unsigned char>(BLK, 0));
	EXPECT_EQ(sim::file_calls(t.file.file).read, 0u);
}

// ---- Direct reads of copies ----

// A read of copies goes from the file into the bio's own pages, one direct read per run of
// chunks whose slots follow each other, none through the read area, once the page cache
// has written the copies back. (Reads of bytes still staged take the read area's path: the
// coherence table.)
struct direct_case {
	const char *name;
	std::vector<u64> chunks;  // one block of each written first, in this order: slots 0, 1, ...
	sector_t sector;          // the read
	unsigned bytes;
	unsigned long direct_reads;
};

void PrintTo(const direct_case &c, std::ostream *os) { *os << c.name; }

class IoThreadDirectTest : public IoThreadTest, public ::testing::WithParamInterface<direct_case> {};

TEST_P(IoThreadDirectTest, ReadsGoFromTheFileIntoTheBioInOneReadPerRunOfSlots)
{
	const direct_case &c = GetParam();
	lent_thread &t = serve(DIRECT, 2); // every copy reaches the file at once
	std::vector<unsigned char> snapshot(4 * CHUNK_BYTES, 0);
	for (u64 chunk : c.chunks) {
		// The last block of the chunk and the first: reads across chunk edges find copies.
		for (u64 blk : {chunk * CHUNK_LEN, chunk * CHUNK_LEN + CHUNK_LEN - 1}) {
			const unsigned char fill = static_cast<unsigned char>(0x40 + blk);
			ASSERT_EQ(status_of(write_block(blk, fill)), KAPI_BLK_STS_OK);
			std::memset(snapshot.data() + blk * BLK, fill, BLK);
		}
	}
	sim::write_back_file(t.file.file);
	const sim::FileCalls before = sim::file_calls(t.file.file);
	test_bio &r = queue(KAPI_REQ_OP_READ, c.sector, {{c.bytes / 2, 0}, {c.bytes / 2, 0}});
	ASSERT_EQ(status_of(r), KAPI_BLK_STS_OK);
	EXPECT_EQ(r.data(), bytes(snapshot, c.sector * SECTOR_SIZE, c.bytes));
	const sim::FileCalls after = sim::file_calls(t.file.file);
	EXPECT_EQ(after.read_direct - before.read_direct, c.direct_reads);
	EXPECT_EQ(after.read_iter, before.read_iter) << "a read went through the read area";
	EXPECT_TRUE(lines_at(KAPI_LOG_ERR).empty());
}

INSTANTIATE_TEST_SUITE_P(
	Runs, IoThreadDirectTest,
	::testing::Values(
		direct_case{"one_block", {1}, CHUNK_LEN * SECTORS_PER_BLOCK, BLK, 1},
		direct_case{"slots_in_chunk_order_one_read", {0, 1}, (CHUNK_LEN - 1) * SECTORS_PER_BLOCK, 2 * BLK, 1},
		direct_case{"slots_out_of_chunk_order_two_reads", {1, 0}, (CHUNK_LEN - 1) * SECTORS_PER_BLOCK, 2 * BLK, 2},
		direct_case{"sectors_inside_a_block", {2}, 2 * CHUNK_LEN * SECTORS_PER_BLOCK + 2, 2048, 1}),
	[](const auto &info) { return std::string(info.param.name); });

// The thread does not wait for a direct read: it serves the next bios while the read is in
// flight, and the read ends in the completion, in another context. (A buffer of two blocks
// leaves one for writes: every copy reaches the file at once, where direct reads find it.)
TEST_F(IoThreadTest, DirectReadsCompleteWhileTheThreadServesOn)
{
	lent_thread &t = serve(DIRECT, 2);
	ASSERT_EQ(status_of(write_block(5, 0x55)), KAPI_BLK_STS_OK);
	sim::write_back_file(t.file.file);
	sim::completions_pause();
	test_bio &r = read_block(5);
	test_bio &w = write_block(6, 0x66);
	EXPECT_EQ(status_of(w), KAPI_BLK_STS_OK) << "the write waited for the read in flight";
	EXPECT_EQ(r.status.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
	sim::completions_resume();
	ASSERT_EQ(status_of(r), KAPI_BLK_STS_OK);
	EXPECT_EQ(r.data(), std::vector<unsigned char>(BLK, 0x55));
}

// The file and the session outlive every direct read: a stop waits for them.
TEST_F(IoThreadTest, TheThreadLeavesOnlyOnceItsDirectReadsHaveEnded)
{
	lent_thread &t = serve(DIRECT, 2);
	ASSERT_EQ(status_of(write_block(5, 0x55)), KAPI_BLK_STS_OK);
	sim::write_back_file(t.file.file);
	sim::completions_pause();
	test_bio &r = read_block(5);
	while (sim::file_calls(t.file.file).read_direct == 0)
		std::this_thread::yield();
	atomic_inc(&cs_->thread_info->io_threads_stop);
	kapi_wake_up(&cs_->thread_info->io_threads[0]->io_wait);
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(t.left.load()) << "the thread left with a direct read in flight";
	sim::completions_resume();
	ASSERT_EQ(status_of(r), KAPI_BLK_STS_OK);
	EXPECT_EQ(r.data(), std::vector<unsigned char>(BLK, 0x55));
	stop();
	EXPECT_TRUE(t.left.load());
}

TEST_F(IoThreadTest, AFailedDirectReadFailsTheBioAndTheSession)
{
	lent_thread &t = serve(DIRECT, 2);
	ASSERT_EQ(status_of(write_block(5, 0x55)), KAPI_BLK_STS_OK);
	sim::write_back_file(t.file.file);
	sim::clear_log();
	sim::FileFaults faults = {};
	faults.eio_at_read = 1;
	sim::set_file_faults(t.file.file, faults);
	EXPECT_EQ(status_of(read_block(5)), KAPI_BLK_STS_IOERR);
	EXPECT_EQ(lines_at(KAPI_LOG_ERR), std::vector<std::string>{"zsv: ERROR: Failed to do file io!"});
	EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
}

// ---- Direct writes of copies ----

// A copy's bio ends only once its direct write has completed, and a read of the copy queued
// behind it waits for that write: until its completion the file holds the slot's old bytes.
TEST_F(IoThreadTest, ACopyEndsOnlyOnceItsDirectWriteHasCompleted)
{
	lent_thread &t = serve(DIRECT_WRITES, 8);
	ASSERT_EQ(status_of(write_block(7 * CHUNK_LEN, 0x70)), KAPI_BLK_STS_OK);
	sim::FileFaults faults = {};
	faults.hold_direct_writes = true;
	sim::set_file_faults(t.file.file, faults);
	test_bio &copy = write_block(5, 0x55);
	// Queued behind the copy and served once the thread has started its write.
	test_bio &other = read_block(7 * CHUNK_LEN);
	ASSERT_EQ(status_of(other), KAPI_BLK_STS_OK);
	EXPECT_EQ(other.data(), std::vector<unsigned char>(BLK, 0x70));
	EXPECT_EQ(sim::file_calls(t.file.file).write_direct, 2u);
	EXPECT_EQ(copy.status.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
		<< "the copy ended before its write completed";
	test_bio &read = read_block(5);
	sim::release_direct_writes(t.file.file);
	EXPECT_EQ(status_of(copy), KAPI_BLK_STS_OK);
	ASSERT_EQ(status_of(read), KAPI_BLK_STS_OK);
	EXPECT_EQ(read.data(), std::vector<unsigned char>(BLK, 0x55));
	EXPECT_EQ(bytes(sim::file_bytes(t.file.file), CHUNK_BYTES + 5 * BLK, BLK), std::vector<unsigned char>(BLK, 0x55));
	EXPECT_EQ(sim::file_calls(t.file.file).write_iter, 0u) << "a copy went through the page cache";
}

// A direct write handed back (here for -EAGAIN) while a later write of the same block waits
// for it is written again through the write area: the later write's bytes must still win.
// Both copies are queued before the thread serves, and the older write completes only once
// the thread sleeps with it in flight, that is while the later write waits for it.
TEST_F(IoThreadTest, ALaterCopyOfABlockWinsOverAnEarlierOneHandedBack)
{
	test_bio &older = write_block(5, 0x11);
	test_bio &newer = write_block(5, 0x22);
	lend(DIRECT_WRITES, 8, -1, SESSION_ID, {}, [](lent_thread &t) {
		sim::FileFaults faults = {};
		faults.hold_direct_writes = true;
		faults.again_at_direct_write = 1;
		sim::set_file_faults(t.file.file, faults);
		sim::before_sleeps(t.task, [file = t.file.file] {
			if (sim::direct_io_in_flight(file) > 0)
				sim::release_direct_writes(file);
		});
	});
	EXPECT_EQ(status_of(older), KAPI_BLK_STS_OK);
	EXPECT_EQ(status_of(newer), KAPI_BLK_STS_OK);
	test_bio &r = read_block(5);
	ASSERT_EQ(status_of(r), KAPI_BLK_STS_OK);
	EXPECT_EQ(r.data(), std::vector<unsigned char>(BLK, 0x22)) << "the earlier copy's bytes overwrote the later's";
	EXPECT_TRUE(lines_at(KAPI_LOG_ERR).empty());
}

// Copies queued one after another whose bytes follow each other in the file reach it in one
// direct write; a read between them, or slots out of chunk order, part them.
struct batch_case {
	const char *name;
	std::vector<u64> blocks; // copied in this order; ~0: a read of the first block
	unsigned long direct_writes;
};

void PrintTo(const batch_case &c, std::ostream *os) { *os << c.name; }

class IoThreadBatchTest : public IoThreadTest, public ::testing::WithParamInterface<batch_case> {};

constexpr u64 READ_FIRST = ~0ULL;

TEST_P(IoThreadBatchTest, AdjacentCopiesGoInOneDirectWrite)
{
	const batch_case &c = GetParam();
	std::vector<std::pair<u64, test_bio *>> copies;
	std::vector<test_bio *> reads;
	for (std::size_t i = 0; i < c.blocks.size(); i++) {
		if (c.blocks[i] == READ_FIRST)
			reads.push_back(&read_block(c.blocks[0]));
		else
			copies.emplace_back(c.blocks[i], &write_block(c.blocks[i], static_cast<unsigned char>(0x10 + i)));
	}
	lent_thread &t = serve(DIRECT_WRITES, 8);
	for (auto &[blk, bio] : copies)
		EXPECT_EQ(status_of(*bio), KAPI_BLK_STS_OK) << "block " << blk;
	for (test_bio *r : reads) {
		ASSERT_EQ(status_of(*r), KAPI_BLK_STS_OK);
		EXPECT_EQ(r->data(), std::vector<unsigned char>(BLK, 0x10));
	}
	EXPECT_EQ(sim::file_calls(t.file.file).write_direct, c.direct_writes);
	// Reads of every copy find its bytes.
	for (std::size_t i = 0; i < c.blocks.size(); i++) {
		if (c.blocks[i] == READ_FIRST)
			continue;
		test_bio &r = read_block(c.blocks[i]);
		ASSERT_EQ(status_of(r), KAPI_BLK_STS_OK);
		EXPECT_EQ(r.data(), std::vector<unsigned char>(BLK, static_cast<unsigned char>(0x10 + i))) << "block " << c.blocks[i];
	}
}

INSTANTIATE_TEST_SUITE_P(
	Batches, IoThreadBatchTest,
	::testing::Values(batch_case{"blocks_of_one_chunk", {4, 5, 6, 7}, 1},
			  batch_case{"chunks_in_slot_order", {CHUNK_LEN - 1, CHUNK_LEN, CHUNK_LEN + 1}, 1},
			  batch_case{"chunks_out_of_slot_order", {CHUNK_LEN, CHUNK_LEN - 1}, 2},
			  batch_case{"a_gap", {4, 6}, 2},
			  batch_case{"a_read_between", {4, READ_FIRST, 5}, 2}),
	[](const auto &info) { return std::string(info.param.name); });

// What becomes of a copy whose direct write goes wrong: one that stored less than all, would
// have had to wait or was refused is written again through the page cache (a refusal turns
// direct writes off); a failed one fails the copy and the session.
enum class write_hitch { io_error, no_space, again, short_count, refused };

struct write_hitch_case {
	const char *name;
	write_hitch hitch;
	bool fails;
	unsigned long direct_writes; // of the two copies
};

void PrintTo(const write_hitch_case &c, std::ostream *os) { *os << c.name; }

class IoThreadDirectWriteHitchTest : public IoThreadTest, public ::testing::WithParamInterface<write_hitch_case> {};

TEST_P(IoThreadDirectWriteHitchTest, TheCopyIsStoredOrFailsTheSession)
{
	const write_hitch_case &c = GetParam();
	lent_thread &t = serve(DIRECT_WRITES, 8);
	sim::FileFaults faults = {};
	faults.eio_at_write = c.hitch == write_hitch::io_error;
	faults.enospc_at_write = c.hitch == write_hitch::no_space;
	faults.again_at_direct_write = c.hitch == write_hitch::again;
	faults.short_at_direct_write = c.hitch == write_hitch::short_count;
	faults.refuse_direct_writes = c.hitch == write_hitch::refused;
	sim::set_file_faults(t.file.file, faults);
	sim::clear_log();
	test_bio &first = queue(KAPI_REQ_OP_WRITE, 4 * SECTORS_PER_BLOCK, {{BLK, 0x44}, {BLK, 0x45}});
	EXPECT_EQ(status_of(first), c.fails ? KAPI_BLK_STS_IOERR : KAPI_BLK_STS_OK);
	if (c.fails) {
		EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
		EXPECT_EQ(lines_at(KAPI_LOG_ERR).back(), "zsv: ERROR: Failed to do file io!");
		return;
	}
	EXPECT_TRUE(lines_at(KAPI_LOG_ERR).empty());
	EXPECT_EQ(status_of(write_block(9, 0x99)), KAPI_BLK_STS_OK);
	EXPECT_EQ(sim::file_calls(t.file.file).write_direct, c.direct_writes);
	for (const auto &[blk, fill] : std::vector<std::pair<u64, unsigned char>>{{4, 0x44}, {5, 0x45}, {9, 0x99}}) {
		test_bio &r = read_block(blk);
		ASSERT_EQ(status_of(r), KAPI_BLK_STS_OK);
		EXPECT_EQ(r.data(), std::vector<unsigned char>(BLK, fill)) << "block " << blk;
	}
}

INSTANTIATE_TEST_SUITE_P(
	Hitches, IoThreadDirectWriteHitchTest,
	::testing::Values(write_hitch_case{"io_error", write_hitch::io_error, true, 1},
			  write_hitch_case{"no_space", write_hitch::no_space, true, 1},
			  write_hitch_case{"again", write_hitch::again, false, 2},
			  write_hitch_case{"short_count", write_hitch::short_count, false, 2},
			  write_hitch_case{"refused", write_hitch::refused, false, 1}),
	[](const auto &info) { return std::string(info.param.name); });

// A direct read that would have to wait (for the writeback of bytes the file got through
// the page cache, for room in a device queue) gives up, and so does a short one: the thread
// reads the bio through the read area instead. Waiting could hang: the writeback of a file
// on the snapshotted device writes to it, and those writes wait for room only the thread
// makes. A read that ends at once is served too.
enum class direct_hitch { not_written_back, again_later, short_count, ends_at_once };

struct hitch_case {
	const char *name;
	direct_hitch hitch;
};

void PrintTo(const hitch_case &c, std::ostream *os) { *os << c.name; }

class IoThreadDirectHitchTest : public IoThreadTest, public ::testing::WithParamInterface<hitch_case> {};

TEST_P(IoThreadDirectHitchTest, TheBioIsServedAllTheSame)
{
	const direct_hitch hitch = GetParam().hitch;
	lent_thread &t = serve(DIRECT, 2); // every copy reaches the file at once
	ASSERT_EQ(status_of(write_block(CHUNK_LEN, 0x51)), KAPI_BLK_STS_OK);
	ASSERT_EQ(status_of(write_block(CHUNK_LEN + 1, 0x52)), KAPI_BLK_STS_OK);
	if (hitch != direct_hitch::not_written_back)
		sim::write_back_file(t.file.file);
	sim::FileFaults faults = {};
	faults.again_at_direct = hitch == direct_hitch::again_later;
	faults.short_at_direct = hitch == direct_hitch::short_count;
	sim::set_file_faults(t.file.file, faults);
	std::vector<unsigned char> expected(2 * BLK, 0x52);
	std::fill_n(expected.begin(), BLK, 0x51);
	const unsigned reads = hitch == direct_hitch::ends_at_once ? 3 : 1;
	for (unsigned i = 0; i < reads; i++) {
		test_bio &r = queue(KAPI_REQ_OP_READ, CHUNK_LEN * SECTORS_PER_BLOCK, {{BLK, 0}, {BLK, 0}});
		ASSERT_EQ(status_of(r), KAPI_BLK_STS_OK);
		EXPECT_EQ(r.data(), expected);
	}
	EXPECT_GT(sim::file_calls(t.file.file).read_direct, 0u) << "no direct read was tried";
	EXPECT_TRUE(lines_at(KAPI_LOG_ERR).empty());
	EXPECT_STREQ(cs_->errorMsg, "");
}

INSTANTIATE_TEST_SUITE_P(
	Hitches, IoThreadDirectHitchTest,
	::testing::Values(hitch_case{"not_written_back", direct_hitch::not_written_back},
			  hitch_case{"again_later", direct_hitch::again_later},
			  hitch_case{"short_count", direct_hitch::short_count},
			  hitch_case{"ends_at_once", direct_hitch::ends_at_once}),
	[](const auto &info) { return std::string(info.param.name); });

// A file system may send a small direct read as a bio that may not wait, which a device
// without support for such bios (dm-crypt, dm-thin) ends with -EOPNOTSUPP: the bio is read
// through the read area, and so are all later reads, as every direct one would be refused.
TEST_F(IoThreadTest, ADirectReadRefusedForNotWaitingEndsDirectReads)
{
	lent_thread &t = serve(DIRECT, 2);
	ASSERT_EQ(status_of(write_block(5, 0x55)), KAPI_BLK_STS_OK);
	sim::write_back_file(t.file.file);
	sim::FileFaults faults = {};
	faults.nowait_refused_at_direct = 1;
	sim::set_file_faults(t.file.file, faults);
	sim::clear_log();
	for (int i = 0; i < 2; i++) {
		test_bio &r = read_block(5);
		ASSERT_EQ(status_of(r), KAPI_BLK_STS_OK) << "read " << i;
		EXPECT_EQ(r.data(), std::vector<unsigned char>(BLK, 0x55)) << "read " << i;
	}
	EXPECT_EQ(sim::file_calls(t.file.file).read_direct, 1u) << "a direct read was tried after the refusal";
	EXPECT_TRUE(lines_at(KAPI_LOG_ERR).empty());
	EXPECT_STREQ(cs_->errorMsg, "");
	const std::string stop = "zsv: INFO: zsv_io: session 3 reads its backing file through the read area: it refused a direct read that may not wait";
	EXPECT_EQ(lines_at(KAPI_LOG_INFO), std::vector<std::string>{stop});
}

// A read of a copied block brings into the read area (a quarter of the buffer) the rest of
// its slot and the slots after it while they hold the chunks that follow, never the bytes
// of unrelated chunks that the next slots hold.
struct fill_case {
	const char *name;
	std::vector<u64> chunks; // first written in this order, one block each
	unsigned block_in_chunk; // of the first chunk, the block read
	unsigned long fill_blocks;
};

void PrintTo(const fill_case &c, std::ostream *os) { *os << c.name; }

class IoThreadFillTest : public IoThreadTest, public ::testing::WithParamInterface<fill_case> {};

TEST_P(IoThreadFillTest, AReadBringsWhatTheNextReadsOfTheDeviceNeed)
{
	const fill_case &c = GetParam();
	lent_thread &t = serve(SHAPES[0], 256); // read area: 64 blocks, two slots
	for (std::size_t i = 0; i < c.chunks.size(); i++) {
		const u64 blk = c.chunks[i] * CHUNK_LEN + (i == 0 ? c.block_in_chunk : 0);
		ASSERT_EQ(status_of(write_block(blk, static_cast<unsigned char>(0x40 + i))), KAPI_BLK_STS_OK);
	}
	const unsigned long asked = sim::file_calls(t.file.file).bytes_asked_to_read;
	test_bio &r = read_block(c.chunks[0] * CHUNK_LEN + c.block_in_chunk);
	ASSERT_EQ(status_of(r), KAPI_BLK_STS_OK);
	EXPECT_EQ(r.data(), std::vector<unsigned char>(BLK, 0x40));
	EXPECT_EQ(sim::file_calls(t.file.file).bytes_asked_to_read - asked, c.fill_blocks * BLK);
}

INSTANTIATE_TEST_SUITE_P(
	Table, IoThreadFillTest,
	::testing::Values(fill_case{"an_unrelated_chunk_follows", {5, 9}, 0, CHUNK_LEN},
			  fill_case{"the_next_chunk_follows", {5, 6}, 0, 2 * CHUNK_LEN},
			  fill_case{"more_follow_than_the_area_holds", {5, 6, 7}, 0, 2 * CHUNK_LEN},
			  fill_case{"from_the_middle_of_a_slot", {5, 9}, 10, CHUNK_LEN - 10}),
	[](const ::testing::TestParamInfo<fill_case> &info) { return std::string(info.param.name); });

TEST_F(IoThreadTest, ReadBeforeWriteInvalidatesAndLaterBiosEndWithAnIOError)
{
	lent_thread &t = serve(SHAPES[0], 2);
	EXPECT_EQ(status_of(read_block(100)), KAPI_BLK_STS_IOERR);
	EXPECT_EQ(lines_at(KAPI_LOG_ERR), (std::vector<std::string>{
						  "zsv: ERROR: READ BEFORE WRITE: blk: 100, RW: 0, POS: 0",
						  "zsv: ERROR: Failed to do IO on block, return value -1 expected 4096",
						  "zsv: ERROR: Failed to do file io!",
					  }));
	EXPECT_STREQ(cs_->errorMsg, "FILE IO ERROR");
	// A failed session needs no stop for its thread to leave.
	t.thread->join();
	// A copy that completes after the thread left is ended, not left queued.
	EXPECT_EQ(status_of(write_block(1, 0x11)), KAPI_BLK_STS_IOERR);
	EXPECT_EQ(sim::file_calls(t.file.file).write, 0u);
}

TEST_F(IoThreadTest, BadDescriptorInvalidatesWithFileErrorAndDrains)
{
	test_bio &first = write_block(1, 0x11);
	test_bio &second = write_block(2, 0x22);
	lent_thread &t = lend(SHAPES[0], 2, 99);
	EXPECT_EQ(kapi_wait_for_completion_timeout(&cs_->thread_info->io_thread_done, WAIT_MS), 1);
	EXPECT_EQ(status_of(first), KAPI_BLK_STS_IOERR);
	EXPECT_EQ(status_of(second), KAPI_BLK_STS_IOERR);
	t.thread->join();
	EXPECT_EQ(lines_at(KAPI_LOG_ERR), (std::vector<std::string>{
						  "zsv: ERROR: COW Thread (1) could not get file handle.",
						  "zsv: ERROR: Disabling ZSV session (3) due to file error.",
					  }));
	EXPECT_STREQ(cs_->errorMsg, "FILE ERROR");
	EXPECT_EQ(get_users(cs_), 0u);
}

struct refused_file {
	const char *name;
	sim::FileOpen open;
	const char *reason; // the end of the refusal line
	bool another_writer = false; // another opening with write access exists at the loan
};

void PrintTo(const refused_file &c, std::ostream *os) { *os << c.name; }

class IoThreadRefusalTest : public IoThreadTest, public ::testing::WithParamInterface<refused_file> {};

// A file the thread cannot own safely is refused at the loan, in one line, before any of
// its operations runs: a read-only or write-only opening would fail or be written against
// its mode, an appending one would put every copy at its end, a pipe would block the
// thread for ever, another writer could truncate or punch the copies away.
TEST_P(IoThreadRefusalTest, IsRefusedAtTheLoanAndTheSessionDrains)
{
	const refused_file &c = GetParam();
	test_bio &queued = write_block(1, 0x11);
	sim::NewFile other = {};
	lent_thread &t = lend(SHAPES[0], 2, -1, SESSION_ID, c.open, [&](lent_thread &client) {
		if (c.another_writer)
			other = sim::reopen_file(client.file.file, {}, sim::task_create("another"));
	});
	EXPECT_EQ(kapi_wait_for_completion_timeout(&cs_->thread_info->io_thread_done, WAIT_MS), 1);
	EXPECT_EQ(status_of(queued), KAPI_BLK_STS_IOERR);
	t.thread->join();
	EXPECT_EQ(lines_at(KAPI_LOG_ERR),
		  std::vector<std::string>{std::string("zsv: ERROR: zsv_io: session 3 refuses its backing file: it must be a "
						       "regular file open for reading and writing without O_APPEND and "
						       "written by no one else, and it ") +
					   c.reason});
	EXPECT_STREQ(cs_->errorMsg, "FILE ERROR");
	const sim::FileCalls calls = sim::file_calls(t.file.file);
	EXPECT_EQ(calls.read + calls.write + calls.fallocate, 0u);
	EXPECT_EQ(get_users(cs_), 0u);
	if (other.file) {
		EXPECT_EQ(sim::inode_writecount(other.file), 2) << "a refusal leaves the writers as they were";
	}
}

INSTANTIATE_TEST_SUITE_P(
	Files, IoThreadRefusalTest,
	::testing::Values(
		refused_file{"read_only", {sim::FileType::regular, true, false, false}, "is not open for both reading and writing"},
		refused_file{"write_only", {sim::FileType::regular, false, true, false}, "is not open for both reading and writing"},
		refused_file{"append", {sim::FileType::regular, true, true, true}, "is open with O_APPEND"},
		refused_file{"pipe", {sim::FileType::pipe, true, true, false}, "is not a regular file"},
		refused_file{"another_writer", {}, "is open for writing elsewhere", true}),
	[](const ::testing::TestParamInfo<refused_file> &info) { return std::string(info.param.name); });

// While the thread serves, no other process can change the file's bytes: a truncate or a
// hole punched by another opening would make copies read back as zeros, with success.
TEST_F(IoThreadTest, NoOtherWriterCanChangeTheBackingFileWhileItServes)
{
	constexpr int ETXTBSY_ERROR = 26;
	lent_thread &t = serve(SHAPES[0], 2);
	ASSERT_EQ(status_of(write_block(1, 0x11)), KAPI_BLK_STS_OK);
	sim::Task *intruder = sim::task_create("intruder");
	sim::NewFile other = sim::reopen_file(t.file.file, {}, intruder);
	EXPECT_EQ(other.fd, -ETXTBSY_ERROR);
	if (other.file)
		sim::punch_hole(other.file, 0, 2 * CHUNK_BYTES);
	EXPECT_EQ(sim::truncate_file(t.file.file, 0), -ETXTBSY_ERROR);
	sim::NewFile reader = sim::reopen_file(t.file.file, {sim::FileType::regular, true, false, false}, intruder);
	ASSERT_NE(reader.file, nullptr) << "readers are welcome";
	test_bio &back = read_block(1);
	EXPECT_EQ(status_of(back), KAPI_BLK_STS_OK);
	EXPECT_EQ(back.data(), std::vector<unsigned char>(BLK, 0x11));
	stop();
	// The service over, writers may come again.
	sim::NewFile later = sim::reopen_file(t.file.file, {}, intruder);
	EXPECT_GE(later.fd, 0);
	EXPECT_EQ(sim::inode_writecount(t.file.file), 2);
}

// A signal that reached the client before the loan must not leave the thread with a pending
// flag that the kernel can raise again: each interruptible wait of the serve loop would then
// end at once and the idle thread spin.
TEST_F(IoThreadTest, ASignalQueuedBeforeTheLoanIsFlushed)
{
	lent_thread &t = lend(SHAPES[0], 2, -1, SESSION_ID, {}, [](lent_thread &client) { sim::send_signal(client.task); });
	EXPECT_EQ(kapi_wait_for_completion_timeout(&cs_->thread_info->io_thread_done, WAIT_MS), 1);
	sim::recalc_sigpending(t.task);
	EXPECT_FALSE(t.task->sigpending.load());
	EXPECT_EQ(t.task->queued_signals.load(), 0);
	EXPECT_EQ(status_of(write_block(1, 0x11)), KAPI_BLK_STS_OK);
}

TEST_F(IoThreadTest, SurplusThreadIsTurnedAwayAndTheFirstKeepsServing)
{
	lent_thread &first = serve(SHAPES[0], 2);
	lent_thread &surplus = lend(SHAPES[0], 2);
	surplus.thread->join();
	EXPECT_EQ(kapi_wait_for_completion_timeout(&cs_->thread_info->io_thread_done, WAIT_MS), 1);
	EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 2);
	EXPECT_EQ(status_of(write_block(1, 0x11)), KAPI_BLK_STS_OK);
	EXPECT_EQ(bytes(sim::file_bytes(first.file.file), BLK, BLK), std::vector<unsigned char>(BLK, 0x11));
	EXPECT_EQ(sim::file_calls(surplus.file.file).write, 0u);
	EXPECT_EQ(surplus.task->comm, "client");
}

TEST_F(IoThreadTest, StopWithQueuedBiosEndsThemWithAnIOError)
{
	std::vector<test_bio *> queued;
	for (u64 blk = 0; blk < 3; blk++)
		queued.push_back(&write_block(blk, 0x40));
	atomic_inc(&cs_->thread_info->io_threads_stop);
	lent_thread &t = lend(SHAPES[0], 2);
	t.thread->join();
	for (test_bio *b : queued)
		EXPECT_EQ(status_of(*b), KAPI_BLK_STS_IOERR);
	EXPECT_EQ(sim::file_calls(t.file.file).write, 0u);
	EXPECT_EQ(get_users(cs_), 0u);
	EXPECT_EQ(status_of(write_block(4, 0x44)), KAPI_BLK_STS_IOERR);
}

TEST_F(IoThreadTest, SmallBufferIsRefusedAndAProperLoanStillServes)
{
	lent_thread &small = lend(SHAPES[0], 1);
	small.thread->join();
	EXPECT_EQ(lines_at(KAPI_LOG_ERR),
		  std::vector<std::string>{"zsv: ERROR: zsv_io: buffer of 4096 bytes is too small for session 3, it must "
					   "hold two blocks of 4096 bytes"});
	EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 0);
	EXPECT_EQ(kapi_wait_for_completion_timeout(&cs_->thread_info->io_thread_done, 0), 0);
	lent_thread &proper = serve(SHAPES[0], 2);
	EXPECT_EQ(status_of(write_block(1, 0x11)), KAPI_BLK_STS_OK);
	EXPECT_EQ(bytes(sim::file_bytes(proper.file.file), BLK, BLK), std::vector<unsigned char>(BLK, 0x11));
}

TEST_F(IoThreadTest, ServingTaskBecomesTheIOThreadUntilItLeaves)
{
	lent_thread &t = serve(SHAPES[0], 2);
	EXPECT_EQ(t.task->comm, "zsv_io/3/0");
	EXPECT_EQ(t.task->nice, -19);
	EXPECT_TRUE(t.task->nofreeze);
	EXPECT_TRUE(t.task->local_throttle);
	EXPECT_TRUE(t.task->process->all_signals_ignored);
	char addr[32];
	std::snprintf(addr, sizeof addr, "%p", static_cast<void *>(t.buffer.data()));
	EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, std::string("zsv: INFO: zsv_io: Thread(0) with user space address ") + addr +
							" + 8192"));
	EXPECT_EQ(get_users(cs_), 1u);
	stop();
	EXPECT_EQ(get_users(cs_), 0u);
}

TEST_F(IoThreadTest, LockDumpListsOnlyStartedThreads)
{
	sim::clear_log();
	EXPECT_EQ(handle_ioctlListLokcs(0), 0);
	EXPECT_TRUE(lines_at(KAPI_LOG_INFO).empty());
	serve(SHAPES[0], 2);
	sim::clear_log();
	EXPECT_EQ(handle_ioctlListLokcs(0), 0);
	EXPECT_EQ(lines_at(KAPI_LOG_INFO), std::vector<std::string>{"zsv: INFO: SESSION 3: tid: 0, bio_list_count: 0"});
}

TEST_F(IoThreadTest, ThreadForAnUnknownSessionLeavesAtOnce)
{
	lent_thread &t = lend(SHAPES[0], 2, -1, SESSION_ID + 4);
	t.thread->join();
	EXPECT_EQ(lines_at(KAPI_LOG_ERR),
		  std::vector<std::string>{"zsv: ERROR: started new thread without a session, thread exiting."});
	EXPECT_EQ(t.task->comm, "client");
	EXPECT_EQ(atomic_read(&cs_->thread_info->io_threads_started), 0);
}

// Copies queued to a session whose thread never came are ended when the session goes.
TEST_F(IoThreadTest, FreeingTheQueueEndsWhatNoThreadServed)
{
	test_bio &orphan = write_block(1, 0x11);
	{
		sem_guard work(&workLock);
		built_session::drop(cs_);
	}
	cs_ = nullptr;
	EXPECT_EQ(status_of(orphan), KAPI_BLK_STS_IOERR);
}

} // namespace
