// temp_dir.h: an empty folder under /tmp for a test, removed with all it holds.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zsv {

struct TempDir {
	std::filesystem::path path;
	TempDir()
	{
		char name[] = "/tmp/zsv-test-XXXXXX";
		if (::mkdtemp(name))
			path = name;
	}
	~TempDir()
	{
		if (!path.empty())
			std::filesystem::remove_all(path);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
};

} // namespace zsv
