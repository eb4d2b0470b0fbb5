// file_tree_compare_test.cpp: two trees built alike, then one changed in one way each: every
// kind of change is found and named at its path, and alike trees have no difference.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/tools/temp_file.h"
#include "tools/zsvctl/file_tree_compare.h"

namespace zsv {
namespace {

// Checks compare_trees() on two directory trees that build() fills alike, image_ and snapshot_, in
// a temporary folder made for each test. A test alters the snapshot side, evens out the
// modification times where the alteration disturbed them, and compares the findings, flattened by
// listed() into one string, with the exact lines expected. Single changes are rows of one
// parameterized table; the limit, a time alone, extended attributes and a missing root have tests
// of their own.
constexpr time_t kTime = 1700000000;

void write_file(const std::string &path, const std::string &contents)
{
	// Rewriting an existing file keeps its inode, and so its mode, owner and links: only contents,
	// size and times change. The temporary stream closes the file at the end of the statement.
	std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Every entry's modification time the same fixed one, deepest first, so that a change's
// own effect on times is undone and only the change itself remains.
void settle_times(const std::string &root)
{
	const timespec times[2] = {{kTime, 0}, {kTime, 0}};
	std::vector<std::string> all;
	for (const auto &e : std::filesystem::recursive_directory_iterator(root))
		all.push_back(e.path());
	// The iterator does not yield the root itself.
	all.push_back(root);
	// Without AT_SYMLINK_NOFOLLOW the link's own time would stay uneven, and a link to the absent
	// b/file would fail the call.
	for (auto it = all.rbegin(); it != all.rend(); ++it)
		ASSERT_EQ(::utimensat(AT_FDCWD, it->c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << *it;
}

// The tree both sides start as: folders, files, a symbolic link.
void build(const std::string &root)
{
	ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
	std::filesystem::create_directories(root + "/a/deep");
	std::filesystem::create_directories(root + "/b");
	write_file(root + "/a/file", "the contents of a file");
	write_file(root + "/a/deep/other", std::string(3 << 20, 'x')); // more than one read's worth
	write_file(root + "/b/small", "s");
	// A fixed mode whatever the umask: under 077 the file would start as 0600 and the Permissions
	// case would change nothing.
	ASSERT_EQ(::chmod((root + "/a/file").c_str(), 0644), 0);
	ASSERT_EQ(::symlink("a/file", (root + "/link").c_str()), 0);
	settle_times(root);
}

class Trees : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(::mkdir(image_.c_str(), 0755), 0);
		ASSERT_EQ(::mkdir(snapshot_.c_str(), 0755), 0);
		build(image_);
		build(snapshot_);
	}

	std::vector<TreeDifference> differences(std::size_t limit = 100)
	{
		Result<std::vector<TreeDifference>> found = compare_trees(image_, snapshot_, limit);
		// EXPECT, since ASSERT returns without a value and cannot be used in a function that
		// returns one.
		EXPECT_TRUE(found.ok()) << (found.ok() ? "" : found.error().message());
		return found.ok() ? found.value() : std::vector<TreeDifference>{};
	}

	TempDir base_;
	// These read base_.path, so base_ must stay declared before them.
	std::string image_ = base_.path + "/image", snapshot_ = base_.path + "/snapshot";
};

// Keeps the order of the findings, so the expected strings check that order as well.
std::string listed(const std::vector<TreeDifference> &found)
{
	std::string all;
	for (const TreeDifference &d : found)
		all += d.path + ": " + d.what + "\n";
	return all;
}

TEST_F(Trees, AlikeTreesHaveNoDifference) { EXPECT_EQ(listed(differences()), ""); }

struct Change {
	const char *name;
	std::function<void(const std::string &root)> apply; // on the snapshot's tree
	const char *expected;                               // the differences, as listed()
	bool needs_root = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Change's namespace.
void PrintTo(const Change &change, std::ostream *os) { *os << change.name; }

class OneChange : public Trees, public ::testing::WithParamInterface<Change> {};

TEST_P(OneChange, IsFoundAtItsPath)
{
	if (GetParam().needs_root && ::geteuid() != 0)
		GTEST_SKIP() << "changing an owner needs root";
	GetParam().apply(snapshot_);
	// Adding or removing an entry also moves its folder's modification time; without this,
	// RemovedFile would report b as well as b/small.
	settle_times(snapshot_);
	EXPECT_EQ(listed(differences()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
	Kinds, OneChange,
	::testing::Values(
		Change{"ContentsOfTheSameSize", [](const std::string &r) { write_file(r + "/a/file", "THE contents of a file"); },
		       "a/file: its contents differ\n"},
		Change{"ContentsDeepInALargeFile",
		       [](const std::string &r) {
			       // Opening with in as well as out keeps the old contents; out alone would empty
			       // the file.
			       std::fstream f(r + "/a/deep/other", std::ios::in | std::ios::out | std::ios::binary);
			       // Offset 2097169 of 3145728 bytes, past the first two MiB, so a comparison that
			       // stops early misses it.
			       f.seekp((2 << 20) + 17);
			       f.put('y');
		       },
		       "a/deep/other: its contents differ\n"},
		Change{"Size", [](const std::string &r) { write_file(r + "/b/small", "ss"); }, "b/small: its size differs\n"},
		Change{"Permissions", [](const std::string &r) { ::chmod((r + "/a/file").c_str(), 0600); },
		       "a/file: its permissions differ\n"},
		Change{"Owner", [](const std::string &r) { ::lchown((r + "/b/small").c_str(), 4242, 4242); },
		       "b/small: its owner or group differs\n", true},
		Change{"RemovedFile", [](const std::string &r) { ::unlink((r + "/b/small").c_str()); },
		       "b/small: only in the image\n"},
		Change{"AddedFile", [](const std::string &r) { write_file(r + "/b/new", "n"); },
		       "b/new: only in the snapshot\n"},
		Change{"LinkTargetOfTheSameLength",
		       [](const std::string &r) {
			       ::unlink((r + "/link").c_str());
			       ::symlink("b/file", (r + "/link").c_str());
		       },
		       "link: its link target differs\n"},
		Change{"FileBecameAFolder",
		       [](const std::string &r) {
			       ::unlink((r + "/b/small").c_str());
			       ::mkdir((r + "/b/small").c_str(), 0755);
		       },
		       "b: its hard-link count differs\nb/small: its type differs\n"}, // a folder's ".." links its parent
		Change{"HardLink", [](const std::string &r) { ::link((r + "/b/small").c_str(), (r + "/a/hard").c_str()); },
		       "a/hard: only in the snapshot\nb/small: its hard-link count differs\n"}),
	[](const ::testing::TestParamInfo<Change> &info) { return std::string(info.param.name); });

// settle_times evens every time out: a time alone is changed after it
TEST_F(Trees, AModificationTimeAloneIsADifference)
{
	// Five nanoseconds apart within the same second: comparing whole seconds would miss it.
	const timespec times[2] = {{kTime, 0}, {kTime, 5}};
	ASSERT_EQ(::utimensat(AT_FDCWD, (snapshot_ + "/a/file").c_str(), times, 0), 0);
	EXPECT_EQ(listed(differences()), "a/file: its modification time differs\n");
}

TEST_F(Trees, ExtendedAttributesAreCompared)
{
	const std::string file = snapshot_ + "/a/file";
	// Setting an attribute leaves the modification time alone, so no settling is needed
	// afterwards.
	if (::setxattr(file.c_str(), "user.zsv", "1", 1, 0) != 0)
		GTEST_SKIP() << "no user extended attributes here: " << std::strerror(errno);
	EXPECT_EQ(listed(differences()), "a/file: its extended attributes differ\n");
}

TEST_F(Trees, TheWalkStopsAtTheLimit)
{
	// Three entries vanish and the limit is two: link, last in path order, goes unreported.
	for (const char *name : {"/a/file", "/b/small", "/link"})
		ASSERT_EQ(::unlink((snapshot_ + name).c_str()), 0);
	settle_times(snapshot_);
	EXPECT_EQ(listed(differences(2)), "a/file: only in the image\nb/small: only in the image\n");
}

TEST_F(Trees, AMissingRootIsAnError)
{
	Result<std::vector<TreeDifference>> found = compare_trees(image_, base_.path + "/none", 10);
	ASSERT_FALSE(found.ok());
	EXPECT_NE(found.error().message().find(base_.path + "/none"), std::string::npos) << found.error().message();
}

} // namespace
} // namespace zsv
