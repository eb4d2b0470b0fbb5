// scenario_copy_pages_test.cpp: a session's pool of copy pages. Copies stored give their
// pages to the next copies, which then take none from the page allocator; and however a
// session's copies end (queued and never stored, failed reads, stored, reads still in
// flight when the session stops), no page outlives the session; a copy that gets only some
// of its pages gives the pool's back.
#include "snapshot_client.h"

#include <atomic>
#include <thread>

#include "driver/copy_pages.h"
#include "test_bio.h"

namespace snaptest {
namespace {

unsigned kept_pages(copy_pages *pool)
{
	spin_guard guard(&pool->lock);
	return pool->count;
}

constexpr kapi_sector_t kDiskSectors = 16384; // 8 MiB
constexpr unsigned kWindowBlocks = 64;        // one copy-out read's run, a page per block

std::vector<unsigned char> window_of(unsigned char byte) { return filled(byte, kWindowBlocks * kBlock); }

class SessionPool : public SnapshotFixture {
protected:
	void SetUp() override
	{
		SnapshotFixture::SetUp();
		disk_ = make_disk("sdb", 8, kDiskSectors);
		origin_ = sim::disk_bdev(disk_);
	}

	void wait_for_kept(cow_session *cs, unsigned pages)
	{
		while (kept_pages(&cs->copy_pool) < pages)
			std::this_thread::yield();
	}

	void expect_snapshot_holds_originals(int id, unsigned long long first_blk)
	{
		for (unsigned long long blk = first_blk; blk < first_blk + kWindowBlocks; blk++)
			ASSERT_EQ(read_snapshot(id, blk * kSectorsPerBlock, kBlock), original_block(blk)) << "block " << blk;
	}

	bool copy_read_seen()
	{
		for (const sim::SeenBio &b : sim::disk_seen_bios(disk_))
			if ((b.opf & REQ_OP_MASK) == KAPI_REQ_OP_READ && b.sector == 0)
				return true;
		return false;
	}

