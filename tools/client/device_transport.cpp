// device_transport.cpp: ioctls on the control device node.
#include "tools/client/device_transport.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <string>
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

	std::string module_instance() const override { return module_load_identity(); }

private:
	int fd_;
};

const dev_t kControlDevice = makedev(ZSV_CONTROL_MAJOR, 0);

ClientError system_error(const std::string &operation, int error, std::string detail = {})
{
	return ClientError{operation, error, std::move(detail)};
}

// Makes sure path is the control device node, creating it when missing and the module is loaded.
Result<void> ensure_node(const std::string &path, const std::string &proc_devices)
{
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0) {
		if (errno != ENOENT)
			return system_error("stat " + path, errno);
		if (!driver_loaded(proc_devices)) // a node made now would outlive the run and lead nowhere
			return system_error("open " + path, kDriverNotLoaded, kDriverNotLoadedText);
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

bool driver_loaded(const std::string &proc_devices)
{
	std::ifstream devices(proc_devices);
	if (!devices)
		return true;
	// "Character devices:" is followed by lines "<major> <name>" up to the next heading.
	const std::string wanted = std::to_string(ZSV_CONTROL_MAJOR) + " zsvdriver";
	std::string line;
	bool character = false;
	while (std::getline(devices, line)) {
		if (line.ends_with(":")) {
			character = line == "Character devices:";
			continue;
		}
		const std::size_t start = line.find_first_not_of(' ');
		if (character && start != std::string::npos && line.substr(start) == wanted)
			return true;
	}
	return false;
}

std::string module_load_identity(const std::string &proc, const std::string &sys)
{
	std::ifstream boot(proc + "/sys/kernel/random/boot_id");
	std::string boot_id;
	struct stat module{};
	if (!std::getline(boot, boot_id) || boot_id.empty() || ::stat((sys + "/module/zsvdriver").c_str(), &module) != 0)
		return {};
	return boot_id + "/" + std::to_string(module.st_ino);
}

Result<std::unique_ptr<Transport>> open_control_node(const std::string &path, const std::string &proc_devices)
{
	Result<void> node = ensure_node(path, proc_devices);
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
