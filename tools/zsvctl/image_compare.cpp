// image_compare.cpp: both read a copy unit at a time, with progress, stopping when the job is
// cancelled.
#include "tools/zsvctl/image_compare.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "tools/zsvctl/command_failure.h"
#include "tools/zsvctl/open_source.h"
#include "tools/zsvctl/progress.h"
#include "tools/zsvctl/session_process.h"

namespace zsv {

// Returns 0 when both hold the same bytes and 1 when size or content differs; a failure to open or
// read, or a cancelled job, goes through fail() instead.
int compare_image(const std::string &image_path, const std::string &node, const std::string &label, std::ostream &err)
{
	Result<OpenSource> opened_image = open_source(image_path);
	if (!opened_image.ok())
		return fail(err, opened_image.error());
	Result<OpenSource> opened_device = open_source(node);
	if (!opened_device.ok())
		return fail(err, opened_device.error());
	// These refer into the two Results above, which must stay in scope as long as the sources are
	// read.
	FdSource &image = opened_image.value().source;
	FdSource &device = opened_device.value().source;
	// Must come before the loop, which runs to the image's size only and would miss anything the
	// device holds beyond it.
	if (image.size() != device.size()) {
		err << "zsvctl: " << image_path << " holds " << image.size() << " bytes, " << label << " " << device.size()
		    << '\n';
		return 1;
	}
	Progress progress(err, ::isatty(STDERR_FILENO) == 1, image.size(), steady_seconds);
	std::vector<std::byte> a(kCopyUnit), b(kCopyUnit);
	for (std::uint64_t offset = 0; offset < image.size();) {
		if (job_cancelled())
			return fail(err, ClientError{"verify", ECANCELED, "interrupted"});
		const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyUnit, image.size() - offset));
		if (Result<void> r = image.read(offset, std::span(a.data(), len)); !r.ok())
			return fail(err, r.error());
		if (Result<void> r = device.read(offset, std::span(b.data(), len)); !r.ok())
			return fail(err, r.error());
		if (std::memcmp(a.data(), b.data(), len) != 0) {
			std::size_t at = 0;
			// Needs no bound: memcmp has just found a difference within len. A difference at index
			// 5 of the second unit is reported as byte 1048576 + 5 = 1048581.
			while (a[at] == b[at])
				at++;
			err << "zsvctl: " << image_path << " differs from " << label << " at byte " << offset + at << '\n';
			return 1;
		}
		offset += len;
		progress.advance(offset);
	}
	progress.finish();
	return 0;
}

} // namespace zsv
