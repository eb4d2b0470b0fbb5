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

// Aborts with `what` and the caller's backtrace when the calling thread may not sleep now.
void might_sleep(const char *what);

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

// Spinlock bookkeeping, called by the sim's spinlock.
void note_spin_acquired();
void note_spin_released();

} // namespace sim
