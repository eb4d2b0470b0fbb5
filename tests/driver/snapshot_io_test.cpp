// snapshot_io_test.cpp: the snapshot device's I/O on a session built as a start builds it: where
// a read or a write of a block goes in each state of its three bits, how reads are served in
// runs and writes cut into blocks, copy-out before a partial write, and every failure with its
// log line and reason. The session's IO-thread queue is served by the test, from an in-memory
// image of the backing store, so that each bio that reaches the queue can be seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "built_session.h"
#include "test_bio.h"
#include "driver/chunk_bitmap.h"
#include "driver/snapshot_disk.h"
#include "driver/change_records.h"
#include "driver/change_tracking.h"
#include "driver/origin_write.h"
#include "driver/interposer.h"
#include "driver/io_thread.h"
#include "driver/snapshot_io.h"
#include "driver/locks.h"
#include "driver/session.h"
#include "sim/sim.h"

namespace {

constexpr unsigned BLK = 4096;
constexpr unsigned SECTORS_PER_BLOCK = BLK / 512;
constexpr kapi_sector_t ORIGIN_SECTORS = 4096; // 512 blocks: more than one run of 1 MiB
// The origin is a partition, so that every sector sent to it must be moved by its start.
constexpr kapi_sector_t PART_START = 2048;
constexpr unsigned CLONE_MAJOR = 121;
constexpr u64 BLOCK = 5; // the block most cases look at

unsigned char origin_byte(std::size_t offset) { return static_cast<unsigned char>(offset * 7 + offset / 4096); }

std::vector<unsigned char> origin_bytes(std::size_t offset, std::size_t len)
{
	std::vector<unsigned char> out(len);
	for (std::size_t i = 0; i < len; i++)
		out[i] = origin_byte(offset + i);
	return out;
}

// Where a bio of the snapshot device went.
struct Piece {
	kapi_sector_t sector;
	unsigned bytes;
	bool write;
	bool operator==(const Piece &) const = default;
	bool operator<(const Piece &o) const { return std::pair(sector, bytes) < std::pair(o.sector, o.bytes); }
};

class VirtTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset();
		ASSERT_EQ(clone_init(), 0);
		kapi_sema_init(&workLock, 1, "workLock");
		init_session_registry();
		ASSERT_EQ(init_sb_hash(), 0);
		ASSERT_EQ(init_held_writes(), 0); // the bio set copy-out reads come from
		origin_ = sim::disk_create({.name = "sdb",
					    .major = 8,
					    .first_minor = 16,
					    .sectors = PART_START + ORIGIN_SECTORS,
					    .partitions = {{PART_START, ORIGIN_SECTORS}}});
		sim::disk_raw_write(origin_, PART_START * 512, origin_bytes(0, ORIGIN_SECTORS * 512).data(),
				    ORIGIN_SECTORS * 512);
		backing_ = std::vector<unsigned char>(ORIGIN_SECTORS * 512, 0xee);
		build_session();
		sim::Task *starter = sim::task_create("zsvctl");
		sim::TaskScope as(starter);
		id_ = blkdev_clone(cs_->dev, cs_);
		ASSERT_EQ(id_, 1);
		ASSERT_EQ(kapi_bdev_open_by_dev(MKDEV(CLONE_MAJOR, id_), &snap_file_), 0);
		snap_ = kapi_file_bdev(snap_file_);
		sim::disk_forget_seen_bios(origin_);
		sim::clear_log();
	}
	static int no_pins(void *cs) { return get_users(static_cast<cow_session *>(cs)) == 0; }
	// As a stop waits: a completion may still hold its pin just after its bio has ended.
	bool pins_released() { return kapi_wait_event_interruptible_timeout(&cs_->users_wait, no_pins, cs_, 10000) > 0; }

	void TearDown() override
	{
		sim::completions_resume();
		EXPECT_TRUE(pins_released());
		if (cs_->cts) {
			free_cts(cs_->cts);
			destroy_record_queue();
		}
		kapi_bdev_fput(snap_file_);
		EXPECT_EQ(blkdev_shutdown(id_), 0);
		blkdev_unclone(id_);
		clone_exit();
		release_held_reads();
		cs_->cts = nullptr; // freed above
		put_cow_session(cs_);
		sim::unmount(sim::disk_bdev(origin_, 1));
		free_sb_hash();
		exit_held_writes();
		EXPECT_EQ(sim::reset(), "") << "the snapshot device's I/O left something behind";
	}

	void build_session()
	{
		sim::mount(sim::disk_bdev(origin_, 1), BLK);
		cs_ = built_session::build(sim::disk_bdev(origin_, 1));
		ASSERT_NE(cs_, nullptr);
	}

	// Change tracking for the session, as a start with CTS sets it up.
	void track_changes()
	{
		ASSERT_EQ(init_record_queue(), 0);
		auto *cts = static_cast<ct_session *>(kapi_kzalloc(sizeof(ct_session), KAPI_GFP_KERNEL));
		cts->dev = cs_->dev;
		cts->major = 8;
		cts->first_minor = 16;
		cts->start_sect = PART_START;
		cts->nr_sects = ORIGIN_SECTORS;
		INIT_LIST_HEAD(&cts->list);
		INIT_LIST_HEAD(&cts->record_link);
		{
			sem_guard guard(&session_list_lock);
			start_cts(cts);
		}
		cs_->cts = cts;
	}
	// Every queued change record, as the client fetches them.
	std::vector<change_record_usr_v2> fetch_records()
	{
		change_recrod_request_v2 request{};
		EXPECT_EQ(handle_ioctlGetChangedRecordsV2(reinterpret_cast<unsigned long>(&request)), 0);
		std::vector<change_record_usr_v2> records(static_cast<std::size_t>(request.inqueue));
		request.size = request.inqueue;
		request.cru = records.data();
		EXPECT_EQ(handle_ioctlGetChangedRecordsV2(reinterpret_cast<unsigned long>(&request)), request.size);
		return records;
	}

	io_thread *iot() const { return cs_->thread_info->io_threads[0]; }
	int queued() const { return atomic_read(&iot()->bio_list_count); }
	void wait_queued(int n) const
	{
		while (queued() < n)
			std::this_thread::yield();
	}
	bio *take_queued()
	{
		spin_guard guard(&iot()->lock);
		bio *b = iot()->bio_list_head;
		if (b) {
			iot()->bio_list_head = kapi_bio_next(b);
			if (!iot()->bio_list_head)
				iot()->bio_list_tail = nullptr;
			kapi_bio_set_next(b, nullptr);
			atomic_dec(&iot()->bio_list_count);
		}
		return b;
	}
	// The IO thread's part: the bio's bytes move between it and the backing image.
	Piece serve_one()
	{
		bio *b = take_queued();
		EXPECT_NE(b, nullptr);
		if (!b)
			return {};
		Piece piece{kapi_bio_sector(b), kapi_bio_size(b), (kapi_bio_opf(b) & 1) != 0};
		struct Cursor {
			unsigned char *at;
			bool write;
		} cursor{backing_.data() + piece.sector * 512, piece.write};
		kapi_bio_for_each_segment(b, [](void *arg, const kapi_bio_segment *seg) {
			auto *c = static_cast<Cursor *>(arg);
			auto *bytes = static_cast<unsigned char *>(kapi_page_address(seg->page)) + seg->offset;
			if (c->write)
				std::memcpy(c->at, bytes, seg->len);
			else
				std::memcpy(bytes, c->at, seg->len);
			c->at += seg->len;
			return 0;
		}, &cursor);
		bio_endIO(b, KAPI_BLK_STS_OK);
		return piece;
	}
	std::vector<Piece> serve_all()
	{
		std::vector<Piece> pieces;
		while (queued() > 0)
			pieces.push_back(serve_one());
		return pieces;
	}

	int bit(sp_bitmap *bm, u64 blk) { return spbm_check_bit(bm, blk); }
	// One step under session_list_lock, as the driver tests and sets them: a request being
	// tried again never sees half of the change.
	// reading: a forwarded read of the block alone is in flight, listed as the driver lists
	// one and held by the test.
	void set_bits(u64 blk, bool copying, bool cowed, bool reading)
	{
		sem_guard guard(&session_list_lock);
		for (auto [bm, on] : {std::pair{cs_->copying, copying}, {cs_->cowed, cowed}})
			ASSERT_EQ(on ? spbm_set_bit(bm, blk) : spbm_unset_bit(bm, blk), 1);
		auto held = held_reads_.find(blk);
		if (reading && held == held_reads_.end()) {
			auto range = std::make_unique<read_range>(read_range{{}, blk, blk + 1});
			add_forwarded_read(&cs_->reading, range.get());
			held_reads_.emplace(blk, std::move(range));
		} else if (!reading && held != held_reads_.end()) {
			remove_forwarded_read(&cs_->reading, held->second.get());
			held_reads_.erase(held);
		}
	}
	void release_held_reads()
	{
		for (auto &[blk, range] : held_reads_)
			remove_forwarded_read(&cs_->reading, range.get());
		held_reads_.clear();
	}
	// The fetch returns one change: the snapshot device's unit that holds sector.
	void expect_only_the_unit_of(kapi_sector_t sector)
	{
		std::vector<change_record_usr_v2> records = fetch_records();
		ASSERT_EQ(records.size(), 1u);
		EXPECT_EQ(records[0].major, CLONE_MAJOR);
		EXPECT_EQ(records[0].minor, 1u);
		EXPECT_EQ(records[0].start_sector, sector / 128 * 128);
		EXPECT_EQ(records[0].num_sectors, 128u);
	}

	// Forwarded reads in flight, the test's own included.
	int forwarded_reads() { return atomic_read(&cs_->reading.count); }
	bool being_read(u64 blk) { return forwarded_read_overlaps(&cs_->reading, blk, blk + 1); }
	std::vector<sim::SeenBio> origin_seen() const { return sim::disk_seen_bios(origin_); }
	std::string reason() const { return cs_->errorMsg; }
	std::vector<std::string> errors() const
	{
		std::vector<std::string> out;
		for (const sim::LogLine &line : sim::log_lines())
			if (line.level == KAPI_LOG_ERR)
				out.push_back(line.text);
		return out;
	}
	// A request that is tried again stays with its submitter: it has reached neither the
	// origin nor the queue and has not completed while its block stays in transit.
	void expect_still_retried(std::future<kapi_blk_status_t> &done)
	{
		EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
		EXPECT_EQ(queued(), 0);
		EXPECT_TRUE(origin_seen().empty());
	}

	gendisk *origin_ = nullptr;
	cow_session *cs_ = nullptr;
	int id_ = 0;
	file *snap_file_ = nullptr;
	block_device *snap_ = nullptr;
	std::vector<unsigned char> backing_;
	std::map<u64, std::unique_ptr<read_range>> held_reads_;
};

