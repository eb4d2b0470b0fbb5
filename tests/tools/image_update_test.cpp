// image_update_test.cpp: an image brought up to date in place from the changed units of a
// snapshot, through its journal: the result equals a full copy of the snapshot, and a
// journal left by a crash is finished when sealed and dropped when not.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "tools/zsvctl/checksum_file.h"
#include "tools/zsvctl/image_update.h"
#include "tools/zsvctl/sha256.h"
#include "tests/tools/memory_source.h"

namespace zsv {
namespace {

// The tests start from an image that holds an old volume, with checksum and state files to match,
// and a snapshot that differs from it in four units, all marked in the change map. The update then
// runs whole, meets a read error partway, or stops once the journal is written, as a crash would
// leave it. After each of these the image bytes, both side files and the journal's absence are
// checked, since they must agree on one side of the update, old or new.
std::vector<std::byte> volume(std::size_t units, unsigned seed)
{
	std::vector<std::byte> bytes(units * kMapUnit);
	for (std::size_t i = 0; i < bytes.size(); i++)
		bytes[i] = std::byte(static_cast<unsigned char>((i * 13 + seed) % 251));
	return bytes;
}

std::string digest(const std::vector<std::byte> &bytes)
{
	Sha256 hash;
	hash.update(bytes);
	return hash.hex_digest();
}

class ImageUpdate : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = "/tmp/zsv-update-" + std::to_string(::getpid());
		std::filesystem::create_directories(dir_);
		image_ = dir_ + "/vol.img";
		old_ = volume(8, 1);
		write_image(old_);
		ASSERT_TRUE(write_checksum_file(image_, digest(old_)).ok());
		// The last number is the epoch: 1 here and 2 in the state the updates carry, so the state
		// file tells which side of an update the image is on.
		ASSERT_TRUE(write_image_state(image_, {"8:1", "a1", 1}).ok());
		// The snapshot now: units 1, 2 and 7 rewritten, unit 5 zeroed.
		now_ = old_;
		// Seeds 1 and 77 differ by 76, less than the modulus 251, so no byte of a rewritten unit
		// equals the old one (byte 0 of a volume is 1 against 77). A unit skipped or copied in
		// part therefore shows.
		const std::vector<std::byte> fresh = volume(8, 77);
		for (std::size_t unit : {1, 2, 7})
			std::copy_n(fresh.begin() + unit * kMapUnit, kMapUnit, now_.begin() + unit * kMapUnit);
		std::fill_n(now_.begin() + 5 * kMapUnit, kMapUnit, std::byte{0});
		// Marks are given in sectors. One at the start of a unit is enough for the whole unit to
		// be copied, and the zeroed unit 5 needs its mark like the others.
		for (std::uint64_t unit : {1, 2, 5, 7})
			changes_.mark(unit * kSectorsPerUnit, 1);
	}
	void TearDown() override { std::filesystem::remove_all(dir_); }

	void write_image(const std::vector<std::byte> &bytes)
	{
		// The temporary stream closes at the end of the statement, so the bytes are in the file
		// before the next step opens it.
		std::ofstream(image_, std::ios::binary | std::ios::trunc)
			.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	}
	std::vector<std::byte> image_bytes()
	{
		std::ifstream in(image_, std::ios::binary);
		std::vector<std::byte> bytes(old_.size());
		in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
		return bytes;
	}
	Result<UpdateSummary> update(MemorySource &source)
	{
		std::ostringstream quiet;
		Progress progress(quiet, false, source.size(), steady_seconds);
		return update_image(source, image_, changes_, {"8:1", "a1", 2}, progress);
	}

	std::string dir_, image_;
	std::vector<std::byte> old_, now_;
	ChangeMap changes_;
};

TEST_F(ImageUpdate, CopiesOnlyTheChangedUnitsAndEqualsAFullCopy)
{
	MemorySource snapshot(now_);
	Result<UpdateSummary> updated = update(snapshot);
	ASSERT_TRUE(updated.ok()) << updated.error().message();
	EXPECT_EQ(updated.value().units, 4u);
	EXPECT_EQ(updated.value().bytes, 4 * kMapUnit);
	EXPECT_TRUE(image_bytes() == now_);
	// The digest covers the whole image, units left alone included, not just the four that were
	// copied.
	EXPECT_EQ(updated.value().sha256, digest(now_));
	EXPECT_EQ(read_checksum_file(image_).value(), digest(now_));
	EXPECT_EQ(read_image_state(image_).value(), (ImageState{"8:1", "a1", 2}));
	EXPECT_FALSE(std::filesystem::exists(journal_path(image_)));
}

TEST_F(ImageUpdate, AFailedReadLeavesTheImageAsItWas)
{
	MemorySource snapshot(now_);
	snapshot.reads_left_ = 2; // the third changed unit fails
	Result<UpdateSummary> updated = update(snapshot);
	ASSERT_FALSE(updated.ok());
	EXPECT_EQ(updated.error().message(), "read zsv1 failed: error 5 (Input/output error)");
	// Units 1 and 2 had been read by the time unit 5 failed. The image still equals the old volume
	// because changed units go to the journal first.
	EXPECT_TRUE(image_bytes() == old_);
	EXPECT_EQ(read_checksum_file(image_).value(), digest(old_));
	EXPECT_EQ(read_image_state(image_).value(), (ImageState{"8:1", "a1", 1}));
	EXPECT_FALSE(std::filesystem::exists(journal_path(image_)));
}

TEST_F(ImageUpdate, ACrashAfterTheSealIsFinishedAndOneBeforeItIsUndone)
{
	struct Case {
		const char *name;
		bool sealed;
		const char *said;
		bool updated;
	};
	const Case cases[] = {
		{"crash after the seal", true, "finished an interrupted update from its journal (4 units)", true},
		{"crash before the seal", false, "dropped an unsealed journal of an interrupted update; the image is as before it",
		 false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The sealed case leaves the new volume and epoch 2 behind, so each case puts the image
		// and both side files back.
		write_image(old_);
		ASSERT_TRUE(write_checksum_file(image_, digest(old_)).ok());
		ASSERT_TRUE(write_image_state(image_, {"8:1", "a1", 1}).ok());
		MemorySource snapshot(now_);
		std::ostringstream quiet;
		Progress progress(quiet, false, snapshot.size(), steady_seconds);
		// Writing the journal without applying it leaves the disk as a crash between the two steps
		// would.
		ASSERT_TRUE(write_journal(snapshot, image_, changes_, {"8:1", "a1", 2}, progress).ok());
		EXPECT_TRUE(image_bytes() == old_) << "the journal alone does not touch the image";
		if (!c.sealed) // the seal (16 bytes) never reached the disk
			std::filesystem::resize_file(journal_path(image_), std::filesystem::file_size(journal_path(image_)) - 16);
		Result<std::string> recovered = recover_image(image_);
		ASSERT_TRUE(recovered.ok()) << recovered.error().message();
		EXPECT_EQ(recovered.value(), c.said);
		const std::vector<std::byte> &expected = c.updated ? now_ : old_;
		EXPECT_TRUE(image_bytes() == expected);
		EXPECT_EQ(read_checksum_file(image_).value(), digest(expected));
		EXPECT_EQ(read_image_state(image_).value().epoch, c.updated ? 2u : 1u);
		EXPECT_FALSE(std::filesystem::exists(journal_path(image_)));
		EXPECT_EQ(recover_image(image_).value(), "") << "nothing left to recover";
	}
}

} // namespace
} // namespace zsv
