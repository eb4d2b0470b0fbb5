// block_device_info.cpp: stat plus sysfs (/sys/dev/block/MAJ:MIN, its "size" in sectors,
// its "uevent" DEVNAME and the "mq" directory of the disk it belongs to).
#include "tools/client/block_device_info.h"

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace zsv {
namespace {

bool is_directory(const std::string &path)
{
	struct stat st{};
	return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string uevent_value(const std::string &dir, const std::string &key)
{
	std::ifstream uevent(dir + "/uevent");
	std::string line;
	while (std::getline(uevent, line))
		if (line.starts_with(key + "="))
			return line.substr(key.size() + 1);
	return {};
}

} // namespace

Result<BlockDeviceInfo> inspect_block_device(const std::string &path, const std::string &sys_root)
{
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0)
		return ClientError{"stat " + path, errno, {}};
	if (!S_ISBLK(st.st_mode))
		return ClientError{"inspect " + path, ENOTBLK, "not a block device"};
	BlockDeviceInfo info;
	info.major = static_cast<int>(major(st.st_rdev));
	info.minor = static_cast<int>(minor(st.st_rdev));
	const std::string dir = sys_root + "/dev/block/" + std::to_string(info.major) + ":" + std::to_string(info.minor);
	std::ifstream size(dir + "/size");
	std::uint64_t sectors = 0;
	if (!(size >> sectors))
		return ClientError{"read " + dir + "/size", ENOENT, "the kernel does not describe this device"};
	info.size = sectors * 512;
	info.name = uevent_value(dir, "DEVNAME");
	if (info.name.empty())
		info.name = path.substr(path.rfind('/') + 1);
	// A partition's queue is its disk's, one directory up.
	info.multi_queue = is_directory(dir + "/mq") || is_directory(dir + "/../mq");
	return info;
}

} // namespace zsv
