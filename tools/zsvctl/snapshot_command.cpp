// snapshot_command.cpp: zsvctl snapshot: COMMAND run on a served snapshot, with ZSV_DEVICE
// and ZSV_ID naming it, signals of a stop forwarded to it, its exit status returned.
#include "tools/zsvctl/subcommands.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/zsvctl/command_failure.h"
#include "tools/zsvctl/session_process.h"
#include "tools/zsvctl/snapshot_diagnosis.h"

namespace zsv {
namespace {

// Runs COMMAND as a child process while a snapshot is being served. snapshot_command turns away a
// device that preflight objects to, then gives run_with_snapshot a callback that receives the
// session id and device node. run_command forks, puts both in the child's environment and waits
// for it, and the child's status goes back through that callback.
int run_command(const std::vector<std::string> &command, int id, const std::string &node, std::ostream &err)
{
	const pid_t child = ::fork();
	if (child < 0)
		return fail(err, ClientError{"fork", errno, {}});
	if (child == 0) {
		// Ignored signals and the blocked mask survive exec, so both are reset for COMMAND.
		// Dispositions go first: a signal let through by the empty mask then meets the default
		// action, not an inherited handler.
		for (int sig = 1; sig < NSIG; sig++)
			::signal(sig, SIG_DFL);
		sigset_t none;
		sigemptyset(&none);
		::sigprocmask(SIG_SETMASK, &none, nullptr);
		::setenv("ZSV_DEVICE", node.c_str(), 1);
		::setenv("ZSV_ID", std::to_string(id).c_str(), 1);
		std::vector<char *> argv;
		for (const std::string &arg : command)
			argv.push_back(const_cast<char *>(arg.c_str()));
		argv.push_back(nullptr);
		::execvp(argv[0], argv.data());
		// Reached only when execvp failed. 127 is the shell's status for a command not found, and
		// _exit leaves the stdio buffers copied from the parent unflushed.
		std::fprintf(stderr, "zsvctl snapshot: cannot run %s: %s\n", argv[0], std::strerror(errno));
		::_exit(127);
	}
	int status = 0;
	bool forwarded = false;
	if (job_cancelled()) { // a stop asked for while COMMAND was being started
		::kill(child, SIGTERM);
		forwarded = true;
	}
	// A signal handler can interrupt the wait with EINTR. The loop then forwards a stop once at
	// most and waits again, so the child is still reaped.
	while (::waitpid(child, &status, 0) < 0) {
		if (errno != EINTR)
			return fail(err, ClientError{"wait for " + command[0], errno, {}});
		if (job_cancelled() && !forwarded) {
			::kill(child, SIGTERM);
			forwarded = true;
		}
	}
	// An exit with 3 returns 3; death by SIGTERM (15) returns 128 + 15 = 143, as shells report it.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int snapshot_command(const SnapshotOptions &options, std::ostream &out, std::ostream &err)
{
	if (std::string obstacle = preflight(options.device); !obstacle.empty())
		return refuse(out, err, false, obstacle, {});
	SnapshotTarget target{options.device, options.cow_file, options.change_tracking, {}, {}};
	return run_with_snapshot(
		target, [&](int id, const std::string &node) { return run_command(options.command, id, node, err); }, err);
}

} // namespace zsv
