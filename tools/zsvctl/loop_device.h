// loop_device.h: an image file presented read-only as a block device (a loop device), so
// that its file system can be mounted; the device goes with its last user.
#pragma once
#include <string>

#include "tools/client/result.h"

namespace zsv {

class LoopDevice {
public:
	// A free loop device bound to the file at path, read-only. It detaches itself once the
	// last mount of it goes (and at the latest with this object).
	static Result<LoopDevice> attach_read_only(const std::string &path);

	LoopDevice(LoopDevice &&other) noexcept;
	LoopDevice(const LoopDevice &) = delete;
	LoopDevice &operator=(const LoopDevice &) = delete;
	~LoopDevice();

	const std::string &node() const { return node_; }

private:
	LoopDevice(int fd, std::string node) : fd_(fd), node_(std::move(node)) {}
	int fd_;
	std::string node_;
};

} // namespace zsv
