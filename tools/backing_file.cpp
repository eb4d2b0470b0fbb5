// backing_file.cpp: creating the backing file exclusively and removing it only while its
// path still names the same inode.
#include "tools/backing_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zsv {

Result<BackingFile> BackingFile::create(const std::string &path)
{
	// O_EXCL with O_CREAT fails on any existing name, a symbolic link included.
	const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0) {
		const int error = errno;
		return ClientError{"create " + path, error,
				   error == EEXIST ? "the backing file must be a new file; the path exists already"
						   : "the backing file"};
	}
	struct stat created{};
	if (::fstat(fd, &created) != 0) {
		const int error = errno;
		::close(fd);
		::unlink(path.c_str());
		return ClientError{"create " + path, error, "the backing file"};
	}
	return BackingFile(path, fd, created.st_dev, created.st_ino);
}

BackingFile::BackingFile(BackingFile &&other) noexcept
	: path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_)
{
}

BackingFile::~BackingFile() { remove(); }

void BackingFile::remove()
{
	if (fd_ < 0)
		return;
	::close(std::exchange(fd_, -1));
	struct stat now{};
	if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_)
		::unlink(path_.c_str());
}

} // namespace zsv
