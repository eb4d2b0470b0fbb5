// open_source.cpp: a regular file's size from fstat, a block device's from BLKGETSIZE64.
#include "tools/zsvctl/open_source.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace zsv {

// Finds how many bytes a descriptor offers and pairs that size with the open descriptor for
// reading.
Result<std::uint64_t> size_of(int fd, const std::string &name)
{
	struct stat st{};
	if (::fstat(fd, &st) != 0)
		return ClientError{"stat " + name, errno, {}};
	if (S_ISREG(st.st_mode))
		return static_cast<std::uint64_t>(st.st_size);
	// st_size does not give a block device's capacity, so the kernel is asked; a descriptor of
	// another kind, such as a pipe, fails here.
	std::uint64_t bytes = 0;
	if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0)
		return ClientError{"size " + name, errno, {}};
	return bytes;
}

Result<OpenSource> open_source(const std::string &path)
{
	Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (fd.get() < 0)
		return ClientError{"open " + path, errno, {}};
	Result<std::uint64_t> size = size_of(fd.get(), path);
	if (!size.ok())
		return size.error();
	// Built before fd is moved from, because get() must still return the open descriptor.
	FdSource source(fd.get(), size.value(), path);
	return OpenSource{std::move(fd), source};
}

} // namespace zsv
