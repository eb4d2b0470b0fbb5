// snapshot_mount.h: mounting a snapshot device with what its file system needs. The
// snapshot is a copy of a mounted volume: XFS refuses a second file system with the same
// UUID unless told "nouuid"; ext4 finds its journal in need of recovery and replays it,
// which the writable snapshot allows (the replay's writes land in the backing file). A
// read-only mount, of a snapshot or an image, replays nothing.
#pragma once
#include <span>
#include <string>

#include "tools/client/result.h"

namespace zsv {

struct MountChoice {
	std::string type;    // "ext4", "xfs"
	std::string options; // for mount(2)'s data argument
};

// The file system whose superblock starts bytes (the first 64 KiB of the device), and
// how to mount it; an error for one it does not know.
Result<MountChoice> choose_mount(std::span<const std::byte> head);

// Mounts snapshot device node on dir as choose_mount says.
Result<void> mount_snapshot(const std::string &node, const std::string &dir);

// How to mount the file system whose superblock starts head read-only so that nothing is
// written to its device: ext4 without its journal ("noload"), XFS without log recovery
// ("norecovery") and beside a mounted copy of itself ("nouuid").
Result<MountChoice> choose_read_only_mount(std::span<const std::byte> head);

// Mounts device node on dir read-only as choose_read_only_mount says.
Result<void> mount_read_only(const std::string &node, const std::string &dir);

} // namespace zsv
