// backing_file_io_test: staged access to the backing file. Writes must gather into runs that reach
// the file only when they cannot grow, reads must be served from a covering run or fill
// the area first, and every failure must return 0 with the exact log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "driver/backing_file_io.h"
#include "sim/sim.h"

namespace {

// The expected log lines below spell this length out as 4096, so the two must change together.
constexpr int BLK = 4096;

// Staging addresses differ from run to run, so expected log lines get theirs through this helper
// at run time.
std::string pointer_text(unsigned long addr)
{
	char text[32];
	std::snprintf(text, sizeof text, "%p", reinterpret_cast<void *>(addr));
	return text;
}

// Owns what the tests make. Files, staging memory and segment pages stay alive until TearDown, so
// tests can hold bare pointers to them.
class KfcTest : public ::testing::Test {
protected:
	void SetUp() override { sim::reset(); }

	void TearDown() override
	{
		// Pages and descriptors are given back before the final reset, which must return an empty
		// text for the test to pass.
		for (page *p : pages_)
			kapi_free_page(p);
		for (int fd : fds_)
			sim::close_fd(fd, nullptr);
		EXPECT_EQ(sim::reset(), "");
	}

	file *make_file(sim::FileShape shape = sim::FileShape::read_write, bool fallocate = false)
	{
		sim::NewFile nf = sim::create_file(shape, fallocate, nullptr);
		// The caller gets only the file pointer; the descriptor is remembered here for closing.
		fds_.push_back(nf.fd);
		return nf.file;
	}

	// A staging area of size bytes in this task's own memory.
	user_buffer area(int size)
	{
		// Growing memory_ moves the inner vectors but not their heap buffers, so the address of an
		// earlier area stays valid when a test makes a second one.
		memory_.emplace_back(static_cast<std::size_t>(size), 0);
		// Zeroed fields describe an empty, clean run: pos, file_pos and dirty are all 0.
		user_buffer ub = {};
		ub.addr = reinterpret_cast<unsigned long>(memory_.back().data());
		ub.size = size;
		return ub;
	}

	// A segment of len bytes, all of them fill.
	kapi_bio_segment segment(unsigned char fill, unsigned len = BLK, unsigned offset = 0)
	{
		page *p = kapi_alloc_page(KAPI_GFP_KERNEL);
		pages_.push_back(p);
		// The whole page is filled, whatever len and offset are. For a read, the fill is the old
		// content that the transfer has to replace.
		std::memset(kapi_page_address(p), fill, KAPI_PAGE_SIZE);
		return kapi_bio_segment{p, offset, len};
	}

	static std::vector<unsigned char> bytes_of(const kapi_bio_segment &seg)
	{
		const auto *b = static_cast<const unsigned char *>(kapi_page_address(seg.page)) + seg.offset;
		return {b, b + seg.len};
	}

	static std::vector<std::string> error_lines()
	{
		// Only lines at error level are kept, in log order, so messages at other levels do not
		// disturb the exact comparisons.
		std::vector<std::string> lines;
		for (const sim::LogLine &line : sim::log_lines())
			if (line.level == KAPI_LOG_ERR)
				lines.push_back(line.text);
		return lines;
	}

