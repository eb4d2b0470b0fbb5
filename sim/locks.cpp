// locks.cpp: the kernel's spinlock, semaphore, mutex and rw_semaphore, built inside the
// opaque storage kapi.h gives them. Spinlocks spin and forbid sleeping while held; the
// sleeping locks sleep on a wait channel. All take part in lock-order checking by class;
// semaphores only when they start at 1 (used as a lock), and may be released by another task.
#include <atomic>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "driver/kapi.h"
#include "sim/context.h"
#include "sim/lock_order.h"
#include "sim/wait_channel.h"

namespace sim {
namespace {
// A token per thread, to tell lock owners apart.
const void *this_thread_token()
{
	thread_local char token;
	return &token;
}

thread_local unsigned long t_irqs_disabled = 0;

struct Spinlock {
	unsigned int mark = INITIALISED_MARK;
	std::atomic<bool> locked{false};
	std::atomic<const void *> owner{nullptr};
	int lock_class = 0;
};

struct Semaphore {
	WaitChannel channel;
	int count = 0;
	int lock_class = 0;
	bool ordered = false;                // initialised to 1: checked like a lock
	std::shared_ptr<HeldLocks> holder;   // ordered semaphores: the taker's held list
};

struct Mutex {
	WaitChannel channel;
	const void *owner = nullptr;
	int lock_class = 0;
};

struct RwSem {
	WaitChannel channel;
	int readers = 0;
	bool writer = false;
	int writers_waiting = 0; // new readers wait behind a waiting writer, as in the kernel
	int lock_class = 0;
};

static_assert(sizeof(Spinlock) <= sizeof(kapi_spinlock_t) && alignof(Spinlock) <= alignof(kapi_spinlock_t));
static_assert(sizeof(Semaphore) <= sizeof(kapi_semaphore_t) && alignof(Semaphore) <= alignof(kapi_semaphore_t));
static_assert(sizeof(Mutex) <= sizeof(kapi_mutex_t) && alignof(Mutex) <= alignof(kapi_mutex_t));
static_assert(sizeof(RwSem) <= sizeof(kapi_rwsem_t) && alignof(RwSem) <= alignof(kapi_rwsem_t));

// The lock in storage, which its init function must have built.
template <typename T, typename Opaque> T *as(Opaque *storage, const char *what)
{
	T *lock = std::launder(reinterpret_cast<T *>(storage));
	if constexpr (requires { lock->channel; })
		require_initialised(lock->channel, what);
	else if (lock->mark != INITIALISED_MARK)
		die((std::string("use of an uninitialised ") + what).c_str());
	return lock;
}

// Takes a count of a semaphore whose channel lock the caller holds in held. A semaphore
// used as a lock notes its taker, and joins the taker's held locks once the channel lock
// is released.
void take_count(Semaphore *sem, std::unique_lock<std::mutex> held)
{
	--sem->count;
	if (sem->ordered)
		sem->holder = held_by_current_thread();
	held.unlock();
	if (sem->ordered)
		lock_order_push(sem, sem->lock_class);
}

// Takes the semaphore once its count allows; interruptible sleeps may end with a signal.
int down_common(kapi_semaphore_t *storage, bool interruptible)
{
	might_sleep(interruptible ? "down_interruptible" : "down");
	Semaphore *sem = as<Semaphore>(storage, "semaphore");
	if (sem->ordered)
		lock_order_check(sem, sem->lock_class);
	std::optional<InterruptibleSleep> wakeable;
	if (interruptible)
		wakeable.emplace(sem->channel);
	std::unique_lock<std::mutex> held(sem->channel.lock);
	if (sleep_until(sem->channel, held, [sem] { return sem->count > 0; }, interruptible, nullptr) !=
	    WakeReason::ready)
		return -KAPI_EINTR;
	take_count(sem, std::move(held));
	return 0;
}

int mutex_lock_common(kapi_mutex_t *storage, bool interruptible)
{
	might_sleep(interruptible ? "mutex_lock_interruptible" : "mutex_lock");
	Mutex *m = as<Mutex>(storage, "mutex");
	lock_order_check(m, m->lock_class);
	{
		std::optional<InterruptibleSleep> wakeable;
		if (interruptible)
			wakeable.emplace(m->channel);
		std::unique_lock<std::mutex> held(m->channel.lock);
		if (sleep_until(m->channel, held, [m] { return m->owner == nullptr; }, interruptible, nullptr) !=
		    WakeReason::ready)
			return -KAPI_EINTR;
		m->owner = this_thread_token();
	}
	lock_order_push(m, m->lock_class);
	return 0;
}
} // namespace
} // namespace sim

using namespace sim;

