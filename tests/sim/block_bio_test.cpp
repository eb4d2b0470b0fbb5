// block_bio_test.cpp: bios in the sim: completions on the interrupt thread, split and chain
// completing the parent once with the worst status, a forwarded bio's completion reused
// through bio_inc_remaining, pages and the cgroup charge, and the faults the sim aborts on
// (a second completion, use after free, sleeping in completion context) or reports (leaks).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"

namespace {

// Fixture for the bio tests: a fresh sim with one disk of 2048 sectors. TearDown destroys the disk
// unconditionally, so a test that gives it up must put another in its place. The final reset must
// report nothing, so a test has to put its bios, free its pages and destroy its sets.
class BlockBio : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The sim completes bios on a thread of its own, and a plain fork would carry over just
		// the calling thread. In this style the child runs the test afresh from the start.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		// The report is dropped here, so that leftovers of an earlier test are not blamed on this
		// one.
		sim::reset();
		disk = sim::disk_create({.name = "sdb", .sectors = 2048});
	}
	void TearDown() override
	{
		sim::disk_destroy(disk);
		EXPECT_EQ("", sim::reset());
	}

	gendisk *disk = nullptr;
};

// What an end_io saw, kept in the bio's private data.
struct Completion {
	// Atomic because the completion runs on another thread than the assertions. A count, not a
	// flag, so that a second run of the end_io shows.
	std::atomic<int> calls{0};
	// Starts at a value the tests do not expect, so a completion that never stored its status
	// cannot pass for a success.
	kapi_blk_status_t status = 0xff;
	bool in_completion = false;
	std::thread::id thread;
};

void note_completion(bio *b)
{
	auto *c = static_cast<Completion *>(kapi_bio_private(b));
	c->status = kapi_bio_status(b);
	c->in_completion = sim::in_completion();
	c->thread = std::this_thread::get_id();
	// Raised last: a reader that sees the new count also sees the fields stored before it.
	c->calls.fetch_add(1);
}

// For bios without pages whose submitter keeps no reference. The bio may be gone once this
// returns, so the test reads the Completion and not the bio.
void note_completion_and_put(bio *b)
{
	note_completion(b);
	kapi_bio_put(b);
}

// A write of pages holding data, at sector of bdev.
bio *data_bio(block_device *bdev, kapi_sector_t sector, const std::vector<unsigned char> &data, bio_set *bs = nullptr)
{
	// Rounded up to whole pages: 8192 bytes give 2, and 5000 bytes would also give 2.
	unsigned short pages = static_cast<unsigned short>((data.size() + KAPI_PAGE_SIZE - 1) / KAPI_PAGE_SIZE);
	bio *b = kapi_bio_alloc(bdev, pages, KAPI_REQ_OP_WRITE, KAPI_GFP_KERNEL, bs);
	kapi_bio_set_sector(b, sector);
	for (std::size_t done = 0; done < data.size(); done += KAPI_PAGE_SIZE) {
		page *pg = kapi_alloc_page(KAPI_GFP_KERNEL);
		// The last page may be filled in part: 5000 bytes would go in as 4096 and then 904.
		unsigned int len = static_cast<unsigned int>(std::min<std::size_t>(KAPI_PAGE_SIZE, data.size() - done));
		std::memcpy(kapi_page_address(pg), data.data() + done, len);
		// A short return would mean the vector table refused the page. The bio does not own its
		// pages: they stay allocated until free_pages_and_put.
		EXPECT_EQ(len, kapi_bio_add_page(b, pg, len, 0));
	}
	return b;
}

// Walks the whole vector table, not just the range the bio still covers, so a parent cut down by
// splits still frees the pages its pieces used. Call it once, on the parent, after the I/O has
// drained: the pieces share those pages. The walk needs the bio, so the put comes last.
void free_pages_and_put(bio *b)
{
	kapi_bio_for_each_segment_all(
		b, [](void *, const kapi_bio_segment *seg) { kapi_free_page(seg->page); }, nullptr);
	kapi_bio_put(b);
}

