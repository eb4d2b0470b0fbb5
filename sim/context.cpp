// context.cpp: the calling thread's execution context (its task, the spinlocks it holds,
// whether it runs completions) and might_sleep, the check that makes the sim strict about
// sleeping where the kernel may not.
#include "sim/context.h"

#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <string>

#include "sim/wait_channel.h"

namespace sim {
namespace {
// Each thread has its own counters. They are depths rather than flags, so leaving an inner scope
// does not end the outer one.
thread_local int t_spinlocks_held = 0;
thread_local int t_completion_depth = 0;
thread_local int t_atomic_depth = 0;
thread_local int t_nowait_depth = 0;
thread_local int t_read_section_depth = 0;
} // namespace

int spinlocks_held() { return t_spinlocks_held; }
bool in_completion() { return t_completion_depth > 0; }

void note_spin_acquired() { ++t_spinlocks_held; }

void note_spin_released()
{
	// Checked before the decrement: a count of -1 is not zero, so later sleep checks would blame a
	// lock that is not held.
	if (t_spinlocks_held == 0)
		die("spinlock released by a thread that holds none");
	--t_spinlocks_held;
}

CompletionContext::CompletionContext() { ++t_completion_depth; }
CompletionContext::~CompletionContext() { --t_completion_depth; }

AtomicSection::AtomicSection() { ++t_atomic_depth; }
AtomicSection::~AtomicSection() { --t_atomic_depth; }

NowaitSubmission::NowaitSubmission() { ++t_nowait_depth; }
NowaitSubmission::~NowaitSubmission() { --t_nowait_depth; }

bool in_read_section() { return t_read_section_depth > 0; }
void note_read_section_entered() { ++t_read_section_depth; }

void note_read_section_left()
{
	if (t_read_section_depth == 0)
		die("rcu_read_unlock outside a read-side section");
	--t_read_section_depth;
}

void might_sleep(const char *what)
{
	// Tested only here, so a call that uses might_sleep_if_atomic directly is still allowed during
	// a REQ_NOWAIT submission. The message is printed here because it names the call; die(nullptr)
	// then adds just the backtrace.
	if (t_nowait_depth > 0) {
		std::fprintf(stderr, "BUG: %s may sleep in the submission of a REQ_NOWAIT bio (try it, or GFP_NOWAIT, and "
				     "end the bio with BLK_STS_AGAIN)\n", what);
		die(nullptr);
	}
	might_sleep_if_atomic(what);
}

void might_sleep_if_atomic(const char *what)
{
	// One nonzero depth is enough to abort; the message reports all four, since several contexts
	// can be nested.
	if (t_spinlocks_held == 0 && t_completion_depth == 0 && t_atomic_depth == 0 && t_read_section_depth == 0)
		return;
	std::fprintf(stderr,
		     "BUG: sleeping function called from invalid context: %s (spinlocks held: %d, in completion: %s, "
		     "in a wait condition: %s, in an RCU read-side section: %s)\n",
		     what, t_spinlocks_held, t_completion_depth > 0 ? "yes" : "no", t_atomic_depth > 0 ? "yes" : "no",
		     t_read_section_depth > 0 ? "yes" : "no");
	die(nullptr);
}

void die(const char *why)
{
	if (why)
		std::fprintf(stderr, "BUG: %s\n", why);
	void *frames[64];
	int n = backtrace(frames, 64);
	// Writes straight to descriptor 2 without allocating the symbol strings, so the trace can
	// still come out when the heap is damaged.
	backtrace_symbols_fd(frames, n, 2);
	std::fflush(stderr);
	std::abort();
}

void require_initialised(const WaitChannel &channel, const char *what)
{
	// Compares against a fixed mark, so a channel is accepted only if its mark field holds exactly
	// that value.
	if (channel.mark != INITIALISED_MARK)
		die((std::string("use of an uninitialised ") + what).c_str());
}

} // namespace sim