std::vector<unsigned char> filled(std::size_t len, unsigned char value) { return std::vector<unsigned char>(len, value); }

// ---- The per-block state table ----

enum class outcome { forwarded, queued, retried };

struct StateCase {
	bool copying, cowed, reading;
	outcome read, write;
};

// Reads and whole-block writes of one block, for every state of its bits.
const StateCase STATE_TABLE[] = {
	{false, false, false, outcome::forwarded, outcome::queued},
	{false, false, true, outcome::forwarded, outcome::queued},
	{true, false, false, outcome::retried, outcome::retried},
	{true, true, false, outcome::queued, outcome::retried},
	{false, true, false, outcome::queued, outcome::queued},
	{false, true, true, outcome::queued, outcome::queued},
	{true, false, true, outcome::retried, outcome::retried},
	{true, true, true, outcome::queued, outcome::retried},
};

std::string describe(const StateCase &c)
{
	return std::string("copying=") + (c.copying ? "1" : "0") + " cowed=" + (c.cowed ? "1" : "0") +
	       " reading=" + (c.reading ? "1" : "0");
}

TEST_F(VirtTest, ReadOfEachBlockState)
{
	const kapi_sector_t sector = BLOCK * SECTORS_PER_BLOCK;
	for (const StateCase &c : STATE_TABLE) {
		SCOPED_TRACE(describe(c));
		set_bits(BLOCK, c.copying, c.cowed, c.reading);
		std::fill_n(backing_.begin() + sector * 512, BLK, 0xab);
		sim::disk_forget_seen_bios(origin_);
		TestBio read(snap_, KAPI_REQ_OP_READ, sector, filled(BLK, 0));
		auto done = read.submit_async();
		std::vector<unsigned char> expected = origin_bytes(sector * 512, BLK);
		switch (c.read) {
		case outcome::forwarded:
			break;
		case outcome::queued:
			wait_queued(1);
			EXPECT_EQ(serve_one(), (Piece{sector, BLK, false}));
			expected = filled(BLK, 0xab);
			break;
		case outcome::retried:
			expect_still_retried(done);
			set_bits(BLOCK, false, false, false); // the transit ends: now it is forwarded
			break;
		}
		EXPECT_EQ(done.get(), KAPI_BLK_STS_OK);
		EXPECT_EQ(read.data(), expected);
		bool went_to_origin = c.read != outcome::queued;
		ASSERT_EQ(origin_seen().size(), went_to_origin ? 1u : 0u);
		if (went_to_origin) {
			EXPECT_EQ(origin_seen()[0].sector, PART_START + sector) << "not moved by the partition's start";
		}
		EXPECT_EQ(forwarded_reads(), c.read == outcome::retried ? 0 : c.reading ? 1 : 0)
			<< "a forwarded read must take its range off";
		EXPECT_EQ(queued(), 0);
		set_bits(BLOCK, false, false, false);
	}
	EXPECT_TRUE(pins_released()) << "a forwarded read kept its pin";
}

