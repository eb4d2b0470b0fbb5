// image_restore.cpp: the read, write-or-zero loop of a restore. Zeroing tries, in order,
// fallocate's hole punch (on a block device it unmaps the range and fails unless the
// device then reads zeros), BLKZEROOUT (the device's write-zeroes, or zero pages the kernel
// writes) and, on what is neither, plain writes of zeros.
#include "tools/zsvctl/image_restore.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace zsv {
namespace {

bool all_zero(std::span<const std::byte> bytes)
{
	return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// Writes from one shared buffer of zeros, made at the first call and never changed, so a long
// range takes no more memory: 2.5 MiB goes out as two full units and a half one.
Result<void> write_zeros(int fd, std::uint64_t offset, std::uint64_t length, const std::string &name)
{
	static const std::vector<std::byte> zeros(kCopyUnit);
	while (length > 0) {
		const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(length, zeros.size()));
		if (Result<void> written = write_all(fd, offset, std::span(zeros.data(), len), name); !written.ok())
			return written;
		offset += len;
		length -= len;
	}
	return {};
}

} // namespace

// True when the range was punched out, false when zeros were written by one of the other two ways;
// restore_image counts the former as deallocated. Either way the range reads as zeros afterwards.
Result<bool> zero_range(int fd, std::uint64_t offset, std::uint64_t length, const std::string &name)
{
	// The kernel accepts PUNCH_HOLE only together with KEEP_SIZE. The reason for a failure does
	// not matter here: the next way is tried.
	if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
			static_cast<off_t>(length)) == 0)
		return true;
	std::uint64_t range[2] = {offset, length};
	if (::ioctl(fd, BLKZEROOUT, range) == 0)
		return false;
	// These three mean that the request does not fit the target: not a block device, not
	// supported, or a range not aligned to its sectors. Plain writes can still work then, while an
	// error such as EIO is returned.
	if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL)
		return ClientError{"zero " + name, errno, "at byte " + std::to_string(offset)};
	Result<void> written = write_zeros(fd, offset, length, name);
	if (!written.ok())
		return written.error();
	return false;
}

// Unlike copy_image, this cannot skip zeros, since whatever the target held there before would
// remain. Data is written at once, while zeros are only noted and wait in zeros_from and
// zeros_length until data follows or the image ends.
Result<RestoreSummary> restore_image(ByteSource &image, int target_fd, const std::string &target_name,
				     Progress &progress, const std::atomic<bool> *cancel)
{
	RestoreSummary summary;
	summary.bytes = image.size();
	std::vector<std::byte> unit(kCopyUnit);
	// A run of zeros is zeroed once it ends, so that neighbouring units make one request.
	std::uint64_t zeros_from = 0, zeros_length = 0;
	// Zeroes the pending run, if there is one, and sets its length to 0 so that the next zeros
	// start a new run. The counts grow only after success, and deallocated is a part of zeroed,
	// not an addition to it.
	auto flush_zeros = [&]() -> Result<void> {
		if (zeros_length == 0)
			return {};
		Result<bool> zeroed = zero_range(target_fd, zeros_from, zeros_length, target_name);
		if (!zeroed.ok())
			return zeroed.error();
		summary.zeroed += zeros_length;
		if (zeroed.value())
			summary.deallocated += zeros_length;
		zeros_length = 0;
		return {};
	};
	for (std::uint64_t offset = 0; offset < image.size();) {
		if (cancel && cancel->load())
			return ClientError{"restore to " + target_name, ECANCELED, "interrupted"};
		const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyUnit, image.size() - offset));
		if (Result<void> r = image.read(offset, std::span(unit.data(), len)); !r.ok())
			return r.error();
		for (std::size_t at = 0; at < len;) {
			const std::size_t piece = std::min(kHoleUnit, len - at);
			const bool zero = all_zero(std::span(unit.data() + at, piece));
			std::size_t end = at + piece;
			// Extends the run while the next piece is of the same kind: pieces of data, data,
			// zero, zero give a write of 8192 bytes and then 8192 bytes of zeros.
			while (end < len && all_zero(std::span(unit.data() + end, std::min(kHoleUnit, len - end))) == zero)
				end += std::min(kHoleUnit, len - end);
			if (zero) {
				// The start is set only for a new run; later units just add to the length. Three
				// units of zeros at the start of the image become one request for offset 0, length
				// 3145728.
				if (zeros_length == 0)
					zeros_from = offset + at;
				zeros_length += end - at;
			} else {
				// The pending zeros must go out before this data: otherwise the next zeros would
				// be added to the old run, whose range would then cover the data written here.
				if (Result<void> flushed = flush_zeros(); !flushed.ok())
					return flushed.error();
				if (Result<void> w = write_all(target_fd, offset + at, std::span(unit.data() + at, end - at), target_name);
				    !w.ok())
					return w.error();
				summary.written += end - at;
			}
			at = end;
		}
		offset += len;
		progress.advance(offset);
	}
	// No data follows a run that reaches the end of the image, so it is zeroed here.
	if (Result<void> flushed = flush_zeros(); !flushed.ok())
		return flushed.error();
	if (::fsync(target_fd) != 0)
		return ClientError{"sync " + target_name, errno, {}};
	progress.finish();
	return summary;
}

} // namespace zsv
