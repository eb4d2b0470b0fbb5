// task.cpp: the sim's tasks and processes: the registry that gives pids, the init task and
// the default "test" task of threads that entered no task scope, signals, and the kapi
// functions that read or change the current task.
#include <cstring>
#include <mutex>

#include "driver/kapi.h"
#include "sim/context.h"
#include "sim/reset.h"
#include "sim/sim.h"
#include "sim/wait_channel.h"

namespace sim {
namespace {
constexpr int INIT_PID = 1;
constexpr int TEST_PID = 100;
constexpr int FIRST_PID = 1000;
constexpr std::size_t COMM_LEN = 15;

struct Registry {
	std::mutex lock;
	// Tasks are never freed: a thread left over from a failed test may still run as one.
	std::vector<std::unique_ptr<Task>> all;
	std::vector<Task *> since_reset;
	int next_pid = FIRST_PID;
	Task *init = nullptr;
	std::atomic<Task *> test{nullptr};
};

Registry &registry()
{
	static Registry r;
	return r;
}

thread_local Task *t_current = nullptr;

Task *make_task(Registry &r, const std::string &comm, Task *parent, bool same_process, int pid)
{
	auto task = std::make_unique<Task>();
	task->pid = pid;
	task->real_parent = same_process && parent ? parent->real_parent : parent;
	task->parent = task->real_parent;
	task->comm = comm.substr(0, COMM_LEN);
	task->process = same_process && parent ? parent->process : std::make_shared<Process>();
	Task *t = task.get();
	r.all.push_back(std::move(task));
	r.since_reset.push_back(t);
	return t;
}

// Boots init and the test task once, under the registry's lock.
void boot_locked(Registry &r)
{
	if (r.init)
		return;
	r.init = make_task(r, "init", nullptr, false, INIT_PID);
	r.test.store(make_task(r, "test", r.init, false, TEST_PID));
}

Task *test_task_booted()
{
	Registry &r = registry();
	Task *t = r.test.load();
	if (t)
		return t;
	std::lock_guard<std::mutex> g(r.lock);
	boot_locked(r);
	return r.test.load();
}
} // namespace

Task *current() { return t_current ? t_current : test_task_booted(); }

Task *test_task() { return test_task_booted(); }

Task *init_task()
{
	test_task_booted();
	return registry().init;
}

Task *task_create(const std::string &comm, Task *parent, bool same_process)
{
	Registry &r = registry();
	std::lock_guard<std::mutex> g(r.lock);
	boot_locked(r);
	return make_task(r, comm, parent ? parent : r.init, same_process, r.next_pid++);
}

void ptrace_attach(Task *tracee, Task *tracer) { tracee->parent = tracer; }
void ptrace_detach(Task *tracee) { tracee->parent = tracee->real_parent; }

TaskScope::TaskScope(Task *task) : previous_(t_current) { t_current = task; }
TaskScope::~TaskScope() { t_current = previous_; }

TaskThread::TaskThread(Task *task, std::function<void()> body)
	: thread_([task, body = std::move(body)] {
		  TaskScope scope(task);
		  body();
	  })
{
}

TaskThread::~TaskThread() { join(); }

void TaskThread::join()
{
	if (thread_.joinable())
		thread_.join();
}

void reset_tasks()
{
	Registry &r = registry();
	std::lock_guard<std::mutex> g(r.lock);
	r.since_reset.clear();
	r.next_pid = FIRST_PID;
	r.init = nullptr;
	r.test.store(nullptr);
	boot_locked(r);
}

std::vector<std::shared_ptr<Process>> live_processes()
{
	Registry &r = registry();
	std::lock_guard<std::mutex> g(r.lock);
	std::vector<std::shared_ptr<Process>> out;
	for (Task *t : r.since_reset) {
		bool seen = false;
		for (auto &p : out)
			seen = seen || p == t->process;
		if (!seen)
			out.push_back(t->process);
	}
	return out;
}

bool signal_pending() { return current()->sigpending.load(); }

void before_sleeps(Task *task, std::function<void()> hook) { task->before_sleep = std::move(hook); }

void send_signal(Task *task)
{
	{
		// A signal whose action is SIG_IGN is dropped when sent (prepare_signal).
		std::lock_guard<std::mutex> g(task->process->lock);
		if (task->process->all_signals_ignored)
			return;
	}
	task->queued_signals.fetch_add(1);
	task->sigpending.store(true);
	std::lock_guard<std::mutex> g(task->signal_lock);
	if (!task->sleeping_on)
		return;
	std::lock_guard<std::mutex> wake(task->sleeping_on->lock);
	task->sleeping_on->cv.notify_all();
}

InterruptibleSleep::InterruptibleSleep(WaitChannel &channel)
{
	Task *t = current();
	std::lock_guard<std::mutex> g(t->signal_lock);
	t->sleeping_on = &channel;
}

InterruptibleSleep::~InterruptibleSleep()
{
	Task *t = current();
	std::lock_guard<std::mutex> g(t->signal_lock);
	t->sleeping_on = nullptr;
}

void recalc_sigpending(Task *task)
{
	if (task->queued_signals.load() > 0)
		task->sigpending.store(true);
}

} // namespace sim

extern "C" {

int kapi_current_pid(void) { return sim::current()->pid; }

void kapi_current_comm(char comm[16])
{
	const std::string &name = sim::current()->comm;
	std::size_t n = name.size() < 15 ? name.size() : 15;
	std::memcpy(comm, name.data(), n);
	comm[n] = '\0';
}

int kapi_current_capable_sys_admin(void) { return sim::current()->cap_sys_admin ? 1 : 0; }

int kapi_current_has_ancestor(int pid)
{
	for (sim::Task *t = sim::current(); t && t->pid != 0; t = t->real_parent) {
		if (t->pid == pid)
			return 1;
	}
	return 0;
}

void kapi_current_become_io_thread(const char *comm)
{
	sim::Task *t = sim::current();
	t->nofreeze = true;
	t->local_throttle = true;
	t->comm = std::string(comm).substr(0, 15);
	t->nice = -19;
	{
		std::lock_guard<std::mutex> g(t->process->lock);
		t->process->all_signals_ignored = true;
	}
	// flush_signals: what was queued before the actions became SIG_IGN goes too.
	t->queued_signals.store(0);
	t->sigpending.store(false);
}

} // extern "C"
