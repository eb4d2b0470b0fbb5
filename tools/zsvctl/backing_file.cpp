// backing_file.cpp: creating the backing file exclusively and removing it only while its
// path still names the same inode.
#include "tools/zsvctl/backing_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

Result<void> BackingFile::preallocate_on(dev_t origin, std::uint64_t origin_size)
{
	static constexpr std::uint64_t kSlot = 128 * 1024; // the driver's slot of one origin chunk
	static constexpr int kWriteZeroes = 0x80;           // FALLOC_FL_WRITE_ZEROES, Linux 6.17 on
	if (dev_ != origin)
		return {};
	struct statvfs fs{};
	if (::fstatvfs(fd_, &fs) != 0)
		return ClientError{"preallocate " + path_, errno, "the backing file"};
	std::uint64_t size = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize / 2;
	if (size > origin_size)
		size = origin_size;
	size -= size % kSlot;
	if (size == 0)
		return ClientError{"preallocate " + path_, ENOSPC, "no free space for a backing file on the snapshotted device"};
	// Blocks zeroed by the device and written, where the kernel and the device can: then the
	// session's writes change only data blocks. Otherwise unwritten blocks, which the file
	// system converts as copies land (metadata and log writes, preserved in turn).
	if (::fallocate(fd_, kWriteZeroes, 0, static_cast<off_t>(size)) != 0 &&
	    ::fallocate(fd_, 0, 0, static_cast<off_t>(size)) != 0)
		return ClientError{"preallocate " + path_, errno,
				   "a backing file on the snapshotted device must be allocated before the start"};
	// The start's freeze then finds the allocation written, so the snapshot holds it.
	if (::fsync(fd_) != 0)
		return ClientError{"preallocate " + path_, errno, "the backing file"};
	return {};
}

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
