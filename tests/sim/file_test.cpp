// file_test.cpp: memory-backed files in a process's descriptor table: the operations each
// shape offers, transfers through user memory, the injected faults, fallocate, direct
// writes from bios, and the references fget and fput move.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"

namespace {

// Drives the sim's memory-backed files through the kapi_file calls and compares return values,
// positions and stored bytes with expected outcomes, mostly held in tables. A typical test creates
// a file, sets its bytes and faults, transfers through the address of a local buffer, then
// inspects the contents with sim::file_bytes. The io_pairs table lets one test body run through
// both the plain and the iterator entries. Sim state is shared by the whole process, so SetUp
// resets it and TearDown resets it again, failing the test if that second reset reports anything
// left over.
class Files : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The threadsafe style runs each death test in a re-executed child process, because a
		// plain fork is unreliable once threads exist. The child repeats the test up to the dying
		// statement, and nothing that statement does reaches the parent.
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		sim::reset();
	}
	// Closing the descriptors a test left open frees its files; nothing else may be left.
	void TearDown() override { EXPECT_EQ(sim::reset(), ""); }
};

// The transfer calls take user addresses as integers, and the sim accepts the test process's own
// buffers as user memory.
unsigned long user(const void *p) { return reinterpret_cast<unsigned long>(p); }

struct ShapeCase {
	sim::FileShape shape;
	bool fallocate;
	unsigned int ops;
};

TEST_F(Files, EachShapeOffersItsOperations)
{
	// Fallocate is independent of the shape: each of the three shapes appears without and with it,
	// and only the one bit differs. The comparison is for equality, so an extra bit fails as well
	// as a missing one.
	const ShapeCase cases[] = {
		{sim::FileShape::read_write, false, KAPI_FILE_HAS_READ | KAPI_FILE_HAS_WRITE},
		{sim::FileShape::read_write, true, KAPI_FILE_HAS_READ | KAPI_FILE_HAS_WRITE | KAPI_FILE_HAS_FALLOCATE},
		{sim::FileShape::iter, false, KAPI_FILE_HAS_READ_ITER | KAPI_FILE_HAS_WRITE_ITER},
		{sim::FileShape::iter, true, KAPI_FILE_HAS_READ_ITER | KAPI_FILE_HAS_WRITE_ITER | KAPI_FILE_HAS_FALLOCATE},
		{sim::FileShape::no_io, false, 0},
		{sim::FileShape::no_io, true, KAPI_FILE_HAS_FALLOCATE},
	};
	for (const ShapeCase &c : cases) {
		sim::NewFile f = sim::create_file(c.shape, c.fallocate);
		EXPECT_EQ(kapi_file_ops(f.file), c.ops);
	}
}

// Writes then reads back through either pair of entries, counting each call.
struct IoPair {
	const char *name;
	sim::FileShape shape;
	long (*write)(struct file *, unsigned long, unsigned long, long long *);
	long (*read)(struct file *, unsigned long, unsigned long, long long *);
	// These pointers to members pick the counter that belongs to the entry under test, so
	// calls.*io.writes reads write for one pair and write_iter for the other.
	unsigned long sim::FileCalls::*writes;
	unsigned long sim::FileCalls::*reads;
};

const IoPair io_pairs[] = {
	{"read and write", sim::FileShape::read_write, kapi_file_write, kapi_file_read, &sim::FileCalls::write,
	 &sim::FileCalls::read},
	{"iterators", sim::FileShape::iter, kapi_file_write_iter, kapi_file_read_iter, &sim::FileCalls::write_iter,
	 &sim::FileCalls::read_iter},
};

