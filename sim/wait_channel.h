// wait_channel.h: what every sleeping primitive of the user-space kernel sleeps on, and the
// one sleep loop they share, so that timeouts and signals end sleeps the same way
// everywhere. A signal sent to a task wakes the channel it sleeps on (send_signal).
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sim {

// A kernel object's storage that holds this mark was initialised; zeroed memory does not.
constexpr unsigned int INITIALISED_MARK = 0x7a5f1ce5;

struct WaitChannel {
	std::mutex lock;
	std::condition_variable cv;
	unsigned int mark = INITIALISED_MARK;
};

// Aborts when the object owning channel was never initialised (what names its kind).
void require_initialised(const WaitChannel &channel, const char *what);

// The current task has a signal pending that its process does not ignore.
bool signal_pending();

enum class WakeReason { ready, signal, timeout };

// While alive, a signal sent to the current task wakes channel. Constructed before the
// channel's lock is taken, since the signal sender takes the task's lock, then the channel's.
class InterruptibleSleep {
public:
	explicit InterruptibleSleep(WaitChannel &channel);
	~InterruptibleSleep();
	InterruptibleSleep(const InterruptibleSleep &) = delete;
	InterruptibleSleep &operator=(const InterruptibleSleep &) = delete;
};

using Deadline = std::chrono::steady_clock::time_point;

// Sleeps on channel (whose lock `held` holds) until ready() holds, or, when interruptible,
// a signal is pending, or the deadline (if any) passes. ready() is tested first and last.
template <typename Ready>
WakeReason sleep_until(WaitChannel &channel, std::unique_lock<std::mutex> &held, Ready ready, bool interruptible,
		       const Deadline *deadline)
{
	for (;;) {
		if (ready())
			return WakeReason::ready;
		if (interruptible && signal_pending())
			return WakeReason::signal;
		if (!deadline) {
			channel.cv.wait(held);
		} else if (channel.cv.wait_until(held, *deadline) == std::cv_status::timeout) {
			return ready() ? WakeReason::ready : WakeReason::timeout;
		}
	}
}

inline Deadline deadline_after_ms(unsigned int ms)
{
	return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

} // namespace sim