// The i / 512 term makes sectors differ: 512 * 13 is a multiple of 256, so without it they would
// all be equal. With it sector 0 starts with byte 0, sector 1 with 1, sector 2 with 2, and data
// written to the wrong sector shows up in a comparison.
std::vector<unsigned char> pattern(std::size_t len)
{
	std::vector<unsigned char> bytes(len);
	for (std::size_t i = 0; i < len; i++)
		bytes[i] = static_cast<unsigned char>(i * 13 + i / 512);
	return bytes;
}

TEST_F(BlockBio, CompletionsRunOnTheInterruptThreadNotTheSubmitters)
{
	const sim::DiskKind kinds[] = {sim::DiskKind::multi_queue, sim::DiskKind::bio_based};
	for (sim::DiskKind kind : kinds) {
		SCOPED_TRACE(kind == sim::DiskKind::bio_based ? "bio-based" : "multi-queue");
		gendisk *kind_disk = sim::disk_create({.name = "sdk", .major = 65, .kind = kind});
		Completion seen;
		// No page vectors, so there is nothing to free once the end_io has put the bio.
		bio *b = kapi_bio_alloc(kapi_disk_part0(kind_disk), 0, KAPI_REQ_OP_WRITE, KAPI_GFP_KERNEL, nullptr);
		kapi_bio_set_private(b, &seen);
		kapi_bio_set_end_io(b, note_completion_and_put);
		// Paused before the submission; otherwise the completion could run before the check that
		// the count is still 0.
		sim::completions_pause();

		kapi_submit_bio_noacct(b);
		EXPECT_EQ(0, seen.calls.load()); // finished by the disk, held on the interrupt thread
		sim::completions_resume();
		// Waits for the held completion to finish. The plain fields of seen are read only after
		// this.
		sim::completions_drain();

		EXPECT_EQ(1, seen.calls.load());
		EXPECT_EQ(KAPI_BLK_STS_OK, seen.status);
		EXPECT_TRUE(seen.in_completion);
		EXPECT_NE(std::this_thread::get_id(), seen.thread);
		// The completion mark belongs to the interrupt thread's work and must not show on the
		// test's own thread.
		EXPECT_FALSE(sim::in_completion());
		sim::disk_destroy(kind_disk);
	}
}

// ---- Split and chain ----

struct SplitCase {
	const char *name;
	long bad_sector;   // relative to the write's start; -1: none
	bool parent_first; // the remainder completes before the pieces
	// What the parent's end_io must see, whichever of the three parts failed.
	kapi_blk_status_t status;
};

// The parts cover relative sectors 0-2, 3-10 and 11-15. Bad sector 5 therefore hits the second
// piece, whose error has to travel up the chain, and 14 hits the remainder, whose own error must
// survive the pieces succeeding after it.
const SplitCase split_cases[] = {
	{"all pieces succeed", -1, false, KAPI_BLK_STS_OK},
	{"remainder completes first", -1, true, KAPI_BLK_STS_OK},
	{"a piece fails", 5, false, KAPI_BLK_STS_IOERR},
	{"the remainder fails", 14, true, KAPI_BLK_STS_IOERR},
};