	std::vector<int> fds_;
	std::vector<page *> pages_;
	std::vector<std::vector<unsigned char>> memory_;
};

// One staged write: position and length, in bytes.
struct staged_write {
	long long p;
	unsigned len;
};

// A sequence of writes and the state it must leave. pos is the number of bytes the run holds and
// file_pos is the file offset just past its end, so the run starts at file_pos - pos. With pos BLK
// and file_pos 11 * BLK, it covers the block at 10 * BLK.
struct run_case {
	const char *name;
	int area_size;
	std::vector<staged_write> writes;
	unsigned long file_writes; // calls of the file's write
	int pos;                   // the area afterwards
	int dirty;
	long long file_pos;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const run_case &c, std::ostream *os) { *os << c.name; }

class KfcRunTest : public KfcTest, public ::testing::WithParamInterface<run_case> {};

// Whatever the run holds and whatever the file holds must together be the newest bytes.
TEST_P(KfcRunTest, StagesWritesIntoRuns)
{
	const run_case &c = GetParam();
	file *f = make_file();
	user_buffer ub = area(c.area_size);
	std::vector<unsigned char> newest;
	// Each write has its own fill value, so an overlap applied in the wrong order shows. Starting
	// at 1 keeps written bytes distinct from the zeros of a gap.
	unsigned char fill = 1;
	for (const staged_write &w : c.writes) {
		kapi_bio_segment seg = segment(fill, w.len);
		ASSERT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &ub, &seg, w.p), static_cast<ssize_t>(w.len));
		const std::size_t end = static_cast<std::size_t>(w.p) + w.len;
		// The model grows with zeros, as a file does over a hole. Writing at 10 * BLK after block
		// 0 takes it from 4096 to 45056 bytes, with zeros between the two blocks.
		if (newest.size() < end)
			newest.resize(end, 0);
		std::memset(newest.data() + w.p, fill, w.len);
		fill++;
	}
	EXPECT_EQ(sim::file_calls(f).write, c.file_writes);
	EXPECT_EQ(ub.pos, c.pos);
	EXPECT_EQ(ub.dirty, c.dirty);
	EXPECT_EQ(ub.file_pos, c.file_pos);

	std::vector<unsigned char> seen = sim::file_bytes(f);
	// Staged bytes may lie beyond what the file holds so far, so the copy is widened before the
	// run is laid over it.
	seen.resize(newest.size(), 0);
	const auto *held = reinterpret_cast<const unsigned char *>(ub.addr);
	// The run overrides the file's bytes. With three blocks staged and nothing written, pos and
	// file_pos are both 12288, so the copy starts at offset 0 and supplies all of the data.
	for (int i = 0; i < ub.pos; i++)
		seen[static_cast<std::size_t>(ub.file_pos - ub.pos + i)] = held[i];
	EXPECT_EQ(seen, newest);
	EXPECT_TRUE(error_lines().empty());
}

// Some cases turn on byte arithmetic. A block written at 3584 over a run ending at 4096 extends it
// to 7680, adding 3584 bytes rather than 4096. In the overflow case the run holds 4608 bytes of an
// 8192-byte area; another 4096 would make 8704, so the run is written out and a new one covers
// 4608 to 8704. In the full clean case the second block fills the area and causes the single file
// write, so the third block replaces the run without another.
INSTANTIATE_TEST_SUITE_P(
	Runs, KfcRunTest,
	::testing::Values(
		run_case{"rising_adjacent_blocks_reach_the_file_in_one_write_when_full", 4 * BLK,
			 {{0, BLK}, {BLK, BLK}, {2 * BLK, BLK}, {3 * BLK, BLK}}, 1, 4 * BLK, 0, 4 * BLK},
		run_case{"adjacent_blocks_stay_staged_until_full", 4 * BLK, {{0, BLK}, {BLK, BLK}, {2 * BLK, BLK}}, 0,
			 3 * BLK, 1, 3 * BLK},
		run_case{"non_adjacent_write_flushes_the_dirty_run_first", 4 * BLK, {{0, BLK}, {10 * BLK, BLK}}, 1, BLK, 1,
			 11 * BLK},
		run_case{"write_wholly_inside_the_run_changes_only_the_buffer", 4 * BLK,
			 {{0, BLK}, {BLK, BLK}, {BLK + 512, 512}}, 0, 2 * BLK, 1, 2 * BLK},
		run_case{"write_over_the_run_end_grows_it_by_the_bytes_beyond", 4 * BLK, {{0, BLK}, {BLK - 512, BLK}}, 0,
			 2 * BLK - 512, 1, 2 * BLK - 512},
		run_case{"full_clean_run_is_dropped_not_rewritten", 2 * BLK, {{0, BLK}, {BLK, BLK}, {5 * BLK, BLK}}, 1, BLK,
			 1, 6 * BLK},
		run_case{"write_that_would_overflow_the_area_starts_a_new_run", 2 * BLK,
			 {{0, BLK}, {BLK, 512}, {BLK + 512, BLK}}, 1, BLK, 1, 2 * BLK + 512}),
	[](const ::testing::TestParamInfo<run_case> &info) { return std::string(info.param.name); });