TEST_F(Files, DataWrittenIsReadBackAndPositionsAdvance)
{
	for (const IoPair &io : io_pairs) {
		SCOPED_TRACE(io.name);
		sim::NewFile f = sim::create_file(io.shape, false);
		const char text[] = "copy-on-write";
		long long pos = 4; // a hole of zeros before the data
		// The length includes the terminating nul, 14 bytes in all, so the position moves from 4
		// to 18 and the file ends up 18 bytes long.
		EXPECT_EQ(io.write(f.file, user(text), sizeof text, &pos), static_cast<long>(sizeof text));
		EXPECT_EQ(pos, 4 + static_cast<long long>(sizeof text));
		std::vector<unsigned char> bytes = sim::file_bytes(f.file);
		// Must stop the test on a mismatch, since the memcmp below reads 14 bytes starting at
		// index 4.
		ASSERT_EQ(bytes.size(), 4 + sizeof text);
		EXPECT_EQ(bytes[0], 0);
		EXPECT_EQ(std::memcmp(bytes.data() + 4, text, sizeof text), 0);

		char back[64] = {};
		pos = 4;
		// The buffer asks for 64 bytes but only 14 remain after position 4, so the read comes back
		// short and leaves the position at 18, where the next read finds the end of the file.
		EXPECT_EQ(io.read(f.file, user(back), sizeof back, &pos), static_cast<long>(sizeof text));
		EXPECT_STREQ(back, text);
		EXPECT_EQ(io.read(f.file, user(back), sizeof back, &pos), 0) << "at end of file";
		sim::FileCalls calls = sim::file_calls(f.file);
		EXPECT_EQ(calls.*io.writes, 1u);
		// The read that returned 0 at the end of the file counts as a call too.
		EXPECT_EQ(calls.*io.reads, 2u);
	}
}

struct FaultCase {
	const char *name;
	sim::FileFaults faults;
	std::vector<long> write_results; // of consecutive 100-byte writes
};

TEST_F(Files, InjectedFaultsShapeTheWrites)
{
	// With a 30-byte cap each 100-byte write stores 30. With a limit of 150 the first write fits,
	// the second stores the 50 bytes left, and the third finds no room and fails. The EIO and
	// ENOSPC faults hit one write only, so the write after them succeeds in full.
	const FaultCase cases[] = {
		{"short transfers", {.max_transfer = 30}, {30, 30}},
		{"EIO at the second write", {.eio_at_write = 2}, {100, -KAPI_EIO, 100}},
		{"ENOSPC at the first write", {.enospc_at_write = 1}, {-KAPI_ENOSPC, 100}},
		{"size limit", {.size_limit = 150}, {100, 50, -KAPI_ENOSPC}},
	};
	char block[100];
	std::memset(block, 'b', sizeof block);
	for (const FaultCase &c : cases) {
		for (const IoPair &io : io_pairs) {
			SCOPED_TRACE(std::string(c.name) + " through " + io.name);
			// A fresh file for each combination starts empty at position 0, which is what lets the
			// final size be compared with the sum of the successful writes.
			sim::NewFile f = sim::create_file(io.shape, false);
			sim::set_file_faults(f.file, c.faults);
			long long pos = 0;
			long long expected_pos = 0;
			for (long expected : c.write_results) {
				EXPECT_EQ(io.write(f.file, user(block), sizeof block, &pos), expected);
				// A failed write must not move the position, so negative results add nothing. For
				// the EIO case the position goes 100, 100, 200.
				expected_pos += expected > 0 ? expected : 0;
				EXPECT_EQ(pos, expected_pos);
			}
			EXPECT_EQ(sim::file_bytes(f.file).size(), static_cast<std::size_t>(expected_pos));
		}
	}
}

TEST_F(Files, ReadFaultsAndBadBuffers)
{
	for (const IoPair &io : io_pairs) {
		SCOPED_TRACE(io.name);
		sim::NewFile f = sim::create_file(io.shape, false);
		sim::set_file_bytes(f.file, std::vector<unsigned char>(100, 'x'));
		char buf[100];
		long long pos = 0;
		// Both faults act on one file: the first read is cut from 100 bytes to 40, and the second
		// fails without moving the position.
		sim::set_file_faults(f.file, {.max_transfer = 40, .eio_at_read = 2});
		EXPECT_EQ(io.read(f.file, user(buf), sizeof buf, &pos), 40);
		EXPECT_EQ(io.read(f.file, user(buf), sizeof buf, &pos), -KAPI_EIO);
		EXPECT_EQ(pos, 40);
		// This third read reports the bad address and not EIO, so the injected read error is spent
		// after its one call.
		EXPECT_EQ(io.read(f.file, sim::bad_user_address(), sizeof buf, &pos), -14) << "EFAULT";
		EXPECT_EQ(io.write(f.file, sim::bad_user_address(), sizeof buf, &pos), -14) << "EFAULT";
		EXPECT_EQ(pos, 40);
	}
}

