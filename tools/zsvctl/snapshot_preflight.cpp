// snapshot_preflight.cpp: the device's numbers from its node, its mounts from mountinfo,
// its partitions and holders from sysfs (/sys/dev/block/MAJ:MIN, a link into the device
// tree where a disk's partitions are its subfolders with a "partition" file).
#include "tools/zsvctl/snapshot_preflight.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "driver/zsvdriver.h"

namespace zsv {
namespace {

namespace fs = std::filesystem;

// Decides from /proc and /sys whether a device can be snapshotted, and words the refusal.
// check_snapshot_device compares the node's major and minor numbers with the parsed mount table;
// only when the device is not mounted does it search sysfs for mounted partitions and then
// holders, to name a better device. mount_points uses the same parser, while lies_on relies on
// stat alone. The roots in SystemPaths apply to the /proc and /sys reads, not to the device node.
std::string read_text(const std::string &path)
{
	std::ifstream in(path);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape(const std::string &field)
{
	std::string text;
	for (std::size_t i = 0; i < field.size(); i++) {
		// Needs three characters after the backslash; a shorter tail is copied as it stands.
		if (field[i] == '\\' && i + 3 < field.size()) {
			const std::string digits = field.substr(i + 1, 3);
			if (digits.find_first_not_of("01234567") == std::string::npos) {
				text += static_cast<char>(std::stoi(digits, nullptr, 8));
				// With the loop's own step this passes all four characters: "\040" is octal for 32
				// and becomes one blank.
				i += 3;
				continue;
			}
		}
		text += field[i];
	}
	return text;
}

// Prefers the DEVNAME line of uevent, because a sysfs folder name can differ from the node's path:
// sysfs writes "!" where the name has "/". The folder name is the fallback.
std::string dev_name(const fs::path &dir)
{
	std::ifstream uevent(dir / "uevent");
	std::string line;
	while (std::getline(uevent, line))
		if (line.starts_with("DEVNAME="))
			return "/dev/" + line.substr(8);
	return "/dev/" + dir.filename().string();
}

bool read_numbers(const fs::path &dev_file, unsigned &major_number, unsigned &minor_number)
{
	std::ifstream in(dev_file);
	char colon = 0;
	// The dev file holds text such as "8:1"; both numbers and the colon must be there.
	return static_cast<bool>(in >> major_number >> colon >> minor_number) && colon == ':';
}

// Returns the first match or null. The pointer goes into mounts, so it is good only while that
// vector lives unchanged.
const MountedFileSystem *find_mount(const std::vector<MountedFileSystem> &mounts, unsigned maj, unsigned min)
{
	for (const MountedFileSystem &mount : mounts)
		if (mount.major == maj && mount.minor == min)
			return &mount;
	return nullptr;
}

std::string joined(const std::vector<std::string> &names)
{
	std::string text;
	// The separator is chosen by position: three names give "a, b or c", two give "a or b", one
	// stands alone.
	for (std::size_t i = 0; i < names.size(); i++)
		text += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
	return text;
}

} // namespace

std::vector<MountedFileSystem> parse_mountinfo(const std::string &text)
{
	std::vector<MountedFileSystem> mounts;
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line)) {
		// id parent MAJ:MIN root mount-point options [optional fields...] - type source super-options
		std::istringstream fields(line);
		std::string id, parent, numbers, root, mount_point, field;
		if (!(fields >> id >> parent >> numbers >> root >> mount_point))
			continue;
		// The number of optional fields varies from line to line, so they are skipped up to the
		// lone "-", after which the type follows. Without a "-" the stream runs out, the read of
		// the type below fails and the line is dropped.
		while (fields >> field && field != "-")
			;
		MountedFileSystem mount;
		char colon = 0;
		std::istringstream pair(numbers);
		if (!(pair >> mount.major >> colon >> mount.minor) || colon != ':' || !(fields >> mount.type))
			continue;
		// Unescaped only after the split at blanks; doing it earlier would break a mount point
		// that contains a blank into two fields.
		mount.mount_point = unescape(mount_point);
		mounts.push_back(mount);
	}
	return mounts;
}

