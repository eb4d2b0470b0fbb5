// replace_file_test.cpp: a file's contents replaced all or nothing: the new contents arrive
// whole, and a write, a folder or a rename that fails leaves the old file as it was and no
// temporary beside it, with the error naming the step.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

#include "tools/zsvctl/replace_file.h"

namespace zsv {
namespace {

std::string file_contents(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream bytes;
	bytes << in.rdbuf();
	return bytes.str();
}

// Bytes that differ per position and hold NULs, so a short or shifted file never matches.
std::string pattern(std::size_t len)
{
	std::string bytes(len, '\0');
	for (std::size_t i = 0; i < len; i++)
		bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
	return bytes;
}

std::function<void(std::ostream &)> writes(const std::string &bytes)
{
	return [bytes](std::ostream &out) { out << bytes; };
}

class ReplaceFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = "/tmp/zsv-replace-" + std::to_string(::getpid());
		std::filesystem::remove_all(dir_);
		std::filesystem::create_directories(dir_);
		path_ = dir_ + "/state";
	}
	void TearDown() override { std::filesystem::remove_all(dir_); }

	void write_old(const std::string &bytes) { std::ofstream(path_, std::ios::binary) << bytes; }

	// The folder holds exactly the file (or nothing), no temporary beside it.
	void expect_no_temporary() const
	{
		EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
		EXPECT_LE(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
	}

	std::string dir_, path_;
};

TEST_F(ReplaceFile, TheNewContentsArriveWhole)
{
	struct Case {
		const char *name;
		const char *old; // nullptr: there is no file yet
		std::size_t len;
	};
	const Case cases[] = {
		{"a new file", nullptr, 100000},
		{"over a longer file", "x", 3},
		{"over a shorter file", "an old line of text\n", 70000},
		{"emptied", "an old line of text\n", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::filesystem::remove(path_);
		if (c.old)
			write_old(c.old);
		const std::string fresh = pattern(c.len);
		Result<void> replaced = replace_file(path_, writes(fresh));
		ASSERT_TRUE(replaced.ok()) << replaced.error().message();
		EXPECT_EQ(file_contents(path_), fresh);
		expect_no_temporary();
	}
}

TEST_F(ReplaceFile, AFileInTheCurrentFolderIsReplaced)
{
	const std::filesystem::path before = std::filesystem::current_path();
	std::filesystem::current_path(dir_);
	Result<void> replaced = replace_file("state", writes("here\n"));
	std::filesystem::current_path(before);
	ASSERT_TRUE(replaced.ok()) << replaced.error().message();
	EXPECT_EQ(file_contents(path_), "here\n");
}

// Files of this process may not grow past a limit while it lives: writes past it fail
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
	explicit FileSizeLimit(rlim_t bytes)
	{
		::getrlimit(RLIMIT_FSIZE, &saved_);
		saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
		const rlimit limit = {bytes, saved_.rlim_max};
		::setrlimit(RLIMIT_FSIZE, &limit);
	}
	~FileSizeLimit()
	{
		::setrlimit(RLIMIT_FSIZE, &saved_);
		std::signal(SIGXFSZ, saved_signal_);
	}
	FileSizeLimit(const FileSizeLimit &) = delete;
	FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
	rlimit saved_{};
	void (*saved_signal_)(int) = SIG_DFL;
};

TEST_F(ReplaceFile, AFailingWriteLeavesTheOldFileAndNoTemporary)
{
	write_old("the old contents\n");
	Result<void> replaced = [this] {
		FileSizeLimit limit(4096);
		return replace_file(path_, writes(pattern(64 * 1024)));
	}();
	ASSERT_FALSE(replaced.ok());
	EXPECT_EQ(replaced.error().operation, "write " + path_ + ".tmp");
	EXPECT_EQ(replaced.error().error, EFBIG);
	EXPECT_EQ(file_contents(path_), "the old contents\n");
	expect_no_temporary();
}

TEST_F(ReplaceFile, AFolderThatCannotHoldTheFileGivesTheError)
{
	struct Case {
		const char *name;
		std::string path;
		int error;
	};
	std::ofstream(dir_ + "/plain") << "a file, not a folder\n";
	const Case cases[] = {
		{"no such folder", dir_ + "/missing/state", ENOENT},
		{"a file where the folder should be", dir_ + "/plain/state", ENOTDIR},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Result<void> replaced = replace_file(c.path, writes("new\n"));
		ASSERT_FALSE(replaced.ok());
		EXPECT_EQ(replaced.error().operation, "write " + c.path + ".tmp");
		EXPECT_EQ(replaced.error().error, c.error);
	}
	EXPECT_EQ(file_contents(dir_ + "/plain"), "a file, not a folder\n");
}

TEST_F(ReplaceFile, AFailingRenameLeavesWhatWasThereAndNoTemporary)
{
	// A file cannot be renamed over a folder.
	std::filesystem::create_directories(path_ + "/inside");
	Result<void> replaced = replace_file(path_, writes("new\n"));
	ASSERT_FALSE(replaced.ok());
	EXPECT_EQ(replaced.error().operation, "rename " + path_ + ".tmp");
	EXPECT_EQ(replaced.error().error, EISDIR);
	EXPECT_TRUE(std::filesystem::is_directory(path_ + "/inside"));
	expect_no_temporary();
}

} // namespace
} // namespace zsv
