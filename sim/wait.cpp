// wait.cpp: wait queues with conditions and completions. A waiter tests its condition
// outside the queue's channel lock (conditions may take driver spinlocks that wakers hold)
// and sleeps until the queue's wake-up count moves, so no wake-up between the test and the
// sleep is lost.
#include <new>
#include <optional>

#include "driver/kapi.h"
#include "sim/context.h"
#include "sim/task.h"
#include "sim/wait_channel.h"

namespace sim {
namespace {
// The count is guarded by channel.lock. Waiters only ask whether it moved since they sampled it,
// so its value has no meaning of its own.
struct WaitQueue {
	WaitChannel channel;
	unsigned long wakeups = 0;
};

// Here done counts completions not yet consumed: kapi_complete adds one and a successful wait
// takes one away.
struct Completion {
	WaitChannel channel;
	unsigned long done = 0;
};

// The objects are built inside storage the driver declares with the kapi types, so they must fit
// it in size and alignment.
static_assert(sizeof(WaitQueue) <= sizeof(kapi_wait_queue_head_t) && alignof(WaitQueue) <= alignof(kapi_wait_queue_head_t));
static_assert(sizeof(Completion) <= sizeof(kapi_completion_t) && alignof(Completion) <= alignof(kapi_completion_t));

// The storage's declared type differs from the object living in it, hence std::launder before any
// access.
WaitQueue *queue_of(kapi_wait_queue_head_t *wq)
{
	WaitQueue *q = std::launder(reinterpret_cast<WaitQueue *>(wq));
	require_initialised(q->channel, "wait queue");
	return q;
}

Completion *completion_of(kapi_completion_t *c)
{
	Completion *done = std::launder(reinterpret_cast<Completion *>(c));
	require_initialised(done->channel, "completion");
	return done;
}

// The count moves under the lock, so a waiter cannot miss it between testing the count and
// blocking. Every sleeper wakes and tests its own condition again.
void wake_all(kapi_wait_queue_head_t *wq)
{
	WaitQueue *q = queue_of(wq);
	std::lock_guard<std::mutex> held(q->channel.lock);
	++q->wakeups;
	q->channel.cv.notify_all();
}

// A wait condition must not sleep.
bool holds(kapi_wait_cond_fn cond, void *arg)
{
	AtomicSection no_sleep;
	return cond(arg) != 0;
}

// Waits until cond holds (or, when interruptible, a signal is pending); a null deadline
// waits for ever.
WakeReason wait_event(kapi_wait_queue_head_t *wq, kapi_wait_cond_fn cond, void *arg, bool interruptible,
		      const Deadline *deadline)
{
	might_sleep(interruptible ? "wait_event_interruptible" : "wait_event_timeout");
	WaitQueue *q = queue_of(wq);
	// Left empty for an uninterruptible wait. Otherwise it spans the whole loop, and it is made
	// before the channel lock is first taken.
	std::optional<InterruptibleSleep> wakeable;
	if (interruptible)
		wakeable.emplace(q->channel);
	for (;;) {
		unsigned long seen;
		{
			std::lock_guard<std::mutex> held(q->channel.lock);
			// Sampled before the condition is tested. If seen is 4, the condition is false and a
			// waker then makes the count 5, the sleep below ends at once and the condition is
			// tested again.
			seen = q->wakeups;
		}
		if (holds(cond, arg))
			return WakeReason::ready;
		if (const std::function<void()> &hook = current()->before_sleep)
			hook();
		std::unique_lock<std::mutex> held(q->channel.lock);
		// Ready means only that the count moved, so the loop goes round to test cond rather than
		// returning.
		WakeReason why = sleep_until(q->channel, held, [q, seen] { return q->wakeups != seen; }, interruptible, deadline);
		if (why == WakeReason::signal)
			return why;
		if (why == WakeReason::timeout) {
			// cond must run without the channel lock. This last test lets a condition that came
			// true without a wake-up still count as ready.
			held.unlock();
			return holds(cond, arg) ? WakeReason::ready : WakeReason::timeout;
		}
	}
}

long wait_event_timeout(kapi_wait_queue_head_t *wq, kapi_wait_cond_fn cond, void *arg, bool interruptible,
			unsigned int timeout_ms)
{
	// Fixed once, so repeated wake-ups with a false condition do not extend the wait.
	Deadline deadline = deadline_after_ms(timeout_ms);
	switch (wait_event(wq, cond, arg, interruptible, &deadline)) {
	case WakeReason::ready: {
		// Like the kernel's remaining jiffies: at least 1 when the condition held.
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
		// With 500 ms allowed and the condition true after 120, this gives about 380. A remainder
		// of 0.4 ms truncates to 0 and becomes 1, because 0 means timeout.
		return left.count() > 0 ? static_cast<long>(left.count()) : 1;
	}
	case WakeReason::signal:
		return -KAPI_ERESTARTSYS;
	case WakeReason::timeout:
		break;
	}
	return 0;
}
} // namespace
} // namespace sim

using namespace sim;

extern "C" {

void kapi_init_waitqueue_head(kapi_wait_queue_head_t *wq, const char *) { new (wq) WaitQueue(); }

void kapi_wake_up(kapi_wait_queue_head_t *wq) { wake_all(wq); }

void kapi_wake_up_interruptible(kapi_wait_queue_head_t *wq) { wake_all(wq); }

int kapi_wait_event_interruptible(kapi_wait_queue_head_t *wq, kapi_wait_cond_fn cond, void *arg)
{
	// Without a deadline, a signal is the only other way out of the wait.
	return wait_event(wq, cond, arg, true, nullptr) == WakeReason::ready ? 0 : -KAPI_ERESTARTSYS;
}

long kapi_wait_event_timeout(kapi_wait_queue_head_t *wq, kapi_wait_cond_fn cond, void *arg, unsigned int timeout_ms)
{
	return wait_event_timeout(wq, cond, arg, false, timeout_ms);
}

long kapi_wait_event_interruptible_timeout(kapi_wait_queue_head_t *wq, kapi_wait_cond_fn cond, void *arg,
					   unsigned int timeout_ms)
{
	return wait_event_timeout(wq, cond, arg, true, timeout_ms);
}

void kapi_init_completion(kapi_completion_t *c, const char *) { new (c) Completion(); }

void kapi_complete(kapi_completion_t *c)
{
	Completion *done = completion_of(c);
	std::lock_guard<std::mutex> held(done->channel.lock);
	// A count rather than a flag: two calls before anyone waits let two waits succeed.
	++done->done;
	done->channel.cv.notify_all();
}

int kapi_wait_for_completion_timeout(kapi_completion_t *c, unsigned int timeout_ms)
{
	might_sleep("wait_for_completion_timeout");
	Completion *done = completion_of(c);
	Deadline deadline = deadline_after_ms(timeout_ms);
	std::unique_lock<std::mutex> held(done->channel.lock);
	if (sleep_until(done->channel, held, [done] { return done->done > 0; }, false, &deadline) != WakeReason::ready)
		return 0;
	// The lock is still held from the test of done, so two waiters cannot consume the same
	// completion.
	--done->done;
	return 1;
}

} // extern "C"
