// agent_command.cpp: zsvctl agent: the change-tracking agent run until a signal stops it, or
// the running one asked for its status.
#include "tools/zsvctl/subcommands.h"

#include <atomic>
#include <csignal>

#include "tools/client/device_transport.h"
#include "tools/zsvctl/agent.h"
#include "tools/zsvctl/command_failure.h"

namespace zsv {
namespace {

// Either relays one status request to the running agent, or opens the control node and serves in
// this process until a signal sets agent_stop, the flag that run_agent's socket loop and its fetch
// thread both poll.
std::atomic<bool> agent_stop{false};
// Only sets the flag; the fetch, the saving of state and the socket's removal happen in run_agent
// after its loops see it.
void on_agent_signal(int) { agent_stop.store(true); }

} // namespace

int agent_command(const AgentOptions &options, std::ostream &out, std::ostream &err)
{
	const std::string dir = agent_state_dir(options.state_dir);
	if (options.status) {
		Result<std::string> status = request_status(dir);
		if (!status.ok())
			return fail(err, status.error());
		out << status.value() << '\n';
		return 0;
	}
	Result<std::unique_ptr<Transport>> transport = open_control_node();
	if (!transport.ok())
		return fail(err, transport.error());
	struct sigaction action{};
	action.sa_handler = on_agent_signal;
	sigemptyset(&action.sa_mask);
	// Installed before run_agent starts, so a signal that comes early still ends it through its
	// orderly shutdown.
	for (int sig : {SIGINT, SIGTERM, SIGHUP})
		::sigaction(sig, &action, nullptr);
	::signal(SIGPIPE, SIG_IGN);
	// Flushed because run_agent does not return until the agent stops.
	out << "zsvctl agent: tracking changes, state in " << dir << ", socket " << agent_socket_path(dir) << '\n'
	    << std::flush;
	// transport outlives this call, so the control handle stays open through the last fetch and
	// the saving of state.
	return run_agent(dir, *transport.value(), err, agent_stop);
}

} // namespace zsv
