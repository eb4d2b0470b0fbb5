// device_names.cpp: ext4 keeps its superblock at byte 1024 (magic 0xEF53 at 0x38, UUID at
// 0x68), XFS at byte 0 (magic "XFSB", UUID at 32); the device node is /dev/DEVNAME of
// sysfs's uevent, and by-id links are matched by the numbers they point to.
#include "tools/zsvctl/device_names.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace zsv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kExt4Superblock = 1024;
constexpr std::size_t kExt4Magic = 0x38;
constexpr std::size_t kExt4Uuid = 0x68;
constexpr std::size_t kXfsUuid = 32;
constexpr std::size_t kProbeBytes = kExt4Superblock + kExt4Uuid + 16;

std::string format_uuid(const unsigned char *bytes)
{
	std::string text;
	char hex[3];
	for (int i = 0; i < 16; i++) {
		if (i == 4 || i == 6 || i == 8 || i == 10)
			text += '-';
		std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
		text += hex;
	}
	return text;
}

bool all_zero(const unsigned char *bytes)
{
	return std::all_of(bytes, bytes + 16, [](unsigned char b) { return b == 0; });
}

std::string node_of(unsigned maj, unsigned min, const SystemPaths &paths, const std::string &dev_root)
{
	std::ifstream uevent(paths.sys + "/dev/block/" + std::to_string(maj) + ":" + std::to_string(min) + "/uevent");
	std::string line;
	while (std::getline(uevent, line)) {
		if (!line.starts_with("DEVNAME="))
			continue;
		// A node of that name with other numbers is not this device.
		const std::string node = dev_root + "/" + line.substr(8);
		struct stat st{};
		if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == maj && minor(st.st_rdev) == min)
			return node;
	}
	return {};
}

std::string by_id_name(unsigned maj, unsigned min, const std::string &dev_root)
{
	std::error_code error;
	std::vector<std::string> names;
	for (const fs::directory_entry &entry : fs::directory_iterator(dev_root + "/disk/by-id", error)) {
		struct stat st{};
		if (::stat(entry.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && major(st.st_rdev) == maj &&
		    minor(st.st_rdev) == min)
			names.push_back(entry.path().filename().string());
	}
	// Several links name one device (by bus, by WWN): the first in order, so it is the same each time.
	std::sort(names.begin(), names.end());
	return names.empty() ? std::string() : names.front();
}

} // namespace

std::string filesystem_uuid(const std::string &path)
{
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	std::array<unsigned char, kProbeBytes> head{};
	const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
	::close(fd);
	if (got != static_cast<ssize_t>(head.size()))
		return {};
	const unsigned char *ext4 = head.data() + kExt4Superblock;
	if (ext4[kExt4Magic] == 0x53 && ext4[kExt4Magic + 1] == 0xef && !all_zero(ext4 + kExt4Uuid))
		return format_uuid(ext4 + kExt4Uuid);
	if (head[0] == 'X' && head[1] == 'F' && head[2] == 'S' && head[3] == 'B' && !all_zero(head.data() + kXfsUuid))
		return format_uuid(head.data() + kXfsUuid);
	return {};
}

std::string stable_device_name(unsigned major_number, unsigned minor_number, const SystemPaths &paths,
			       const std::string &dev_root)
{
	const std::string node = node_of(major_number, minor_number, paths, dev_root);
	if (!node.empty())
		if (std::string uuid = filesystem_uuid(node); !uuid.empty())
			return "uuid:" + uuid;
	if (std::string id = by_id_name(major_number, minor_number, dev_root); !id.empty())
		return "id:" + id;
	return {};
}

} // namespace zsv
