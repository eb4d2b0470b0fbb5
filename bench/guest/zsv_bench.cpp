// zsv_bench.cpp: the guest side of the benchmarks' timing, as one static program with two
// subcommands, because the guest's busybox has no clock finer than a second:
//   zsv_bench session ORIGIN BACKING -- COMMAND...
//       start a snapshot session with change tracking on ORIGIN (backing file BACKING on a
//       mounted file system), lend it a thread, run COMMAND as a child (the owner rule lets
//       only the starting thread and its children open the snapshot device, which COMMAND
//       finds in $ZSV_SNAPSHOT), then stop the session. Prints the wall time of the start,
//       of lending the thread and of the stop, and the frozen window the driver reports.
//   zsv_bench elapsed COMMAND...
//       run COMMAND and print its wall time (the device-mapper snapshots' start and stop).
// Lines go to stdout as "zsv_bench: key=value ..."; the exit status is COMMAND's, or 1 when
// the session could not be started or stopped.
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "tests/vm/guest_session.h"

namespace {

constexpr unsigned long kBufferSize = 1 << 20;

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start)
{
	return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double milliseconds(unsigned long sec, unsigned long nsec)
{
	return static_cast<double>(sec) * 1e3 + static_cast<double>(nsec) / 1e6;
}

// Runs argv[0..] as a child with the environment of this process; its exit status, or 127
// when it could not be run.
int run_child(char **argv)
{
	pid_t pid = ::fork();
	if (pid < 0)
		return 127;
	if (pid == 0) {
		::execvp(argv[0], argv);
		std::perror(argv[0]);
		::_exit(127);
	}
	int status = 0;
	while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int elapsed(char **command)
{
	Clock::time_point start = Clock::now();
	int status = run_child(command);
	std::printf("zsv_bench: elapsed_ms=%.3f status=%d\n", milliseconds_since(start), status);
	return status;
}

// The frozen window as the driver measured it, from a session's listing.
struct FrozenWindow {
	double get_freeze_ms = -1, frozen_ms = -1;
};

FrozenWindow frozen_window(int control_fd, int id)
{
	int count = 0;
	if (::ioctl(control_fd, ZSV_GetZVListCount, &count) != 0 || count < 1)
		return {};
	std::vector<session_list> sessions(static_cast<size_t>(count));
	session_list_request request {};
	request.size = count;
	request.sl = sessions.data();
	if (::ioctl(control_fd, ZSV_GetZVList2, &request) != 0)
		return {};
	for (const session_list &s : sessions)
		if (s.id == id)
			return {milliseconds(s.sec_get_freez, s.nsec_get_freez), milliseconds(s.sec_froze, s.nsec_froze)};
	return {};
}

int session(const std::string &origin, const std::string &backing, char **command)
{
	guest::ensure_control_node();
	int fd = ::open(guest::kControlPath, O_RDWR);
	if (fd < 0) {
		std::printf("zsv_bench: error=open_control %s\n", std::strerror(errno));
		return 1;
	}
	// virtio disks are multi-queue: their bios go on to blk_mq_submit_bio
	unsigned long submit = guest::kallsyms_address("blk_mq_submit_bio");
	guest::Reply set = guest::call(fd, ZSV_SetDefaultRequestFnAbs, &submit);
	if (set.result != 0) {
		std::printf("zsv_bench: error=SetDefaultRequestFnAbs\n%s", guest::joined(set.log).c_str());
		return 1;
	}
	int status = 1;
	{
		guest::Session s(fd);
		Clock::time_point start = Clock::now();
		std::string failed = s.start(origin, backing, CTS | USER_SPACE_FILE);
		double start_ms = milliseconds_since(start);
		Clock::time_point lend = Clock::now();
		if (failed.empty())
			failed = s.lend_thread(kBufferSize);
		double lend_ms = milliseconds_since(lend);
		if (!failed.empty()) {
			std::printf("zsv_bench: error=start\n%s\n", failed.c_str());
			::close(fd);
			return 1;
		}
		FrozenWindow window = frozen_window(fd, s.id());
		std::printf("zsv_bench: start_ms=%.3f lend_ms=%.3f get_freeze_ms=%.3f frozen_ms=%.3f device=%s\n",
			    start_ms, lend_ms, window.get_freeze_ms, window.frozen_ms, s.device().c_str());
		std::fflush(stdout);
		::setenv("ZSV_SNAPSHOT", s.device().c_str(), 1);
		status = run_child(command);
		Clock::time_point stop = Clock::now();
		guest::Reply stopped = s.stop();
		std::printf("zsv_bench: stop_ms=%.3f stop_result=%d status=%d\n", milliseconds_since(stop),
			    stopped.result, status);
		if (stopped.result != 0) {
			std::printf("%s", guest::joined(stopped.log).c_str());
			status = 1;
		}
	}
	::close(fd);
	return status;
}

int usage()
{
	std::fprintf(stderr, "usage: zsv_bench session ORIGIN BACKING -- COMMAND...\n"
			     "       zsv_bench elapsed COMMAND...\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	std::string mode = argc > 1 ? argv[1] : "";
	if (mode == "elapsed" && argc > 2)
		return elapsed(argv + 2);
	if (mode == "session" && argc > 5 && std::string(argv[4]) == "--")
		return session(argv[2], argv[3], argv + 5);
	return usage();
}