	gendisk *disk_ = nullptr;
	block_device *origin_ = nullptr;
};

TEST_F(SessionPool, StoredCopiesGiveTheirPagesToTheNextCopies)
{
	int id = 0;
	start_first_served(origin_, kBlock, &id);
	cow_session *cs = session(id);
	ASSERT_EQ(write_origin(origin_, 0, window_of(0x11)), KAPI_BLK_STS_OK);
	wait_for_kept(cs, kWindowBlocks);

	// A write's own data pages are the test's allocations: a rewrite, which copies
	// nothing, takes only those.
	const unsigned long rewrite_from = sim::allocation_count(sim::AllocKind::page);
	ASSERT_EQ(write_origin(origin_, 0, window_of(0x12)), KAPI_BLK_STS_OK);
	const unsigned long rewrite_pages = sim::allocation_count(sim::AllocKind::page) - rewrite_from;
	const unsigned long first_from = sim::allocation_count(sim::AllocKind::page);
	const kapi_sector_t second = 4 * kWindowBlocks * kSectorsPerBlock;
	ASSERT_EQ(write_origin(origin_, second, window_of(0x22)), KAPI_BLK_STS_OK);
	EXPECT_EQ(sim::allocation_count(sim::AllocKind::page) - first_from, rewrite_pages)
		<< "the second window's copy allocated pages while the pool held a window's worth";

	// Pages that held one copy hold the next one's old contents, not the first one's.
	expect_snapshot_holds_originals(id, 0);
	expect_snapshot_holds_originals(id, second / kSectorsPerBlock);
	EXPECT_EQ(session_error(id), "");
}

// The pool holds a few pages, and the allocator fails the rest the copy needs: the copy is
// not issued, the session is given up, and the pages the copy took go back to the pool.
TEST_F(SessionPool, ACopyShortOfPagesGivesThePoolItsPagesBack)
{
	int id = 0;
	start_first_served(origin_, kBlock, &id);
	cow_session *cs = session(id);
	constexpr unsigned kFew = 16;
	ASSERT_EQ(write_origin(origin_, 0, filled(0x55, kFew * kBlock)), KAPI_BLK_STS_OK);
	wait_for_kept(cs, kFew);

	TestBio write(origin_, KAPI_REQ_OP_WRITE, 4 * kWindowBlocks * kSectorsPerBlock, window_of(0x66));
	sim::fail_allocations(sim::AllocKind::page, true);
	const kapi_blk_status_t status = write.submit_and_wait();
	sim::fail_allocations(sim::AllocKind::page, false);
	EXPECT_EQ(status, KAPI_BLK_STS_OK);
	EXPECT_EQ(session_error(id), "COW_REQ COWED SET BIT");
	EXPECT_TRUE(logged_error("COPY_BIO: Failed to allocate page!"));
	EXPECT_EQ(kept_pages(&cs->copy_pool), kFew);
}

// How a session's copies end before it is stopped.
enum class CopyEnd {
	queued,         // no thread is lent: they stay queued until the release ends them
	read_failed,    // the copy-out read fails, and its completion ends the copy
	stored,         // the lent thread stores them
	read_in_flight, // the copy-out read completes only once the stop waits for its pin
};

struct EndCase {
	const char *name;
	CopyEnd end;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class PagesAtStop : public SessionPool, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PagesAtStop, NoCopyPageOutlivesTheSession)
{
	const CopyEnd end = GetParam().end;
	sim::mount(origin_, kBlock);
	const unsigned long pages_before = sim::live_objects().pages;
	const int id = start(origin_);
	ASSERT_EQ(id, 1);
	cow_session *cs = session(id);
	if (end != CopyEnd::queued && end != CopyEnd::read_failed) {
		lend_thread(id);
		ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id), 0);
	}
	if (end == CopyEnd::read_failed)
		sim::disk_inject_io_error(disk_, 0, kWindowBlocks * kSectorsPerBlock);

	if (end == CopyEnd::read_in_flight) {
		sim::disk_forget_seen_bios(disk_);
		sim::completions_pause();
		kapi_blk_status_t written = 0xff;
		sim::TaskThread writer(sim::task_create("writer"),
				       [&] { written = write_origin(origin_, 0, window_of(0x33)); });
		while (!copy_read_seen())
			std::this_thread::yield();
		long stopped = -1;
		std::thread stopper([&] { stopped = stop(id); });
		while (!is_shutdown(cs))
			std::this_thread::yield();
		sim::completions_resume();
		stopper.join();
		writer.join();
		EXPECT_EQ(stopped, 0);
		EXPECT_EQ(written, KAPI_BLK_STS_OK);
	} else {
		// The injected error fails the write over the same blocks as well.
		const kapi_blk_status_t written = end == CopyEnd::read_failed ? KAPI_BLK_STS_IOERR : KAPI_BLK_STS_OK;
		EXPECT_EQ(write_origin(origin_, 0, window_of(0x33)), written);
		EXPECT_EQ(write_origin(origin_, 8 * kWindowBlocks * kSectorsPerBlock, window_of(0x44)), KAPI_BLK_STS_OK);
		if (end == CopyEnd::stored)
			wait_for_kept(cs, kWindowBlocks);
		if (end == CopyEnd::read_failed) {
			EXPECT_EQ(session_error(id), "COPY BLOCK READ ERROR");
		}
		EXPECT_EQ(stop(id), 0);
	}
	EXPECT_EQ(sim::live_objects().pages, pages_before);
}

INSTANTIATE_TEST_SUITE_P(Table, PagesAtStop,
			 ::testing::Values(EndCase{"queued", CopyEnd::queued}, EndCase{"read_failed", CopyEnd::read_failed},
					   EndCase{"stored", CopyEnd::stored},
					   EndCase{"read_in_flight", CopyEnd::read_in_flight}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace snaptest
