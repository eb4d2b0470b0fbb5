// snapshot_diagnosis.cpp: the checks before a snapshot, the driver asked for a session's
// error, the backing file's file system asked for its room.
#include "tools/zsvctl/snapshot_diagnosis.h"

#include <filesystem>
#include <sys/statvfs.h>
#include <vector>

#include "tools/client/client.h"
#include "tools/client/device_transport.h"
#include "tools/zsvctl/progress.h"
#include "tools/zsvctl/snapshot_preflight.h"

namespace zsv {

// Puts into words why a snapshot cannot start or has failed. preflight looks at the driver module
// first and the device second; session_failure opens the control node and searches the session
// list; backing_store_room measures a file system. An empty string means there is nothing to say.
std::string preflight(const std::string &device)
{
	if (!driver_loaded())
		return std::string(kDriverNotLoadedText) + "; load it ('modprobe zsvdriver' or 'insmod zsvdriver.ko') first";
	return snapshot_obstacle(device);
}

std::string session_failure(int id)
{
	Result<std::unique_ptr<Transport>> transport = open_control_node();
	if (!transport.ok())
		return "the driver cannot be asked: " + transport.error().message();
	Client client(*transport.value());
	Result<std::vector<SessionEntry>> sessions = client.get_session_list2(16);
	if (!sessions.ok())
		return "the driver cannot be asked: " + sessions.error().message();
	for (const SessionEntry &entry : sessions.value()) {
		if (entry.id != id || !entry.error)
			continue;
		Result<std::string> text = client.get_session_error(id);
		// An entry marked in error must not yield an empty string, which would read as a sound
		// session, so a missing text gets a fixed phrase.
		return text.ok() && !text.value().empty() ? text.value() : "marked in error";
	}
	return {};
}

std::string backing_store_room(const std::string &cow_file)
{
	struct statvfs store{};
	// Made absolute first, because a bare "x.cow" has an empty parent path. The folder is asked,
	// so the file itself need not exist.
	const std::string dir = std::filesystem::absolute(cow_file).parent_path().string();
	if (::statvfs(dir.c_str(), &store) != 0)
		return {};
	// f_bavail leaves out blocks reserved for root, and both counts are in units of f_frsize: 1000
	// blocks of 4096 give 4096000 bytes.
	const double free_bytes = static_cast<double>(store.f_bavail) * static_cast<double>(store.f_frsize);
	const double total = static_cast<double>(store.f_blocks) * static_cast<double>(store.f_frsize);
	return "the backing file's file system (" + dir + ") has " + format_bytes(free_bytes) + " free of " +
	       format_bytes(total) + "; when it is full, put --cow FILE on one with room for every block written meanwhile";
}

} // namespace zsv
