// device_node.cpp: mknod when the node is missing, with a recheck for a racing creator.
#include "tools/client/device_node.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace zsv {

std::string snapshot_node_path(int id, const std::string &dev_dir)
{
	return dev_dir + "/zsv" + std::to_string(id);
}

Result<void> ensure_block_node(const std::string &path, int major, int minor)
{
	const dev_t wanted = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0) {
		if (errno != ENOENT)
			return ClientError{"stat " + path, errno, {}};
		// udev may create it at the same moment; its node serves as well.
		if (::mknod(path.c_str(), S_IFBLK | 0600, wanted) != 0 && errno != EEXIST)
			return ClientError{"create " + path, errno, {}};
		if (::stat(path.c_str(), &st) != 0)
			return ClientError{"stat " + path, errno, {}};
	}
	if (!S_ISBLK(st.st_mode) || st.st_rdev != wanted)
		return ClientError{"use " + path, EEXIST,
				   "exists but is not block device " + std::to_string(major) + ":" + std::to_string(minor)};
	return {};
}

} // namespace zsv
