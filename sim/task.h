// task.h: tasks of the user-space kernel. A task belongs to a process (threads of one
// process share its descriptor table and signal handlers), has a real parent (its maker)
// and a parent (the tracer while it is traced, as ptrace makes it), a command name,
// and the properties the driver reads or changes. Test threads run as a task through a
// TaskScope.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct bio;
struct file;

namespace sim {

struct Process;

struct Task {
	int pid = 0;
	// As in Linux: real_parent made the task (for a thread, whoever made its process), and
	// parent is real_parent except while a tracer has attached to the task.
	Task *real_parent = nullptr;
	Task *parent = nullptr;
	std::shared_ptr<Process> process;
	std::string comm;            // at most 15 characters, like the kernel's
	bool cap_sys_admin = true;
	int nice = 0;
	bool nofreeze = false;       // PF_NOFREEZE
	bool local_throttle = false; // PF_LOCAL_THROTTLE
	// TIF_SIGPENDING: interruptible sleeps end at once while set. Atomic because another
	// thread sends the signal (sim::send_signal).
	std::atomic<bool> sigpending = false;
	// Signals queued for the task and not yet dequeued (its pending set): clearing the flag
	// alone does not remove them, and the kernel sets the flag again from them whenever it
	// recalculates it (sim::recalc_sigpending).
	std::atomic<int> queued_signals = 0;
	// The block layer's submit loop state (current->bio_list): null outside the loop,
	// else two lists of pending bios, the first for bios submitted by the running call.
	struct bio_list_pair *bio_list = nullptr;
	// The wait channel of an interruptible sleep in progress, so that a signal can wake it;
	// guarded by signal_lock.
	std::mutex signal_lock;
	struct WaitChannel *sleeping_on = nullptr;
	// Run by the task each time a wait for an event is about to sleep (sim::before_sleeps),
	// so that a test acts at the moment the task waits; set before the task runs.
	std::function<void()> before_sleep;
	// The task's io_schedule calls: where it must yield to whoever holds what it waits for
	// (a kernel that does not preempt runs nobody else), a test sees that it did.
	std::atomic<unsigned> io_schedules = 0;
};

// Per-process state shared by its threads.
struct Process {
	std::mutex lock;
	std::vector<struct ::file *> fds; // descriptor table (file.h); a slot is null when free
	bool all_signals_ignored = false; // SIG_IGN for every signal action
};

// Create a task. Without a parent the task is a child of the sim's init (pid 1). With
// same_process the task is a thread of parent's process, and like any thread its real
// parent is parent's real parent (CLONE_THREAD); otherwise a new process, child of parent.
Task *task_create(const std::string &comm, Task *parent = nullptr, bool same_process = false);
// PTRACE_ATTACH and PTRACE_DETACH: the tracer becomes the tracee's parent, and back.
void ptrace_attach(Task *tracee, Task *tracer);
void ptrace_detach(Task *tracee);

// Runs the calling thread as task for the scope.
class TaskScope {
public:
	explicit TaskScope(Task *task);
	~TaskScope();
	TaskScope(const TaskScope &) = delete;
	TaskScope &operator=(const TaskScope &) = delete;

private:
	Task *previous_;
};

} // namespace sim