// Chaining makes the parent wait for its pieces: its end_io may run only when both pieces and the
// remainder have ended, in whatever order. The cases vary the order of submission and the part
// that fails.
TEST_F(BlockBio, SplitPiecesChainedToTheirParentCompleteItOnceWithTheWorstStatus)
{
	const kapi_sector_t start = 100;
	for (const SplitCase &c : split_cases) {
		SCOPED_TRACE(c.name);
		// The cases share the fixture's disk, so errors and recorded bios of the previous case are
		// cleared first.
		sim::disk_clear_io_errors(disk);
		sim::disk_forget_seen_bios(disk);
		// The injected sector is absolute: 5 becomes 105 and 14 becomes 114.
		if (c.bad_sector >= 0)
			sim::disk_inject_io_error(disk, start + static_cast<kapi_sector_t>(c.bad_sector), 1);
		bio_set *bs = kapi_bioset_create(4);
		std::vector<unsigned char> data = pattern(16 * 512); // two pages
		bio *parent = data_bio(kapi_disk_part0(disk), start, data);
		Completion seen;
		kapi_bio_set_private(parent, &seen);
		kapi_bio_set_end_io(parent, note_completion);

		// Pieces of 3 and 8 sectors (the second one across the page boundary), remainder 5.
		bio *first = kapi_bio_split(parent, 3, KAPI_GFP_NOIO, bs);
		// The chain takes over the piece's completion, which also drops the piece's reference;
		// that is why the test does not put the pieces. It has to be in place before anything is
		// submitted, or the parent could complete without waiting.
		kapi_bio_chain(first, parent);
		bio *second = kapi_bio_split(parent, 8, KAPI_GFP_NOIO, bs);
		kapi_bio_chain(second, parent);
		ASSERT_NE(nullptr, first);
		ASSERT_NE(nullptr, second);
		// A split takes sectors from the front: 16 - 3 - 8 leaves 5, starting at 100 + 11 = 111.
		EXPECT_EQ(5u * 512, kapi_bio_size(parent));
		EXPECT_EQ(start + 11, kapi_bio_sector(parent));
		if (c.parent_first)
			kapi_submit_bio_noacct(parent);
		kapi_submit_bio_noacct(first);
		kapi_submit_bio_noacct(second);
		if (!c.parent_first)
			kapi_submit_bio_noacct(parent);
		sim::completions_drain();

		EXPECT_EQ(1, seen.calls.load());
		EXPECT_EQ(c.status, seen.status);
		std::vector<sim::SeenBio> bios = sim::disk_seen_bios(disk);
		// Two pieces and the remainder reach the disk as separate bios.
		ASSERT_EQ(3u, bios.size());
		// After an injected error part of the data may be missing on the disk, so the contents are
		// compared only in the cases without one.
		if (c.bad_sector < 0) {
			std::vector<unsigned char> on_disk(data.size());
			sim::disk_raw_read(disk, start * 512, on_disk.data(), on_disk.size());
			EXPECT_EQ(data, on_disk);
		}
		// Frees both pages through the parent. The set is destroyed afterwards, which aborts if a
		// piece allocated from it were still live.
		free_pages_and_put(parent);
		kapi_bioset_destroy(bs);
	}
}

TEST_F(BlockBio, SplitRefusesToCutNothingOrEverything)
{
	bio_set *bs = kapi_bioset_create(2);
	bio *b = data_bio(kapi_disk_part0(disk), 0, pattern(4096));
	// The bio holds 4096 / 512 = 8 sectors: 0 would cut nothing, 8 would leave no remainder and 9
	// runs past the end. A refusal must leave the size as it was.
	const int refused[] = {0, 8, 9};
	for (int sectors : refused) {
		SCOPED_TRACE(sectors);
		EXPECT_EQ(nullptr, kapi_bio_split(b, sectors, KAPI_GFP_NOIO, bs));
		EXPECT_EQ(4096u, kapi_bio_size(b));
	}
	free_pages_and_put(b);
	kapi_bioset_destroy(bs);
}

// ---- A completion reused: the driver forwards a bio and ends it again itself ----

struct Forwarded {
	// The completion forward() displaced. For a chained piece this is the chain's own, with the
	// link to the parent beside it.
	kapi_bio_end_io_fn end_io;
	void *private_data;
};

// Runs when the disk is done with the forwarded bio, puts the saved completion back and ends the
// bio a second time. The restore must come first: ending the bio runs whatever end_io is set,
// which would otherwise be this function again.
void forward_endio(bio *b)
{
	auto *saved = static_cast<Forwarded *>(kapi_bio_private(b));
	kapi_bio_set_end_io(b, saved->end_io);
	kapi_bio_set_private(b, saved->private_data);
	// The disk's completion has used up the bio's count. Without this extra one, the next line
	// would be a second completion, on which the sim aborts.
	kapi_bio_inc_remaining(b);
	kapi_bio_endio(b);
}

