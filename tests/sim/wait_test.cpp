// wait_test.cpp: interruptible sleeps end with the kernel's error when a signal is pending
// and the process does not ignore signals, and go on when it does; completions count
// every complete() and time out when none comes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sim/sim.h"

namespace {

class Waiting : public ::testing::Test {
protected:
	void SetUp() override { sim::reset(); }
};

// Everything an interruptible call can block on, all unavailable until release().
struct Blocked {
	kapi_semaphore_t sem;
	kapi_mutex_t mutex;
	kapi_wait_queue_head_t wq;
	std::atomic<bool> open{false};

	Blocked()
	{
		kapi_sema_init(&sem, 0, "blocked_sem");
		kapi_mutex_init(&mutex, "blocked_mutex");
		kapi_init_waitqueue_head(&wq, "blocked_wq");
		kapi_mutex_lock(&mutex);
	}
	void release()
	{
		kapi_up(&sem);
		kapi_mutex_unlock(&mutex);
		open = true;
		kapi_wake_up(&wq);
	}
};

int is_open(void *arg) { return static_cast<Blocked *>(arg)->open.load(); }

struct InterruptibleCall {
	const char *name;
	long (*call)(Blocked &b);
	long interrupted; // the result a signal gives
};

const InterruptibleCall interruptible_calls[] = {
	{"down_interruptible", [](Blocked &b) -> long { return kapi_down_interruptible(&b.sem); }, -KAPI_EINTR},
	{"mutex_lock_interruptible",
	 [](Blocked &b) -> long {
		 long r = kapi_mutex_lock_interruptible(&b.mutex);
		 if (r == 0)
			 kapi_mutex_unlock(&b.mutex);
		 return r;
	 },
	 -KAPI_EINTR},
	{"wait_event_interruptible", [](Blocked &b) -> long { return kapi_wait_event_interruptible(&b.wq, is_open, &b); },
	 -KAPI_ERESTARTSYS},
	{"wait_event_interruptible_timeout",
	 [](Blocked &b) -> long { return kapi_wait_event_interruptible_timeout(&b.wq, is_open, &b, 600000); },
	 -KAPI_ERESTARTSYS},
};

TEST_F(Waiting, ASignalEndsTheSleep)
{
	for (const InterruptibleCall &c : interruptible_calls) {
		SCOPED_TRACE(c.name);
		Blocked b;
		sim::Task *sleeper = sim::task_create("sleeper");
		std::atomic<long> result{1};
		sim::TaskThread thread(sleeper, [&] { result = c.call(b); });
		// The signal may come before or during the sleep: both must end it.
		sim::send_signal(sleeper);
		thread.join();
		EXPECT_EQ(result.load(), c.interrupted);
		b.release();
	}
}

TEST_F(Waiting, AProcessIgnoringSignalsSleepsUntilReleased)
{
	for (const InterruptibleCall &c : interruptible_calls) {
		SCOPED_TRACE(c.name);
		Blocked b;
		sim::Task *client = sim::task_create("client");
		std::atomic<bool> ignoring{false};
		std::atomic<bool> signalled{false};
		std::atomic<long> result{1};
		sim::TaskThread thread(client, [&] {
			kapi_current_become_io_thread("zsv_io");
			ignoring = true;
			while (!signalled)
				std::this_thread::yield();
			result = c.call(b);
		});
		while (!ignoring)
			std::this_thread::yield();
		sim::send_signal(client);
		signalled = true;
		b.release();
		thread.join();
		EXPECT_GE(result.load(), 0);
	}
}

TEST_F(Waiting, CompletionsCountEveryCompleteAndTimeOutWithoutOne)
{
	kapi_completion_t done;
	kapi_init_completion(&done, "done");
	kapi_complete(&done);
	kapi_complete(&done);
	EXPECT_EQ(kapi_wait_for_completion_timeout(&done, 1000), 1);
	EXPECT_EQ(kapi_wait_for_completion_timeout(&done, 1000), 1);
	EXPECT_EQ(kapi_wait_for_completion_timeout(&done, 1), 0);

	sim::TaskThread completer(sim::task_create("completer"), [&done] { kapi_complete(&done); });
	EXPECT_EQ(kapi_wait_for_completion_timeout(&done, 600000), 1);
}

TEST_F(Waiting, WaitEventTimeoutGivesZeroWhenTheConditionNeverHolds)
{
	Blocked b;
	EXPECT_EQ(kapi_wait_event_interruptible_timeout(&b.wq, is_open, &b, 1), 0);
	EXPECT_EQ(kapi_wait_event_timeout(&b.wq, is_open, &b, 1), 0);
	b.release();
	EXPECT_GT(kapi_wait_event_interruptible_timeout(&b.wq, is_open, &b, 1), 0);
	EXPECT_GT(kapi_wait_event_timeout(&b.wq, is_open, &b, 1), 0);
}

// wait_event_timeout sleeps uninterruptibly: with a signal pending it sleeps its time out,
// where the interruptible wait ends at once.
TEST_F(Waiting, AnUninterruptibleWaitIsNotEndedByASignal)
{
	Blocked b;
	sim::Task *sleeper = sim::task_create("sleeper");
	sim::send_signal(sleeper);
	long interruptible = 1, uninterruptible = 1;
	sim::TaskThread(sleeper, [&] {
		interruptible = kapi_wait_event_interruptible_timeout(&b.wq, is_open, &b, 600000);
		uninterruptible = kapi_wait_event_timeout(&b.wq, is_open, &b, 5);
	}).join();
	EXPECT_EQ(interruptible, -KAPI_ERESTARTSYS);
	EXPECT_EQ(uninterruptible, 0) << "the signal ended the wait";
	b.release();
}

} // namespace
