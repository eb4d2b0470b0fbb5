// block_device_info.h: what zsvctl needs to know about a block device node before it
// snapshots it: its numbers, its kernel name, its size and whether its disk is driven by
// the multi-queue block layer (whose submit function the driver must be told about).
#pragma once
#include <cstdint>
#include <string>

#include "tools/client/result.h"

namespace zsv {

struct BlockDeviceInfo {
	int major = 0;
	int minor = 0;
	std::string name;          // the kernel's name, "vda1"
	std::uint64_t size = 0;    // bytes
	bool multi_queue = false;  // the disk (or the partition's disk) has an "mq" directory
};

// Reads path's numbers with stat and the rest from sysfs under sys_root ("/sys" on a real
// system; tests give a tree of their own).
Result<BlockDeviceInfo> inspect_block_device(const std::string &path, const std::string &sys_root = "/sys");

} // namespace zsv
