// image_versions_test.cpp: the earlier versions "backup --keep N" keeps: a copy set aside
// becomes IMAGE.1, the older ones move up with checksum files naming their new names, the
// oldest beyond N goes; a file system that cannot share blocks is refused with what to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/zsvctl/checksum_file.h"
#include "tools/zsvctl/image_versions.h"
#include "tests/tools/temp_dir.h"

namespace zsv {
namespace {

namespace fs = std::filesystem;

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ImageVersions, EachBackupMovesTheVersionsUpAndDropsTheOldest)
{
	TempDir temp;
	ASSERT_FALSE(temp.path.empty());
	const std::string image = temp.path / "v.img";
	EXPECT_FALSE(keep_set_aside(image, 2, "").value()) << "nothing set aside: nothing kept";
	const std::string digests[] = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
	for (int backup = 0; backup < 3; backup++) {
		SCOPED_TRACE(backup);
		// What set_aside leaves: the image as it was before this backup.
		std::ofstream(set_aside_path(image)) << "version " << backup;
		Result<bool> kept = keep_set_aside(image, 2, digests[backup]);
		ASSERT_TRUE(kept.ok()) << kept.error().message();
		EXPECT_TRUE(kept.value());
		EXPECT_FALSE(fs::exists(set_aside_path(image)));
	}
	EXPECT_EQ(read_file(version_path(image, 1)), "version 2");
	EXPECT_EQ(read_file(version_path(image, 2)), "version 1");
	EXPECT_FALSE(fs::exists(version_path(image, 3))) << "two kept at most";
	EXPECT_EQ(read_checksum_file(version_path(image, 1)).value(), digests[2]);
	EXPECT_EQ(read_checksum_file(version_path(image, 2)).value(), digests[1]);
	EXPECT_EQ(read_file(checksum_path(version_path(image, 2))), digests[1] + "  v.img.2\n")
		<< "sha256sum -c finds the version by the name in its line";
}

TEST(ImageVersions, AFileSystemWithoutReflinksIsRefused)
{
	// tmpfs shares no blocks between files.
	const std::string image = "/dev/shm/zsv-versions-" + std::to_string(::getpid()) + ".img";
	Result<void> reflinks = check_reflinks(image);
	ASSERT_FALSE(reflinks.ok());
	EXPECT_EQ(reflinks.error().detail, "its file system does not share blocks between files (reflinks); keep the "
					   "image on XFS or btrfs for --keep, or back up without it");
	for (const fs::directory_entry &entry : fs::directory_iterator("/dev/shm"))
		EXPECT_FALSE(entry.path().filename().string().starts_with(".zsv-reflink-")) << "the probe leaves nothing";
	std::ofstream(image) << "an image";
	EXPECT_FALSE(set_aside(image).ok()) << "nor is a copy made there";
	EXPECT_FALSE(fs::exists(set_aside_path(image)));
	fs::remove(image);
}

} // namespace
} // namespace zsv