TEST_F(VirtTest, WholeBlockWriteOfEachBlockState)
{
	const kapi_sector_t sector = BLOCK * SECTORS_PER_BLOCK;
	for (const StateCase &c : STATE_TABLE) {
		SCOPED_TRACE(describe(c));
		set_bits(BLOCK, c.copying, c.cowed, c.reading);
		TestBio write(snap_, KAPI_REQ_OP_WRITE, sector, filled(BLK, 0x5c));
		auto done = write.submit_async();
		if (c.write == outcome::retried) {
			expect_still_retried(done);
			set_bits(BLOCK, false, true, c.reading); // the copy has been queued
		}
		wait_queued(1);
		EXPECT_EQ(serve_one(), (Piece{sector, BLK, true}));
		EXPECT_EQ(done.get(), KAPI_BLK_STS_OK); // the submitter has left virt_request too
		EXPECT_EQ(bit(cs_->cowed, BLOCK), 1);
		EXPECT_EQ(bit(cs_->copying, BLOCK), 0);
		EXPECT_TRUE(origin_seen().empty()) << "a whole-block write needs nothing from the origin";
		EXPECT_TRUE(std::equal(backing_.begin() + sector * 512, backing_.begin() + sector * 512 + BLK, filled(BLK, 0x5c).begin()));
		set_bits(BLOCK, false, false, false);
	}
}

