// workflows.h: the subcommands that work on a snapshot (snapshot, backup, verify, mount),
// on an image (restore) and the agent, as the command line hands them over once their
// arguments are checked. The command line takes them as a table of functions so that its
// tests see what it would run.
#pragma once
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace zsv {

struct SnapshotOptions {
	std::string device;
	std::string cow_file;
	bool change_tracking = false;
	std::vector<std::string> command; // COMMAND and its arguments
};

struct BackupOptions {
	std::string device;
	std::string image;
	std::string cow_file;     // default: IMAGE.cow
	bool incremental = false; // copy only what changed since the image's last backup
	bool verify = false;      // then compare the image with the snapshot it came from
	std::string state_dir;    // the agent's; default kDefaultStateDir
	bool json = false;        // its summary as one line of JSON instead of text
	bool no_fallback = false; // an incremental that cannot be one fails instead of copying everything
	unsigned keep = 0;        // earlier versions of the image kept as reflinked copies (IMAGE.1 ...)
};

struct AgentOptions {
	std::string state_dir; // default kDefaultStateDir
	bool status = false;   // ask the running agent instead of being one
};

struct VerifyOptions {
	std::string image;
	std::string against;  // a device to compare with instead of the checksum file
	std::string cow_file; // for the snapshot of against; default: IMAGE.cow
	bool json = false;    // its result as one line of JSON instead of text
};

struct RestoreOptions {
	std::string image;
	std::string device;
	bool json = false; // its result as one line of JSON instead of text
};

struct MountOptions {
	int id = 0;
	std::string dir;
};

// Each returns zsvctl's exit code; out gets the results, err one-line errors and progress.
struct Workflows {
	std::function<int(const SnapshotOptions &, std::ostream &out, std::ostream &err)> snapshot;
	std::function<int(const BackupOptions &, std::ostream &out, std::ostream &err)> backup;
	std::function<int(const VerifyOptions &, std::ostream &out, std::ostream &err)> verify;
	std::function<int(const MountOptions &, std::ostream &out, std::ostream &err)> mount;
	std::function<int(const AgentOptions &, std::ostream &out, std::ostream &err)> agent;
	std::function<int(const RestoreOptions &, std::ostream &out, std::ostream &err)> restore;
};

// The real ones: processes, the control device node and the snapshot devices.
Workflows system_workflows();

// The agent's state directory: the one given, or kDefaultStateDir.
std::string agent_state_dir(const std::string &given);

// The backing file of a snapshot for image: the one given, or IMAGE.cow.
std::string cow_default(const std::string &cow, const std::string &image);

} // namespace zsv
