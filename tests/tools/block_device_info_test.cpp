// block_device_info_test.cpp: what zsvctl learns about a device from its node and sysfs
// (a tree the test makes), the snapshot node it makes when the system did not, and the
// mount options it picks from the snapshot's superblock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tools/client/block_device_info.h"
#include "tools/client/device_node.h"
#include "tools/zsvctl/snapshot_mount.h"

namespace zsv {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory under /tmp, which the tests fill with imitation sysfs files
// and real block nodes before calling the lookup and node-making code on them. The lookup takes
// its sysfs root as an argument, so the numbers in a node from node() lead to files from write()
// and not to the machine's own sysfs. The two fixture aliases share this code but no state, as
// gtest builds and tears down a tree per test. The mount choice test needs no tree: it passes
// superblock bytes held in memory.
class TempTree : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp replaces the X characters in place, so the template must be a writable array and
		// root_ is taken from it after the call.
		char name[] = "/tmp/zsv-tree-XXXXXX";
		ASSERT_NE(::mkdtemp(name), nullptr);
		root_ = name;
	}
	void TearDown() override { fs::remove_all(root_); }

	void write(const fs::path &path, const std::string &text)
	{
		// An ofstream creates the file but not its directories; without this step the write would
		// be lost silently, as the stream is not checked.
		fs::create_directories(path.parent_path());
		// The temporary stream closes at the end of the statement, so the text is in the file
		// before the code under test reads it.
		std::ofstream(path) << text;
	}
	std::string node(const std::string &name, int major, int minor)
	{
		const std::string path = root_ / name;
		// EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
		// value. mknod does not require a driver behind the numbers.
		EXPECT_EQ(::mknod(path.c_str(), S_IFBLK | 0600, makedev(major, minor)), 0) << "needs root";
		return path;
	}

	fs::path root_;
};

using BlockDeviceInfoTest = TempTree;

TEST_F(BlockDeviceInfoTest, APartitionIsMultiQueueWhenItsDiskIs)
{
	// sysfs as Linux lays it out: dev/block/MAJ:MIN links into the device tree.
	const fs::path sys = root_ / "sys";
	write(sys / "devices/virtual/vda/uevent", "MAJOR=252\nMINOR=0\nDEVNAME=vda\n");
	// sysfs gives sizes in sectors of 512 bytes: 8192 sectors are the 4194304 bytes expected
	// below.
	write(sys / "devices/virtual/vda/size", "8192\n");
	// The disk alone gets an mq directory. vda1 has none, so its expected true has to come from
	// the directory above it; ram0 has none at either level.
	fs::create_directories(sys / "devices/virtual/vda/mq/0");
	write(sys / "devices/virtual/vda/vda1/uevent", "MAJOR=252\nMINOR=1\nDEVNAME=vda1\nDEVTYPE=partition\n");
	write(sys / "devices/virtual/vda/vda1/size", "4096\n");
	write(sys / "devices/virtual/ram0/uevent", "MAJOR=1\nMINOR=0\nDEVNAME=ram0\n");
	write(sys / "devices/virtual/ram0/size", "2048\n");
	fs::create_directories(sys / "dev/block");
	// A relative link resolves from its own directory, so two steps up from sys/dev/block reach
	// sys.
	fs::create_symlink("../../devices/virtual/vda", sys / "dev/block/252:0");
	fs::create_symlink("../../devices/virtual/vda/vda1", sys / "dev/block/252:1");
	fs::create_symlink("../../devices/virtual/ram0", sys / "dev/block/1:0");

	struct Case {
		std::string node;
		const char *name;
		std::uint64_t size;
		bool multi_queue;
	};
	// The node's file name differs from the expected one on purpose: "part" must report vda1, so
	// the name has to come from the tree, found by 252:1.
	const Case cases[] = {
		{node("disk", 252, 0), "vda", 8192 * 512, true},
		{node("part", 252, 1), "vda1", 4096 * 512, true},
		{node("ram", 1, 0), "ram0", 2048 * 512, false},
	};
	for (const Case &c : cases) {
		Result<BlockDeviceInfo> info = inspect_block_device(c.node, sys);
		ASSERT_TRUE(info.ok()) << info.error().message();
		EXPECT_EQ(info.value().name, c.name);
		EXPECT_EQ(info.value().size, c.size) << c.name;
		EXPECT_EQ(info.value().multi_queue, c.multi_queue) << c.name;
	}
}

