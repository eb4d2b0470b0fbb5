// scenario_backing_faults_test.cpp: the backing file failing part-way through a session:
// out of space, an I/O error, or a write that stores only part of its bytes, at a middle
// and at the last write the session makes (scenario_backing_test covers the first write
// failing). A clean run of the same workload first finds how many writes the session makes
// and how far the file grows. Whatever write fails, the session is invalidated with its
// reason, the origin holds exactly what was written (checksummed), snapshot reads end in an
// I/O error, and stop and unload succeed.
#include "snapshot_client.h"

#include <thread>

namespace snaptest {
namespace {

constexpr unsigned long long kDiskBlocks = 512;
constexpr unsigned long long kWrittenBlocks = 40;

enum class Fault { no_space, io_error, short_write };
enum class Position { first, middle, last };

struct FaultCase {
	const char *name;
	Fault fault;
	Position position;
};

std::vector<unsigned char> written_block(unsigned long long blk) { return filled(static_cast<unsigned char>(0xc0 + blk % 16)); }

// FNV-1a over the bytes.
unsigned long long checksum(const std::vector<unsigned char> &bytes)
{
	unsigned long long h = 1469598103934665603ull;
	for (unsigned char b : bytes)
		h = (h ^ b) * 1099511628211ull;
	return h;
}

class BackingFaults : public SnapshotFixture, public ::testing::WithParamInterface<FaultCase> {
protected:
	struct Workload {
		unsigned long file_writes = 0;
		std::size_t file_size = 0;
	};

	void reboot()
	{
		TearDown();
		lent_.clear();
		disks_.clear();
		SetUp();
	}

	// A session with a lent thread on a fresh disk; its backing file has the faults given.
	int begin(const sim::FileFaults &faults)
	{
		disk_ = make_disk("sda", 8, kDiskBlocks * kSectorsPerBlock);
		origin_ = sim::disk_bdev(disk_);
		sim::mount(origin_, kBlock);
		const int id = start(origin_);
		EXPECT_EQ(id, 1);
		lent_thread_ = &lend_thread(id, sim::FileShape::read_write, false);
		sim::set_file_faults(lent_thread_->backing.file, faults);
		EXPECT_EQ(session_command(ZSV_ThreadWaitTimeout, id), 0);
		return id;
	}

	// Origin writes, then snapshot reads of every written block until one fails.
	void run_workload(int id)
	{
		for (unsigned long long blk = 0; blk < kWrittenBlocks; blk++)
			ASSERT_EQ(write_origin(origin_, blk * kSectorsPerBlock, written_block(blk)), KAPI_BLK_STS_OK);
		std::vector<unsigned char> bytes(kBlock);
		for (unsigned long long blk = 0; blk < kWrittenBlocks; blk++)
			if (read_snapshot_into(id, blk * kSectorsPerBlock, bytes) != KAPI_BLK_STS_OK)
				break;
	}

	// The clean run: the image is whole, and the file's writes and size are measured.
	Workload measure()
	{
		const int id = begin({});
		run_workload(id);
		Workload w;
		w.file_writes = sim::file_calls(lent_thread_->backing.file).write;
		w.file_size = sim::file_bytes(lent_thread_->backing.file).size();
		for (unsigned long long blk = 0; blk < kWrittenBlocks; blk++)
			EXPECT_EQ(read_snapshot(id, blk * kSectorsPerBlock, kBlock), original_block(blk)) << "block " << blk;
		return w;
	}

	static sim::FileFaults faults_for(const FaultCase &c, const Workload &w)
	{
		sim::FileFaults f;
		const unsigned long nth = c.position == Position::first ? 1 : c.position == Position::middle ? w.file_writes / 2 : w.file_writes;
		switch (c.fault) {
		case Fault::no_space:
			f.enospc_at_write = nth;
			break;
		case Fault::io_error:
			f.eio_at_write = nth;
			break;
		case Fault::short_write: {
			// The file ends inside the write that reaches this offset: it stores only a part.
			const long long end = static_cast<long long>(w.file_size);
			f.size_limit = c.position == Position::first ? kBlock / 2
				       : c.position == Position::middle ? end / 2 / kBlock * kBlock + kBlock / 2
									 : end - kBlock / 2;
			break;
		}
		}
		return f;
	}

