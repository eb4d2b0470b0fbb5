// SPDX-License-Identifier: GPL-2.0
/* kapi_sync.c: locks, wait queues and completions kept in the driver's opaque storage, plus
 * time and scheduling. The asserts prove each kernel object fits the storage kapi.h gives it. */
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/timekeeping.h>
#include <linux/wait.h>
#include "kapi.h"

#define KAPI_FITS(kernel_type, kapi_type)                                 \
	static_assert(sizeof(kernel_type) <= sizeof(kapi_type) &&         \
		      __alignof__(kernel_type) <= __alignof__(kapi_type))
KAPI_FITS(spinlock_t, kapi_spinlock_t);
KAPI_FITS(struct semaphore, kapi_semaphore_t);
KAPI_FITS(struct mutex, kapi_mutex_t);
KAPI_FITS(struct rw_semaphore, kapi_rwsem_t);
KAPI_FITS(wait_queue_head_t, kapi_wait_queue_head_t);
KAPI_FITS(struct completion, kapi_completion_t);

/* Lockdep tells locks apart by the key their init call site gives them, and every lock of
 * the driver is set up through the few init calls below: without a class per name, the
 * driver's mutexes (or rwsems, spinlocks, wait queues) would all be one lock to lockdep, which
 * then reports orders between different locks as cycles and switches itself off. */
#ifdef CONFIG_LOCKDEP
#define LOCK_CLASSES 64
static struct {
	const char *name;
	struct lock_class_key key;
} lock_classes[LOCK_CLASSES];
static DEFINE_SPINLOCK(lock_classes_lock);

/* The key of the class NAME, or NULL when every class is taken (the lock keeps its default). */
static struct lock_class_key *lock_class_of(const char *name)
{
	struct lock_class_key *key = NULL;
	unsigned long flags;
	int i;

	spin_lock_irqsave(&lock_classes_lock, flags);
	for (i = 0; i < LOCK_CLASSES; i++) {
		if (!lock_classes[i].name)
			lock_classes[i].name = name;
		if (!strcmp(lock_classes[i].name, name)) {
			key = &lock_classes[i].key;
			break;
		}
	}
	spin_unlock_irqrestore(&lock_classes_lock, flags);
	return key;
}

#define SET_LOCK_CLASS(lock, name)                                          \
	do {                                                                \
		struct lock_class_key *key = lock_class_of(name);           \
		if (key)                                                    \
			lockdep_set_class_and_name(lock, key, name);        \
	} while (0)
#else
#define SET_LOCK_CLASS(lock, name) do { } while (0)
#endif

#define SPIN(l) ((spinlock_t *)(l))
#define SEM(s) ((struct semaphore *)(s))
#define MUTEX(m) ((struct mutex *)(m))
#define RWSEM(s) ((struct rw_semaphore *)(s))
#define WQ(w) (*(wait_queue_head_t *)(w))
#define COMPLETION(c) ((struct completion *)(c))

void kapi_spin_lock_init(kapi_spinlock_t *lock, const char *name)
{
	spin_lock_init(SPIN(lock));
	SET_LOCK_CLASS(SPIN(lock), name);
}

unsigned long kapi_spin_lock_irqsave(kapi_spinlock_t *lock)
{
	unsigned long flags;

	spin_lock_irqsave(SPIN(lock), flags);
	return flags;
}

void kapi_spin_unlock_irqrestore(kapi_spinlock_t *lock, unsigned long flags)
{
	spin_unlock_irqrestore(SPIN(lock), flags);
}

void kapi_sema_init(kapi_semaphore_t *sem, int count, const char *name)
{
	sema_init(SEM(sem), count);
}

void kapi_down(kapi_semaphore_t *sem)
{
	down(SEM(sem));
}

int kapi_down_interruptible(kapi_semaphore_t *sem)
{
	return down_interruptible(SEM(sem));
}

int kapi_down_trylock(kapi_semaphore_t *sem)
{
	return down_trylock(SEM(sem));
}

void kapi_up(kapi_semaphore_t *sem)
{
	up(SEM(sem));
}

void kapi_mutex_init(kapi_mutex_t *mutex, const char *name)
{
	mutex_init(MUTEX(mutex));
	SET_LOCK_CLASS(MUTEX(mutex), name);
}

void kapi_mutex_lock(kapi_mutex_t *mutex)
{
	mutex_lock(MUTEX(mutex));
}

int kapi_mutex_lock_interruptible(kapi_mutex_t *mutex)
{
	return mutex_lock_interruptible(MUTEX(mutex));
}

void kapi_mutex_unlock(kapi_mutex_t *mutex)
{
	mutex_unlock(MUTEX(mutex));
}

void kapi_init_rwsem(kapi_rwsem_t *sem, const char *name)
{
	init_rwsem(RWSEM(sem));
	SET_LOCK_CLASS(RWSEM(sem), name);
}

void kapi_down_read(kapi_rwsem_t *sem)
{
	down_read(RWSEM(sem));
}

void kapi_up_read(kapi_rwsem_t *sem)
{
	up_read(RWSEM(sem));
}

void kapi_down_write(kapi_rwsem_t *sem)
{
	down_write(RWSEM(sem));
}

void kapi_up_write(kapi_rwsem_t *sem)
{
	up_write(RWSEM(sem));
}

void kapi_init_waitqueue_head(kapi_wait_queue_head_t *wq, const char *name)
{
	init_waitqueue_head(&WQ(wq));
	SET_LOCK_CLASS(&WQ(wq).lock, name);
}

void kapi_wake_up(kapi_wait_queue_head_t *wq)
{
	wake_up(&WQ(wq));
}

void kapi_wake_up_interruptible(kapi_wait_queue_head_t *wq)
{
	wake_up_interruptible(&WQ(wq));
}

long kapi_wait_event_timeout(kapi_wait_queue_head_t *wq, kapi_wait_cond_fn cond, void *arg, unsigned int timeout_ms)
{
	return wait_event_timeout(WQ(wq), cond(arg), msecs_to_jiffies(timeout_ms));
}

int kapi_wait_event_interruptible(kapi_wait_queue_head_t *wq, kapi_wait_cond_fn cond, void *arg)
{
	return wait_event_interruptible(WQ(wq), cond(arg));
}

long kapi_wait_event_interruptible_timeout(kapi_wait_queue_head_t *wq, kapi_wait_cond_fn cond, void *arg,
					   unsigned int timeout_ms)
{
	return wait_event_interruptible_timeout(WQ(wq), cond(arg), msecs_to_jiffies(timeout_ms));
}

void kapi_init_completion(kapi_completion_t *c, const char *name)
{
	init_completion(COMPLETION(c));
}

void kapi_complete(kapi_completion_t *c)
{
	complete(COMPLETION(c));
}

int kapi_wait_for_completion_timeout(kapi_completion_t *c, unsigned int timeout_ms)
{
	return wait_for_completion_timeout(COMPLETION(c), msecs_to_jiffies(timeout_ms)) ? 1 : 0;
}

void kapi_ktime_get_coarse_real_ts64(struct kapi_timespec *ts)
{
	struct timespec64 now;

	ktime_get_coarse_real_ts64(&now);
	ts->tv_sec = now.tv_sec;
	ts->tv_nsec = now.tv_nsec;
}

void kapi_msleep(unsigned int ms)
{
	msleep(ms);
}

void kapi_cond_resched(void)
{
	cond_resched();
}

void kapi_io_schedule(void)
{
	io_schedule();
}