struct FallocateCase {
	const char *name;
	int mode;
	long long offset, len;
	long result;
	std::size_t size_after; // the file holds 10 bytes of 'x' before
	std::size_t zeros_from;  // bytes from here to size_after are zero
};

TEST_F(Files, FallocateZeroRangeZeroesAndGrows)
{
	// A range at 8 of length 100 grows the 10-byte file to 108 and zeroes from byte 8, while a
	// plain allocation of 50 bytes adds zeros only after the existing 10. The failing rows expect
	// size and contents unchanged, hence zeros_from equal to the size.
	const FallocateCase cases[] = {
		{"zero range inside", KAPI_FALLOC_FL_ZERO_RANGE, 2, 4, 0, 10, 2},
		{"zero range growing", KAPI_FALLOC_FL_ZERO_RANGE, 8, 100, 0, 108, 8},
		{"plain allocate keeps data", 0, 0, 50, 0, 50, 10},
		{"unsupported mode", 0x8, 0, 4, -KAPI_EOPNOTSUPP, 10, 10},
		{"negative offset", KAPI_FALLOC_FL_ZERO_RANGE, -1, 4, -KAPI_EINVAL, 10, 10},
		{"past the size limit", KAPI_FALLOC_FL_ZERO_RANGE, 0, 1000, -KAPI_ENOSPC, 10, 10},
	};
	for (const FallocateCase &c : cases) {
		SCOPED_TRACE(c.name);
		sim::NewFile f = sim::create_file(sim::FileShape::no_io, true);
		sim::set_file_bytes(f.file, std::vector<unsigned char>(10, 'x'));
		// The limit lies above the sizes the successful rows reach, 108 and 50, and below the 1000
		// bytes the last row asks for, so only that row runs into it.
		sim::set_file_faults(f.file, {.size_limit = 500});
		EXPECT_EQ(kapi_file_fallocate(f.file, c.mode, c.offset, c.len), c.result);
		std::vector<unsigned char> bytes = sim::file_bytes(f.file);
		ASSERT_EQ(bytes.size(), c.size_after);
		for (std::size_t i = 0; i < bytes.size(); ++i) {
			// A successful zero range is also bounded above by offset plus len: for offset 2 and
			// length 4, bytes 2 to 5 are zero and 6 to 9 keep their 'x'. In the other rows
			// everything from zeros_from to the end counts as zero.
			bool zeroed = i >= c.zeros_from && (c.mode != KAPI_FALLOC_FL_ZERO_RANGE || c.result != 0 ||
							   i < static_cast<std::size_t>(c.offset + c.len));
			EXPECT_EQ(bytes[i], zeroed ? 0 : 'x') << "byte " << i;
		}
	}
}

// The transfers check the opening as the kernel's read and write helpers do.
struct OpeningCase {
	const char *name;
	sim::FileOpen open;
	unsigned int mode;          // kapi_file_mode
	long read, write, fallocate; // results of a 4-byte read at 0, a 4-byte write at 8 and a zero range
	long long write_lands_at;   // where the written bytes are, -1: nowhere
};

