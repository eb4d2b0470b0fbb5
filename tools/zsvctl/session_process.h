// session_process.h: the processes around a snapshot session. Once a process has lent its
// thread to the driver, that whole process ignores every signal for good (SIGKILL too), and
// only the task that started the session and its descendants may open the snapshot. So
// the process the user runs (which keeps its signals) forks a session process, which
// forks a job process, then starts the session and lends its thread; the job, forked
// before the loan, keeps its own signal handlers and is a descendant of the starter. The
// job does the work (runs COMMAND, copies an image), reports its exit code up a pipe, and
// the user's process then tells the session process to stop by closing another pipe. The
// session process alone is kept from the OOM killer, since its memory holds the staging
// buffer lent to the driver; the job, forked before, may be chosen like any process.
#pragma once
#include <atomic>
#include <functional>
#include <ostream>
#include <string>

namespace zsv {

struct SnapshotTarget {
	std::string device;     // the origin's block device node
	std::string cow_file;   // the backing file: a new path, created for the session and removed after it
	bool change_tracking = false;
	// Run in the session process just before the start; nothing when empty.
	std::function<void()> before_start;
	// Run in the session process with its one-line error when the session cannot start.
	std::function<void(const std::string &message)> on_failure;
};

// What the job process does with the served snapshot: returns its exit code. It runs
// with SIGINT, SIGTERM and SIGHUP setting job_cancelled() instead of ending it.
using SnapshotJob = std::function<int(int id, const std::string &snapshot_device)>;

// Runs job against a snapshot of target.device; the job's exit code, or 1 when the session
// could not be started or stopped (said on err).
int run_with_snapshot(const SnapshotTarget &target, const SnapshotJob &job, std::ostream &err);

// Runs job in this process as a job process runs: SIGINT, SIGTERM and SIGHUP set
// job_cancelled() instead of ending it, and an interrupted job's failure is 128 + the signal.
int run_interruptible(const std::function<int()> &job);

// In the job process: whether the user asked to stop (Ctrl-C, a termination signal).
bool job_cancelled();
// The flag job_cancelled() reads, for copies that poll it.
const std::atomic<bool> &job_cancel_flag();

} // namespace zsv
