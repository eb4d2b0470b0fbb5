// image_restore.h: writing an image back onto a device. Only what is needed is written:
// runs of data as they are, holes (and all-zero blocks) as zeroed ranges, which the
// target is asked to deallocate (a discard that reads back as zeros) and which are written
// as zeros only where it cannot.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "tools/zsvctl/image_copy.h"
#include "tools/zsvctl/progress.h"
#include "tools/client/result.h"

namespace zsv {

struct RestoreSummary {
	std::uint64_t bytes = 0;       // the image's size, all of it restored
	std::uint64_t written = 0;     // bytes written as data
	std::uint64_t zeroed = 0;      // bytes made zeros
	std::uint64_t deallocated = 0; // of those, what the target deallocated (no data written)
};

// Copies all of image onto target_fd (a block device or a file at least image's size) from
// its start, then syncs it. cancel, when set, ends the restore with ECANCELED between units.
Result<RestoreSummary> restore_image(ByteSource &image, int target_fd, const std::string &target_name,
				     Progress &progress, const std::atomic<bool> *cancel = nullptr);

// Makes length bytes from offset of fd zeros, as cheaply as fd allows; whether they were
// deallocated rather than written.
Result<bool> zero_range(int fd, std::uint64_t offset, std::uint64_t length, const std::string &name);

} // namespace zsv
