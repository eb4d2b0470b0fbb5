// session_report.h: everything the driver says about its running sessions, gathered from
// the query commands (count, list, and the three per-session strings) for display.
#pragma once
#include <string>
#include <vector>

#include "tools/client.h"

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

} // namespace zsv
