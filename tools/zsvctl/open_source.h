// open_source.h: an image or device opened read-only with its size, as a source to read.
#pragma once
#include <cstdint>
#include <string>

#include "tools/client/result.h"
#include "tools/zsvctl/fd.h"
#include "tools/zsvctl/image_copy.h"

namespace zsv {

// The size of an open block device or regular file.
Result<std::uint64_t> size_of(int fd, const std::string &name);

// An image or device opened read-only with its size known; source reads it while this lives.
struct OpenSource {
	Fd fd;
	FdSource source;
};

Result<OpenSource> open_source(const std::string &path);

} // namespace zsv
