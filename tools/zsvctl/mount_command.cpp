// mount_command.cpp: zsvctl mount: a running session's snapshot disk mounted read-only.
#include "tools/zsvctl/subcommands.h"

#include "driver/zsvdriver.h"
#include "tools/client/device_node.h"
#include "tools/client/device_transport.h"
#include "tools/zsvctl/command_failure.h"
#include "tools/zsvctl/snapshot_mount.h"

namespace zsv {

// Checks that the driver is present, makes sure the block node for the chosen snapshot id exists,
// then mounts it on the given directory. The first step that fails ends the command, so the
// success line and status 0 come only after a completed mount.
int mount_command(const MountOptions &options, std::ostream &out, std::ostream &err)
{
	if (!driver_loaded())
		return refuse(out, err, false, std::string(kDriverNotLoadedText) + "; there is no snapshot to mount", {});
	const std::string node = snapshot_node_path(options.id);
	if (Result<void> made = ensure_block_node(node, ZSV_CLONE_MAJOR, options.id); !made.ok())
		return fail(err, made.error());
	if (Result<void> mounted = mount_snapshot(node, options.dir); !mounted.ok())
		return fail(err, mounted.error());
	out << node << " mounted on " << options.dir << '\n';
	return 0;
}

} // namespace zsv
