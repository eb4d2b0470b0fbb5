// agent.h: "zsvctl agent", the daemon that keeps change tracking alive between backups.
// It holds the control device open (its last close makes the driver drop tracking),
// drains the change records continuously into each device's map under its state folder,
// and answers on a Unix socket there, which only root may use: "status", and the "cut"
// with which a backup learns what changed since the image's last backup.
#pragma once
#include <atomic>
#include <ostream>
#include <string>

#include "tools/zsvctl/change_agent.h"
#include "tools/client/result.h"
#include "tools/client/transport.h"

namespace zsv {

inline constexpr const char *kDefaultStateDir = "/var/lib/zsvctl";

std::string agent_socket_path(const std::string &state_dir);
// Held by the running agent: a second one on the same folder is refused.
std::string agent_lock_path(const std::string &state_dir);

// Serves until stop is set (or SIGTERM/SIGINT, in the real tool); the exit code. Refused
// (1) without touching the socket when another agent runs on state_dir.
int run_agent(const std::string &state_dir, Transport &control, std::ostream &err, const std::atomic<bool> &stop);

// The requests, from a backup or "zsvctl agent --status". A backup asks for a drain before
// its snapshot starts (that start clears the driver's note of lost changes, so the agent
// must have heard it by then) and for the cut once the snapshot serves.
Result<void> request_drain(const std::string &state_dir);
Result<CutReply> request_cut(const std::string &state_dir, const CutRequest &request);
Result<std::string> request_status(const std::string &state_dir);

} // namespace zsv