// The file is 6144 bytes long. A fill of 4096 bytes from offset 4096 gets only 2048, which is
// enough for the 512 asked for, so the run ends at 6144.
TEST_F(KfcTest, ReadFillAtTheEndOfTheFileMayBeShortButCoverTheSegment)
{
	file *f = make_file();
	sim::set_file_bytes(f, std::vector<unsigned char>(BLK + 2048, 0x5a));
	user_buffer ub = area(BLK);
	kapi_bio_segment seg = segment(0, 512);
	ASSERT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &seg, BLK), 512);
	EXPECT_EQ(bytes_of(seg), std::vector<unsigned char>(512, 0x5a));
	EXPECT_EQ(ub.pos, 2048);
	EXPECT_EQ(ub.file_pos, BLK + 2048);
	// The next sector comes from the run: still one file read.
	kapi_bio_segment next = segment(0, 512);
	// Bytes 4608 to 5120 lie inside the run from 4096 to 6144, so the file's read count must stay
	// at 1.
	ASSERT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &next, BLK + 512), 512);
	EXPECT_EQ(sim::file_calls(f).read, 1u);
	EXPECT_TRUE(error_lines().empty());
}

// One area serves both directions, so filling it for a read would destroy staged bytes that had
// not yet reached the file.
TEST_F(KfcTest, ReadOfBytesAwayFromADirtyRunWritesTheRunFirst)
{
	file *f = make_file();
	sim::set_file_bytes(f, std::vector<unsigned char>(12 * BLK, 0));
	user_buffer ub = area(2 * BLK);
	kapi_bio_segment staged = segment(0x11);
	ASSERT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &ub, &staged, 0), BLK);
	// Filled with 0xff so that the zeros expected from the file prove the segment was overwritten.
	kapi_bio_segment seg = segment(0xff);
	ASSERT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &seg, 10 * BLK), BLK);
	EXPECT_EQ(bytes_of(seg), std::vector<unsigned char>(BLK, 0));
	const std::vector<unsigned char> bytes = sim::file_bytes(f);
	EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + BLK), std::vector<unsigned char>(BLK, 0x11));
	EXPECT_EQ(ub.dirty, 0);
	// The fill takes the whole two-block area, not just the block asked for, so the run spans 10 *
	// BLK to 12 * BLK.
	EXPECT_EQ(ub.file_pos, 12 * BLK);
}

// Both shapes with operations move the same bytes, each through its own entry points.
struct shape_case {
	const char *name;
	sim::FileShape shape;
	sim::FileCalls calls;
};

void PrintTo(const shape_case &c, std::ostream *os) { *os << c.name; }

class KfcShapeTest : public KfcTest, public ::testing::WithParamInterface<shape_case> {};

TEST_P(KfcShapeTest, RoundTripThroughTheFilesOwnOperations)
{
	const shape_case &c = GetParam();
	file *f = make_file(c.shape);
	// The area is exactly one block, so this write fills it and reaches the file at once. In a
	// larger area the block would stay staged and the read below would not find it in the file.
	user_buffer wr = area(BLK);
	kapi_bio_segment out = segment(0x42);
	ASSERT_EQ(bvec_to_file_f_op(KFC_WRITE, f, &wr, &out, 3 * BLK), BLK);
	// A second, empty area forces the read to go to the file instead of being served from the
	// writer's run.
	user_buffer rd = area(BLK);
	kapi_bio_segment in = segment(0);
	ASSERT_EQ(bvec_to_file_f_op(KFC_READ, f, &rd, &in, 3 * BLK), BLK);
	EXPECT_EQ(bytes_of(in), bytes_of(out));
	const sim::FileCalls calls = sim::file_calls(f);
	EXPECT_EQ(calls.read, c.calls.read);
	EXPECT_EQ(calls.write, c.calls.write);
	EXPECT_EQ(calls.read_iter, c.calls.read_iter);
	EXPECT_EQ(calls.write_iter, c.calls.write_iter);
}

INSTANTIATE_TEST_SUITE_P(Shapes, KfcShapeTest,
			 ::testing::Values(shape_case{"read_write", sim::FileShape::read_write, {1, 1, 0, 0, 0}},
					   shape_case{"iter", sim::FileShape::iter, {0, 0, 1, 1, 0}}),
			 [](const ::testing::TestParamInfo<shape_case> &info) { return std::string(info.param.name); });

// A failing transfer: what to set up, what it returns, and the error lines in order.
struct failure_case {
	const char *name;
	// Besides KFC_READ and KFC_WRITE, one case passes a value that is neither.
	u64 rw;
	sim::FileShape shape;
	sim::FileFaults faults;
	bool null_file;
	bool bad_area;
	bool run_held; // the area already holds [0, BLK), so a read is served from it
	unsigned len;
	ssize_t result;
	// Expected lines; "<addr>" stands for the area's address as %p prints it.
	std::vector<std::string> lines;
};

