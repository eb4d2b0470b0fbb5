// session_process.cpp: the fork of the session and job processes, their pipes and the
// signal arrangement of each.
#include "tools/zsvctl/session_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/zsvctl/backing_file.h"
#include "tools/client/block_device_info.h"
#include "tools/client/client.h"
#include "tools/client/device_node.h"
#include "tools/client/device_transport.h"
#include "tools/client/kallsyms.h"
#include "tools/zsvctl/kernel_log.h"
#include "tools/zsvctl/oom_exemption.h"
#include "tools/zsvctl/snapshot_preflight.h"
#include "tools/client/snapshot_session.h"

namespace zsv {
namespace {

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};
// How often a session process retries a stop the driver refuses (the snapshot still
// mounted by a job that left it so); each try itself waits about five seconds.
constexpr unsigned kStopRetrySeconds = 5;

constexpr int kCancelledExit = 128 + SIGINT; // what a shell reports for an interrupted job
// How long a job told to end (its user's zsvctl is gone) may take before it is killed.
constexpr int kJobEndTries = 100;
constexpr useconds_t kJobEndPollUs = 100'000;

std::atomic<bool> cancel_requested{false};
volatile sig_atomic_t forward_to = 0;  // the job process, in the user's process
volatile sig_atomic_t interrupted = 0; // the first signal the user's process was sent

void on_cancel(int) { cancel_requested.store(true); }

// A job run in the user's own process: the first signal is its exit status.
void note_interruption(int sig)
{
	if (interrupted == 0)
		interrupted = sig;
	cancel_requested.store(true);
}

void forward_signal(int sig)
{
	if (interrupted == 0)
		interrupted = sig;
	if (forward_to > 0)
		::kill(forward_to, sig == SIGHUP ? SIGHUP : SIGTERM);
}

// Makes the calling child get sig when its parent ends; false when the parent is gone
// already (it ended before the call, and no signal will come).
bool end_with_parent(pid_t parent, int sig)
{
	return ::prctl(PR_SET_PDEATHSIG, sig) == 0 && ::getppid() == parent;
}

// In the session process once its user's zsvctl closed the stop pipe: the job ends before
// the session stops. It has ended already when the user's process is there to read its
// result; when that process was killed, the job is told to stop, as Ctrl-C would, and
// killed if it does not.
void end_job(pid_t job)
{
	::kill(job, SIGTERM);
	int status = 0;
	for (int tries = 0; tries < kJobEndTries; tries++) {
		const pid_t ended = ::waitpid(job, &status, WNOHANG);
		if (ended == job || (ended < 0 && errno != EINTR))
			return;
		::usleep(kJobEndPollUs);
	}
	::kill(job, SIGKILL);
	while (::waitpid(job, &status, 0) < 0 && errno == EINTR)
		;
}

// Catches sig with handler, unblocked: a shell may start background jobs with it blocked.
void handle(int sig, void (*handler)(int))
{
	struct sigaction action{};
	action.sa_handler = handler;
	sigemptyset(&action.sa_mask);
	action.sa_flags = 0; // no SA_RESTART: a blocked read returns to look at the flags
	::sigaction(sig, &action, nullptr);
	sigset_t one;
	sigemptyset(&one);
	sigaddset(&one, sig);
	::sigprocmask(SIG_UNBLOCK, &one, nullptr);
}

bool read_int(int fd, int &value)
{
	std::size_t done = 0;
	auto *bytes = reinterpret_cast<char *>(&value);
	while (done < sizeof value) {
		ssize_t n = ::read(fd, bytes + done, sizeof value - done);
		if (n < 0 && errno == EINTR)
			continue; // a signal, forwarded by its handler: the job answers in time
		if (n <= 0)
			return false;
		done += static_cast<std::size_t>(n);
	}
	return true;
}

void write_int(int fd, int value)
{
	ssize_t n;
	do
		n = ::write(fd, &value, sizeof value);
	while (n < 0 && errno == EINTR);
}

std::string slurp(const char *path)
{
	std::ifstream in(path);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

// What keeps session id from stopping, and what ends it.
std::string still_in_use(int id)
{
	const std::string node = snapshot_node_path(id);
	const std::vector<std::string> places = mount_points(ZSV_CLONE_MAJOR, static_cast<unsigned>(id));
	if (places.empty())
		return node + " is still open, so the session cannot stop: end what has it open; zsvctl waits until then";
	return node + " is still mounted on " + places.front() + ", so the session cannot stop: unmount it ('umount " +
	       places.front() + "'); zsvctl waits until then";
}

// The job process: waits for the session's id, runs the job, reports its exit code.
[[noreturn]] void job_process(pid_t session, int go_fd, int status_fd, const SnapshotJob &job)
{
	for (int sig : kForwardedSignals)
		handle(sig, on_cancel);
	::signal(SIGQUIT, SIG_DFL);
	::signal(SIGPIPE, SIG_DFL);
	// A session process that dies stops the work as Ctrl-C would.
	if (!end_with_parent(session, SIGTERM))
		::_exit(1);
	write_int(status_fd, static_cast<int>(::getpid()));
	int id = 0;
	if (!read_int(go_fd, id)) {
		write_int(status_fd, 1); // the session process said why
		::_exit(1);
	}
	::close(go_fd);
	// Asked to stop while the session was starting: the work does not begin.
	const int code = job_cancelled() ? kCancelledExit : job(id, snapshot_node_path(id));
	// _exit skips the streams' own flush at exit, and the job's lines must not be lost.
	std::cout.flush();
	std::cerr.flush();
	std::fflush(nullptr);
	write_int(status_fd, code);
	::_exit(code);
}

// The session process: starts the session, lends its thread, serves until told to stop.
[[noreturn]] void session_process(pid_t user, const SnapshotTarget &target, int stop_fd, int status_fd,
				  const SnapshotJob &job, std::ostream &err)
{
	// Until the loan makes it so for good, only the user's process takes the signals.
	for (int sig : kForwardedSignals)
		::signal(sig, SIG_IGN);
	// Until the start, the user's zsvctl ending ends this process; from the start on, the
	// stop pipe tells (its last writer is gone) and the session is stopped in order.
	if (!end_with_parent(user, SIGKILL))
		::_exit(1);
	const pid_t self = ::getpid();
	int go[2];
	if (::pipe2(go, O_CLOEXEC) != 0) {
		err << "zsvctl: pipe failed: " << std::strerror(errno) << '\n';
		::_exit(1);
	}
	const pid_t job_pid = ::fork();
	if (job_pid < 0) {
		err << "zsvctl: fork failed: " << std::strerror(errno) << '\n';
		::_exit(1);
	}
	if (job_pid == 0) {
		::close(go[1]);
		::close(stop_fd);
		job_process(self, go[0], status_fd, job);
	}
	::close(go[0]);
	::close(status_fd);

	// _exit runs no destructors: what this process created goes explicitly.
	std::optional<BackingFile> cow;
	auto refused = [&](const std::string &message) {
		err << "zsvctl: " << message << '\n';
		if (cow)
			cow->remove();
		if (target.on_failure)
			target.on_failure(message);
		::_exit(1); // closing go tells the job there is no snapshot
	};
	auto failed = [&](const ClientError &error) { refused(error.message()); };
	Result<BlockDeviceInfo> device = inspect_block_device(target.device);
	if (!device.ok())
		failed(device.error());
	Result<std::unique_ptr<Transport>> transport = open_control_node();
	if (!transport.ok())
		failed(transport.error());
	Result<BackingFile> created = BackingFile::create(target.cow_file);
	if (!created.ok())
		failed(created.error());
	cow.emplace(std::move(created).value());
	if (Result<void> allocated = cow->preallocate_on(makedev(static_cast<unsigned>(device.value().major),
								   static_cast<unsigned>(device.value().minor)),
							   device.value().size);
	    !allocated.ok())
		failed(allocated.error());
	if (Result<void> exempt = exempt_from_oom_killer(); !exempt.ok())
		failed(exempt.error());
	Client client(*transport.value());
	SessionPlan plan;
	plan.major = device.value().major;
	plan.minor = device.value().minor;
	plan.device_path = target.device;
	plan.device_name = device.value().name;
	plan.backing_name = target.cow_file;
	plan.backing_fd = cow->fd();
	plan.change_tracking = target.change_tracking;
	plan.multi_queue = device.value().multi_queue;
	plan.kernel_symbols = slurp(kKallsymsPath);
	plan.make_snapshot_node = [](int id) { return ensure_block_node(snapshot_node_path(id), ZSV_CLONE_MAJOR, id); };
	if (target.before_start)
		target.before_start();
	::prctl(PR_SET_PDEATHSIG, 0);
	if (::getppid() != user)
		failed(ClientError{"start the snapshot", ECANCELED, "the zsvctl that asked for it has ended"});
	KernelLogMark log_mark;
	Result<std::unique_ptr<SnapshotSession>> session = SnapshotSession::start(client, plan, start_os_thread);
	if (!session.ok()) {
		// The driver's error number says little; its log line says why.
		const std::string reason = driver_reason(log_mark.read_new(), plan.major, plan.minor);
		if (!reason.empty())
			refused(start_refusal(target.device, reason));
		failed(session.error());
	}
	// From here this process ignores every signal; it ends by the stop pipe alone.
	write_int(go[1], session.value()->id());
	::close(go[1]);
	char byte;
	while (::read(stop_fd, &byte, 1) < 0 && errno == EINTR)
		;
	end_job(job_pid);
	if (!session.value()->stop().ok()) {
		err << "zsvctl: " << still_in_use(session.value()->id()) << '\n' << std::flush;
		// The lent thread stays in the driver: this process cannot end before the session does.
		do
			::sleep(kStopRetrySeconds);
		while (!session.value()->stop().ok());
	}
	cow->remove();
	::_exit(0);
}

} // namespace

int run_interruptible(const std::function<int()> &job)
{
	cancel_requested.store(false);
	interrupted = 0;
	for (int sig : kForwardedSignals)
		handle(sig, note_interruption);
	const int code = job();
	for (int sig : kForwardedSignals)
		::signal(sig, SIG_DFL);
	return code != 0 && interrupted != 0 ? 128 + interrupted : code;
}

bool job_cancelled() { return cancel_requested.load(); }
const std::atomic<bool> &job_cancel_flag() { return cancel_requested; }

int run_with_snapshot(const SnapshotTarget &target, const SnapshotJob &job, std::ostream &err)
{
	int status_pipe[2], stop_pipe[2];
	if (::pipe2(status_pipe, O_CLOEXEC) != 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0) {
		err << "zsvctl: pipe failed: " << std::strerror(errno) << '\n';
		return 1;
	}
	err.flush();
	const pid_t user = ::getpid();
	interrupted = 0;
	const pid_t session_pid = ::fork();
	if (session_pid < 0) {
		err << "zsvctl: fork failed: " << std::strerror(errno) << '\n';
		return 1;
	}
	if (session_pid == 0) {
		::close(status_pipe[0]);
		::close(stop_pipe[1]);
		session_process(user, target, stop_pipe[0], status_pipe[1], job, err);
	}
	::close(status_pipe[1]);
	::close(stop_pipe[0]);
	for (int sig : kForwardedSignals)
		handle(sig, forward_signal);

	int job_pid = 0, code = 1;
	const bool have_job = read_int(status_pipe[0], job_pid);
	if (have_job)
		forward_to = job_pid;
	const bool job_done = have_job && read_int(status_pipe[0], code);
	::close(status_pipe[0]);
	::close(stop_pipe[1]); // the session process stops the session now
	int session_status = 0;
	while (::waitpid(session_pid, &session_status, 0) < 0 && errno == EINTR)
		;
	forward_to = 0;
	for (int sig : kForwardedSignals)
		::signal(sig, SIG_DFL);
	const bool session_ok = WIFEXITED(session_status) && WEXITSTATUS(session_status) == 0;
	if (!job_done) {
		if (have_job && interrupted == 0) // a job that was started but never answered was killed or crashed
			err << "zsvctl: the work on the snapshot ended without a result\n";
		return interrupted != 0 ? 128 + interrupted : 1;
	}
	// An interrupted run exits as a shell reports a job ended by that signal.
	if (code != 0 && interrupted != 0)
		return 128 + interrupted;
	return code != 0 ? code : (session_ok ? 0 : 1);
}

} // namespace zsv
