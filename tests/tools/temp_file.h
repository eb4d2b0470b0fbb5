// temp_file.h: an empty file or folder under /tmp for a test, removed with it.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zsv {

// Gives a test a file, held open through fd, or a folder of its own under /tmp, and removes it
// when the object dies. Copying is deleted, so one object owns each path.
struct TempFile {
	std::string path;
	int fd;
	TempFile()
	{
		char name[] = "/tmp/zsv-test-XXXXXX";
		fd = ::mkstemp(name);
		path = name;
	}
	~TempFile()
	{
		::close(fd);
		::unlink(path.c_str());
	}
	TempFile(const TempFile &) = delete;
	TempFile &operator=(const TempFile &) = delete;
	std::vector<std::byte> bytes() const
	{
		struct stat st{};
		::fstat(fd, &st);
		std::vector<std::byte> out(static_cast<std::size_t>(st.st_size));
		// pread leaves the offset of fd alone, so reading here does not move where the test's next
		// write goes.
		EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
		return out;
	}
};

struct TempDir {
	std::string path;
	TempDir()
	{
		char name[] = "/tmp/zsv-test-XXXXXX";
		EXPECT_NE(::mkdtemp(name), nullptr);
		path = name;
	}
	~TempDir() { std::filesystem::remove_all(path); }
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
};

} // namespace zsv
