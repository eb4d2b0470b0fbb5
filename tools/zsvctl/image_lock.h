// image_lock.h: a backup's hold on its IMAGE for the whole run. Two backups to the same
// IMAGE at once would share IMAGE.partial, IMAGE.cow and IMAGE.journal; the lock on
// IMAGE.lock, inherited by the session and job processes, lets only one run, and tells
// its holder that whatever of those files it finds was left by a run that was interrupted.
#pragma once
#include <string>
#include <vector>

#include "tools/zsvctl/file_lock.h"
#include "tools/client/result.h"

namespace zsv {

std::string lock_path(const std::string &image);

class ImageLock {
public:
	// Takes the lock without waiting; a held one is refused with what to do.
	static Result<ImageLock> take(const std::string &image);

	// Removes those of paths that are regular files (what an interrupted run left: only
	// the holder may, and only of the names zsvctl itself gives); the paths removed.
	std::vector<std::string> remove_leftovers(const std::vector<std::string> &paths) const;

private:
	explicit ImageLock(FileLock lock) : lock_(std::move(lock)) {}
	FileLock lock_;
};

} // namespace zsv
