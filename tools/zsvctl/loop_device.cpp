// loop_device.cpp: LOOP_CTL_GET_FREE and LOOP_CONFIGURE, the way losetup binds a file.
#include "tools/zsvctl/loop_device.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utility>

#include "tools/zsvctl/fd.h"

namespace zsv {

Result<LoopDevice> LoopDevice::attach_read_only(const std::string &path)
{
	Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (file.get() < 0)
		return ClientError{"open " + path, errno, {}};
	Fd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
	if (control.get() < 0)
		return ClientError{"open /dev/loop-control", errno, "is the loop module loaded?"};
	// another program may take the free device first: then ask again
	for (int attempt = 0; attempt < 16; attempt++) {
		const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
		if (number < 0)
			return ClientError{"find a free loop device", errno, {}};
		std::string node = "/dev/loop" + std::to_string(number);
		const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return ClientError{"open " + node, errno, {}};
		loop_config config{};
		config.fd = static_cast<unsigned>(file.get());
		config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
		if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0)
			return LoopDevice(fd, std::move(node));
		const int error = errno;
		::close(fd);
		if (error != EBUSY)
			return ClientError{"bind " + path + " to " + node, error, {}};
	}
	return ClientError{"bind " + path + " to a loop device", EBUSY, "every free one was taken meanwhile"};
}

LoopDevice::LoopDevice(LoopDevice &&other) noexcept : fd_(std::exchange(other.fd_, -1)), node_(std::move(other.node_)) {}

LoopDevice::~LoopDevice()
{
	if (fd_ < 0)
		return;
	// Unbinds it now when nothing mounts it, else when the last mount goes (the autoclear
	// flag); either way there is nothing more to do, so the result is not looked at.
	(void)::ioctl(fd_, LOOP_CLR_FD, 0);
	::close(fd_);
}

} // namespace zsv