extern "C" {

// The primitives themselves take and release what kapi.h says they do, by means the
// thread-safety analysis does not see: it checks their callers, not them.
#define SIM_LOCK_PRIMITIVE KAPI_THREAD_SAFETY(no_thread_safety_analysis)

void kapi_spin_lock_init(kapi_spinlock_t *storage, const char *name)
{
	Spinlock *lock = new (storage) Spinlock();
	lock->lock_class = lock_class_of(name);
}

SIM_LOCK_PRIMITIVE unsigned long kapi_spin_lock_irqsave(kapi_spinlock_t *storage)
{
	Spinlock *lock = as<Spinlock>(storage, "spinlock");
	if (lock->owner.load() == this_thread_token())
		die("spinlock taken recursively");
	lock_order_check(lock, lock->lock_class);
	unsigned long flags = t_irqs_disabled++;
	while (lock->locked.exchange(true, std::memory_order_acquire))
		std::this_thread::yield();
	lock->owner.store(this_thread_token());
	note_spin_acquired();
	lock_order_push(lock, lock->lock_class);
	return flags;
}

SIM_LOCK_PRIMITIVE void kapi_spin_unlock_irqrestore(kapi_spinlock_t *storage, unsigned long flags)
{
	Spinlock *lock = as<Spinlock>(storage, "spinlock");
	if (lock->owner.load() != this_thread_token())
		die("spinlock released by a thread that does not hold it");
	lock_order_pop(*held_by_current_thread(), lock);
	lock->owner.store(nullptr);
	lock->locked.store(false, std::memory_order_release);
	note_spin_released();
	t_irqs_disabled = flags;
}

void kapi_sema_init(kapi_semaphore_t *storage, int count, const char *name)
{
	Semaphore *sem = new (storage) Semaphore();
	sem->count = count;
	sem->ordered = count == 1;
	sem->lock_class = lock_class_of(name);
}

SIM_LOCK_PRIMITIVE void kapi_down(kapi_semaphore_t *sem) { down_common(sem, false); }

SIM_LOCK_PRIMITIVE int kapi_down_interruptible(kapi_semaphore_t *sem) { return down_common(sem, true); }

// A try cannot wait, so it cannot close a cycle: like lockdep, the order is not checked,
// but the semaphore counts as held for the locks taken under it.
SIM_LOCK_PRIMITIVE int kapi_down_trylock(kapi_semaphore_t *storage)
{
	Semaphore *sem = as<Semaphore>(storage, "semaphore");
	std::unique_lock<std::mutex> held(sem->channel.lock);
	if (sem->count <= 0)
		return 1;
	take_count(sem, std::move(held));
	return 0;
}

SIM_LOCK_PRIMITIVE void kapi_up(kapi_semaphore_t *storage)
{
	Semaphore *sem = as<Semaphore>(storage, "semaphore");
	std::shared_ptr<HeldLocks> holder;
	{
		std::lock_guard<std::mutex> held(sem->channel.lock);
		++sem->count;
		holder = std::move(sem->holder);
		sem->channel.cv.notify_all();
	}
	if (holder)
		lock_order_pop(*holder, sem);
}

void kapi_mutex_init(kapi_mutex_t *storage, const char *name)
{
	Mutex *m = new (storage) Mutex();
	m->lock_class = lock_class_of(name);
}

SIM_LOCK_PRIMITIVE void kapi_mutex_lock(kapi_mutex_t *m) { mutex_lock_common(m, false); }

SIM_LOCK_PRIMITIVE int kapi_mutex_lock_interruptible(kapi_mutex_t *m) { return mutex_lock_common(m, true); }

SIM_LOCK_PRIMITIVE void kapi_mutex_unlock(kapi_mutex_t *storage)
{
	Mutex *m = as<Mutex>(storage, "mutex");
	{
		std::lock_guard<std::mutex> held(m->channel.lock);
		if (m->owner != this_thread_token())
			die("mutex unlocked by a task that does not hold it");
		m->owner = nullptr;
		m->channel.cv.notify_all();
	}
	lock_order_pop(*held_by_current_thread(), m);
}

void kapi_init_rwsem(kapi_rwsem_t *storage, const char *name)
{
	RwSem *s = new (storage) RwSem();
	s->lock_class = lock_class_of(name);
}

SIM_LOCK_PRIMITIVE void kapi_down_read(kapi_rwsem_t *storage)
{
	might_sleep("down_read");
	RwSem *s = as<RwSem>(storage, "rw_semaphore");
	lock_order_check(s, s->lock_class);
	{
		std::unique_lock<std::mutex> held(s->channel.lock);
		sleep_until(s->channel, held, [s] { return !s->writer && s->writers_waiting == 0; }, false, nullptr);
		++s->readers;
	}
	lock_order_push(s, s->lock_class);
}

SIM_LOCK_PRIMITIVE void kapi_up_read(kapi_rwsem_t *storage)
{
	RwSem *s = as<RwSem>(storage, "rw_semaphore");
	{
		std::lock_guard<std::mutex> held(s->channel.lock);
		if (s->readers == 0)
			die("up_read of an rw_semaphore not held for reading");
		--s->readers;
		s->channel.cv.notify_all();
	}
	lock_order_pop(*held_by_current_thread(), s);
}

SIM_LOCK_PRIMITIVE void kapi_down_write(kapi_rwsem_t *storage)
{
	might_sleep("down_write");
	RwSem *s = as<RwSem>(storage, "rw_semaphore");
	lock_order_check(s, s->lock_class);
	{
		std::unique_lock<std::mutex> held(s->channel.lock);
		++s->writers_waiting;
		sleep_until(s->channel, held, [s] { return !s->writer && s->readers == 0; }, false, nullptr);
		--s->writers_waiting;
		s->writer = true;
	}
	lock_order_push(s, s->lock_class);
}

SIM_LOCK_PRIMITIVE void kapi_up_write(kapi_rwsem_t *storage)
{
	RwSem *s = as<RwSem>(storage, "rw_semaphore");
	{
		std::lock_guard<std::mutex> held(s->channel.lock);
		if (!s->writer)
			die("up_write of an rw_semaphore not held for writing");
		s->writer = false;
		s->channel.cv.notify_all();
	}
	lock_order_pop(*held_by_current_thread(), s);
}

} // extern "C"