// An array rather than a pointer, because the test takes the placeholder's length from sizeof.
constexpr char ADDR[] = "<addr>";

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class KfcFailureTest : public KfcTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(KfcFailureTest, ReturnsItsResultAndLogsExactly)
{
	const failure_case &c = GetParam();
	file *f = c.null_file ? nullptr : make_file(c.shape);
	if (f) {
		// Four blocks of content mean that a read of one block at offset 0 comes up short only
		// when a fault makes it so.
		sim::set_file_bytes(f, std::vector<unsigned char>(4 * BLK, 0x77));
		sim::set_file_faults(f, c.faults);
	}
	user_buffer ub = area(BLK);
	// Only the address changes; the size stays one block. Copies to or from this range move
	// nothing, which produces the fault.
	if (c.bad_area)
		ub.addr = sim::bad_user_address();
	// Describes a clean run over the first block without reading the file. The read then goes
	// straight to copying out of the area, so that copy is the step that fails.
	if (c.run_held) {
		ub.pos = BLK;
		ub.file_pos = BLK;
	}
	kapi_bio_segment seg = segment(0x33, c.len);
	EXPECT_EQ(bvec_to_file_f_op(c.rw, f, &ub, &seg, 0), c.result);
	std::vector<std::string> expected;
	for (std::string line : c.lines) {
		// The cases are written before the area has an address, so it is put in here. The length
		// replaced is 6, sizeof without the terminating null.
		const std::size_t at = line.find(ADDR);
		if (at != std::string::npos)
			line.replace(at, sizeof ADDR - 1, pointer_text(ub.addr));
		expected.push_back(line);
	}
	// Comparing whole vectors also catches an extra, missing or reordered line.
	EXPECT_EQ(error_lines(), expected);
}

const sim::FileFaults no_faults = {};
// These two lines close a failed staged transfer. The line naming the cause, where there is one,
// comes before them.
const char WRITE_BUF[] = "zsv: ERROR: An error occurred while writing to backing buffer!";
const char READ_BUF[] = "zsv: ERROR: An error occurred while reading from backing buffer!";

sim::FileFaults enospc_everywhere()
{
	sim::FileFaults f = {};
	// With a limit of 0 not even the first byte fits, so the expected message reports offset 0.
	f.size_limit = 0;
	return f;
}

sim::FileFaults short_transfers()
{
	sim::FileFaults f = {};
	// 1024 is less than a block but more than 512, so the same fault fails a caller that needs
	// 4096 bytes and satisfies one that needs 512.
	f.max_transfer = 1024;
	return f;
}

sim::FileFaults eio_on_first_write()
{
	sim::FileFaults f = {};
	f.eio_at_write = 1;
	return f;
}

