// image_copy.h: copying a snapshot into an image file: sparse (all-zero blocks become
// holes), checksummed on the way, with progress, and stoppable between blocks.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tools/zsvctl/progress.h"
#include "tools/client/result.h"

namespace zsv {

// Where a copy reads from: the snapshot device, or a test's stand-in for it.
class ByteSource {
public:
	virtual ~ByteSource() = default;
	virtual std::uint64_t size() const = 0;
	// Fills bytes from offset; the error of a failed or short read.
	virtual Result<void> read(std::uint64_t offset, std::span<std::byte> bytes) = 0;
};

// A source over an open file or device descriptor (pread).
class FdSource final : public ByteSource {
public:
	FdSource(int fd, std::uint64_t size, std::string name) : fd_(fd), size_(size), name_(std::move(name)) {}
	std::uint64_t size() const override { return size_; }
	Result<void> read(std::uint64_t offset, std::span<std::byte> bytes) override;

private:
	int fd_;
	std::uint64_t size_;
	std::string name_;
};

inline constexpr std::size_t kCopyUnit = 1 << 20;   // bytes read at once
inline constexpr std::size_t kHoleUnit = 4096;      // the granularity of holes in the image

struct CopySummary {
	std::string sha256;          // of the whole image, holes read as zeros
	std::uint64_t bytes = 0;     // the image's size
	std::uint64_t written = 0;   // bytes that are not holes
};

// Copies all of source into out_fd (an empty regular file, left at source's size).
// cancel, when set, ends the copy with ECANCELED at the next unit.
Result<CopySummary> copy_image(ByteSource &source, int out_fd, Progress &progress,
			       const std::atomic<bool> *cancel = nullptr);

// SHA-256 of a whole file (verify's half of the checksum), with progress.
Result<std::string> file_sha256(ByteSource &source, Progress &progress, const std::atomic<bool> *cancel = nullptr);

// Writes buf at offset of fd fully, retrying short writes.
Result<void> write_all(int fd, std::uint64_t offset, std::span<const std::byte> bytes, const std::string &name);

} // namespace zsv
