// subcommands.h: the subcommands that work on a snapshot (snapshot, backup, verify, mount),
// on an image (restore) and the agent, one file each; system_workflows() hands them to the
// command line.
#pragma once
#include <ostream>

#include "tools/zsvctl/workflows.h"

namespace zsv {

// Each returns zsvctl's exit code; out gets the results, err one-line errors and progress.
int snapshot_command(const SnapshotOptions &options, std::ostream &out, std::ostream &err);
int backup_command(const BackupOptions &options, std::ostream &out, std::ostream &err);
// What backup runs for a device that nothing mounts or holds: a full copy read directly while
// it is held exclusively (tests give it a regular file).
int back_up_held_device(const BackupOptions &options, std::ostream &out, std::ostream &err);
int verify_command(const VerifyOptions &options, std::ostream &out, std::ostream &err);
int restore_command(const RestoreOptions &options, std::ostream &out, std::ostream &err);
int mount_command(const MountOptions &options, std::ostream &out, std::ostream &err);
int agent_command(const AgentOptions &options, std::ostream &out, std::ostream &err);

} // namespace zsv