// The old completion is saved before it is overwritten. The record behind saved must live until
// the completion has run, since the bio points at it.
void forward(bio *b, Forwarded *saved)
{
	*saved = Forwarded{kapi_bio_end_io(b), kapi_bio_private(b)};
	kapi_bio_set_end_io(b, forward_endio);
	kapi_bio_set_private(b, saved);
	kapi_submit_bio_noacct(b);
}

TEST_F(BlockBio, ForwardedBioEndedAgainRunsItsOwnCompletionOnce)
{
	const bool chained_cases[] = {false, true};
	for (bool chained : chained_cases) {
		SCOPED_TRACE(chained ? "a chained piece" : "a whole bio");
		// The bio covers sectors 36-43. Unsplit, it contains sector 40; split after 4 sectors, the
		// piece has 36-39 and the parent 40-43. Either way the error reaches the parent.
		sim::disk_inject_io_error(disk, 40, 1);
		bio_set *bs = kapi_bioset_create(2);
		bio *parent = data_bio(kapi_disk_part0(disk), 36, pattern(4096));
		Completion seen;
		kapi_bio_set_private(parent, &seen);
		kapi_bio_set_end_io(parent, note_completion);
		// Declared outside the branch, because the piece's completion may still read its record
		// after the branch has ended.
		Forwarded saved_piece{}, saved_parent{};

		if (chained) {
			bio *piece = kapi_bio_split(parent, 4, KAPI_GFP_NOIO, bs);
			// Chained before it is forwarded, so that forward() saves the chain's completion and
			// the parent still waits for the piece.
			kapi_bio_chain(piece, parent);
			forward(piece, &saved_piece);
		}
		forward(parent, &saved_parent);
		sim::completions_drain();

		EXPECT_EQ(1, seen.calls.load());
		EXPECT_EQ(KAPI_BLK_STS_IOERR, seen.status); // sector 40 lies in the forwarded part
		free_pages_and_put(parent);
		kapi_bioset_destroy(bs);
		sim::disk_clear_io_errors(disk);
	}
}

// ---- Pages and the cgroup charge ----

TEST_F(BlockBio, AddPageMergesContiguousBytesAndRefusesAFullTable)
{
	page *pg = kapi_alloc_page(KAPI_GFP_KERNEL);
	page *other = kapi_alloc_page(KAPI_GFP_KERNEL);
	// Room for one vector: the second add fits because bytes 1024-1535 follow directly on 0-1023
	// of the same page. An add at 2048 leaves a gap after 1535 and would need a second vector.
	// Refused adds return 0 and leave the size at 1536.
	bio *b = kapi_bio_alloc(kapi_disk_part0(disk), 1, KAPI_REQ_OP_WRITE, KAPI_GFP_KERNEL, nullptr);

	EXPECT_EQ(1024u, kapi_bio_add_page(b, pg, 1024, 0));
	EXPECT_EQ(512u, kapi_bio_add_page(b, pg, 512, 1024)); // merges into the one vector
	EXPECT_EQ(0u, kapi_bio_add_page(b, other, 512, 0));   // a second vector does not fit
	EXPECT_EQ(0u, kapi_bio_add_page(b, pg, 512, 2048));   // nor does a gap in the same page
	EXPECT_EQ(1536u, kapi_bio_size(b));
	std::vector<kapi_bio_segment> segments;
	kapi_bio_for_each_segment_all(
		b, [](void *arg, const kapi_bio_segment *seg) { static_cast<std::vector<kapi_bio_segment> *>(arg)->push_back(*seg); },
		&segments);
	ASSERT_EQ(1u, segments.size());
	EXPECT_EQ(pg, segments[0].page);
	EXPECT_EQ(1536u, segments[0].len);
	kapi_bio_put(b);
	kapi_free_page(pg);
	kapi_free_page(other);
}

