// device_transport.cpp: ioctls on the control device node.
#include "tools/device_transport.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "driver/zsvdriver.h"

namespace zsv {
namespace {

static_assert(kDriverNotLoaded == ENXIO);

class DeviceTransport final : public Transport {
public:
	explicit DeviceTransport(int fd) : fd_(fd) {}
	~DeviceTransport() override { ::close(fd_); }
	DeviceTransport(const DeviceTransport &) = delete;
	DeviceTransport &operator=(const DeviceTransport &) = delete;

	long ioctl(unsigned int code, void *arg) override
	{
		long result = ::ioctl(fd_, code, arg);
		return result < 0 ? -errno : result;
	}

private:
	int fd_;
};

const dev_t kControlDevice = makedev(ZSV_CONTROL_MAJOR, 0);

ClientError system_error(const std::string &operation, int error, std::string detail = {})
{
	return ClientError{operation, error, std::move(detail)};
}

// Makes sure path is the control device node, creating it when missing.
Result<void> ensure_node(const std::string &path)
{
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0) {
		if (errno != ENOENT)
			return system_error("stat " + path, errno);
		// Another client may create it at the same moment; its node serves as well. The
		// mode is set again because mknod applies the umask.
		if (::mknod(path.c_str(), S_IFCHR | 0600, kControlDevice) == 0) {
			if (::chmod(path.c_str(), 0600) != 0)
				return system_error("chmod " + path, errno);
		} else if (errno != EEXIST) {
			return system_error("create " + path, errno);
		}
		if (::stat(path.c_str(), &st) != 0)
			return system_error("stat " + path, errno);
	}
	if (!S_ISCHR(st.st_mode) || st.st_rdev != kControlDevice)
		return system_error("open " + path, ENOTTY,
				    "not the zsvdriver control device (character device " +
					    std::to_string(ZSV_CONTROL_MAJOR) + ":0)");
	return {};
}

} // namespace

Result<std::unique_ptr<Transport>> open_control_node(const std::string &path)
{
	Result<void> node = ensure_node(path);
	if (!node.ok())
		return node.error();
	int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		int error = errno;
		return system_error("open " + path, error, error == kDriverNotLoaded ? kDriverNotLoadedText : "");
	}
	return std::unique_ptr<Transport>(std::make_unique<DeviceTransport>(fd));
}

} // namespace zsv
