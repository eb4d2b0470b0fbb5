// file_lock.h: an exclusive flock on a lock file, taken without waiting, for "only one at a
// time" rules (one backup per image, one agent per state folder). The lock lives as long
// as any process holds the descriptor: children forked meanwhile keep it after their
// parent is killed, so a run whose helpers still work is never taken for one that ended.
#pragma once
#include <string>

#include "tools/client/result.h"

namespace zsv {

class FileLock {
public:
	// Creates path when missing and locks it; a lock held elsewhere is refused with EBUSY.
	static Result<FileLock> take(const std::string &path);
	~FileLock(); // removes the lock file, then lets go
	FileLock(FileLock &&other) noexcept;
	FileLock(const FileLock &) = delete;
	FileLock &operator=(const FileLock &) = delete;

	const std::string &path() const { return path_; }

private:
	FileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
	std::string path_;
	int fd_;
};

} // namespace zsv
