// lock_order.h: lock-order checking by lock class, like lockdep. Each thread keeps the
// locks it holds; taking a lock records "held class A, then took class B" and aborts when
// the opposite order was seen before (directly or through other classes).
#pragma once
#include <memory>
#include <mutex>
#include <vector>

namespace sim {

// Locks held by one thread. Shared, so that a semaphore released by another task can
// take itself out of its taker's list.
struct HeldLocks {
	struct Entry {
		const void *lock;
		int lock_class;
	};
	std::mutex guard;
	std::vector<Entry> entries;
};

int lock_class_of(const char *name);                // the class named name (created on first use)
std::shared_ptr<HeldLocks> held_by_current_thread();
void lock_order_check(const void *lock, int lock_class); // before waiting for lock
void lock_order_push(const void *lock, int lock_class);  // once lock is held
void lock_order_pop(HeldLocks &held, const void *lock);  // when lock is released
// Aborts when the calling thread still holds a lock as it returns to user space from where.
void require_no_locks_held(const char *where);

} // namespace sim
