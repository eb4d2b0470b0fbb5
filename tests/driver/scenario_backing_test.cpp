// scenario_backing_test.cpp: sessions whose lent backing file differs: with and without a
// zero-range fallocate, with only read_iter and write_iter (and with a zero-range too, which
// takes copies by direct writes), and files that run out of space or fail with an I/O error.
// A good file keeps the frozen image readable; a failing one invalidates the session while
// the origin's own writes go on untouched.
#include "snapshot_client.h"

namespace snaptest {
namespace {

// Enough blocks over two chunks that the staged writes and zero-fills reach the file.
constexpr unsigned long long kWrittenBlocks = 40;

struct BackingCase {
	const char *name;
	sim::FileShape shape;
	bool fallocate;
	sim::FileFaults faults;
	bool fails; // the session ends up invalidated with "FILE IO ERROR"
};

class Backing : public SnapshotFixture, public ::testing::WithParamInterface<BackingCase> {};

TEST_P(Backing, FileKeepsTheImageOrInvalidatesTheSession)
{
	const BackingCase &c = GetParam();
	gendisk *disk = make_disk("sda", 8, 4096);
	block_device *origin = sim::disk_bdev(disk);
	sim::mount(origin, kBlock);
	const int id = start(origin);
	ASSERT_EQ(id, 1);
	LentThread &lent = lend_thread(id, c.shape, c.fallocate);
	sim::set_file_faults(lent.backing.file, c.faults);
	ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id), 0);

	for (unsigned long long blk = 0; blk < kWrittenBlocks; blk++)
		ASSERT_EQ(write_origin(origin, blk * kSectorsPerBlock, filled(0xc0 + blk % 16)), KAPI_BLK_STS_OK);
	for (unsigned long long blk = 0; blk < kWrittenBlocks; blk++) {
		std::vector<unsigned char> live(kBlock);
		sim::disk_raw_read(disk, blk * kBlock, live.data(), kBlock);
		ASSERT_EQ(live, filled(0xc0 + blk % 16)) << "the origin holds what was written, block " << blk;
	}

	if (c.fails) {
		std::vector<unsigned char> bytes(kBlock);
		// The failure may surface only when a read makes the thread touch the file.
		for (unsigned long long blk = 0; blk < kWrittenBlocks && session_error(id).empty(); blk++)
			read_snapshot_into(id, blk * kSectorsPerBlock, bytes);
		EXPECT_EQ(session_error(id), "FILE IO ERROR");
		EXPECT_EQ(read_snapshot_into(id, 0, bytes), KAPI_BLK_STS_IOERR);
		EXPECT_TRUE(logged_error("Failed to do file io!"));
	} else {
		for (unsigned long long blk = 0; blk < kWrittenBlocks; blk++)
			EXPECT_EQ(read_snapshot(id, blk * kSectorsPerBlock, kBlock), original_block(blk)) << "block " << blk;
		EXPECT_EQ(session_error(id), "");
		const sim::FileCalls calls = sim::file_calls(lent.backing.file);
		EXPECT_EQ(calls.fallocate > 0, c.fallocate);
		EXPECT_EQ(calls.write_iter + calls.write_direct > 0, c.shape == sim::FileShape::iter);
		EXPECT_EQ(calls.write_direct > 0, c.shape == sim::FileShape::iter && c.fallocate);
		EXPECT_EQ(calls.write > 0, c.shape == sim::FileShape::read_write);
	}
	EXPECT_EQ(stop(id), 0);
	lent.thread->join();
	EXPECT_EQ(lent.result, 0);
}

sim::FileFaults enospc_at_first_write()
{
	sim::FileFaults f;
	f.enospc_at_write = 1;
	return f;
}

sim::FileFaults eio_at_first_write()
{
	sim::FileFaults f;
	f.eio_at_write = 1;
	return f;
}

INSTANTIATE_TEST_SUITE_P(
	Table, Backing,
	::testing::Values(BackingCase{"read_write_with_fallocate", sim::FileShape::read_write, true, {}, false},
			  BackingCase{"read_write_without_fallocate", sim::FileShape::read_write, false, {}, false},
			  BackingCase{"iter_only", sim::FileShape::iter, false, {}, false},
			  BackingCase{"iter_with_fallocate_writes_directly", sim::FileShape::iter, true, {}, false},
			  BackingCase{"no_space", sim::FileShape::read_write, true, enospc_at_first_write(), true},
			  BackingCase{"io_error", sim::FileShape::read_write, false, eio_at_first_write(), true},
			  BackingCase{"no_space_for_a_direct_write", sim::FileShape::iter, true, enospc_at_first_write(), true},
			  BackingCase{"io_error_of_a_direct_write", sim::FileShape::iter, true, eio_at_first_write(), true}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace snaptest
