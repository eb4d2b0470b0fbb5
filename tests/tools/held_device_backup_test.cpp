// held_device_backup_test.cpp: the backup of a device that nothing mounts, read directly
// while held exclusively (a regular file stands in for the device): it says so, it is a full
// image with its checksum, an incremental asked for falls back (or fails with
// --no-fallback), --verify compares with the device, and the image's old baseline and what
// an interrupted backup left are removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/zsvctl/checksum_file.h"
#include "tools/zsvctl/image_update.h"
#include "tools/zsvctl/sha256.h"
#include "tools/zsvctl/subcommands.h"
#include "tests/tools/temp_dir.h"

namespace zsv {
namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class HeldDeviceBackup : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(dir_.empty());
		device_ = dir_ / "vdb";
		image_ = dir_ / "vdb.img";
		// Data at the start and end of 3 MiB, zeros between: the image is sparse.
		std::string content(3 << 20, '\0');
		for (std::size_t i = 0; i < 8192; i++)
			content[i] = content[content.size() - 1 - i] = static_cast<char>(i % 251 + 1);
		std::ofstream(device_, std::ios::binary) << content;
		content_ = content;
	}

	BackupOptions options(bool incremental, bool no_fallback, bool verify) const
	{
		return {device_, image_, {}, incremental, verify, dir_ / "agent", false, no_fallback};
	}

	TempDir temp_;
	const fs::path &dir_ = temp_.path;
	std::string device_, image_, content_;
};

TEST_F(HeldDeviceBackup, AFullImageReadDirectlyAndSaidSo)
{
	Sha256 hash;
	hash.update(std::as_bytes(std::span(content_.data(), content_.size())));
	const std::string digest = hash.hex_digest();
	const std::string said = "zsvctl: " + device_ +
				 " is not mounted: reading it directly, held exclusively so that nothing writes to it "
				 "meanwhile (no snapshot needed)\n";
	const std::string fallback = "zsvctl: no incremental backup: " + device_ +
				     " is not mounted, so it is read whole, without the snapshot an incremental is cut at";
	const std::string line = "full backup of " + device_ + " (not mounted, read directly): " + image_ + ", " +
				 std::to_string(content_.size()) + " bytes, 16384 written, sha256 " + digest + "\n";
	struct Case {
		const char *what;
		bool incremental, no_fallback, verify;
		int exit_code;
		std::string err, out;
	};
	const Case cases[] = {
		{"full", false, false, false, 0, said, line},
		{"incremental asked", true, false, false, 0, said + fallback + "; taking a full backup\n", line},
		{"incremental, no fallback", true, true, false, 1, said + fallback + "; no backup taken (--no-fallback)\n", ""},
		{"verified", false, false, true, 0, said, line + image_ + ": OK (equal to the device it was read from)\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fs::remove(image_);
		fs::remove(checksum_path(image_));
		// What an earlier backup left: its baseline, and the copy of one interrupted.
		std::ofstream(state_path(image_)) << "stale";
		std::ofstream(image_ + ".partial") << "interrupted";
		std::ostringstream out, err;
		EXPECT_EQ(back_up_held_device(options(c.incremental, c.no_fallback, c.verify), out, err), c.exit_code);
		EXPECT_EQ(err.str(), "zsvctl: removed " + image_ + ".partial, left by a backup that was interrupted\n" + c.err);
		EXPECT_EQ(out.str(), c.out);
		EXPECT_FALSE(fs::exists(image_ + ".partial"));
		if (c.exit_code != 0) {
			EXPECT_FALSE(fs::exists(image_));
			continue;
		}
		EXPECT_EQ(read_file(image_), content_);
		Result<std::string> recorded = read_checksum_file(image_);
		ASSERT_TRUE(recorded.ok()) << recorded.error().message();
		EXPECT_EQ(recorded.value(), digest);
		EXPECT_FALSE(fs::exists(state_path(image_))) << "the old baseline does not hold for the new image";
	}
}

TEST_F(HeldDeviceBackup, TheJsonSummaryNamesNoSnapshot)
{
	BackupOptions json = options(false, false, false);
	json.json = true;
	std::ostringstream out, err;
	ASSERT_EQ(back_up_held_device(json, out, err), 0) << err.str();
	EXPECT_NE(out.str().find("\"kind\":\"full\",\"device\":\"" + device_ + "\",\"snapshot\":\"none\""), std::string::npos)
		<< out.str();
}

} // namespace
} // namespace zsv
