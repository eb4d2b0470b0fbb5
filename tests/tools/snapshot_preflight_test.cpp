// snapshot_preflight_test.cpp: the checks before a snapshot starts, against /proc and /sys
// trees the test lays out as Linux does: each refusal is one line saying what to do, and a
// device carrying a mounted file system passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tools/zsvctl/snapshot_preflight.h"

namespace zsv {
namespace {

namespace fs = std::filesystem;

class SnapshotPreflight : public ::testing::Test {
protected:
	void SetUp() override
	{
		char name[] = "/tmp/zsv-preflight-XXXXXX";
		ASSERT_NE(::mkdtemp(name), nullptr);
		root_ = name;
		paths_ = {root_ / "proc", root_ / "sys"};
		// a disk vda (252:0) with partitions vda1 (252:1, mounted) and vda2 (252:2, not);
		// vdb (252:16) unmounted, vdc (252:32) held by dm-0 (253:0, mounted), vdd (252:48) mounted
		disk("vda", "252:0");
		partition("vda", "vda1", "252:1");
		partition("vda", "vda2", "252:2");
		disk("vdb", "252:16");
		disk("vdc", "252:32");
		disk("vdd", "252:48");
		disk("dm-0", "253:0");
		fs::create_directories(sys() / "devices/virtual/block/vdc/holders");
		fs::create_directory_symlink("../../dm-0", sys() / "devices/virtual/block/vdc/holders/dm-0");
		write(root_ / "proc/self/mountinfo",
		      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
		      "30 1 252:1 / /srv rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
		      "31 1 253:0 / /mnt/lv\\040a rw,relatime - xfs /dev/mapper/vg-lv rw\n"
		      "32 1 252:48 / /data rw,relatime shared:2 master:1 - ext4 /dev/vdd rw\n");
		// vde (252:64) is mounted only in init's namespace, not in this process's
		disk("vde", "252:64");
		write(root_ / "proc/1/mountinfo", "40 1 252:64 / /home rw,relatime - xfs /dev/vde rw\n");
	}
	void TearDown() override { fs::remove_all(root_); }

	fs::path sys() const { return root_ / "sys"; }
	void write(const fs::path &path, const std::string &text)
	{
		fs::create_directories(path.parent_path());
		std::ofstream(path) << text;
	}
	void disk(const std::string &name, const std::string &numbers)
	{
		const fs::path dir = sys() / "devices/virtual/block" / name;
		write(dir / "dev", numbers + "\n");
		write(dir / "uevent", "DEVNAME=" + name + "\n");
		fs::create_directories(sys() / "dev/block");
		fs::create_directory_symlink("../../devices/virtual/block/" + name, sys() / "dev/block" / numbers);
	}
	void partition(const std::string &disk_name, const std::string &name, const std::string &numbers)
	{
		const fs::path dir = sys() / "devices/virtual/block" / disk_name / name;
		write(dir / "dev", numbers + "\n");
		write(dir / "partition", "1\n");
		write(dir / "uevent", "DEVNAME=" + name + "\nDEVTYPE=partition\n");
		fs::create_directory_symlink("../../devices/virtual/block/" + disk_name + "/" + name,
					     sys() / "dev/block" / numbers);
	}
	std::string node(const std::string &name, unsigned maj, unsigned min)
	{
		const std::string path = root_ / name;
		EXPECT_EQ(::mknod(path.c_str(), S_IFBLK | 0600, makedev(maj, min)), 0) << "needs root";
		return path;
	}

	fs::path root_;
	SystemPaths paths_;
};

TEST_F(SnapshotPreflight, EachRefusalSaysWhatToDo)
{
	const std::string regular = root_ / "image.img";
	write(regular, "not a device");
	const std::string unmounted = "it is not mounted; the driver snapshots a mounted ext4 or XFS file system: mount it first";
	struct Case {
		std::string device;
		std::string obstacle; // after "cannot snapshot DEVICE: "; empty when it may start
		bool unmounted;       // nothing mounts or holds it: a backup reads it directly
	};
	const Case cases[] = {
		{node("vda1", 252, 1), "", false},
		{node("lv", 253, 0), "", false},
		{node("vdd", 252, 48), "", false},
		{node("vde", 252, 64), "", false},
		{node("vda", 252, 0), "it holds mounted partitions; snapshot /dev/vda1 instead", false},
		{node("zsv1", 121, 1), "it is a snapshot itself; snapshot the device it was taken of", false},
		{node("vdc", 252, 32),
		 "it is used by /dev/dm-0, not by a mounted file system; snapshot the device that carries the file system "
		 "instead",
		 false},
		{node("vdb", 252, 16), unmounted, true},
		{node("vda2", 252, 2), unmounted, true},
		{regular, "it is not a block device; give the device node of a mounted file system (see 'findmnt')", false},
		{root_ / "missing", "no such device; give the device node of a mounted file system (see 'findmnt')", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.device);
		const SnapshotCheck check = check_snapshot_device(c.device, paths_);
		EXPECT_EQ(check.obstacle, c.obstacle.empty() ? "" : "cannot snapshot " + c.device + ": " + c.obstacle);
		EXPECT_EQ(check.unmounted, c.unmounted);
		EXPECT_EQ(snapshot_obstacle(c.device, paths_), check.obstacle);
	}
}

TEST_F(SnapshotPreflight, MountinfoGivesNumbersMountPointsAndTypes)
{
	std::ifstream in(root_ / "proc/self/mountinfo");
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	const std::vector<MountedFileSystem> mounts = parse_mountinfo(text);
	ASSERT_EQ(mounts.size(), 4u);
	EXPECT_EQ(mounts[1].major, 252u);
	EXPECT_EQ(mounts[1].minor, 1u);
	EXPECT_EQ(mounts[1].mount_point, "/srv");
	EXPECT_EQ(mounts[1].type, "ext4");
	EXPECT_EQ(mounts[2].mount_point, "/mnt/lv a") << "mountinfo escapes blanks";
	EXPECT_EQ(mounts[2].type, "xfs");
	EXPECT_EQ(mounts[3].type, "ext4") << "optional fields come before the separator";
}

// An image written onto the device it is an image of is warned about.
TEST_F(SnapshotPreflight, AFileLiesOnTheDeviceItsFolderIsOn)
{
	// The test's own folder lies on some device: that device is the one snapshotted.
	struct stat folder{};
	ASSERT_EQ(::stat(root_.c_str(), &folder), 0);
	const std::string same = node("same", major(folder.st_dev), minor(folder.st_dev));
	const std::string other = node("other", 252, 16);
	const std::string image = root_ / "vol.img";
	EXPECT_TRUE(lies_on(image, same)) << "a file still to be created lies where its folder does";
	EXPECT_FALSE(lies_on(image, other));
	write(image, "an image");
	EXPECT_TRUE(lies_on(image, same));
	EXPECT_FALSE(lies_on(image, root_ / "missing")) << "no such device";
}

} // namespace
} // namespace zsv
