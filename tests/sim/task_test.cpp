// task_test.cpp: the current task as the driver sees it: the default test task, task
// scopes, the ancestor walk, the lent-IO-thread change, the command-name cut, and the
// count of its io_schedule calls.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/sim.h"

namespace {

class Tasks : public ::testing::Test {
protected:
	void SetUp() override { sim::reset(); }
};

std::string current_comm()
{
	char comm[16];
	std::memset(comm, 'z', sizeof comm);
	kapi_current_comm(comm);
	return comm;
}

TEST_F(Tasks, ThreadsWithoutAScopeRunAsTheTestTask)
{
	EXPECT_EQ(kapi_current_pid(), sim::test_task()->pid);
	EXPECT_EQ(current_comm(), "test");
	EXPECT_EQ(kapi_current_capable_sys_admin(), 1);
	EXPECT_EQ(sim::test_task()->parent, sim::init_task());

	sim::Task *user = sim::task_create("a-rather-long-command-name");
	user->cap_sys_admin = false;
	sim::TaskScope scope(user);
	EXPECT_EQ(kapi_current_pid(), user->pid);
	EXPECT_NE(user->pid, sim::test_task()->pid);
	EXPECT_EQ(current_comm(), "a-rather-long-c");
	EXPECT_EQ(kapi_current_capable_sys_admin(), 0);
}

// The walk follows the makers of tasks, never a tracer: a traced task keeps its tree, and
// a task does not join the tree of the one tracing it.
TEST_F(Tasks, AncestorWalkFollowsRealParentsUpToInit)
{
	sim::Task *client = sim::task_create("client", sim::test_task());
	sim::Task *mount = sim::task_create("mount", client);
	sim::Task *thread = sim::task_create("worker", client, true);
	sim::Task *stranger = sim::task_create("stranger");
	sim::Task *traced_child = sim::task_create("strace-d", client);
	sim::Task *traced_stranger = sim::task_create("gdb-d");
	sim::ptrace_attach(traced_child, stranger);
	sim::ptrace_attach(traced_stranger, client);
	struct Case {
		sim::Task *as;
		int pid;
		int expected;
	};
	const Case cases[] = {
		{client, client->pid, 1},  {mount, client->pid, 1},
		// A thread's real parent is its process's parent, as CLONE_THREAD makes it.
		{thread, client->pid, 0},  {thread, sim::test_task()->pid, 1},
		{mount, sim::test_task()->pid, 1}, {mount, 1, 1}, {stranger, client->pid, 0},
		{client, mount->pid, 0},   {mount, 0, 0},
		{traced_child, client->pid, 1}, {traced_stranger, client->pid, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.as->comm + " looking for " + std::to_string(c.pid));
		sim::TaskScope scope(c.as);
		EXPECT_EQ(kapi_current_has_ancestor(c.pid), c.expected);
	}
	EXPECT_EQ(thread->process, client->process);
	EXPECT_NE(mount->process, client->process);
	EXPECT_EQ(traced_child->parent, stranger);
	sim::ptrace_detach(traced_child);
	EXPECT_EQ(traced_child->parent, client);
}

TEST_F(Tasks, BecomingAnIoThreadChangesTheTaskAndItsWholeProcess)
{
	sim::Task *client = sim::task_create("client");
	sim::Task *sibling = sim::task_create("sibling", client, true);
	client->sigpending = true;
	sim::TaskScope scope(client);
	kapi_current_become_io_thread("zsv_io_thread_with_long_name");
	EXPECT_EQ(client->comm, "zsv_io_thread_w");
	EXPECT_TRUE(client->nofreeze);
	EXPECT_TRUE(client->local_throttle);
	EXPECT_EQ(client->nice, -19);
	EXPECT_FALSE(client->sigpending.load());
	EXPECT_TRUE(sibling->process->all_signals_ignored);
	EXPECT_FALSE(sibling->nofreeze) << "only the lending thread changes its flags";
}

// The flag alone is not the pending set: cleared while a signal stays queued, the kernel's
// next recalculation raises it again and every interruptible wait of the lent thread would
// end at once, for good.
TEST_F(Tasks, BecomingAnIoThreadFlushesTheSignalsAlreadyQueued)
{
	sim::Task *client = sim::task_create("client");
	sim::send_signal(client);
	sim::send_signal(client);
	{
		sim::TaskScope scope(client);
		kapi_current_become_io_thread("zsv_io");
	}
	sim::recalc_sigpending(client);
	EXPECT_FALSE(client->sigpending.load());
	sim::send_signal(client);
	EXPECT_FALSE(client->sigpending.load()) << "a signal sent to a process that ignores it is dropped";
	sim::recalc_sigpending(client);
	EXPECT_FALSE(client->sigpending.load());
}

// io_schedule counts on the task that calls it, so that a test can tell which task yielded.
TEST_F(Tasks, IoScheduleCountsOnTheCallingTask)
{
	sim::Task *yielder = sim::task_create("yielder");
	sim::Task *bystander = sim::task_create("bystander");
	{
		sim::TaskScope as(yielder);
		kapi_io_schedule();
		kapi_io_schedule();
	}
	sim::TaskScope as(bystander);
	kapi_cond_resched(); // a voluntary preemption point, not an I/O wait
	EXPECT_EQ(yielder->io_schedules.load(), 2u);
	EXPECT_EQ(bystander->io_schedules.load(), 0u);
}

TEST_F(Tasks, ResetStartsFromFreshTasks)
{
	sim::Task *before = sim::test_task();
	sim::task_create("client")->cap_sys_admin = false;
	before->cap_sys_admin = false;
	sim::reset();
	EXPECT_NE(sim::test_task(), before);
	EXPECT_EQ(kapi_current_capable_sys_admin(), 1);
	EXPECT_EQ(sim::task_create("first")->pid, 1000);
}

} // namespace
