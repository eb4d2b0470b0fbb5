// device_names_test.cpp: names that outlive a boot: the UUID of an ext4 or XFS superblock
// (images the test writes as they lie on disk), and the /dev/disk/by-id link of a device
// without one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "tools/zsvctl/device_names.h"

namespace zsv {
namespace {

namespace fs = std::filesystem;

// Checks two kinds of lasting device name, each compared as an exact string, with an empty string
// where no name is found. One test writes small image files and reads their UUIDs back through
// filesystem_uuid(); the other builds a miniature /dev tree and asks stable_device_name() about
// device numbers. What they create lies in a fresh temporary directory for each test.
const unsigned char kUuid[16] = {0x3e, 0x6b, 0xe9, 0xde, 0x81, 0x39, 0x11, 0xd1,
				 0x91, 0x06, 0xa4, 0x3f, 0x08, 0xd8, 0x23, 0xa6};

class DeviceNames : public ::testing::Test {
protected:
	void SetUp() override
	{
		char name[] = "/tmp/zsv-names-XXXXXX";
		ASSERT_NE(::mkdtemp(name), nullptr);
		root_ = name;
	}
	void TearDown() override { fs::remove_all(root_); }

	// A file of 8 KiB, zeros but for bytes at offset.
	std::string image(const std::string &name, std::vector<std::pair<std::size_t, std::vector<unsigned char>>> parts)
	{
		// std::copy checks no bounds, so each part must end within these 8192 bytes; the furthest
		// used here, the ext4 UUID, ends at 1024 + 0x68 + 16 = 1144.
		std::vector<char> bytes(8192);
		for (const auto &[offset, data] : parts)
			std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
		const std::string path = root_ / name;
		std::ofstream(path).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
		return path;
	}

	fs::path root_;
};

TEST_F(DeviceNames, TheUuidComesFromAnExt4OrXfsSuperblock)
{
	const std::vector<unsigned char> uuid(kUuid, kUuid + 16);
	// ext4 keeps its superblock at byte 1024, with the magic 0xEF53 stored low byte first.
	const std::string ext4 = image("ext4", {{1024 + 0x38, {0x53, 0xef}}, {1024 + 0x68, uuid}});
	const std::string xfs = image("xfs", {{0, {'X', 'F', 'S', 'B'}}, {32, uuid}});
	// The UUID without a magic number, then the ext4 magic over a UUID of zeros: neither may give
	// a name.
	const std::string neither = image("neither", {{1024 + 0x68, uuid}});
	const std::string no_uuid = image("no-uuid", {{1024 + 0x38, {0x53, 0xef}}});
	EXPECT_EQ(filesystem_uuid(ext4), "3e6be9de-8139-11d1-9106-a43f08d823a6");
	EXPECT_EQ(filesystem_uuid(xfs), "3e6be9de-8139-11d1-9106-a43f08d823a6");
	EXPECT_EQ(filesystem_uuid(neither), "");
	EXPECT_EQ(filesystem_uuid(no_uuid), "");
	EXPECT_EQ(filesystem_uuid(root_ / "missing"), "");
}

TEST_F(DeviceNames, ADeviceWithoutAFileSystemIsNamedByItsById)
{
	const fs::path dev = root_ / "dev";
	fs::create_directories(dev / "disk/by-id");
	ASSERT_EQ(::mknod((dev / "sdz").c_str(), S_IFBLK | 0600, makedev(65, 144)), 0) << "needs root";
	ASSERT_EQ(::mknod((dev / "sdy").c_str(), S_IFBLK | 0600, makedev(65, 128)), 0);
	// The later-sorting name is created first, so creation order cannot give the expected answer.
	// ata-OTHER sorts before both but leads to 65:128, so it must be passed over for 65:144.
	fs::create_symlink("../../sdz", dev / "disk/by-id/wwn-0x5000c500a1b2c3d4");
	fs::create_symlink("../../sdz", dev / "disk/by-id/ata-ST2000_Z1E2ABCD");
	fs::create_symlink("../../sdy", dev / "disk/by-id/ata-OTHER");
	const SystemPaths paths{root_ / "proc", root_ / "sys"};
	EXPECT_EQ(stable_device_name(65, 144, paths, dev), "id:ata-ST2000_Z1E2ABCD") << "the first of its links in order";
	EXPECT_EQ(stable_device_name(8, 0, paths, dev), "") << "a device with no link and no file system";
}

} // namespace
} // namespace zsv
