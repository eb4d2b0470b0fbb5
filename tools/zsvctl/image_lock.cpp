// image_lock.cpp: the image's lock file and the removal of an interrupted run's files.
#include "tools/zsvctl/image_lock.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace zsv {

std::string lock_path(const std::string &image) { return image + ".lock"; }

Result<ImageLock> ImageLock::take(const std::string &image)
{
	const std::string path = lock_path(image);
	Result<FileLock> lock = FileLock::take(path);
	if (lock.ok())
		return ImageLock(std::move(lock).value());
	// Only a lock held elsewhere gets the advice to wait; other errors, such as a folder that
	// cannot be written, pass unchanged.
	if (lock.error().error == EBUSY)
		return ClientError{"lock " + image, EBUSY,
				   "another backup to it is running (it holds " + path + "); wait until it ends"};
	return lock.error();
}

std::vector<std::string> ImageLock::remove_leftovers(const std::vector<std::string> &paths) const
{
	std::vector<std::string> removed;
	for (const std::string &path : paths) {
		struct stat st{};
		// lstat does not follow links, so a symbolic link under one of these names is left in
		// place. Paths that are missing or cannot be removed are just absent from the result.
		if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
			removed.push_back(path);
	}
	return removed;
}

} // namespace zsv