TEST_F(Files, TransfersCheckHowTheFileWasOpened)
{
	constexpr long EBADF_ERROR = 9;
	constexpr unsigned RW = KAPI_FILE_MODE_REGULAR | KAPI_FILE_MODE_READ | KAPI_FILE_MODE_WRITE;
	// Append ignores the position it is given: the write asked for at 8 lands at 20, the end of
	// the existing bytes, and leaves the position at 24. Fallocate follows write access, so it
	// fails only for the read-only opening.
	const OpeningCase cases[] = {
		{"read and write", {}, RW, 4, 4, 0, 8},
		{"read only", {sim::FileType::regular, true, false, false}, KAPI_FILE_MODE_REGULAR | KAPI_FILE_MODE_READ, 4,
		 -EBADF_ERROR, -EBADF_ERROR, -1},
		{"write only", {sim::FileType::regular, false, true, false}, KAPI_FILE_MODE_REGULAR | KAPI_FILE_MODE_WRITE,
		 -EBADF_ERROR, 4, 0, 8},
		{"append", {sim::FileType::regular, true, true, true}, RW | KAPI_FILE_MODE_APPEND, 4, 4, 0, 20},
	};
	const char data[4] = {'d', 'a', 't', 'a'};
	for (const OpeningCase &c : cases) {
		for (const IoPair &io : io_pairs) {
			SCOPED_TRACE(std::string(c.name) + " through " + io.name);
			sim::NewFile f = sim::create_file(io.shape, true, nullptr, c.open);
			EXPECT_EQ(kapi_file_mode(f.file), c.mode);
			sim::set_file_bytes(f.file, std::vector<unsigned char>(20, 'x'));
			char back[4];
			long long pos = 0;
			EXPECT_EQ(io.read(f.file, user(back), sizeof back, &pos), c.read);
			// Set afresh because a permitted read has moved the position to 4 while a refused one
			// has left it at 0.
			pos = 8;
			EXPECT_EQ(io.write(f.file, user(data), sizeof data, &pos), c.write);
			const std::vector<unsigned char> bytes = sim::file_bytes(f.file);
			if (c.write_lands_at >= 0) {
				ASSERT_GE(bytes.size(), static_cast<std::size_t>(c.write_lands_at) + sizeof data);
				EXPECT_EQ(std::memcmp(bytes.data() + c.write_lands_at, data, sizeof data), 0);
				EXPECT_EQ(pos, c.write_lands_at + 4);
			} else {
				// A refused write has to leave the whole file as it was, so all 20 bytes are
				// compared and not just the target range.
				EXPECT_EQ(bytes, std::vector<unsigned char>(20, 'x'));
			}
			// The zero range changes the first two bytes, but bytes is a copy taken earlier, so
			// the checks above do not see it.
			EXPECT_EQ(kapi_file_fallocate(f.file, KAPI_FALLOC_FL_ZERO_RANGE, 0, 2), c.fallocate);
		}
	}
}

// The pipe's mode lacks the regular bit, and fallocate fails with an error although the file was
// created with that operation. A transfer that would block for ever is turned into an abort with a
// message, so a caller's mistake shows up as a failure and not as a hung test.
TEST_F(Files, APipeIsNoRegularFileAndItsTransfersWouldBlockForEver)
{
	sim::NewFile f = sim::create_file(sim::FileShape::iter, true, nullptr, {sim::FileType::pipe, true, true, false});
	EXPECT_EQ(kapi_file_mode(f.file), KAPI_FILE_MODE_READ | KAPI_FILE_MODE_WRITE);
	EXPECT_EQ(kapi_file_fallocate(f.file, KAPI_FALLOC_FL_ZERO_RANGE, 0, 2), -29) << "ESPIPE";
	char buf[4] = {};
	long long pos = 0;
	EXPECT_DEATH(kapi_file_write_iter(f.file, user(buf), sizeof buf, &pos), "blocks the task for ever");
	EXPECT_DEATH(kapi_file_read_iter(f.file, user(buf), sizeof buf, &pos), "blocks the task for ever");
}

