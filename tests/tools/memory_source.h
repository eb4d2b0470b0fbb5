// memory_source.h: a device stand-in in memory for the image copy, update and restore tests,
// which can be made to fail at one byte or after a number of reads.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/zsvctl/image_copy.h"

namespace zsv {

class MemorySource final : public ByteSource {
public:
	explicit MemorySource(std::vector<std::byte> bytes) : bytes_(std::move(bytes)) {}
	std::uint64_t size() const override { return bytes_.size(); }
	Result<void> read(std::uint64_t offset, std::span<std::byte> out) override
	{
		if (offset <= fail_at_ && fail_at_ < offset + out.size())
			return ClientError{"read zsv1", 5, "at byte " + std::to_string(offset)};
		if (reads_left_-- == 0)
			return ClientError{"read zsv1", 5, {}};
		std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
		return {};
	}
	std::uint64_t fail_at_ = ~0ULL; // a read that covers this byte fails
	int reads_left_ = 1 << 30;      // the reads that succeed before one fails

private:
	std::vector<std::byte> bytes_;
};

} // namespace zsv
