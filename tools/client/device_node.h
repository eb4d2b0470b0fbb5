// device_node.h: making sure a device node exists with the right numbers. The driver's
// snapshot disks appear as /dev/zsvN only where udev (or devtmpfs) makes them, which a
// minimal system may not do.
#pragma once
#include <string>

#include "tools/client/result.h"

namespace zsv {

// "/dev/zsv" followed by the session id.
std::string snapshot_node_path(int id, const std::string &dev_dir = "/dev");

// Creates block device node path (major:minor, mode 0600) when missing; refuses a node
// that exists with other numbers or of another kind rather than use it.
Result<void> ensure_block_node(const std::string &path, int major, int minor);

} // namespace zsv
