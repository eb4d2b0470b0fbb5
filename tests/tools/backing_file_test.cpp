// backing_file_test: zsvctl's backing file is a new file it created, and its removal takes
// only that file: existing paths of every kind are refused and left as they were.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "tools/zsvctl/backing_file.h"

namespace {

// Every test works in a fresh temporary directory, so paths can be created, replaced and checked
// without touching anything else. The tests follow a backing file through its life: creation,
// preallocation, and removal, either by an explicit call or when its owner goes out of scope.
// Results are checked with direct system calls on the path or the descriptor, not through the
// class under test.
class BackingFileTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
		// string literal.
		char dir_template[] = "/tmp/zsv-backing-XXXXXX";
		ASSERT_NE(::mkdtemp(dir_template), nullptr);
		dir_ = dir_template;
	}
	// Runs after a failed assertion too, so files left by a test that stopped early go with the
	// directory.
	void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

	std::string path(const char *name) const { return dir_ + "/" + name; }

	static bool exists(const std::string &p)
	{
		// lstat looks at the link itself, so a dangling symlink counts as existing; stat would
		// report it missing.
		struct stat st{};
		return ::lstat(p.c_str(), &st) == 0;
	}
	static std::string contents(const std::string &p)
	{
		// Reads at most 63 bytes. A missing, unreadable or empty file gives an empty string, so
		// callers compare with a text that is not empty.
		char buf[64] = {};
		const int fd = ::open(p.c_str(), O_RDONLY);
		const ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
		if (fd >= 0)
			::close(fd);
		return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
	}
	static void write_file(const std::string &p, const std::string &text)
	{
		const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		// A fatal assertion here leaves only this helper; the calling test goes on, and its later
		// checks see the wrong contents.
		ASSERT_GE(fd, 0);
		ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
		::close(fd);
	}

	std::string dir_;
};

TEST_F(BackingFileTest, ANewPathBecomesAnEmptyPrivateFileThatGoesWithItsOwner)
{
	const std::string p = path("s.cow");
	{
		// The inner scope matters: leaving it destroys the owner, and only then must the path be
		// gone.
		zsv::Result<zsv::BackingFile> cow = zsv::BackingFile::create(p);
		ASSERT_TRUE(cow.ok()) << cow.error().message();
		struct stat st{};
		ASSERT_EQ(::fstat(cow.value().fd(), &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(st.st_mode & 0777, 0600u);
		EXPECT_EQ(st.st_size, 0);
		EXPECT_EQ(::fcntl(cow.value().fd(), F_GETFL) & O_ACCMODE, O_RDWR);
		EXPECT_EQ(::fcntl(cow.value().fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
	}
	EXPECT_FALSE(exists(p));
}

TEST_F(BackingFileTest, AnExistingPathOfAnyKindIsRefusedAndLeftAsItWas)
{
	const std::string file = path("someones.img");
	write_file(file, "precious");
	const std::string fifo = path("fifo");
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	// Opening with O_CREAT but without O_EXCL would follow this link and create its target, which
	// the last check of the test would notice.
	const std::string dangling = path("dangling");
	ASSERT_EQ(::symlink(path("nowhere").c_str(), dangling.c_str()), 0);
	const std::string to_file = path("to-file");
	ASSERT_EQ(::symlink(file.c_str(), to_file.c_str()), 0);
	// A device node, such as /dev/null, stands here as a node of a test's own where the
	// test may make one: a broken creation must never reach the system's nodes.
	std::vector<std::string> paths = {file, fifo, dangling, to_file, dir_};
	const std::string node = path("null");
	// Making a device node usually needs root, so without the privilege this kind is left out and
	// the test still covers the others.
	if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
		paths.push_back(node);
	for (const std::string &p : paths) {
		SCOPED_TRACE(p);
		zsv::Result<zsv::BackingFile> cow = zsv::BackingFile::create(p);
		ASSERT_FALSE(cow.ok());
		EXPECT_EQ(cow.error().error, EEXIST);
		EXPECT_EQ(cow.error().message(), "create " + p + " failed: error 17 (File exists): the backing file must be "
								  "a new file; the path exists already");
		EXPECT_TRUE(exists(p));
	}
	EXPECT_EQ(contents(file), "precious");
	EXPECT_FALSE(exists(path("nowhere"))) << "a dangling link is not followed";
}

TEST_F(BackingFileTest, RemovalLeavesWhatTookThePathsPlace)
{
	const std::string p = path("s.cow");
	zsv::Result<zsv::BackingFile> cow = zsv::BackingFile::create(p);
	ASSERT_TRUE(cow.ok());
	// The path now names a different file from the one created above, so a removal that went by
	// the name alone would delete "another".
	ASSERT_EQ(::unlink(p.c_str()), 0);
	write_file(p, "another");
	cow.value().remove();
	EXPECT_EQ(contents(p), "another");
	cow.value().remove(); // once only: a second call does nothing
	EXPECT_EQ(contents(p), "another");
}

TEST_F(BackingFileTest, IsPreallocatedOnlyOnTheSnapshottedDevicesFileSystem)
{
	zsv::Result<zsv::BackingFile> cow = zsv::BackingFile::create(path("s.cow"));
	ASSERT_TRUE(cow.ok());
	struct stat dir{};
	ASSERT_EQ(::stat(dir_.c_str(), &dir), 0);
	constexpr std::uint64_t kSlot = 128 * 1024;
	// A device number one higher stands for another file system. The size of 1 TiB makes a
	// mistaken preallocation plain: it would fail or change the file's size.
	ASSERT_TRUE(cow.value().preallocate_on(dir.st_dev + 1, 1ull << 40).ok());
	struct stat st{};
	ASSERT_EQ(::fstat(cow.value().fd(), &st), 0);
	EXPECT_EQ(st.st_size, 0) << "elsewhere the file grows as it needs";
	// 3 * 131072 + 5 = 393221 bytes must be cut to three whole slots, 393216, and not rounded up
	// to a fourth.
	zsv::Result<void> allocated = cow.value().preallocate_on(dir.st_dev, 3 * kSlot + 5);
	if (!allocated.ok() && allocated.error().error == EOPNOTSUPP)
		GTEST_SKIP() << "the temporary directory's file system has no fallocate";
	ASSERT_TRUE(allocated.ok()) << allocated.error().message();
	ASSERT_EQ(::fstat(cow.value().fd(), &st), 0);
	EXPECT_EQ(st.st_size, static_cast<off_t>(3 * kSlot)) << "whole slots, at most the device's size";
	// st_blocks counts units of 512 bytes, so 393216 bytes need at least 768 of them; a file
	// merely extended with ftruncate would have the size but not the blocks.
	EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, 3 * kSlot) << "allocated, not sparse";
}

} // namespace