// Openings of one inode share its bytes and its writer count; a denial of other writers
// stops new writing openings and truncates by path until it is undone.
TEST_F(Files, DeniedWritersCannotOpenOrTruncateUntilAllowedAgain)
{
	constexpr long ETXTBSY_ERROR = 26;
	const sim::FileOpen read_only = {sim::FileType::regular, true, false, false};
	sim::NewFile owner = sim::create_file(sim::FileShape::iter, false);
	// The default opening can write, so the creator itself accounts for the count of 1.
	EXPECT_EQ(sim::inode_writecount(owner.file), 1);
	sim::NewFile reader = sim::reopen_file(owner.file, read_only);
	// Denying others requires write access of one's own, so the read-only opening gets EBADF.
	EXPECT_EQ(kapi_file_deny_other_writers(reader.file), -9);
	sim::NewFile writer = sim::reopen_file(owner.file, {});
	ASSERT_NE(writer.file, nullptr);
	EXPECT_EQ(kapi_file_deny_other_writers(owner.file), -ETXTBSY_ERROR) << "another writer holds access";
	sim::close_fd(writer.fd);
	// Succeeds only now that the owner is the sole writer. The count turns from 1 to -1, and while
	// it is negative new writing openings are refused.
	ASSERT_EQ(kapi_file_deny_other_writers(owner.file), 0);
	EXPECT_EQ(sim::inode_writecount(owner.file), -1);
	// A failed reopen carries the negative error in the fd member.
	EXPECT_EQ(sim::reopen_file(owner.file, {}).fd, -ETXTBSY_ERROR);
	EXPECT_EQ(sim::truncate_file(owner.file, 0), -ETXTBSY_ERROR);
	EXPECT_EQ(sim::punch_hole(reader.file, 0, 4), -9) << "EBADF: a reader cannot punch";
	const char data[4] = {'o', 'w', 'n', 's'};
	long long pos = 0;
	EXPECT_EQ(kapi_file_write_iter(owner.file, user(data), sizeof data, &pos), 4) << "the owner still writes";
	kapi_file_allow_other_writers(owner.file);
	EXPECT_EQ(sim::inode_writecount(owner.file), 1);
	// Truncating to 2 bytes cuts "owns" down to "ow", and reading that through the other opening
	// shows that both see the same inode.
	EXPECT_EQ(sim::truncate_file(owner.file, 2), 0);
	EXPECT_EQ(sim::file_bytes(reader.file), (std::vector<unsigned char>{'o', 'w'}));
	EXPECT_GE(sim::reopen_file(owner.file, {}).fd, 0);
}

TEST_F(Files, AWriterClosedWhileItsDenialStandsAborts)
{
	sim::NewFile owner = sim::create_file(sim::FileShape::iter, false);
	ASSERT_EQ(kapi_file_deny_other_writers(owner.file), 0);
	EXPECT_DEATH(sim::close_fd(owner.fd), "denial of other writers was never undone");
	// The close happened only in the death test's child. Here the owner is still open with its
	// denial standing, which has to be undone before TearDown's reset closes the file.
	kapi_file_allow_other_writers(owner.file);
}

// An iterator file without fallocate lacks both operations called here. A missing operation is a
// caller's error, so it aborts and names the operation instead of returning an error code.
TEST_F(Files, CallingAMissingOperationAborts)
{
	sim::NewFile f = sim::create_file(sim::FileShape::iter, false);
	char buf[4];
	long long pos = 0;
	EXPECT_DEATH(kapi_file_read(f.file, user(buf), sizeof buf, &pos), "file does not have: read");
	EXPECT_DEATH(kapi_file_fallocate(f.file, 0, 0, 4), "file does not have: fallocate");
}

// A write bio of one page holding len bytes of fill from offset on, and what its direct
// write's completion reported.
struct DirectWriteBio {
	DirectWriteBio(unsigned offset, unsigned len, unsigned char fill)
	{
		pg = kapi_alloc_page(KAPI_GFP_KERNEL);
		// The whole page is filled, so a case with an offset changes the memory alignment of the
		// transfer without changing the bytes it carries.
		std::memset(kapi_page_address(pg), fill, KAPI_PAGE_SIZE);
		b = kapi_bio_alloc(nullptr, 1, KAPI_REQ_OP_WRITE, KAPI_GFP_KERNEL, nullptr);
		// Uses EXPECT because the ASSERT macros return from the function, which a constructor does
		// not allow.
		EXPECT_EQ(kapi_bio_add_page(b, pg, len, offset), len);
	}
	~DirectWriteBio()
	{
		// The bio refers to the page, so its reference is dropped first. The write must have
		// finished by then, as its completion reports into this object.
		kapi_bio_put(b);
		kapi_free_page(pg);
	}
	// A copy would put the bio and free the page a second time in its destructor.
	DirectWriteBio(const DirectWriteBio &) = delete;
	DirectWriteBio &operator=(const DirectWriteBio &) = delete;
	// 1 and the completion's result, or 0 and the result it ended with at once.
	std::pair<int, long> write(struct file *f, long long pos)
	{
		long result = 0;
		// A nonzero return means the result arrives through done. Zero means the write has already
		// ended, result holds its outcome, and the promise stays unused.
		const int queued = kapi_file_write_bios_direct(f, pos, b, done, &completion, &result);
		if (!queued)
			return {0, result};
		// A promise gives out its future once, so each object serves a single queued write.
		auto finished = completion.get_future();
		EXPECT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
		return {1, finished.get()};
	}
	// Static so that it fits a plain callback with an untyped argument. The promise carries the
	// result across threads, and a second completion of the same write would throw from set_value.
	static void done(void *arg, long result) { static_cast<std::promise<long> *>(arg)->set_value(result); }
	page *pg;
	bio *b;
	std::promise<long> completion;
};

