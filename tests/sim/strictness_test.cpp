// strictness_test.cpp: the sim aborts where the kernel would BUG or lockdep would warn:
// sleeping under a spinlock or in completion context, recursive spinlocks, lock-order
// inversions between lock classes, unlocking a mutex the task does not hold.
#include <gtest/gtest.h>

#include <string>

#include "driver/locks.h"
#include "sim/lock_order.h"
#include "sim/sim.h"

namespace {

// Provokes locking and context mistakes and expects the sim to abort with a particular message.
// Each mistake runs inside EXPECT_DEATH, so the lock or section it leaves open exists only in the
// child process, and the parent often goes on to show that the legal variant works. The sleeping
// calls share one table, run in turn under a spinlock, in completion context and in an RCU
// section. The lock-order tests first take locks in one order, which the sim remembers by class
// name, and then invert it.
class Strictness : public ::testing::Test {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		sim::reset();
	}
};

struct SleepingCall {
	const char *name;
	void (*call)();
};

// At file scope because the table's entries are plain function pointers, whose lambdas cannot
// capture a local lock.
kapi_semaphore_t sleepy_sem;
kapi_mutex_t sleepy_mutex;


// The names are matched against the abort message, so they must equal the name the sim reports for
// the call. Both allocations use flags that may sleep; KAPI_GFP_NOIO restricts I/O, not sleeping.
const SleepingCall sleeping_calls[] = {
	{"down", [] {
		 kapi_down(&sleepy_sem);
		 kapi_up(&sleepy_sem);
	 }},
	{"mutex_lock", [] {
		 kapi_mutex_lock(&sleepy_mutex);
		 kapi_mutex_unlock(&sleepy_mutex);
	 }},
	{"kmalloc", [] { kapi_kfree(kapi_kmalloc(8, KAPI_GFP_KERNEL)); }},
	{"alloc_page", [] { kapi_free_page(kapi_alloc_page(KAPI_GFP_NOIO)); }},
	{"copy_from_user", [] {
		 char from = 1, to = 0;
		 kapi_copy_from_user(&to, reinterpret_cast<unsigned long>(&from), 1);
	 }},
	{"msleep", [] { kapi_msleep(1); }},
	{"cond_resched", [] { kapi_cond_resched(); }},
};

TEST_F(Strictness, SleepingUnderASpinlockAborts)
{
	for (const SleepingCall &c : sleeping_calls) {
		SCOPED_TRACE(c.name);
		kapi_sema_init(&sleepy_sem, 1, "sleepy_sem");
		kapi_mutex_init(&sleepy_mutex, "sleepy_mutex");
		kapi_spinlock_t lock;
		kapi_spin_lock_init(&lock, "test_spin");
		EXPECT_DEATH(
			{
				spin_guard held(&lock);
				c.call();
			},
			std::string("sleeping function called from invalid context: ") + c.name);
		// The same call is fine once the spinlock is dropped.
		c.call();
	}
}

TEST_F(Strictness, SleepingInCompletionContextAborts)
{
	for (const SleepingCall &c : sleeping_calls) {
		SCOPED_TRACE(c.name);
		kapi_sema_init(&sleepy_sem, 1, "sleepy_sem");
		kapi_mutex_init(&sleepy_mutex, "sleepy_mutex");
		EXPECT_DEATH(
			{
				sim::CompletionContext irq;
				c.call();
			},
			"in completion: yes");
	}
}

TEST_F(Strictness, SleepingInAnRcuReadSideSectionAborts)
{
	for (const SleepingCall &c : sleeping_calls) {
		SCOPED_TRACE(c.name);
		kapi_sema_init(&sleepy_sem, 1, "sleepy_sem");
		kapi_mutex_init(&sleepy_mutex, "sleepy_mutex");
		// The section is never closed, but only in the child. The parent opens and closes one of
		// its own before repeating the call.
		EXPECT_DEATH(
			{
				kapi_rcu_read_lock();
				c.call();
			},
			"in an RCU read-side section: yes");
		kapi_rcu_read_lock();
		kapi_rcu_read_unlock();
		c.call(); // fine after the section
	}
}

