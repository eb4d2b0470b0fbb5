// image_files_compare.cpp: the mount namespace, the two read-only mounts, the list of
// differences.
#include "tools/zsvctl/image_files_compare.h"

#include <cerrno>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/zsvctl/command_failure.h"
#include "tools/zsvctl/file_tree_compare.h"
#include "tools/zsvctl/loop_device.h"
#include "tools/zsvctl/snapshot_mount.h"

namespace zsv {
namespace {

constexpr std::size_t kShownDifferences = 20;

// A folder for each tree in a fresh one under /tmp; at the end of the scope whatever is
// mounted on them is unmounted and the folders are removed.
class MountPoints {
public:
	Result<void> make()
	{
		char base[] = "/tmp/zsvctl-verify-XXXXXX";
		if (!::mkdtemp(base))
			return ClientError{"make a folder under /tmp", errno, {}};
		base_ = base;
		for (const std::string &dir : {image(), snapshot()})
			if (::mkdir(dir.c_str(), 0700) != 0)
				return ClientError{"make " + dir, errno, {}};
		return {};
	}
	~MountPoints()
	{
		if (base_.empty())
			return;
		// each may hold nothing: a failed unmount or removal leaves no more to do
		for (const std::string &dir : {image(), snapshot()}) {
			(void)::umount2(dir.c_str(), MNT_DETACH);
			(void)::rmdir(dir.c_str());
		}
		(void)::rmdir(base_.c_str());
	}
	std::string image() const { return base_ + "/image"; }
	std::string snapshot() const { return base_ + "/snapshot"; }

private:
	std::string base_;
};

} // namespace

int compare_image_files(const std::string &image_path, const std::string &node, const std::string &label,
			std::ostream &err)
{
	if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return fail(err, ClientError{"make a mount namespace of its own", errno, {}});
	Result<LoopDevice> loop = LoopDevice::attach_read_only(image_path);
	if (!loop.ok())
		return fail(err, loop.error());
	MountPoints dirs;
	if (Result<void> made = dirs.make(); !made.ok())
		return fail(err, made.error());
	if (Result<void> mounted = mount_read_only(loop.value().node(), dirs.image()); !mounted.ok())
		return fail(err, mounted.error());
	if (Result<void> mounted = mount_read_only(node, dirs.snapshot()); !mounted.ok())
		return fail(err, mounted.error());
	Result<std::vector<TreeDifference>> found = compare_trees(dirs.image(), dirs.snapshot(), kShownDifferences + 1);
	if (!found.ok())
		return fail(err, found.error());
	const std::vector<TreeDifference> &differences = found.value();
	if (differences.empty())
		return 0;
	err << "zsvctl: the files of " << image_path << " differ from those of " << label << ":\n";
	for (std::size_t i = 0; i < differences.size() && i < kShownDifferences; i++)
		err << "  " << differences[i].path << ": " << differences[i].what << "\n";
	if (differences.size() > kShownDifferences)
		err << "  and more: the comparison stops after " << kShownDifferences << "\n";
	return 1;
}

} // namespace zsv