TEST_F(BlockDeviceInfoTest, WhatIsNotADescribedBlockDeviceIsRefused)
{
	write(root_ / "plain", "x");
	// A real block node passes the type check, but this test makes no sys directory, so the lookup
	// fails later, at the size file.
	const std::string unknown = node("unknown", 7, 99);
	struct Case {
		std::string path;
		std::string message;
	};
	const Case cases[] = {
		{(root_ / "plain").string(), "inspect " + (root_ / "plain").string() +
						     " failed: error 15 (Block device required): not a block device"},
		{(root_ / "missing").string(), "stat " + (root_ / "missing").string() +
						       " failed: error 2 (No such file or directory)"},
		{unknown, "read " + (root_ / "sys/dev/block/7:99/size").string() +
				  " failed: error 2 (No such file or directory): the kernel does not describe this device"},
	};
	for (const Case &c : cases) {
		Result<BlockDeviceInfo> info = inspect_block_device(c.path, (root_ / "sys").string());
		ASSERT_FALSE(info.ok()) << c.path;
		EXPECT_EQ(info.error().message(), c.message);
	}
}

using SnapshotNode = TempTree;

// Covers creation, reuse of a matching node, and refusal of a path already taken by something
// else.
TEST_F(SnapshotNode, IsMadeWhenMissingAndNeverTakenWithOtherNumbers)
{
	EXPECT_EQ(snapshot_node_path(3, root_), (root_ / "zsv3").string());
	const std::string made = snapshot_node_path(3, root_);
	ASSERT_TRUE(ensure_block_node(made, 121, 3).ok());
	struct stat st{};
	ASSERT_EQ(::stat(made.c_str(), &st), 0);
	EXPECT_TRUE(S_ISBLK(st.st_mode));
	EXPECT_EQ(st.st_rdev, makedev(121, 3));
	EXPECT_TRUE(ensure_block_node(made, 121, 3).ok()) << "an existing right node serves";

	write(root_ / "zsv4", "");
	// A block node of the right major but minor 6, while the loop asks for 5; zsv4 above fails
	// earlier, being a plain file.
	const std::string wrong_numbers = node("zsv5", 121, 6);
	for (const std::string &path : {(root_ / "zsv4").string(), wrong_numbers}) {
		Result<void> refused = ensure_block_node(path, 121, path == wrong_numbers ? 5 : 4);
		ASSERT_FALSE(refused.ok()) << path;
		EXPECT_EQ(refused.error().detail, "exists but is not block device 121:" +
							  std::string(path == wrong_numbers ? "5" : "4"));
	}
}

TEST(MountChoice, FollowsTheSuperblock)
{
	// The ext4 superblock starts at byte 1024 and its magic, 0xEF53 in little-endian order, lies
	// 56 bytes in: hence 0x53 at 1080 and 0xef at 1081. XFS has its magic at byte 0. short_head
	// ends before 1080, so the length must be checked before the magic is read.
	std::vector<std::byte> ext4(4096), xfs(4096), other(4096), short_head(100);
	ext4[1080] = std::byte{0x53};
	ext4[1081] = std::byte{0xef};
	for (int i = 0; i < 4; i++)
		xfs[i] = std::byte(static_cast<unsigned char>("XFSB"[i]));
	other[1080] = std::byte{0x53};
	struct Case {
		const char *name;
		std::vector<std::byte> head;
		const char *type;
		const char *options;
		const char *read_only_options; // that write nothing to the device
	};
	// XFS refuses a second mounted file system with the same UUID, which a snapshot shares with
	// its origin, hence nouuid. noload and norecovery skip the journal replay, which would write.
	const Case cases[] = {
		{"ext4", ext4, "ext4", "", "noload"},
		{"xfs", xfs, "xfs", "nouuid", "nouuid,norecovery"},
		{"half a magic", other, nullptr, nullptr, nullptr},
		{"too short", short_head, nullptr, nullptr, nullptr},
	};
	for (const Case &c : cases) {
		Result<MountChoice> choice = choose_mount(c.head), read_only = choose_read_only_mount(c.head);
		// A null type marks a head that both choosers must refuse; value() is not touched on that
		// path.
		if (!c.type) {
			ASSERT_FALSE(choice.ok()) << c.name;
			ASSERT_FALSE(read_only.ok()) << c.name;
			EXPECT_EQ(choice.error().detail, "neither ext4 nor XFS");
			EXPECT_EQ(read_only.error().detail, "neither ext4 nor XFS");
			continue;
		}
		ASSERT_TRUE(choice.ok()) << c.name;
		ASSERT_TRUE(read_only.ok()) << c.name;
		EXPECT_EQ(choice.value().type, c.type);
		EXPECT_EQ(choice.value().options, c.options);
		EXPECT_EQ(read_only.value().type, c.type);
		EXPECT_EQ(read_only.value().options, c.read_only_options);
	}
}

} // namespace
} // namespace zsv