// Direct writes need the file's alignment of position, length and memory, and a file that
// does direct I/O; they end at once, before returning or later, in turn, and store what the
// faults leave of them.
TEST_F(Files, DirectWritesAreCheckedAtTheStartAndEndInTurn)
{
	sim::NewFile f = sim::create_file(sim::FileShape::iter, true);
	sim::NewFile buffered = sim::create_file(sim::FileShape::iter, true);
	sim::set_file_dio_align(buffered.file, 0); // its file system does no direct I/O
	struct Case {
		const char *name;
		struct file *file;
		unsigned offset, len;
		long long pos;
		sim::FileFaults faults;
		std::pair<int, long> outcome;
		unsigned long stored; // bytes of 0x5a at pos afterwards
	};
	sim::FileFaults short_count, again, eio, refused, limit;
	short_count.short_at_direct_write = 1;
	again.again_at_direct_write = 1;
	eio.eio_at_write = 1;
	refused.refuse_direct_writes = true;
	// A write of 4096 bytes at 4096 has 6144 - 4096 = 2048 bytes of room, so it completes short
	// with 2048.
	limit.size_limit = 6144;
	// The first three rows have the same input but not the same outcome, since the way a write
	// ends depends on the writes before it. Keep the rows in order, because adding or moving one
	// can change what later rows return.
	const Case cases[] = {
		{"completes_before_returning", f.file, 0, 4096, 4096, {}, {1, 4096}, 4096},
		{"completes_later", f.file, 0, 4096, 4096, {}, {1, 4096}, 4096},
		{"ends_at_once", f.file, 0, 4096, 4096, {}, {0, 4096}, 4096},
		{"misaligned_position", f.file, 0, 4096, 4100, {}, {0, -KAPI_EINVAL}, 0},
		{"misaligned_memory", f.file, 100, 1024, 4096, {}, {0, -KAPI_EINVAL}, 0},
		{"misaligned_length", f.file, 0, 1000, 4096, {}, {0, -KAPI_EINVAL}, 0},
		{"no_direct_io", buffered.file, 0, 4096, 4096, {}, {0, -KAPI_EINVAL}, 0},
		{"refused", f.file, 0, 4096, 4096, refused, {0, -KAPI_EINVAL}, 0},
		{"short", f.file, 0, 4096, 4096, short_count, {1, 2048}, 2048},
		{"again", f.file, 0, 4096, 4096, again, {0, -KAPI_EAGAIN}, 0},
		{"io_error", f.file, 0, 4096, 4096, eio, {1, -KAPI_EIO}, 0},
		{"past_the_space", f.file, 0, 4096, 4096, limit, {1, 2048}, 2048},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The rows share their files, so contents and faults are set again for each one. Empty
		// faults replace those of the row before.
		sim::set_file_bytes(c.file, std::vector<unsigned char>(3 * 4096, 0));
		sim::set_file_faults(c.file, c.faults);
		DirectWriteBio w(c.offset, c.len, 0x5a);
		EXPECT_EQ(w.write(c.file, c.pos), c.outcome);
		std::vector<unsigned char> expected(3 * 4096, 0);
		// Rows that store anything write at 4096, so the pattern can start there regardless of
		// c.pos. With stored at 0 this changes nothing and the file must still be all zeros.
		std::memset(expected.data() + 4096, 0x5a, c.stored);
		EXPECT_EQ(sim::file_bytes(c.file), expected);
		EXPECT_EQ(sim::direct_io_in_flight(c.file), 0);
	}
}