// The offset in a message is the position after the transfer: 1024 when 1024 bytes moved, 0 when
// the operation returned an error such as -5. A zero-length transfer has no cause line, only the
// closing one. An rw of 2 logs a single line and yields the segment's length instead of 0.
INSTANTIATE_TEST_SUITE_P(
	Failures, KfcFailureTest,
	::testing::Values(
		failure_case{"full_file_system",
			     KFC_WRITE, sim::FileShape::read_write, enospc_everywhere(), false, false, false, BLK, 0,
			     {"zsv: ERROR: Out of space on file: offset 0, length 4096", WRITE_BUF}},
		failure_case{"short_write",
			     KFC_WRITE, sim::FileShape::read_write, short_transfers(), false, false, false, BLK, 0,
			     {"zsv: ERROR: An error occurred while writing to file: offset 1024, length 4096, got 1024 @ <addr>",
			      WRITE_BUF}},
		failure_case{"write_error",
			     KFC_WRITE, sim::FileShape::iter, eio_on_first_write(), false, false, false, BLK, 0,
			     {"zsv: ERROR: An error occurred while writing to file: offset 0, length 4096, got -5 @ <addr>",
			      WRITE_BUF}},
		failure_case{"short_read_below_the_segment",
			     KFC_READ, sim::FileShape::read_write, short_transfers(), false, false, false, BLK, 0,
			     {"zsv: ERROR: An error occurred while reading from file: offset 1024, length 4096, got 1024, needed 4096",
			      READ_BUF}},
		failure_case{"no_read_operation",
			     KFC_READ, sim::FileShape::no_io, no_faults, false, false, false, BLK, 0,
			     {"zsv: ERROR: I don't know how to read with this file!",
			      "zsv: ERROR: An error occurred while reading from file: offset 0, length 4096, got -5, needed 4096",
			      READ_BUF}},
		failure_case{"no_write_operation",
			     KFC_WRITE, sim::FileShape::no_io, no_faults, false, false, false, BLK, 0,
			     {"zsv: ERROR: I don't know how to write with this file!",
			      "zsv: ERROR: An error occurred while writing to file: offset 0, length 4096, got -5 @ <addr>", WRITE_BUF}},
		failure_case{"null_file_read",
			     KFC_READ, sim::FileShape::read_write, no_faults, true, false, false, BLK, 0,
			     {"zsv: ERROR: An IO error occurred: file no longer exists.", READ_BUF}},
		failure_case{"null_file_write",
			     KFC_WRITE, sim::FileShape::read_write, no_faults, true, false, false, BLK, 0,
			     {"zsv: ERROR: An IO error occurred: file no longer exists.", WRITE_BUF}},
		failure_case{"fault_copying_into_the_area",
			     KFC_WRITE, sim::FileShape::read_write, no_faults, false, true, false, BLK, 0,
			     {"zsv: ERROR: Error copying 4096 bytes to user space at address <addr>! PAGE_SIZE(4096)", WRITE_BUF}},
		failure_case{"fault_copying_out_of_the_area",
			     KFC_READ, sim::FileShape::read_write, no_faults, false, true, true, BLK, 0,
			     {"zsv: ERROR: Error copying 4096 bytes from user space at address <addr>!", READ_BUF}},
		failure_case{"zero_length_write",
			     KFC_WRITE, sim::FileShape::read_write, no_faults, false, false, false, 0, 0, {WRITE_BUF}},
		failure_case{"zero_length_read",
			     KFC_READ, sim::FileShape::read_write, no_faults, false, false, false, 0, 0, {READ_BUF}},
		failure_case{"neither_read_nor_write",
			     2, sim::FileShape::read_write, no_faults, false, false, false, BLK, BLK,
			     {"zsv: ERROR: I/O on file was not a READ or a WRITE!"}}),
	[](const ::testing::TestParamInfo<failure_case> &info) { return std::string(info.param.name); });

TEST_F(KfcTest, NullFileIsReportedWithoutAnyFileOperation)
{
	std::vector<unsigned char> buf(BLK);
	// Calling the lower-level function directly gives just the cause; the closing line about the
	// backing buffer belongs to the staged path.
	EXPECT_EQ(buf_to_file_f_op(1, nullptr, reinterpret_cast<unsigned long>(buf.data()), 0, BLK, BLK), 0);
	EXPECT_EQ(error_lines(), std::vector<std::string>{"zsv: ERROR: An IO error occurred: file no longer exists."});
}

// A short transfer that still brings what the caller needs is a success of that length.
TEST_F(KfcTest, ShortTransferCoveringTheNeedIsAccepted)
{
	file *f = make_file();
	sim::set_file_bytes(f, std::vector<unsigned char>(BLK, 7));
	sim::set_file_faults(f, short_transfers());
	std::vector<unsigned char> buf(BLK);
	// Asks for 4096 bytes but needs only 512. The 1024 that arrive are enough, so the result is
	// the length moved and nothing is logged.
	EXPECT_EQ(buf_to_file_f_op(0, f, reinterpret_cast<unsigned long>(buf.data()), 0, BLK, 512), 1024);
	EXPECT_TRUE(error_lines().empty());
}

TEST_F(KfcTest, FailedFillLeavesTheAreaEmpty)
{
	file *f = make_file();
	sim::set_file_bytes(f, std::vector<unsigned char>(4 * BLK, 1));
	user_buffer ub = area(BLK);
	kapi_bio_segment first = segment(0);
	// This first read leaves a valid run in the area, so the zeros checked at the end must come
	// from the failed fill.
	ASSERT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &first, 0), BLK);
	sim::FileFaults eio = {};
	eio.eio_at_read = 1;
	sim::set_file_faults(f, eio);
	kapi_bio_segment second = segment(0);
	EXPECT_EQ(bvec_to_file_f_op(KFC_READ, f, &ub, &second, 2 * BLK), 0);
	// An emptied run keeps a later read from being served with stale or partly replaced bytes.
	EXPECT_EQ(ub.pos, 0);
	EXPECT_EQ(ub.file_pos, 0);
}

} // namespace
