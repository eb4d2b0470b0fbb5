// session_report.h: what zsvctl list and status show, gathered for display: everything the
// driver says about its running sessions (count, list, and the three per-session strings),
// and the change-tracking state as the agent reports it on its socket.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/client/client.h"

namespace zsv {

struct SessionReport {
	SessionEntry entry;
	std::string device_path;
	std::string backing_file;
	std::string error_text; // empty while the session has no error
};

// The listed sessions in start order. A session that stops while it is being read is left
// out: it is no longer running, and that is not a failure of the query.
Result<std::vector<SessionReport>> report_sessions(Client &client);

// One device the agent keeps a change map for.
struct TrackedDevice {
	std::string device;          // "MAJ:MIN"
	std::string name;            // one that outlives a boot ("uuid:...", "id:..."), or the numbers
	std::uint64_t changed_units = 0; // since its last backup
	bool tracking_intact = false;    // no loss reported since its last backup
};

struct AgentReport {
	enum class Reach { running, not_running, unreachable };
	Reach reach = Reach::not_running;
	std::string problem; // why the agent could not be asked (unreachable)
	std::vector<TrackedDevice> devices;
	std::uint64_t losses = 0;   // the driver's reports of lost records since the agent started
	std::string fetch_error;    // the agent's last failed fetch; empty when its fetches work
};

// Asks the agent under state_dir for its status only: a fetch of change records would take
// them from the agent and consume a pending loss report.
AgentReport report_agent(const std::string &state_dir);

// The agent's status answer (its JSON line) read into a report, or why it cannot be read.
Result<AgentReport> parse_agent_status(std::string_view answer);

} // namespace zsv
