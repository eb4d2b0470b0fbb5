// image_copy.cpp: the read, hash, skip-or-write loop of a backup.
#include "tools/zsvctl/image_copy.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <vector>

#include "tools/zsvctl/sha256.h"

namespace zsv {
namespace {

bool all_zero(std::span<const std::byte> bytes)
{
	return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// Without a flag (null) the work cannot be cancelled.
bool cancelled(const std::atomic<bool> *cancel) { return cancel && cancel->load(); }

ClientError interrupted() { return ClientError{"copy", ECANCELED, "interrupted"}; }

} // namespace

// Repeats pread until the span is full, since one call may return less. The offset is given with
// each call, so the descriptor's own file position is neither used nor moved.
Result<void> FdSource::read(std::uint64_t offset, std::span<std::byte> bytes)
{
	std::size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return ClientError{"read " + name_, errno, "at byte " + std::to_string(offset + done)};
		// The end was reached before the span was full. pread sets no errno for this, so EIO
		// stands for it, with the byte where the data ended.
		if (n == 0)
			return ClientError{"read " + name_, EIO, "ends at byte " + std::to_string(offset + done)};
		done += static_cast<std::size_t>(n);
	}
	return {};
}

Result<void> write_all(int fd, std::uint64_t offset, std::span<const std::byte> bytes, const std::string &name)
{
	std::size_t done = 0;
	while (done < bytes.size()) {
		ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
		if (n < 0 && errno == EINTR)
			continue;
		// A write of 0 bytes is treated as an error too; going on would repeat it without end.
		if (n <= 0)
			return ClientError{"write " + name, n < 0 ? errno : EIO, "at byte " + std::to_string(offset + done)};
		done += static_cast<std::size_t>(n);
	}
	return {};
}

// out_fd must be empty, because pieces of zeros are skipped, not written: old data there would
// stay. On an error or a cancel the partly written file is left to the caller.
Result<CopySummary> copy_image(ByteSource &source, int out_fd, Progress &progress, const std::atomic<bool> *cancel)
{
	CopySummary summary;
	summary.bytes = source.size();
	Sha256 hash;
	std::vector<std::byte> unit(kCopyUnit);
	for (std::uint64_t offset = 0; offset < summary.bytes;) {
		if (cancelled(cancel))
			return interrupted();
		const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyUnit, summary.bytes - offset));
		std::span<std::byte> bytes(unit.data(), len);
		if (Result<void> read = source.read(offset, bytes); !read.ok())
			return read.error();
		// Hashes the whole unit, zeros included, before any are skipped; so the digest equals what
		// file_sha256 gets from the finished image, whose holes read as zeros.
		hash.update(bytes);
		// Each run of pieces with data goes out in one write; the file is empty, so a piece of
		// zeros is left a hole, which reads as zeros.
		for (std::size_t at = 0; at < len;) {
			auto piece_at = [&](std::size_t p) { return bytes.subspan(p, std::min(kHoleUnit, len - p)); };
			if (all_zero(piece_at(at))) {
				// May step past len when the last piece is short; the loop condition then ends the
				// unit.
				at += kHoleUnit;
				continue;
			}
			std::size_t end = at;
			while (end < len && !all_zero(piece_at(end)))
				end += kHoleUnit;
			// The steps are whole pieces, so end can overshoot: a last unit of 10000 bytes, all
			// data, gives 4096, 8192, 12288, cut back here to 10000.
			end = std::min(end, len);
			if (Result<void> wrote = write_all(out_fd, offset + at, bytes.subspan(at, end - at), "the image"); !wrote.ok())
				return wrote.error();
			summary.written += end - at;
			at = end;
		}
		offset += len;
		progress.advance(offset);
	}
	// Zeros at the end of the source were never written, so the file may still be too short; this
	// extends it with a hole to the full size.
	if (::ftruncate(out_fd, static_cast<off_t>(summary.bytes)) != 0)
		return ClientError{"size the image", errno, {}};
	// A write error may surface only when the data reaches the disk, so the summary is returned
	// only after the sync.
	if (::fsync(out_fd) != 0)
		return ClientError{"sync the image", errno, {}};
	progress.finish();
	summary.sha256 = hash.hex_digest();
	return summary;
}

Result<std::string> file_sha256(ByteSource &source, Progress &progress, const std::atomic<bool> *cancel)
{
	Sha256 hash;
	std::vector<std::byte> unit(kCopyUnit);
	// Reads in the same units as copy_image, but the digest does not depend on the unit size, only
	// on the order of the bytes.
	for (std::uint64_t offset = 0; offset < source.size();) {
		if (cancelled(cancel))
			return interrupted();
		const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyUnit, source.size() - offset));
		std::span<std::byte> bytes(unit.data(), len);
		if (Result<void> read = source.read(offset, bytes); !read.ok())
			return read.error();
		hash.update(bytes);
		offset += len;
		progress.advance(offset);
	}
	progress.finish();
	return hash.hex_digest();
}

} // namespace zsv
