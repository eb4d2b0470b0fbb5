// file_test.cpp: memory-backed files in a process's descriptor table: the operations each
// shape offers, transfers through user memory, the injected faults, fallocate, and the
// references fget and fput move.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim/sim.h"

namespace {

class Files : public ::testing::Test {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		sim::reset();
	}
	// Closing the descriptors a test left open frees its files; nothing else may be left.
	void TearDown() override { EXPECT_EQ(sim::reset(), ""); }
};

unsigned long user(const void *p) { return reinterpret_cast<unsigned long>(p); }

struct ShapeCase {
	sim::FileShape shape;
	bool fallocate;
	unsigned int ops;
};

TEST_F(Files, EachShapeOffersItsOperations)
{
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
		EXPECT_EQ(io.write(f.file, user(text), sizeof text, &pos), static_cast<long>(sizeof text));
		EXPECT_EQ(pos, 4 + static_cast<long long>(sizeof text));
		std::vector<unsigned char> bytes = sim::file_bytes(f.file);
		ASSERT_EQ(bytes.size(), 4 + sizeof text);
		EXPECT_EQ(bytes[0], 0);
		EXPECT_EQ(std::memcmp(bytes.data() + 4, text, sizeof text), 0);

		char back[64] = {};
		pos = 4;
		EXPECT_EQ(io.read(f.file, user(back), sizeof back, &pos), static_cast<long>(sizeof text));
		EXPECT_STREQ(back, text);
		EXPECT_EQ(io.read(f.file, user(back), sizeof back, &pos), 0) << "at end of file";
		sim::FileCalls calls = sim::file_calls(f.file);
		EXPECT_EQ(calls.*io.writes, 1u);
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
			sim::NewFile f = sim::create_file(io.shape, false);
			sim::set_file_faults(f.file, c.faults);
			long long pos = 0;
			long long expected_pos = 0;
			for (long expected : c.write_results) {
				EXPECT_EQ(io.write(f.file, user(block), sizeof block, &pos), expected);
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
		sim::set_file_faults(f.file, {.max_transfer = 40, .eio_at_read = 2});
		EXPECT_EQ(io.read(f.file, user(buf), sizeof buf, &pos), 40);
		EXPECT_EQ(io.read(f.file, user(buf), sizeof buf, &pos), -KAPI_EIO);
		EXPECT_EQ(pos, 40);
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
		sim::set_file_faults(f.file, {.size_limit = 500});
		EXPECT_EQ(kapi_file_fallocate(f.file, c.mode, c.offset, c.len), c.result);
		std::vector<unsigned char> bytes = sim::file_bytes(f.file);
		ASSERT_EQ(bytes.size(), c.size_after);
		for (std::size_t i = 0; i < bytes.size(); ++i) {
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
			pos = 8;
			EXPECT_EQ(io.write(f.file, user(data), sizeof data, &pos), c.write);
			const std::vector<unsigned char> bytes = sim::file_bytes(f.file);
			if (c.write_lands_at >= 0) {
				ASSERT_GE(bytes.size(), static_cast<std::size_t>(c.write_lands_at) + sizeof data);
				EXPECT_EQ(std::memcmp(bytes.data() + c.write_lands_at, data, sizeof data), 0);
				EXPECT_EQ(pos, c.write_lands_at + 4);
			} else {
				EXPECT_EQ(bytes, std::vector<unsigned char>(20, 'x'));
			}
			EXPECT_EQ(kapi_file_fallocate(f.file, KAPI_FALLOC_FL_ZERO_RANGE, 0, 2), c.fallocate);
		}
	}
}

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
	EXPECT_EQ(sim::inode_writecount(owner.file), 1);
	sim::NewFile reader = sim::reopen_file(owner.file, read_only);
	EXPECT_EQ(kapi_file_deny_other_writers(reader.file), -9);
	sim::NewFile writer = sim::reopen_file(owner.file, {});
	ASSERT_NE(writer.file, nullptr);
	EXPECT_EQ(kapi_file_deny_other_writers(owner.file), -ETXTBSY_ERROR) << "another writer holds access";
	sim::close_fd(writer.fd);
	ASSERT_EQ(kapi_file_deny_other_writers(owner.file), 0);
	EXPECT_EQ(sim::inode_writecount(owner.file), -1);
	EXPECT_EQ(sim::reopen_file(owner.file, {}).fd, -ETXTBSY_ERROR);
	EXPECT_EQ(sim::truncate_file(owner.file, 0), -ETXTBSY_ERROR);
	EXPECT_EQ(sim::punch_hole(reader.file, 0, 4), -9) << "EBADF: a reader cannot punch";
	const char data[4] = {'o', 'w', 'n', 's'};
	long long pos = 0;
	EXPECT_EQ(kapi_file_write_iter(owner.file, user(data), sizeof data, &pos), 4) << "the owner still writes";
	kapi_file_allow_other_writers(owner.file);
	EXPECT_EQ(sim::inode_writecount(owner.file), 1);
	EXPECT_EQ(sim::truncate_file(owner.file, 2), 0);
	EXPECT_EQ(sim::file_bytes(reader.file), (std::vector<unsigned char>{'o', 'w'}));
	EXPECT_GE(sim::reopen_file(owner.file, {}).fd, 0);
}

TEST_F(Files, AWriterClosedWhileItsDenialStandsAborts)
{
	sim::NewFile owner = sim::create_file(sim::FileShape::iter, false);
	ASSERT_EQ(kapi_file_deny_other_writers(owner.file), 0);
	EXPECT_DEATH(sim::close_fd(owner.fd), "denial of other writers was never undone");
	kapi_file_allow_other_writers(owner.file);
}

TEST_F(Files, CallingAMissingOperationAborts)
{
	sim::NewFile f = sim::create_file(sim::FileShape::iter, false);
	char buf[4];
	long long pos = 0;
	EXPECT_DEATH(kapi_file_read(f.file, user(buf), sizeof buf, &pos), "file does not have: read");
	EXPECT_DEATH(kapi_file_fallocate(f.file, 0, 0, 4), "file does not have: fallocate");
}

TEST_F(Files, FgetTakesAReferenceOnTheCurrentProcessDescriptor)
{
	sim::Task *client = sim::task_create("client");
	sim::NewFile f = sim::create_file(sim::FileShape::read_write, false, client);
	EXPECT_EQ(kapi_fget(f.fd), nullptr) << "the test task's process has no such descriptor";
	{
		sim::TaskScope as_client(client);
		struct file *got = kapi_fget(f.fd);
		EXPECT_EQ(got, f.file);
		EXPECT_EQ(sim::file_refs(f.file), 2);
		EXPECT_EQ(kapi_fget(f.fd + 1), nullptr);
		EXPECT_EQ(kapi_fget(-1), nullptr);
		sim::close_fd(f.fd);
		EXPECT_EQ(kapi_fget(f.fd), nullptr);
		EXPECT_EQ(sim::file_refs(got), 1) << "the file lives on while the driver holds it";
		kapi_fput(got);
	}
}

} // namespace
