// snapshot_preflight.h: what zsvctl checks before it asks for a snapshot, so that a
// refusal says what is wrong and what to do in one line instead of the driver's failed
// start: the module loaded (else nothing is created, not even /dev/zsvdriver), DEVICE a
// block device carrying a mounted file system (not a snapshot itself, not a whole disk
// whose partitions are the mounted ones, not a device held by another driver). It reads
// /proc and /sys, whose roots tests give.
#pragma once
#include <string>
#include <vector>

namespace zsv {

struct SystemPaths {
	std::string proc = "/proc";
	std::string sys = "/sys";
};

// A mounted file system as /proc/self/mountinfo lists it.
struct MountedFileSystem {
	unsigned major = 0;
	unsigned minor = 0;
	std::string mount_point;
	std::string type;
};
std::vector<MountedFileSystem> parse_mountinfo(const std::string &text);
// Where device major:minor is mounted now, in mount order.
std::vector<std::string> mount_points(unsigned major, unsigned minor, const SystemPaths &paths = {});

// What the checks found about a snapshot of device: why it cannot start ("cannot snapshot
// /dev/vda: it holds mounted partitions; snapshot /dev/vda1 instead"), empty when nothing
// the tool can see stands in the way; and whether that is only that nothing mounts or holds
// the device, which a backup then reads directly instead, holding it exclusively.
struct SnapshotCheck {
	std::string obstacle;
	bool unmounted = false;
};
SnapshotCheck check_snapshot_device(const std::string &device, const SystemPaths &paths = {});

// check_snapshot_device's obstacle alone.
std::string snapshot_obstacle(const std::string &device, const SystemPaths &paths = {});

// Whether path (a file, or one to be created) lies on the file system of device.
bool lies_on(const std::string &path, const std::string &device);

} // namespace zsv
