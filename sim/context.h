// context.h: the execution context of the calling thread in the user-space kernel, and
// the checks that make the sim strict: sleeping while a spinlock is held, or in a bio
// completion (the sim's interrupt context), aborts the test with the call site.
#pragma once

namespace sim {

struct Task;

// The task the calling thread runs as (the kernel's `current`); never null for a
// thread that entered the sim through a task scope.
Task *current();

// Spinlocks the calling thread holds, and whether it runs a completion (interrupt context).
int spinlocks_held();
bool in_completion();

// Aborts with `what` and the caller's backtrace when the calling thread may not sleep now:
// atomic context, or the submission of a REQ_NOWAIT bio.
void might_sleep(const char *what);
// The atomic-context part of might_sleep alone, for calls that sleep only outside a submit
// loop (submit_bio_noacct inside one only queues the bio).
void might_sleep_if_atomic(const char *what);

// Aborts the test like a kernel BUG: prints why (when not null) and the caller's backtrace.
[[noreturn]] void die(const char *why);

// Marks the calling thread as running completions (the sim's interrupt thread) while alive.
class CompletionContext {
public:
	CompletionContext();
	~CompletionContext();
	CompletionContext(const CompletionContext &) = delete;
	CompletionContext &operator=(const CompletionContext &) = delete;
};

// Marks the calling thread as running code that must not sleep (a wait condition) while alive.
class AtomicSection {
public:
	AtomicSection();
	~AtomicSection();
	AtomicSection(const AtomicSection &) = delete;
	AtomicSection &operator=(const AtomicSection &) = delete;
};

// Marks the calling thread as running a driver's submit_bio for a REQ_NOWAIT bio while
// alive: the bio's submitter may not be made to sleep, so neither a sleeping lock nor a
// sleeping allocation may be taken (a try, or GFP_NOWAIT, and BLK_STS_AGAIN instead).
class NowaitSubmission {
public:
	NowaitSubmission();
	~NowaitSubmission();
	NowaitSubmission(const NowaitSubmission &) = delete;
	NowaitSubmission &operator=(const NowaitSubmission &) = delete;
};

// RCU read-side sections the calling thread is in, counted by the sim's rcu_read_lock.
bool in_read_section();
void note_read_section_entered();
void note_read_section_left();

// Spinlock bookkeeping, called by the sim's spinlock.
void note_spin_acquired();
void note_spin_released();

} // namespace sim
