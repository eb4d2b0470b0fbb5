// locks.h: scoped guards for the kernel's locks, so that no path forgets an unlock, and the
// annotations of clang's thread-safety analysis (empty for other compilers): kapi.h makes
// each lock type a capability, fields name the lock that guards them, functions the locks
// their callers must hold. A clang build with -Wthread-safety checks every access.
#pragma once
#include "kapi.h"

#define ZSV_GUARDED_BY(lock) KAPI_THREAD_SAFETY(guarded_by(lock))
#define ZSV_PT_GUARDED_BY(lock) KAPI_THREAD_SAFETY(pt_guarded_by(lock))
#define ZSV_REQUIRES(...) KAPI_THREAD_SAFETY(requires_capability(__VA_ARGS__))
#define ZSV_EXCLUDES(...) KAPI_THREAD_SAFETY(locks_excluded(__VA_ARGS__))
#define ZSV_ACQUIRED_BEFORE(...) KAPI_THREAD_SAFETY(acquired_before(__VA_ARGS__))
#define ZSV_SCOPED_CAPABILITY KAPI_THREAD_SAFETY(scoped_lockable)
#define ZSV_RELEASE_SCOPE KAPI_THREAD_SAFETY(release_capability())
// For the few functions whose locking the analysis cannot follow; each says why.
#define ZSV_NO_THREAD_SAFETY_ANALYSIS KAPI_THREAD_SAFETY(no_thread_safety_analysis)

// Tag for a guard that adopts a lock already taken (by an interruptible take below).
struct adopt_lock_t {};
inline constexpr adopt_lock_t adopt_lock{};

// A spinlock held with local interrupts saved and disabled, for the scope.
class ZSV_SCOPED_CAPABILITY spin_guard {
public:
	explicit spin_guard(kapi_spinlock_t *lock) KAPI_ACQUIRE(lock) : lock_(lock), flags_(kapi_spin_lock_irqsave(lock)) {}
	~spin_guard() ZSV_RELEASE_SCOPE { kapi_spin_unlock_irqrestore(lock_, flags_); }
	spin_guard(const spin_guard &) = delete;
	spin_guard &operator=(const spin_guard &) = delete;

private:
	kapi_spinlock_t *lock_;
	unsigned long flags_;
};

// Takes a semaphore interruptibly (down_interruptible): true when it is held, false when a
// signal ended the wait and it was not taken. A sem_guard adopts it once taken.
[[nodiscard]] inline bool sem_down_interruptible(kapi_semaphore_t *sem) KAPI_TRY_ACQUIRE(true, sem)
{
	return kapi_down_interruptible(sem) == 0;
}

// Takes a semaphore if it is free, never sleeping (down_trylock): true when it is held. A
// sem_guard adopts it once taken.
[[nodiscard]] inline bool sem_try_down(kapi_semaphore_t *sem) KAPI_TRY_ACQUIRE(true, sem)
{
	return kapi_down_trylock(sem) == 0;
}

// A semaphore held for the scope: taken (down, uninterruptibly), or adopted.
class ZSV_SCOPED_CAPABILITY sem_guard {
public:
	explicit sem_guard(kapi_semaphore_t *sem) KAPI_ACQUIRE(sem) : sem_(sem) { kapi_down(sem); }
	sem_guard(kapi_semaphore_t *sem, adopt_lock_t) ZSV_REQUIRES(sem) : sem_(sem) {}
	~sem_guard() ZSV_RELEASE_SCOPE { kapi_up(sem_); }
	sem_guard(const sem_guard &) = delete;
	sem_guard &operator=(const sem_guard &) = delete;

private:
	kapi_semaphore_t *sem_;
};

// Takes a mutex interruptibly: 0 when it is held, else the wait's result (-EINTR) and it
// was not taken. A mutex_guard adopts it once taken.
[[nodiscard]] inline int mutex_lock_interruptible(kapi_mutex_t *m) KAPI_TRY_ACQUIRE(0, m)
{
	return kapi_mutex_lock_interruptible(m);
}

// A mutex held for the scope: taken, or adopted.
class ZSV_SCOPED_CAPABILITY mutex_guard {
public:
	explicit mutex_guard(kapi_mutex_t *m) KAPI_ACQUIRE(m) : m_(m) { kapi_mutex_lock(m); }
	mutex_guard(kapi_mutex_t *m, adopt_lock_t) ZSV_REQUIRES(m) : m_(m) {}
	~mutex_guard() ZSV_RELEASE_SCOPE { kapi_mutex_unlock(m_); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;

private:
	kapi_mutex_t *m_;
};

// An rw_semaphore held for reading, or for writing, for the scope.
class ZSV_SCOPED_CAPABILITY read_guard {
public:
	explicit read_guard(kapi_rwsem_t *s) KAPI_ACQUIRE_SHARED(s) : s_(s) { kapi_down_read(s); }
	~read_guard() ZSV_RELEASE_SCOPE { kapi_up_read(s_); }
	read_guard(const read_guard &) = delete;
	read_guard &operator=(const read_guard &) = delete;

private:
	kapi_rwsem_t *s_;
};

class ZSV_SCOPED_CAPABILITY write_guard {
public:
	explicit write_guard(kapi_rwsem_t *s) KAPI_ACQUIRE(s) : s_(s) { kapi_down_write(s); }
	~write_guard() ZSV_RELEASE_SCOPE { kapi_up_write(s_); }
	write_guard(const write_guard &) = delete;
	write_guard &operator=(const write_guard &) = delete;

private:
	kapi_rwsem_t *s_;
};
