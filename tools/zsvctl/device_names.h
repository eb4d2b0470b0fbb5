// device_names.h: names of devices that outlive a boot, for the agent's state and status.
// MAJ:MIN numbers are handed out anew at each boot (and to each new device-mapper
// volume), so they say little once written down: a device is named by its file system's
// UUID, read from the ext4 or XFS superblock, or by its /dev/disk/by-id link.
#pragma once
#include <string>

#include "tools/zsvctl/snapshot_preflight.h"

namespace zsv {

// The file system's UUID ("3e6be9de-8139-11d1-9106-a43f08d823a6") of an ext4 or XFS
// superblock at path; empty when it is neither or cannot be read.
std::string filesystem_uuid(const std::string &path);

// "uuid:UUID" or "id:NAME" for device major:minor, found through sysfs and dev_root;
// empty when it has neither.
std::string stable_device_name(unsigned major, unsigned minor, const SystemPaths &paths = {},
			       const std::string &dev_root = "/dev");

} // namespace zsv