	static std::string logged_write_failure(Fault fault)
	{
		const std::string prefix = fault == Fault::no_space ? "zsv: ERROR: Out of space on file: offset "
									 : "zsv: ERROR: An error occurred while writing to file: offset ";
		for (const sim::LogLine &line : sim::log_lines())
			if (line.level == KAPI_LOG_ERR && line.text.rfind(prefix, 0) == 0)
				return line.text;
		return "";
	}

	std::vector<unsigned char> expected_origin() const
	{
		std::vector<unsigned char> image;
		for (unsigned long long blk = 0; blk < kDiskBlocks; blk++) {
			const std::vector<unsigned char> b = blk < kWrittenBlocks ? written_block(blk) : original_block(blk);
			image.insert(image.end(), b.begin(), b.end());
		}
		return image;
	}

	std::vector<unsigned char> origin_image() const
	{
		std::vector<unsigned char> image(kDiskBlocks * kBlock);
		sim::disk_raw_read(disk_, 0, image.data(), image.size());
		return image;
	}

	gendisk *disk_ = nullptr;
	block_device *origin_ = nullptr;
	LentThread *lent_thread_ = nullptr;
};

TEST_P(BackingFaults, SessionIsInvalidatedAndTheOriginKeepsItsData)
{
	const FaultCase &c = GetParam();
	const Workload clean = measure();
	ASSERT_GE(clean.file_writes, 3u) << "the workload makes a first, a middle and a last write";
	reboot();

	const int id = begin(faults_for(c, clean));
	run_workload(id);
	EXPECT_EQ(checksum(origin_image()), checksum(expected_origin())) << "the origin holds exactly what was written";
	EXPECT_EQ(session_error(id), "FILE IO ERROR");
	EXPECT_TRUE(logged_error("Failed to do file io!"));
	const std::string failure = logged_write_failure(c.fault);
	EXPECT_NE(failure, "") << "the failed write is logged";
	if (c.fault == Fault::io_error) {
		EXPECT_NE(failure.find(", got -5 @"), std::string::npos) << failure;
	}
	if (c.fault == Fault::short_write) {
		EXPECT_EQ(failure.find(", got -"), std::string::npos) << "a part was stored: " << failure;
	}
	std::vector<unsigned char> bytes(kBlock);
	for (unsigned long long blk = 0; blk < kWrittenBlocks; blk++)
		EXPECT_EQ(read_snapshot_into(id, blk * kSectorsPerBlock, bytes), KAPI_BLK_STS_IOERR) << "block " << blk;

	EXPECT_EQ(stop(id), 0);
	lent_thread_->thread->join();
	EXPECT_EQ(lent_thread_->result, 0);
	EXPECT_EQ(command(ZSV_Unload, nullptr), 0);
	EXPECT_EQ(checksum(origin_image()), checksum(expected_origin())) << "stop and unload leave the origin as written";
}

INSTANTIATE_TEST_SUITE_P(Table, BackingFaults,
			 ::testing::Values(FaultCase{"no_space_at_a_middle_write", Fault::no_space, Position::middle},
					   FaultCase{"no_space_at_the_last_write", Fault::no_space, Position::last},
					   FaultCase{"io_error_at_a_middle_write", Fault::io_error, Position::middle},
					   FaultCase{"io_error_at_the_last_write", Fault::io_error, Position::last},
					   FaultCase{"short_first_write", Fault::short_write, Position::first},
					   FaultCase{"short_middle_write", Fault::short_write, Position::middle},
					   FaultCase{"short_last_write", Fault::short_write, Position::last}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace snaptest
