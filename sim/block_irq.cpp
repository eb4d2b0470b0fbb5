// block_irq.cpp: the sim's interrupt thread. Disks, and files' direct reads, finish I/O by
// queueing the completion here; the thread runs each inside a CompletionContext, never on the submitter's
// thread, so that completion functions meet the kernel's rule that they may not sleep.
// Tests can hold completions back to widen the window between submission and completion.
#include "sim/block_internal.h"
#include "sim/context.h"
#include "sim/task.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace sim {
namespace {

// A bio's, or, without one, another I/O's completion.
struct PendingCompletion {
	bio *b;
	kapi_blk_status_t status;
	std::function<void()> other;
};

struct Interrupts {
	std::mutex lock;
	std::condition_variable changed;
	std::deque<PendingCompletion> queue;
	int running = 0; // completions being run right now
	bool paused = false;
	bool stopping = false;
	std::thread thread;
	Task *task = nullptr;
};

// Never destroyed: the thread may still wait on it while the process exits after a test.
Interrupts &interrupts()
{
	static Interrupts *irq = new Interrupts;
	return *irq;
}

void run_interrupts(Interrupts &irq)
{
	TaskScope as_irq(irq.task);
	CompletionContext in_interrupt;
	std::unique_lock<std::mutex> held(irq.lock);
	for (;;) {
		irq.changed.wait(held, [&irq] { return irq.stopping || (!irq.paused && !irq.queue.empty()); });
		if (irq.stopping)
			return;
		PendingCompletion next = std::move(irq.queue.front());
		irq.queue.pop_front();
		irq.running++;
		held.unlock();
		if (!next.b) {
			next.other();
		} else {
			// A driver records only a failure: a chained piece's error must survive a good parent.
			if (next.status != KAPI_BLK_STS_OK)
				next.b->bi_status = next.status;
			kapi_bio_endio(next.b);
		}
		held.lock();
		irq.running--;
		irq.changed.notify_all();
	}
}

void queue_completion(PendingCompletion pending)
{
	Interrupts &irq = interrupts();
	std::lock_guard<std::mutex> guard(irq.lock);
	if (!irq.thread.joinable()) {
		if (!irq.task)
			irq.task = task_create("ksoftirqd/0");
		irq.stopping = false;
		irq.thread = std::thread(run_interrupts, std::ref(irq));
	}
	irq.queue.push_back(std::move(pending));
	irq.changed.notify_all();
}

} // namespace

void complete_later(bio *b, kapi_blk_status_t status) { queue_completion(PendingCompletion{b, status, {}}); }

void complete_later(std::function<void()> completion)
{
	queue_completion(PendingCompletion{nullptr, KAPI_BLK_STS_OK, std::move(completion)});
}

void completions_pause()
{
	Interrupts &irq = interrupts();
	std::lock_guard<std::mutex> guard(irq.lock);
	irq.paused = true;
}

void completions_resume()
{
	Interrupts &irq = interrupts();
	std::lock_guard<std::mutex> guard(irq.lock);
	irq.paused = false;
	irq.changed.notify_all();
}

void completions_drain()
{
	Interrupts &irq = interrupts();
	std::unique_lock<std::mutex> held(irq.lock);
	if (irq.paused && !irq.queue.empty())
		die("completions drained while paused");
	irq.changed.wait(held, [&irq] { return irq.queue.empty() && irq.running == 0; });
}

void completions_stop()
{
	Interrupts &irq = interrupts();
	std::thread thread;
	{
		std::lock_guard<std::mutex> guard(irq.lock);
		irq.stopping = true;
		irq.changed.notify_all();
		thread.swap(irq.thread);
	}
	if (thread.joinable())
		thread.join();
	std::lock_guard<std::mutex> guard(irq.lock);
	irq.queue.clear(); // their bios are reported as leaked
	irq.paused = false;
	irq.stopping = false;
	irq.task = nullptr; // the next kernel's tasks get their own interrupt task
}

} // namespace sim