TEST_F(Strictness, SleepingInAWaitConditionAborts)
{
	kapi_wait_queue_head_t wq;
	kapi_init_waitqueue_head(&wq, "test_wq");
	// The wait calls its condition while it is preparing to sleep, so a condition that sleeps
	// itself is an error even with no lock held.
	auto sleeping_condition = [](void *) {
		kapi_msleep(1);
		return 1;
	};
	EXPECT_DEATH(kapi_wait_event_interruptible(&wq, sleeping_condition, nullptr), "msleep.*in a wait condition: yes");
}

TEST_F(Strictness, AtomicAllocationsAndFreesAreFineUnderASpinlock)
{
	kapi_spinlock_t lock;
	kapi_spin_lock_init(&lock, "test_spin");
	// The guard lives to the end of the test, so the allocation and the free both run under the
	// lock and the count is still 1 afterwards.
	spin_guard held(&lock);
	void *p = kapi_kmalloc(32, KAPI_GFP_ATOMIC);
	ASSERT_NE(p, nullptr);
	kapi_kfree(p);
	EXPECT_EQ(sim::spinlocks_held(), 1);
}

TEST_F(Strictness, LocksInZeroedMemoryThatWereNeverInitialisedAbort)
{
	struct Uninitialised {
		const char *kind;
		void (*use)(void *zeroed);
	};
	const Uninitialised uses[] = {
		{"spinlock", [](void *z) { kapi_spin_lock_irqsave(static_cast<kapi_spinlock_t *>(z)); }},
		{"semaphore", [](void *z) { kapi_up(static_cast<kapi_semaphore_t *>(z)); }},
		{"mutex", [](void *z) { kapi_mutex_lock(static_cast<kapi_mutex_t *>(z)); }},
		{"rw_semaphore", [](void *z) { kapi_down_read(static_cast<kapi_rwsem_t *>(z)); }},
		{"wait queue", [](void *z) { kapi_wake_up(static_cast<kapi_wait_queue_head_t *>(z)); }},
		{"completion", [](void *z) { kapi_complete(static_cast<kapi_completion_t *>(z)); }},
	};
	for (const Uninitialised &u : uses) {
		SCOPED_TRACE(u.kind);
		// Zeroed memory is what a lock looks like when a structure came from kzalloc and its init
		// call was forgotten.
		void *zeroed = kapi_kzalloc(128, KAPI_GFP_KERNEL);
		EXPECT_DEATH(u.use(zeroed), std::string("use of an uninitialised ") + u.kind);
		kapi_kfree(zeroed);
	}
}

TEST_F(Strictness, RecursiveSpinlockAborts)
{
	kapi_spinlock_t lock;
	kapi_spin_lock_init(&lock, "test_spin");
	EXPECT_DEATH(
		{
			spin_guard outer(&lock);
			spin_guard inner(&lock);
		},
		"spinlock taken recursively");
}

// Lock classes A, B, C; each case takes pairs in an order, and the last pair inverts it.
struct OrderCase {
	const char *name;
	std::vector<std::pair<int, int>> earlier; // (outer, inner) pairs seen first
	std::pair<int, int> inverting;
};

TEST_F(Strictness, LockOrderInversionAborts)
{
	// In the second case class_a was held over class_b and class_b over class_c. Taking class_a
	// under class_c closes the cycle, although those two were never taken together before.
	const OrderCase cases[] = {
		{"direct", {{0, 1}}, {1, 0}},
		{"through a third class", {{0, 1}, {1, 2}}, {2, 0}},
	};
	for (const OrderCase &c : cases) {
		SCOPED_TRACE(c.name);
		sim::reset();
		kapi_mutex_t locks[3];
		const char *names[3] = {"class_a", "class_b", "class_c"};
		for (int i = 0; i < 3; ++i)
			kapi_mutex_init(&locks[i], names[i]);
		// The guards release both locks when the lambda returns, so only the remembered order
		// carries over to the next pair.
		auto take = [&locks](std::pair<int, int> order) {
			mutex_guard outer(&locks[order.first]);
			mutex_guard inner(&locks[order.second]);
		};
		for (auto pair : c.earlier)
			take(pair);
		// The lock being taken is the second of the pair: the third-class case expects "taking
		// class_a while holding class_c".
		EXPECT_DEATH(take(c.inverting), std::string("possible circular locking dependency: taking ") +
							names[c.inverting.second] + " while holding " + names[c.inverting.first]);
		// Repeating an order already seen is fine.
		take(c.earlier.front());
	}
}

