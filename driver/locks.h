// locks.h: scoped guards for the kernel's locks, so that no path forgets an unlock, and
// annotation macros for clang's thread-safety analysis (empty for other compilers).
#pragma once
#include "kapi.h"

#if defined(__clang__)
#define ZSV_CAPABILITY(x) __attribute__((capability(x)))
#define ZSV_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define ZSV_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define ZSV_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#define ZSV_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#else
#define ZSV_CAPABILITY(x)
#define ZSV_GUARDED_BY(x)
#define ZSV_ACQUIRE(...)
#define ZSV_RELEASE(...)
#define ZSV_SCOPED_CAPABILITY
#endif

// A spinlock held with local interrupts saved and disabled, for the scope.
class ZSV_SCOPED_CAPABILITY spin_guard {
public:
	explicit spin_guard(kapi_spinlock_t *lock) ZSV_ACQUIRE(lock) : lock_(lock), flags_(kapi_spin_lock_irqsave(lock)) {}
	~spin_guard() ZSV_RELEASE() { kapi_spin_unlock_irqrestore(lock_, flags_); }
	spin_guard(const spin_guard &) = delete;
	spin_guard &operator=(const spin_guard &) = delete;

private:
	kapi_spinlock_t *lock_;
	unsigned long flags_;
};

// A semaphore held (down, uninterruptibly) for the scope.
class ZSV_SCOPED_CAPABILITY sem_guard {
public:
	explicit sem_guard(kapi_semaphore_t *sem) ZSV_ACQUIRE(sem) : sem_(sem) { kapi_down(sem); }
	~sem_guard() ZSV_RELEASE() { kapi_up(sem_); }
	sem_guard(const sem_guard &) = delete;
	sem_guard &operator=(const sem_guard &) = delete;

private:
	kapi_semaphore_t *sem_;
};

// A semaphore taken interruptibly (down_interruptible): held for the scope exactly when
// held() says so; a signal that ends the wait leaves it untaken.
class ZSV_SCOPED_CAPABILITY sem_guard_interruptible {
public:
	explicit sem_guard_interruptible(kapi_semaphore_t *sem) ZSV_ACQUIRE(sem)
		: sem_(sem), held_(kapi_down_interruptible(sem) == 0) {}
	~sem_guard_interruptible() ZSV_RELEASE() { if (held_) kapi_up(sem_); }
	bool held() const { return held_; }
	sem_guard_interruptible(const sem_guard_interruptible &) = delete;
	sem_guard_interruptible &operator=(const sem_guard_interruptible &) = delete;

private:
	kapi_semaphore_t *sem_;
	bool held_;
};

// A mutex held for the scope.
class ZSV_SCOPED_CAPABILITY mutex_guard {
public:
	explicit mutex_guard(kapi_mutex_t *m) ZSV_ACQUIRE(m) : m_(m) { kapi_mutex_lock(m); }
	~mutex_guard() ZSV_RELEASE() { kapi_mutex_unlock(m_); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;

private:
	kapi_mutex_t *m_;
};

// A mutex taken interruptibly: held for the scope exactly when held() says so; a signal
// that ends the wait leaves it untaken and error() holds the wait's result.
class ZSV_SCOPED_CAPABILITY mutex_guard_interruptible {
public:
	explicit mutex_guard_interruptible(kapi_mutex_t *m) ZSV_ACQUIRE(m)
		: m_(m), error_(kapi_mutex_lock_interruptible(m)) {}
	~mutex_guard_interruptible() ZSV_RELEASE() { if (error_ == 0) kapi_mutex_unlock(m_); }
	bool held() const { return error_ == 0; }
	int error() const { return error_; }
	mutex_guard_interruptible(const mutex_guard_interruptible &) = delete;
	mutex_guard_interruptible &operator=(const mutex_guard_interruptible &) = delete;

private:
	kapi_mutex_t *m_;
	int error_;
};

// An rw_semaphore held for reading, or for writing, for the scope.
class ZSV_SCOPED_CAPABILITY read_guard {
public:
	explicit read_guard(kapi_rwsem_t *s) ZSV_ACQUIRE(s) : s_(s) { kapi_down_read(s); }
	~read_guard() ZSV_RELEASE() { kapi_up_read(s_); }
	read_guard(const read_guard &) = delete;
	read_guard &operator=(const read_guard &) = delete;

private:
	kapi_rwsem_t *s_;
};

class ZSV_SCOPED_CAPABILITY write_guard {
public:
	explicit write_guard(kapi_rwsem_t *s) ZSV_ACQUIRE(s) : s_(s) { kapi_down_write(s); }
	~write_guard() ZSV_RELEASE() { kapi_up_write(s_); }
	write_guard(const write_guard &) = delete;
	write_guard &operator=(const write_guard &) = delete;

private:
	kapi_rwsem_t *s_;
};