TEST_F(BlockBio, RootGroupChargeFollowsTheDeviceAndEndsWithTheIo)
{
	gendisk *origin = sim::disk_create({.name = "sdo", .major = 66});
	bio *b = kapi_bio_alloc(kapi_disk_part0(disk), 0, KAPI_REQ_OP_WRITE, KAPI_GFP_NOIO, nullptr);
	// Allocation already charges the bio to its device's disk, but not to the root group.
	EXPECT_EQ(disk, b->bi_blkg.disk);
	EXPECT_FALSE(b->bi_blkg.root);

	// The root charge is set before the device changes, so the next checks show that the move
	// takes the charge to the new disk and keeps it on the root group.
	kapi_bio_associate_root_blkg(b);
	kapi_bio_set_dev(b, kapi_disk_part0(origin));
	EXPECT_EQ(origin, b->bi_blkg.disk);
	EXPECT_TRUE(b->bi_blkg.root);

	EXPECT_EQ(KAPI_BLK_STS_OK, sim::submit_bio_wait(b));
	// The charge is dropped when the I/O ends, not at the last put: the bio is still held here.
	EXPECT_EQ(nullptr, b->bi_blkg.disk);
	kapi_bio_put(b);
	sim::disk_destroy(origin);
}

// ---- What the sim aborts on, and what it reports ----

struct Fault {
	const char *name;
	// Runs in the child of a death test, so what it leaves allocated does not reach the parent's
	// leak check.
	void (*run)(block_device *bdev);
	// Matched as a regular expression against what the dying child wrote to stderr.
	const char *message;
};

void ignore_completion(bio *) {}

// Its end_io does not put the bio, so after a completion the caller still holds it. That lets the
// second-completion fault hit the count check rather than the check for a freed bio.
bio *plain_bio(block_device *bdev)
{
	bio *b = kapi_bio_alloc(bdev, 0, KAPI_REQ_OP_WRITE, KAPI_GFP_KERNEL, nullptr);
	kapi_bio_set_end_io(b, ignore_completion);
	return b;
}

const Fault faults[] = {
	{"second completion", [](block_device *bdev) {
		 bio *b = plain_bio(bdev);
		 kapi_bio_endio(b);
		 kapi_bio_endio(b);
	 }, "bio completed twice"},
	{"completion after the last put", [](block_device *bdev) {
		 bio *b = plain_bio(bdev);
		 kapi_bio_put(b);
		 kapi_bio_endio(b);
	 }, "bio_endio of a freed bio"},
	{"second put", [](block_device *bdev) {
		 bio *b = plain_bio(bdev);
		 kapi_bio_put(b);
		 kapi_bio_put(b);
	 }, "bio_put of a freed bio"},
	{"put while in flight", [](block_device *bdev) {
		 // Holding completions back keeps the bio in flight at the put; otherwise it might already
		 // have ended.
		 sim::completions_pause();
		 bio *b = plain_bio(bdev);
		 kapi_submit_bio_noacct(b);
		 kapi_bio_put(b);
	 }, "bio_put of a bio in flight"},
	{"bio set freed under its bios", [](block_device *bdev) {
		 bio_set *bs = kapi_bioset_create(2);
		 // Left live on purpose: the bio still belongs to the set when the set is destroyed.
		 kapi_bio_alloc(bdev, 0, KAPI_REQ_OP_READ, KAPI_GFP_KERNEL, bs);
		 kapi_bioset_destroy(bs);
	 }, "bioset_exit while bios allocated from the set are still live"},
	{"sleeping bio allocation in completion context", [](block_device *bdev) {
		 // Marks this thread as being in completion context until the end of the scope. GFP_NOIO
		 // rules out new I/O but may still sleep, so the allocation is a fault here.
		 sim::CompletionContext irq;
		 kapi_bio_alloc(bdev, 0, KAPI_REQ_OP_READ, KAPI_GFP_NOIO, nullptr);
	 }, "sleeping function called from invalid context: bio_alloc_bioset"},
	{"split with GFP_KERNEL in completion context", [](block_device *bdev) {
		 // Built before the context begins, because data_bio allocates with GFP_KERNEL and would
		 // trip the same check before the split is reached.
		 bio *b = data_bio(bdev, 0, pattern(4096));
		 sim::CompletionContext irq;
		 kapi_bio_split(b, 1, KAPI_GFP_KERNEL, &fs_bio_set);
	 }, "sleeping function called from invalid context: bio_split"},
	{"submission in completion context", [](block_device *bdev) {
		 bio *b = plain_bio(bdev);
		 sim::CompletionContext irq;
		 kapi_submit_bio_noacct(b);
	 }, "sleeping function called from invalid context: submit_bio_noacct"},
};

