// block_deferral.cpp: the kernel's bio deferral, a worker task in process context that
// submits the bios handed to it, in order. Bios may be handed over from completions; the
// worker's submissions run their own submit loop, as a kworker's would.
#include "sim/block_internal.h"
#include "sim/context.h"
#include "sim/task.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

struct kapi_bio_deferral {
	std::mutex lock;
	std::condition_variable changed;
	std::deque<bio *> queue;
	bool submitting = false;
	bool stopping = false;
	std::thread thread;
};

namespace sim {
namespace {

std::mutex live_lock;
std::set<kapi_bio_deferral *> live_deferrals;

void run_worker(kapi_bio_deferral *d, Task *task)
{
	TaskScope as_worker(task);
	std::unique_lock<std::mutex> held(d->lock);
	for (;;) {
		d->changed.wait(held, [d] { return d->stopping || !d->queue.empty(); });
		if (d->queue.empty())
			return;
		std::deque<bio *> batch;
		batch.swap(d->queue);
		d->submitting = true;
		held.unlock();
		for (bio *b : batch)
			kapi_submit_bio_noacct(b);
		held.lock();
		d->submitting = false;
		d->changed.notify_all();
	}
}

} // namespace

std::string deferral_report()
{
	std::lock_guard<std::mutex> guard(live_lock);
	if (live_deferrals.empty())
		return "";
	return std::to_string(live_deferrals.size()) + " bio deferrals still live\n";
}

} // namespace sim

using namespace sim;

extern "C" {

kapi_bio_deferral *kapi_bio_deferral_create(const char *name)
{
	might_sleep("alloc_workqueue");
	auto *d = new kapi_bio_deferral;
	d->thread = std::thread(run_worker, d, task_create(name));
	std::lock_guard<std::mutex> guard(live_lock);
	live_deferrals.insert(d);
	return d;
}

void kapi_bio_deferral_destroy(kapi_bio_deferral *d)
{
	if (!d)
		return;
	might_sleep("destroy_workqueue");
	{
		std::lock_guard<std::mutex> guard(live_lock);
		if (!live_deferrals.erase(d))
			die("destroy of a bio deferral that is not live");
	}
	{
		std::lock_guard<std::mutex> guard(d->lock);
		d->stopping = true;
		d->changed.notify_all();
	}
	d->thread.join();
	delete d;
}

void kapi_bio_defer(kapi_bio_deferral *d, bio *b)
{
	std::lock_guard<std::mutex> guard(d->lock);
	if (d->stopping)
		die("bio handed to a deferral that is being destroyed");
	if (b->bi_next)
		die("bio handed to a deferral while still linked into a list");
	bio_handed_on(b);
	d->queue.push_back(b);
	d->changed.notify_all();
}

} // extern "C"