// A request that meets its block in transit yields before it comes round again, once a
// round: on a kernel that does not preempt, whoever holds the block gets to run and end the
// transit. Its first two rounds are stopped on their way to the snapshot device.
TEST_F(VirtTest, ARequestMeetingABlockInTransitYieldsBeforeEachRound)
{
	struct Case {
		const char *what;
		unsigned op;
		bool cowed; // where the transit leaves the block: a write waited for its copy
	};
	const Case cases[] = {{"read", KAPI_REQ_OP_READ, false}, {"whole-block write", KAPI_REQ_OP_WRITE, true}};
	const kapi_sector_t sector = BLOCK * SECTORS_PER_BLOCK;
	gendisk *snap_disk = kapi_bdev_disk(snap_);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		set_bits(BLOCK, true, false, false);
		sim::Task *submitter = sim::task_create("submitter");
		TestBio request(snap_, c.op, sector, filled(BLK, 0x3c));
		sim::SubmitterHold first_round(snap_disk, sim::HoldPoint::before_table);
		auto done = sim::submit_bio_async(request.get(), submitter);
		first_round.wait_held();
		sim::SubmitterHold second_round(snap_disk, sim::HoldPoint::before_table);
		first_round.release();
		second_round.wait_held();
		EXPECT_EQ(submitter->io_schedules.load(), 1u) << "came round without yielding";
		set_bits(BLOCK, false, c.cowed, false);
		second_round.release();
		if (c.cowed) {
			wait_queued(1);
			EXPECT_EQ(serve_one(), (Piece{sector, BLK, true}));
		}
		EXPECT_EQ(done.get(), KAPI_BLK_STS_OK);
		set_bits(BLOCK, false, false, false);
	}
}

TEST_F(VirtTest, PartialWriteCopiesTheBlockOutFirst)
{
	const kapi_sector_t block_start = BLOCK * SECTORS_PER_BLOCK;
	TestBio write(snap_, KAPI_REQ_OP_WRITE, block_start + 1, filled(512, 0x77));
	auto done = write.submit_async();
	wait_queued(2); // the copy of the old block, then the write behind it
	EXPECT_EQ(serve_one(), (Piece{block_start, BLK, true}));
	EXPECT_EQ(serve_one(), (Piece{block_start + 1, 512, true}));
	EXPECT_EQ(done.get(), KAPI_BLK_STS_OK);
	ASSERT_EQ(origin_seen().size(), 1u);
	EXPECT_EQ(origin_seen()[0].opf & 0xff, KAPI_REQ_OP_READ);
	EXPECT_EQ(origin_seen()[0].sector, PART_START + block_start);
	EXPECT_EQ(bit(cs_->cowed, BLOCK), 1);
	EXPECT_EQ(bit(cs_->copying, BLOCK), 0);

	TestBio read(snap_, KAPI_REQ_OP_READ, block_start, filled(BLK, 0));
	auto read_done = read.submit_async();
	wait_queued(1);
	serve_one();
	EXPECT_EQ(read_done.get(), KAPI_BLK_STS_OK);
	std::vector<unsigned char> expected = origin_bytes(block_start * 512, BLK);
	std::fill_n(expected.begin() + 512, 512, 0x77);
	EXPECT_EQ(read.data(), expected);
}

