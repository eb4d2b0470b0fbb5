// image_lock_test.cpp: one backup at a time per IMAGE: a second lock is refused while the
// first is held (by this process or a child that inherited it), the lock file goes when
// the holder ends, and leftovers are removed only when they are regular files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/zsvctl/image_lock.h"

namespace zsv {
namespace {

namespace fs = std::filesystem;

class ImageLockTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char name[] = "/tmp/zsv-lock-XXXXXX";
		ASSERT_NE(::mkdtemp(name), nullptr);
		dir_ = name;
		image_ = dir_ / "vol.img";
	}
	void TearDown() override { fs::remove_all(dir_); }

	fs::path dir_;
	std::string image_;
};

TEST_F(ImageLockTest, ASecondBackupOfTheSameImageIsRefusedWhileTheFirstRuns)
{
	{
		Result<ImageLock> first = ImageLock::take(image_);
		ASSERT_TRUE(first.ok()) << first.error().message();
		Result<ImageLock> second = ImageLock::take(image_);
		ASSERT_FALSE(second.ok());
		EXPECT_EQ(second.error().message(), "lock " + image_ + " failed: error 16 (Device or resource busy): another "
						    "backup to it is running (it holds " + image_ + ".lock); wait until it ends");
		EXPECT_TRUE(ImageLock::take(dir_ / "other.img").ok()) << "another image is another lock";
	}
	EXPECT_FALSE(fs::exists(lock_path(image_))) << "the holder removes its lock file";
	EXPECT_TRUE(ImageLock::take(image_).ok());
}

// The user's zsvctl killed (no destructor runs) while its session process lives on: the
// next backup is refused until that process ends, then takes the lock file left behind.
TEST_F(ImageLockTest, TheLockLivesAsLongAsAProcessThatInheritedIt)
{
	int ready[2], finish[2];
	ASSERT_EQ(::pipe(ready), 0);
	ASSERT_EQ(::pipe(finish), 0);
	const pid_t user = ::fork();
	if (user == 0) {
		Result<ImageLock> lock = ImageLock::take(image_);
		if (!lock.ok())
			::_exit(1);
		if (::fork() == 0) { // the session process: holds the descriptor until told to end
			::close(finish[1]);
			char byte;
			(void)::write(ready[1], "x", 1);
			(void)::read(finish[0], &byte, 1);
			::_exit(0);
		}
		::_exit(0); // killed: the lock is neither removed nor let go
	}
	int status = 0;
	ASSERT_EQ(::waitpid(user, &status, 0), user);
	ASSERT_EQ(WEXITSTATUS(status), 0);
	char byte;
	ASSERT_EQ(::read(ready[0], &byte, 1), 1);
	EXPECT_TRUE(fs::exists(lock_path(image_)));
	EXPECT_FALSE(ImageLock::take(image_).ok()) << "the session process still holds it";
	::close(finish[1]); // the session process ends
	::close(ready[1]);
	ASSERT_EQ(::read(ready[0], &byte, 1), 0); // its end of the pipe closed: it is gone
	Result<ImageLock> after = ImageLock::take(image_);
	EXPECT_TRUE(after.ok()) << after.error().message();
}

TEST_F(ImageLockTest, OnlyRegularFilesAreRemovedAsLeftovers)
{
	const std::string partial = image_ + ".partial", cow = image_ + ".cow", folder = dir_ / "vol.img.journal",
			  link = dir_ / "link", kept = dir_ / "kept";
	std::ofstream(partial) << "half an image";
	ASSERT_EQ(::mkfifo(cow.c_str(), 0600), 0);
	fs::create_directory(folder);
	std::ofstream(kept) << "not ours";
	fs::create_symlink(kept, link);
	Result<ImageLock> lock = ImageLock::take(image_);
	ASSERT_TRUE(lock.ok());
	const std::vector<std::string> removed =
		lock.value().remove_leftovers({partial, cow, folder, link, dir_ / "missing"});
	EXPECT_EQ(removed, std::vector<std::string>{partial});
	EXPECT_FALSE(fs::exists(partial));
	EXPECT_TRUE(fs::exists(cow));
	EXPECT_TRUE(fs::exists(folder));
	EXPECT_TRUE(fs::exists(kept)) << "a link's target is never removed";
}

} // namespace
} // namespace zsv
