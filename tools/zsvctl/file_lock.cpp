// file_lock.cpp: open, flock, then check that the locked file is still the one at the path
// (a holder that ended removed it meanwhile: lock the new one instead), so that the lock
// file can be removed at the end without two holders locking different files.
#include "tools/zsvctl/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zsv {

Result<FileLock> FileLock::take(const std::string &path)
{
	for (;;) {
		const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
		if (fd < 0)
			return ClientError{"create " + path, errno, {}};
		if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
			const int error = errno;
			::close(fd);
			return ClientError{"lock " + path, error == EWOULDBLOCK ? EBUSY : error, {}};
		}
		struct stat locked{}, named{};
		if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
		    locked.st_ino == named.st_ino)
			return FileLock(path, fd);
		::close(fd);
	}
}

FileLock::FileLock(FileLock &&other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock::~FileLock()
{
	if (fd_ < 0)
		return;
	::unlink(path_.c_str());
	::close(fd_);
}

} // namespace zsv