// A held direct write leaves the file's old bytes in place until it completes, and any other
// transfer of those bytes meanwhile is a fault of the caller; a fallocate waits for it.
TEST_F(Files, ADirectWriteStoresItsBytesOnlyWhenItCompletes)
{
	sim::NewFile f = sim::create_file(sim::FileShape::iter, true);
	sim::set_file_bytes(f.file, std::vector<unsigned char>(8192, 0));
	sim::FileFaults held;
	held.hold_direct_writes = true;
	sim::set_file_faults(f.file, held);
	DirectWriteBio w(0, 4096, 0x5a);
	long result = 0;
	// Called directly because DirectWriteBio::write waits for the completion, which a held write
	// does not deliver until it is released.
	ASSERT_EQ(kapi_file_write_bios_direct(f.file, 4096, w.b, DirectWriteBio::done, &w.completion, &result), 1);
	EXPECT_EQ(sim::file_bytes(f.file), std::vector<unsigned char>(8192, 0));
	EXPECT_EQ(sim::direct_io_in_flight(f.file), 1);
	char buf[512];
	// Bytes 4608 to 5119 lie inside the held range of 4096 to 8191. The read at 0 further down
	// lies outside it and succeeds.
	long long pos = 4096 + 512;
	EXPECT_DEATH(kapi_file_read_iter(f.file, user(buf), sizeof buf, &pos), "a read of bytes a direct write still writes");
	pos = 0;
	EXPECT_EQ(kapi_file_read_iter(f.file, user(buf), sizeof buf, &pos), 512) << "bytes outside the write";
	// Atomic because the test thread reads it while the zeroing thread may be setting it.
	std::atomic<bool> zeroed{false};
	std::thread zeroing([&] {
		// The range 8192 to 12287 does not overlap the held write, so waiting here shows that
		// fallocate drains all direct I/O on the file and not just what it touches.
		EXPECT_EQ(kapi_file_fallocate(f.file, KAPI_FALLOC_FL_ZERO_RANGE, 8192, 4096), 0);
		zeroed = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(zeroed) << "a zero-range waits for the direct I/O in flight, wherever it writes";
	auto finished = w.completion.get_future();
	sim::release_direct_writes(f.file);
	ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
	EXPECT_EQ(finished.get(), 4096);
	// Joined before the contents are compared, since it is the fallocate that grows the file from
	// 8192 to 12288 bytes.
	zeroing.join();
	std::vector<unsigned char> expected(3 * 4096, 0);
	std::memset(expected.data() + 4096, 0x5a, 4096);
	EXPECT_EQ(sim::file_bytes(f.file), expected);
	EXPECT_EQ(sim::direct_io_in_flight(f.file), 0);
	// The counter confirms the wait itself, independently of the timing of the sleep above.
	EXPECT_EQ(sim::file_calls(f.file).fallocate_waits, 1u);
}

TEST_F(Files, FgetTakesAReferenceOnTheCurrentProcessDescriptor)
{
	sim::Task *client = sim::task_create("client");
	// The descriptor goes into the client's table, so the same number finds nothing until
	// TaskScope makes the client the current task.
	sim::NewFile f = sim::create_file(sim::FileShape::read_write, false, client);
	EXPECT_EQ(kapi_fget(f.fd), nullptr) << "the test task's process has no such descriptor";
	{
		sim::TaskScope as_client(client);
		struct file *got = kapi_fget(f.fd);
		EXPECT_EQ(got, f.file);
		// One reference belongs to the descriptor table and one to the fget.
		EXPECT_EQ(sim::file_refs(f.file), 2);
		EXPECT_EQ(kapi_fget(f.fd + 1), nullptr);
		EXPECT_EQ(kapi_fget(-1), nullptr);
		sim::close_fd(f.fd);
		EXPECT_EQ(kapi_fget(f.fd), nullptr);
		EXPECT_EQ(sim::file_refs(got), 1) << "the file lives on while the driver holds it";
		// Drops the last reference. The descriptor is already closed, so nothing else would free
		// the file.
		kapi_fput(got);
	}
}

} // namespace
