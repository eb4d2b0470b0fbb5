// image_versions.cpp: FICLONE into a new file, and the versions renamed up one by one from
// the oldest, their checksum files written anew for their new names.
#include "tools/zsvctl/image_versions.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "tools/zsvctl/checksum_file.h"
#include "tools/zsvctl/fd.h"

namespace zsv {
namespace {

namespace fs = std::filesystem;

// The errors FICLONE gives on a file system that cannot share blocks, or across two.
bool cannot_share(int error) { return error == EOPNOTSUPP || error == ENOTTY || error == EXDEV || error == EINVAL; }

// Keeps the original error number, so a caller can still see why sharing failed behind the advice.
ClientError no_reflinks(const std::string &image, int error)
{
	return ClientError{"keep earlier versions of " + image, error,
			   "its file system does not share blocks between files (reflinks); keep the image on XFS or "
			   "btrfs for --keep, or back up without it"};
}

// to, a new file sharing every block of from.
Result<void> clone(const std::string &from, const std::string &to)
{
	Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
	if (in.get() < 0)
		return ClientError{"open " + from, errno, {}};
	// An existing file of that name is emptied first, so a copy left by an interrupted run is
	// replaced.
	Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
	if (out.get() < 0)
		return ClientError{"create " + to, errno, {}};
	if (::ioctl(out.get(), FICLONE, in.get()) != 0 || ::fsync(out.get()) != 0) {
		// Saved before unlink, which may set errno itself. The half-made copy is removed so that
		// keep_set_aside cannot take it for a version.
		const int error = errno;
		::unlink(to.c_str());
		return cannot_share(error) ? no_reflinks(from, error) : ClientError{"clone " + from, error, {}};
	}
	return {};
}

// Renames a version with its checksum file, whose line names the file.
Result<void> move_version(const std::string &from, const std::string &to)
{
	// Read before the rename, while the checksum file still goes by the old name. A version
	// without a readable checksum is moved all the same and simply has none afterwards.
	Result<std::string> sha256 = read_checksum_file(from);
	if (std::rename(from.c_str(), to.c_str()) != 0)
		return ClientError{"rename " + from, errno, {}};
	::unlink(checksum_path(from).c_str());
	::unlink(checksum_path(to).c_str());
	return sha256.ok() ? write_checksum_file(to, sha256.value()) : Result<void>{};
}

} // namespace

std::string version_path(const std::string &image, unsigned n) { return image + "." + std::to_string(n); }
std::string set_aside_path(const std::string &image) { return image + ".keep.new"; }

Result<void> check_reflinks(const std::string &image)
{
	// Made absolute so that a bare name has a folder too: "disk.img" in /srv gives "/srv".
	const std::string dir = fs::absolute(image).parent_path().string();
	std::string probe = dir + "/.zsv-reflink-XXXXXX";
	// mkstemp replaces the X's inside probe, which from here on holds the real file name.
	Fd fd(::mkstemp(probe.data()));
	if (fd.get() < 0)
		return ClientError{"create a file in " + dir, errno, {}};
	// Gives the probe a block of data, so that the clone has something to share.
	const std::vector<char> block(4096, 'z');
	const bool written = ::write(fd.get(), block.data(), block.size()) == static_cast<ssize_t>(block.size());
	const int error = errno;
	Result<void> cloned = written ? clone(probe, probe + ".clone") : ClientError{"write " + probe, error, {}};
	::unlink(probe.c_str());
	::unlink((probe + ".clone").c_str());
	// clone names the probe file in its error; this builds it again with the image's name, which
	// the user knows.
	if (!cloned.ok() && cannot_share(cloned.error().error))
		return no_reflinks(image, cloned.error().error);
	return cloned;
}

Result<void> set_aside(const std::string &image)
{
	if (::access(image.c_str(), F_OK) != 0)
		return {};
	return clone(image, set_aside_path(image));
}

// With keep 3, IMAGE.3 is deleted, 2 becomes 3, 1 becomes 2 and the copy becomes 1. keep must be
// at least 1, because keep - 1 is unsigned and would wrap for 0.
Result<bool> keep_set_aside(const std::string &image, unsigned keep, const std::string &sha256)
{
	const std::string aside = set_aside_path(image);
	if (::access(aside.c_str(), F_OK) != 0)
		return false;
	::unlink(version_path(image, keep).c_str());
	::unlink(checksum_path(version_path(image, keep)).c_str());
	// Goes from the highest number down so that each rename lands on a name already vacated;
	// upwards, 1 would overwrite 2. Missing numbers are skipped.
	for (unsigned n = keep - 1; n >= 1; n--)
		if (::access(version_path(image, n).c_str(), F_OK) == 0)
			if (Result<void> moved = move_version(version_path(image, n), version_path(image, n + 1)); !moved.ok())
				return moved.error();
	if (std::rename(aside.c_str(), version_path(image, 1).c_str()) != 0)
		return ClientError{"rename " + aside, errno, {}};
	// An empty sha256 means no checksum is known, and none is written for IMAGE.1.
	if (!sha256.empty())
		if (Result<void> sum = write_checksum_file(version_path(image, 1), sha256); !sum.ok())
			return sum.error();
	return true;
}

} // namespace zsv