std::vector<std::string> mount_points(unsigned maj, unsigned min, const SystemPaths &paths)
{
	std::vector<std::string> places;
	for (const MountedFileSystem &mount : parse_mountinfo(read_text(paths.proc + "/self/mountinfo")))
		if (mount.major == maj && mount.minor == min)
			places.push_back(mount.mount_point);
	return places;
}

SnapshotCheck check_snapshot_device(const std::string &device, const SystemPaths &paths)
{
	const std::string cannot = "cannot snapshot " + device + ": ";
	struct stat st{};
	if (::stat(device.c_str(), &st) != 0)
		return {cannot + "no such device; give the device node of a mounted file system (see 'findmnt')"};
	if (!S_ISBLK(st.st_mode))
		return {cannot + "it is not a block device; give the device node of a mounted file system (see 'findmnt')"};
	const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
	// Tested before the mount table, so that a mounted snapshot is refused as well.
	if (maj == ZSV_CLONE_MAJOR)
		return {cannot + "it is a snapshot itself; snapshot the device it was taken of"};
	// Mounted here or in init's mount namespace (a service may run in a namespace of its own).
	const std::vector<MountedFileSystem> mounts =
		parse_mountinfo(read_text(paths.proc + "/self/mountinfo") + read_text(paths.proc + "/1/mountinfo"));
	// A mounted device passes here, before the searches below, which serve only to explain a
	// refusal.
	if (find_mount(mounts, maj, min))
		return {};
	std::error_code error;
	// The link is resolved to the folder in the device tree, whose subfolders include the disk's
	// partitions.
	const fs::path dir = fs::canonical(paths.sys + "/dev/block/" + std::to_string(maj) + ":" + std::to_string(min), error);
	if (error)
		return {}; // the kernel does not describe it here: the driver decides
	std::vector<std::string> mounted_partitions;
	for (const fs::directory_entry &entry : fs::directory_iterator(dir, error)) {
		unsigned part_major = 0, part_minor = 0;
		// Other subfolders, such as "queue", have no "partition" file and are passed over.
		// Partitions that are not mounted are left out of the advice too.
		if (fs::exists(entry.path() / "partition") && read_numbers(entry.path() / "dev", part_major, part_minor) &&
		    find_mount(mounts, part_major, part_minor))
			mounted_partitions.push_back(dev_name(entry.path()));
	}
	if (!mounted_partitions.empty())
		return {cannot + "it holds mounted partitions; snapshot " + joined(mounted_partitions) + " instead"};
	std::vector<std::string> holders;
	// Holders are devices stacked on this one, for instance a device-mapper volume. The entries
	// are links, resolved so that dev_name finds the holder's own uevent. A missing folder sets
	// error and the loop has no rounds.
	for (const fs::directory_entry &entry : fs::directory_iterator(dir / "holders", error))
		holders.push_back(dev_name(fs::canonical(entry.path(), error)));
	if (!holders.empty())
		return {cannot + "it is used by " + joined(holders) +
		       ", not by a mounted file system; snapshot the device that carries the file system instead"};
	// The one result with unmounted set: no mount, mounted partition or holder was found.
	return {cannot + "it is not mounted; the driver snapshots a mounted ext4 or XFS file system: mount it first", true};
}

std::string snapshot_obstacle(const std::string &device, const SystemPaths &paths)
{
	return check_snapshot_device(device, paths).obstacle;
}

bool lies_on(const std::string &path, const std::string &device)
{
	struct stat origin{}, place{};
	if (::stat(device.c_str(), &origin) != 0 || !S_ISBLK(origin.st_mode))
		return false;
	// The file itself when it exists, else the folder it would be created in.
	fs::path where = path;
	if (::stat(where.c_str(), &place) != 0) {
		where = fs::absolute(where).parent_path();
		if (::stat(where.c_str(), &place) != 0)
			return false;
	}
	// st_dev is the device that holds the file and st_rdev the device that the node stands for;
	// they are equal when path lies on that device's file system.
	return place.st_dev == origin.st_rdev;
}

} // namespace zsv
