// snapshot_mount.cpp: superblock magics and the mount(2) call.
#include "tools/zsvctl/snapshot_mount.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace zsv {
namespace {

// Recognises a file system by the magic bytes at the start of a device and mounts it with options
// to match. mount_snapshot and mount_read_only differ only in the flags and the chooser they pass
// to mount_as_chosen, which reads the head of the node, lets the chooser pick type and options,
// and calls mount(2).
constexpr std::size_t kHeadBytes = 64 * 1024;
constexpr std::size_t kExtMagicOffset = 1024 + 56; // s_magic in the superblock at 1024
constexpr std::size_t kXfsMagicOffset = 0;

bool has_bytes(std::span<const std::byte> head, std::size_t offset, std::initializer_list<unsigned char> magic)
{
	// A head too short for the magic counts as no match: the ext4 one needs 1080 + 2 = 1082 bytes.
	if (head.size() < offset + magic.size())
		return false;
	std::size_t i = offset;
	for (unsigned char m : magic)
		if (head[i++] != std::byte{m})
			return false;
	return true;
}

} // namespace

Result<MountChoice> choose_mount(std::span<const std::byte> head)
{
	if (has_bytes(head, kXfsMagicOffset, {'X', 'F', 'S', 'B'}))
		return MountChoice{"xfs", "nouuid"};
	// The magic number 0xEF53 is stored little-endian, so 0x53 comes first.
	if (has_bytes(head, kExtMagicOffset, {0x53, 0xef}))
		return MountChoice{"ext4", ""};
	return ClientError{"recognise the file system", EINVAL, "neither ext4 nor XFS"};
}

Result<MountChoice> choose_read_only_mount(std::span<const std::byte> head)
{
	Result<MountChoice> choice = choose_mount(head);
	if (!choice.ok())
		return choice;
	// Builds on choose_mount's type but replaces its options: "nouuid" has to be repeated for XFS,
	// and whatever is not XFS here is ext4.
	return MountChoice{choice.value().type, choice.value().type == "xfs" ? "nouuid,norecovery" : "noload"};
}

namespace {

// Mounts node on dir with flags as choose says for the superblock node starts with.
Result<void> mount_as_chosen(const std::string &node, const std::string &dir, unsigned long flags,
			     Result<MountChoice> (*choose)(std::span<const std::byte>))
{
	const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		// Saved at once, since building the message strings may change errno.
		const int error = errno;
		return ClientError{"open " + node, error,
				   error == EACCES ? "only the processes started inside its 'zsvctl snapshot' may open it"
						   : ""};
	}
	std::vector<std::byte> head(kHeadBytes);
	const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
	// Kept before close, which can overwrite the errno left by pread.
	const int read_error = errno;
	::close(fd);
	if (n < 0)
		return ClientError{"read " + node, read_error, {}};
	// A device smaller than 64 KiB gives a short read. Cutting the buffer to n keeps its zero
	// filling from being taken for device content.
	head.resize(static_cast<std::size_t>(n));
	Result<MountChoice> choice = choose(head);
	// The chooser knows only bytes, so its error is rebuilt here with the node's name.
	if (!choice.ok())
		return ClientError{"mount " + node, choice.error().error, choice.error().detail};
	const MountChoice &c = choice.value();
	// An empty option string is passed as a null data argument. On failure the detail shows what
	// was tried, such as "xfs -o nouuid".
	if (::mount(node.c_str(), dir.c_str(), c.type.c_str(), flags, c.options.empty() ? nullptr : c.options.c_str()) != 0)
		return ClientError{"mount " + node + " on " + dir, errno, c.type + (c.options.empty() ? "" : " -o " + c.options)};
	return {};
}

} // namespace

Result<void> mount_snapshot(const std::string &node, const std::string &dir)
{
	return mount_as_chosen(node, dir, 0, choose_mount);
}

Result<void> mount_read_only(const std::string &node, const std::string &dir)
{
	return mount_as_chosen(node, dir, MS_RDONLY, choose_read_only_mount);
}

} // namespace zsv