TEST_F(Strictness, LockOrderIsByClassNotByObject)
{
	// Four locks but two classes. The first pair teaches the order users_lock before record_lock,
	// and the second pair, never locked until then, is judged by it.
	kapi_spinlock_t first_a, first_b, second_a, second_b;
	kapi_spin_lock_init(&first_a, "users_lock");
	kapi_spin_lock_init(&first_b, "record_lock");
	kapi_spin_lock_init(&second_a, "users_lock");
	kapi_spin_lock_init(&second_b, "record_lock");
	{
		spin_guard a(&first_a);
		spin_guard b(&first_b);
	}
	EXPECT_DEATH(
		{
			spin_guard b(&second_b);
			spin_guard a(&second_a);
		},
		"possible circular locking dependency");
}

TEST_F(Strictness, SemaphoreMayBeReleasedByAnotherTask)
{
	kapi_semaphore_t work_lock;
	kapi_mutex_t inner;
	kapi_sema_init(&work_lock, 1, "work_lock");
	kapi_mutex_init(&inner, "inner");
	kapi_down(&work_lock);
	sim::TaskThread other(sim::task_create("other"), [&work_lock] { kapi_up(&work_lock); });
	other.join();
	// Were the semaphore still counted as held by this task, taking it again would abort
	// as recursive locking.
	{
		mutex_guard m(&inner);
		sem_guard s(&work_lock);
	}
	// Succeeds because the release by the other task brought the count back to 1.
	sem_guard again(&work_lock);
}

// However a semaphore used as a lock is taken, it is held for the order of the locks taken
// under it, and another task's release takes it off its taker's held locks.
TEST_F(Strictness, SemaphoreTakenEitherWayIsHeldUntilReleased)
{
	struct Taker {
		const char *name;
		void (*take)(kapi_semaphore_t *);
	};
	// Both run on a free semaphore. down_trylock returns 0 when it got the semaphore, the reverse
	// of the mutex and spinlock trylocks.
	const Taker takers[] = {
		{"down", [](kapi_semaphore_t *sem) { kapi_down(sem); }},
		{"down_trylock", [](kapi_semaphore_t *sem) { ASSERT_EQ(kapi_down_trylock(sem), 0); }},
	};
	for (const Taker &t : takers) {
		SCOPED_TRACE(t.name);
		sim::reset();
		kapi_semaphore_t outer;
		kapi_mutex_t inner;
		kapi_sema_init(&outer, 1, "outer_sem");
		kapi_mutex_init(&inner, "inner_mutex");
		t.take(&outer);
		// Taking the mutex under the semaphore records the order outer_sem before inner_mutex,
		// which the death test below inverts.
		kapi_mutex_lock(&inner);
		kapi_mutex_unlock(&inner);
		// Releases from another task, so the death test starts with the semaphore free and aborts
		// over the order, not over taking it twice.
		sim::TaskThread other(sim::task_create("other"), [&outer] { kapi_up(&outer); });
		other.join();
		EXPECT_DEATH(
			{
				mutex_guard m(&inner);
				sem_guard s(&outer);
			},
			"possible circular locking dependency: taking outer_sem while holding inner_mutex");
		sem_guard again(&outer);
	}
}

TEST_F(Strictness, ReturningToUserSpaceWithALockHeldAborts)
{
	kapi_mutex_t m;
	kapi_mutex_init(&m, "held_mutex");
	{
		mutex_guard held(&m);
		EXPECT_DEATH(sim::require_no_locks_held("ioctl"), "lock held when returning to user space from ioctl: held_mutex");
	}
	// The same check returns normally once the guard's scope has ended.
	sim::require_no_locks_held("ioctl");
}

TEST_F(Strictness, MutexUnlockByAnotherTaskAborts)
{
	kapi_mutex_t m;
	kapi_mutex_init(&m, "owned_mutex");
	kapi_mutex_lock(&m);
	// The second task is created and joined inside the child, so in the parent the mutex still
	// belongs to this task, which unlocks it below.
	EXPECT_DEATH(
		{
			sim::TaskThread other(sim::task_create("other"), [&m] { kapi_mutex_unlock(&m); });
			other.join();
		},
		"mutex unlocked by a task that does not hold it");
	kapi_mutex_unlock(&m);
}

} // namespace