// A write tried again marks its unit on every examination; the unit is one change.
TEST_F(VirtTest, AWriteIsRecordedAsItsUnitHoweverOftenItIsExamined)
{
	track_changes();
	const kapi_sector_t sector = BLOCK * SECTORS_PER_BLOCK;
	struct Case {
		const char *what;
		bool in_transit; // the write is tried again until the test ends the transit
	};
	const Case cases[] = {{"untouched block", false}, {"block being copied", true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		set_bits(BLOCK, c.in_transit, false, false);
		TestBio write(snap_, KAPI_REQ_OP_WRITE, sector, filled(BLK, 0x21));
		auto done = write.submit_async();
		if (c.in_transit) {
			expect_still_retried(done);
			set_bits(BLOCK, false, true, false);
		}
		wait_queued(1);
		serve_one();
		ASSERT_EQ(done.get(), KAPI_BLK_STS_OK);
		expect_only_the_unit_of(sector);
		set_bits(BLOCK, false, false, false);
	}
	TestBio read(snap_, KAPI_REQ_OP_READ, sector + 8, filled(BLK, 0));
	ASSERT_EQ(read.submit_and_wait(), KAPI_BLK_STS_OK);
	EXPECT_TRUE(fetch_records().empty()) << "a read was recorded";
}

// The first write to the snapshot device makes its change map, an allocation that may wait
// in reclaim: made under session_list_lock, every origin writer would wait with it.
TEST_F(VirtTest, TheFirstWriteMakesItsChangeMapOutsideTheSessionListLock)
{
	track_changes();
	const kapi_sector_t sector = BLOCK * SECTORS_PER_BLOCK;
	sim::count_sleeping_allocations_under(&session_list_lock);
	TestBio write(snap_, KAPI_REQ_OP_WRITE, sector, filled(BLK, 0x35));
	auto done = write.submit_async();
	wait_queued(1);
	serve_one();
	ASSERT_EQ(done.get(), KAPI_BLK_STS_OK);
	EXPECT_EQ(sim::sleeping_allocations_under_lock(), 0u);
	sim::count_sleeping_allocations_under(nullptr);
	expect_only_the_unit_of(sector);
}

// ---- Reads in runs ----

// Blocks from block 0: '.' still on the origin, 'c' in the backing store.
struct RunCase {
	const char *what;
	std::string blocks;
	kapi_sector_t sector;
	unsigned bytes;
	std::vector<Piece> forwarded; // in the order they reached the origin, in snapshot sectors
	std::vector<Piece> queued;    // in queue order
};

TEST_F(VirtTest, ReadsAreServedInRunsOfBlocksInOnePlace)
{
	auto read = [](kapi_sector_t s, unsigned b) { return Piece{s, b, false}; };
	const RunCase cases[] = {
		{"one untouched block", "..", 8, 4096, {read(8, 4096)}, {}},
		{"16 KiB untouched", "....", 0, 16384, {read(0, 16384)}, {}},
		{"16 KiB copied", "cccc", 0, 16384, {}, {read(0, 16384)}},
		{"untouched, copied, untouched", "..cc..", 0, 24576, {read(0, 8192), read(32, 8192)}, {read(16, 8192)}},
		{"copied, untouched, copied", "c..c", 0, 16384, {read(8, 8192)}, {read(0, 4096), read(24, 4096)}},
		{"inside one copied block", "c", 3, 1024, {}, {read(3, 1024)}},
		{"4 KiB from 1 KiB into two copied blocks", "cc", 2, 4096, {}, {read(2, 4096)}},
		{"4 KiB from 1 KiB into a copied block, then an untouched one", "c.", 2, 4096, {read(8, 1024)}, {read(2, 3072)}},
		{"8 KiB from 1 KiB into block 1, untouched", "....", 10, 8192, {read(10, 8192)}, {}},
		// 257 blocks: a run holds at most 1 MiB.
		{"1 MiB from 2 KiB into block 0", "", 4, 1048576, {read(4, 1046528), read(2048, 2048)}, {}},
	};
	for (std::size_t i = 0; i < backing_.size(); i++)
		backing_[i] = static_cast<unsigned char>(i * 13 + 1);
	for (const RunCase &c : cases) {
		SCOPED_TRACE(c.what);
		for (u64 blk = 0; blk < c.blocks.size(); blk++)
			set_bits(blk, false, c.blocks[blk] == 'c', false);
		sim::disk_forget_seen_bios(origin_);
		TestBio bio(snap_, KAPI_REQ_OP_READ, c.sector, filled(c.bytes, 0));
		auto done = bio.submit_async();
		std::vector<Piece> queued_pieces;
		for (std::size_t served = 0; served < c.queued.size(); served++) {
			wait_queued(1);
			EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
				<< "completed with a piece missing";
			queued_pieces.push_back(serve_one());
		}
		EXPECT_EQ(done.get(), KAPI_BLK_STS_OK);
		EXPECT_EQ(queued_pieces, c.queued);
		std::vector<Piece> forwarded;
		for (const sim::SeenBio &seen : origin_seen())
			forwarded.push_back(Piece{seen.sector - PART_START, seen.bytes, (seen.opf & 1) != 0});
		EXPECT_EQ(forwarded, c.forwarded);
		std::vector<unsigned char> expected = origin_bytes(c.sector * 512, c.bytes);
		for (std::size_t at = 0; at < c.bytes; at++) {
			const std::size_t offset = c.sector * 512 + at;
			if (offset / BLK < c.blocks.size() && c.blocks[offset / BLK] == 'c')
				expected[at] = backing_[offset];
		}
		EXPECT_EQ(bio.data(), expected);
		for (u64 blk = 0; blk <= (c.sector * 512 + c.bytes - 1) / BLK; blk++)
			ASSERT_FALSE(being_read(blk)) << "block " << blk << " stayed listed as being read";
		EXPECT_EQ(queued(), 0);
		for (u64 blk = 0; blk < c.blocks.size(); blk++)
			set_bits(blk, false, false, false);
	}
	EXPECT_TRUE(pins_released()) << "a forwarded read kept its pin";
}

TEST_F(VirtTest, AForwardedRunIsListedUntilItCompletesAndHoldsBackNoRead)
{
	const kapi_sector_t sector = BLOCK * SECTORS_PER_BLOCK;
	sim::completions_pause();
	TestBio first(snap_, KAPI_REQ_OP_READ, sector, filled(4 * BLK, 0));
	auto first_done = first.submit_async();
	while (origin_seen().empty())
		std::this_thread::yield();
	for (u64 blk = BLOCK - 1; blk <= BLOCK + 4; blk++)
		EXPECT_EQ(being_read(blk), blk >= BLOCK && blk < BLOCK + 4) << "block " << blk;
	EXPECT_EQ(forwarded_reads(), 1) << "one range for the whole run";
	// Both read the same old contents: the second needs not wait for the first.
	TestBio second(snap_, KAPI_REQ_OP_READ, sector + 2 * SECTORS_PER_BLOCK, filled(BLK, 0));
	auto second_done = second.submit_async();
	while (origin_seen().size() < 2)
		std::this_thread::yield();
	EXPECT_EQ(forwarded_reads(), 2);
	sim::completions_resume();
	EXPECT_EQ(first_done.get(), KAPI_BLK_STS_OK);
	EXPECT_EQ(second_done.get(), KAPI_BLK_STS_OK);
	EXPECT_EQ(first.data(), origin_bytes(sector * 512, 4 * BLK));
	EXPECT_EQ(second.data(), origin_bytes((sector + 2 * SECTORS_PER_BLOCK) * 512, BLK));
	EXPECT_EQ(forwarded_reads(), 0);
}

TEST_F(VirtTest, ReadsPastTheDeviceEndFailAndLeaveNoMark)
{
	const u64 device_blocks = ORIGIN_SECTORS * 512 / BLK;
	struct Case {
		const char *what;
		u64 first_block;
		bool past_the_block_layer; // handed to virt_request as it is, as no submitter can
	};
	const Case cases[] = {
		{"last block and one more", device_blocks - 1, false},
		// The bitmaps' last bit is the block just past the end: the origin refuses it.
		{"last block and the bitmaps' last", device_blocks - 1, true},
		{"past the bitmaps' last block", device_blocks + 1, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		TestBio bio(snap_, KAPI_REQ_OP_READ, c.first_block * SECTORS_PER_BLOCK, filled(2 * BLK, 0));
		if (c.past_the_block_layer) {
			static std::atomic<int> status{-1};
			status = -1;
			kapi_bio_set_end_io(bio.get(), [](struct bio *b) { status = kapi_bio_status(b); });
			virt_request(bio.get());
			sim::completions_drain();
			EXPECT_EQ(status.load(), KAPI_BLK_STS_IOERR);
		} else {
			EXPECT_EQ(bio.submit_and_wait(), KAPI_BLK_STS_IOERR);
		}
		EXPECT_TRUE(origin_seen().empty());
		EXPECT_EQ(queued(), 0);
		EXPECT_EQ(forwarded_reads(), 0);
	}
	TestBio last(snap_, KAPI_REQ_OP_READ, (device_blocks - 2) * SECTORS_PER_BLOCK, filled(2 * BLK, 0));
	EXPECT_EQ(last.submit_and_wait(), KAPI_BLK_STS_OK);
	EXPECT_EQ(last.data(), origin_bytes((device_blocks - 2) * BLK, 2 * BLK));
	EXPECT_TRUE(is_valid_session(cs_));
}

TEST_F(VirtTest, WritesAreCutIntoBlocks)
{
	struct Case {
		const char *what;
		kapi_sector_t sector;
		unsigned bytes;
		std::vector<Piece> pieces; // in queue order
	};
	auto write = [](kapi_sector_t s, unsigned b) { return Piece{s, b, true}; };
	const Case cases[] = {
		{"one block", 8, 4096, {write(8, 4096)}},
		{"16 KiB aligned", 0, 16384, {write(0, 4096), write(8, 4096), write(16, 4096), write(24, 4096)}},
		{"8 KiB from 1 KiB into block 1", 10, 8192, {write(10, 3072), write(16, 4096), write(24, 1024)}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Every block in the backing store already, so that no piece needs a copy-out.
		for (u64 blk = 0; blk < 4; blk++)
			set_bits(blk, false, true, false);
		TestBio bio(snap_, KAPI_REQ_OP_WRITE, c.sector, origin_bytes(0, c.bytes));
		auto done = bio.submit_async();
		std::vector<Piece> pieces;
		for (std::size_t i = 0; i < c.pieces.size(); i++) {
			wait_queued(1);
			pieces.push_back(serve_one());
		}
		EXPECT_EQ(done.get(), KAPI_BLK_STS_OK);
		EXPECT_EQ(pieces, c.pieces);
		EXPECT_TRUE(std::equal(backing_.begin() + c.sector * 512, backing_.begin() + c.sector * 512 + c.bytes,
				       origin_bytes(0, c.bytes).begin()));
		EXPECT_TRUE(origin_seen().empty());
		for (u64 blk = 0; blk < 4; blk++)
			set_bits(blk, false, false, false);
	}
}

// ---- Failures ----

TEST_F(VirtTest, InvalidSessionEndsEveryRequestWithAnError)
{
	struct Case {
		const char *what;
		atomic_t *flag;
	};
	const Case cases[] = {{"in error", &cs_->error}, {"stopping", &cs_->sd}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		atomic_set(c.flag, 1);
		for (unsigned op : {KAPI_REQ_OP_READ, KAPI_REQ_OP_WRITE}) {
			TestBio bio(snap_, op, BLOCK * SECTORS_PER_BLOCK, filled(2 * BLK, 0x11));
			EXPECT_EQ(bio.submit_and_wait(), KAPI_BLK_STS_IOERR) << op;
		}
		atomic_set(c.flag, 0);
	}
	EXPECT_EQ(queued(), 0);
	EXPECT_TRUE(origin_seen().empty());
	EXPECT_EQ(bit(cs_->copying, BLOCK) + bit(cs_->cowed, BLOCK) + forwarded_reads(), 0);
	EXPECT_TRUE(sim::log_lines().empty());
}

TEST_F(VirtTest, NoMemoryForAForwardFailsThatReadOnly)
{
	const kapi_sector_t sector = BLOCK * SECTORS_PER_BLOCK;
	TestBio first(snap_, KAPI_REQ_OP_READ, sector, filled(BLK, 0));
	sim::fail_nth_allocation(1, sim::AllocKind::kmalloc);
	EXPECT_EQ(first.submit_and_wait(), KAPI_BLK_STS_IOERR);
	EXPECT_EQ(errors(), std::vector<std::string>{"zsv: ERROR: VIRT_REQUEST_READ: Failed to allocate fi."});
	EXPECT_EQ(forwarded_reads(), 0);
	EXPECT_TRUE(is_valid_session(cs_));
	TestBio second(snap_, KAPI_REQ_OP_READ, sector, filled(BLK, 0));
	EXPECT_EQ(second.submit_and_wait(), KAPI_BLK_STS_OK);
	EXPECT_EQ(second.data(), origin_bytes(sector * 512, BLK));
}

TEST_F(VirtTest, BitsThatCannotBeSetInvalidateTheSession)
{
	struct Case {
		const char *what;
		unsigned op;
		unsigned offset_sectors, bytes;
		std::string line, reason;
	};
	const Case cases[] = {
		{"whole-block write", KAPI_REQ_OP_WRITE, 0, BLK, "zsv: ERROR: Write failed to set copying bit 5", "VIRT FWC COPY BIT"},
		{"partial write", KAPI_REQ_OP_WRITE, 2, 1024, "zsv: ERROR: Write failed to set copying bit 5", "VIRT COPYING BIT"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		TestBio bio(snap_, c.op, BLOCK * SECTORS_PER_BLOCK + c.offset_sectors, filled(c.bytes, 0x42));
		sim::clear_log();
		sim::fail_allocations(sim::AllocKind::page, true);
		kapi_blk_status_t status = bio.submit_and_wait();
		sim::fail_allocations(sim::AllocKind::page, false);
		EXPECT_EQ(status, KAPI_BLK_STS_IOERR);
		EXPECT_EQ(errors(), (std::vector<std::string>{"zsv: ERROR: SET BIT ALLOC PAGE FAILURE", c.line}));
		EXPECT_EQ(reason(), c.reason);
		EXPECT_EQ(queued(), 0);
		EXPECT_TRUE(origin_seen().empty());
		atomic_set(&cs_->error, 0);
		std::memset(cs_->errorMsg, 0, ZSV_ERROR_MSG_LEN);
	}
	// A read sets no bit: it needs no page.
	TestBio read(snap_, KAPI_REQ_OP_READ, BLOCK * SECTORS_PER_BLOCK, filled(BLK, 0));
	sim::fail_allocations(sim::AllocKind::page, true);
	kapi_blk_status_t status = read.submit_and_wait();
	sim::fail_allocations(sim::AllocKind::page, false);
	EXPECT_EQ(status, KAPI_BLK_STS_OK);
	EXPECT_EQ(read.data(), origin_bytes(BLOCK * BLK, BLK));
	EXPECT_TRUE(is_valid_session(cs_));
}

struct MarkPageCase {
	const char *name;
	unsigned op;
	unsigned offset_sectors, bytes;
	bool copying_page_exists; // then `cowed` is the map whose page is wanted
	int queued;               // pieces the IO thread serves
};

class MarkPages : public VirtTest, public ::testing::WithParamInterface<MarkPageCase> {};

// Marks are set under session_list_lock, which every origin write takes, so they never
// sleep for a bitmap page: a mark that finds none at hand lets the lock go, gets one that
// may sleep, and looks at the block again; only when that fails too does the session end.
TEST_P(MarkPages, AMarkWithoutAPageAtHandGetsOneWithTheLockReleased)
{
	const MarkPageCase &c = GetParam();
	const kapi_sector_t sector = BLOCK * SECTORS_PER_BLOCK;
	if (c.copying_page_exists)
		set_bits(BLOCK + 1, true, false, false);
	TestBio bio(snap_, c.op, sector + c.offset_sectors, filled(c.bytes, 0x42));
	sim::clear_log();
	sim::fail_nth_allocation(1, sim::AllocKind::page); // the try under the lock
	auto done = bio.submit_async();
	wait_queued(c.queued);
	for (int i = 0; i < c.queued; i++)
		serve_one();
	EXPECT_EQ(done.get(), KAPI_BLK_STS_OK);
	EXPECT_TRUE(errors().empty());
	EXPECT_EQ(reason(), "");
	EXPECT_EQ(forwarded_reads() + bit(cs_->copying, BLOCK), 0);
	EXPECT_EQ(bit(cs_->cowed, BLOCK), c.op == KAPI_REQ_OP_WRITE ? 1 : 0);
	if (c.op == KAPI_REQ_OP_READ) {
		EXPECT_EQ(bio.data(), origin_bytes(sector * 512, BLK));
	}
}

INSTANTIATE_TEST_SUITE_P(Table, MarkPages,
			 ::testing::Values(MarkPageCase{"read", KAPI_REQ_OP_READ, 0, BLK, false, 0},
					   MarkPageCase{"whole_block_write", KAPI_REQ_OP_WRITE, 0, BLK, false, 1},
					   MarkPageCase{"whole_block_write_cowed_page", KAPI_REQ_OP_WRITE, 0, BLK, true, 1},
					   MarkPageCase{"partial_write", KAPI_REQ_OP_WRITE, 2, 1024, false, 2}),
			 [](const auto &info) { return std::string(info.param.name); });

TEST_F(VirtTest, WriteWhoseCowedBitCannotBeSetEndsOnceWithAnError)
{
	// copying's page exists (another block of it is set), cowed's must be allocated.
	set_bits(BLOCK + 1, true, false, false);
	TestBio write(snap_, KAPI_REQ_OP_WRITE, BLOCK * SECTORS_PER_BLOCK, filled(BLK, 0x99));
	sim::fail_allocations(sim::AllocKind::page, true);
	kapi_blk_status_t status = write.submit_and_wait();
	sim::fail_allocations(sim::AllocKind::page, false);
	EXPECT_EQ(status, KAPI_BLK_STS_IOERR);
	EXPECT_EQ(errors(), (std::vector<std::string>{"zsv: ERROR: SET BIT ALLOC PAGE FAILURE",
						    "zsv: ERROR: Failed to set cowed bit on endIO!"}));
	EXPECT_EQ(reason(), "VIRT SUBMIT COPY BIT");
	EXPECT_EQ(queued(), 0) << "the failed write must not reach the backing store";
	EXPECT_EQ(bit(cs_->copying, BLOCK), 0);
	EXPECT_EQ(bit(cs_->cowed, BLOCK), 0);
}

TEST_F(VirtTest, CopyOutThatCannotStartFailsThePartialWrite)
{
	TestBio write(snap_, KAPI_REQ_OP_WRITE, BLOCK * SECTORS_PER_BLOCK + 1, filled(512, 0x31));
	sim::fail_allocations(sim::AllocKind::bio, true); // the copy-out read and its one retry
	kapi_blk_status_t status = write.submit_and_wait();
	sim::fail_allocations(sim::AllocKind::bio, false);
	EXPECT_EQ(status, KAPI_BLK_STS_IOERR);
	std::vector<std::string> logged = errors();
	ASSERT_FALSE(logged.empty());
	EXPECT_EQ(logged.back(), "zsv: ERROR: Write failed to copy block 5");
	EXPECT_EQ(reason(), "VIRT WRITE COW");
	EXPECT_EQ(queued(), 0);
}

TEST_F(VirtTest, FailedSplitFailsTheReadAndInvalidatesTheSession)
{
	struct Case {
		const char *what;
		bool first_copied; // the run to cut off is in the backing store, else on the origin
	};
	const Case cases[] = {{"untouched run before a copied block", false}, {"copied run before an untouched block", true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		set_bits(0, false, c.first_copied, false);
		set_bits(1, false, !c.first_copied, false);
		TestBio bio(snap_, KAPI_REQ_OP_READ, 0, filled(2 * BLK, 0));
		sim::fail_allocations(sim::AllocKind::bio, true);
		kapi_blk_status_t status = bio.submit_and_wait();
		sim::fail_allocations(sim::AllocKind::bio, false);
		EXPECT_EQ(status, KAPI_BLK_STS_IOERR);
		EXPECT_EQ(reason(), "VIRT FILE SPLIT");
		EXPECT_TRUE(sim::log_lines().empty());
		EXPECT_TRUE(origin_seen().empty());
		EXPECT_EQ(queued(), 0);
		EXPECT_EQ(forwarded_reads(), 0);
		atomic_set(&cs_->error, 0);
		std::memset(cs_->errorMsg, 0, ZSV_ERROR_MSG_LEN);
	}
}

TEST_F(VirtTest, BiosWithoutReplicaOrOriginFail)
{
	struct Case {
		const char *what;
		bool on_origin; // a bio of a disk that has no replica
		std::string line;
	};
	const Case cases[] = {
		{"no replica", true, "zsv: ERROR: IO on virtual device without clone!"},
		{"replica without origin", false, "zsv: ERROR: clone with no bdev!"},
	};
	blkdev_replica *r = get_blkdev_replica(id_);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		block_device *kept = r->bdev;
		if (!c.on_origin)
			r->bdev = nullptr;
		TestBio bio(c.on_origin ? cs_->bdev : snap_, KAPI_REQ_OP_READ, 0, filled(BLK, 0));
		static std::atomic<int> status{-1};
		status = -1;
		kapi_bio_set_end_io(bio.get(), [](struct bio *b) { status = kapi_bio_status(b); });
		sim::clear_log();
		virt_request(bio.get());
		r->bdev = kept;
		EXPECT_EQ(status.load(), KAPI_BLK_STS_IOERR);
		EXPECT_EQ(errors(), std::vector<std::string>{c.line});
	}
}

} // namespace