TEST_F(BlockBio, FaultsTheKernelWouldCrashOnAbort)
{
	for (const Fault &f : faults) {
		SCOPED_TRACE(f.name);
		EXPECT_DEATH(f.run(kapi_disk_part0(disk)), f.message);
	}
}

TEST_F(BlockBio, NonSleepingAllocationAndCompletionWorkInCompletionContext)
{
	sim::CompletionContext irq;
	// GFP_ATOMIC does not sleep, so it is permitted here but may fail, hence the null check.
	bio *b = kapi_bio_alloc(kapi_disk_part0(disk), 0, KAPI_REQ_OP_READ, KAPI_GFP_ATOMIC, nullptr);
	ASSERT_NE(nullptr, b);
	Completion seen;
	kapi_bio_set_private(b, &seen);
	kapi_bio_set_end_io(b, note_completion_and_put);
	// Ends the bio directly on this thread, so the count is already 1 on the next line without a
	// drain.
	kapi_bio_endio(b);
	EXPECT_EQ(1, seen.calls.load());
}

TEST_F(BlockBio, InjectedAllocationFailureFailsAllocationAndSplit)
{
	// Made before the failures are switched on, since data_bio itself needs a bio.
	bio *b = data_bio(kapi_disk_part0(disk), 0, pattern(4096));
	sim::fail_allocations(sim::AllocKind::bio, true);
	EXPECT_EQ(nullptr, kapi_bio_alloc(kapi_disk_part0(disk), 1, KAPI_REQ_OP_READ, KAPI_GFP_NOIO, nullptr));
	EXPECT_EQ(nullptr, kapi_bio_split(b, 1, KAPI_GFP_NOIO, &fs_bio_set));
	sim::fail_allocations(sim::AllocKind::bio, false);
	// A split that found no memory must leave the original whole.
	EXPECT_EQ(4096u, kapi_bio_size(b));
	free_pages_and_put(b);
}

TEST_F(BlockBio, BioAndBioSetLeftLiveAreReportedAtReset)
{
	bio_set *bs = kapi_bioset_create(2);
	bio *b = kapi_bio_alloc(kapi_disk_part0(disk), 0, KAPI_REQ_OP_WRITE, KAPI_GFP_KERNEL, bs);
	// A sector easily recognised in the leak report.
	kapi_bio_set_sector(b, 42);
	disk = nullptr;

	std::string report = sim::block_reset();

	EXPECT_EQ(0u, report.find("bio leaked: ")) << report;
	// The bio's line must name its operation, sector and size. That text is 23 characters long
	// with its newline, so the set's line has to begin exactly there, with nothing in between.
	std::size_t bio_line_end = report.find(" op 1 sector 42 size 0\n");
	ASSERT_NE(std::string::npos, bio_line_end) << report;
	EXPECT_EQ(bio_line_end + 23, report.find("bio set leaked: ")) << report;
	disk = sim::disk_create({.name = "sdb", .sectors = 2048}); // for TearDown
}

} // namespace
