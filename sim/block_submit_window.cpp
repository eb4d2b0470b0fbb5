// block_submit_window.cpp: where a submitter can stop inside __submit_bio. Between testing
// its device's BD_HAS_SUBMIT_BIO and calling through its disk's table it may be preempted,
// so a table switched meanwhile is the one it calls; the kernel gives no lock there, only
// the RCU-tasks grace period (kapi_synchronize_submitters) waits for such tasks. Inside
// the multi-queue path it may sleep waiting for a tag. Tests hold one submitter at either
// point to run a table switch or an unload against it.
#include "sim/block_internal.h"
#include "sim/context.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <vector>

namespace sim {

struct SubmitterHold::State {
	const gendisk *disk;
	HoldPoint point;
	bool held = false;     // a submitter stopped here
	bool released = false; // and may go on
	bool left = false;     // the submitter that stopped here has gone on
};

namespace {

std::mutex window_lock;
std::condition_variable window_changed;
unsigned long long next_ticket = 1;
std::multiset<unsigned long long> in_window; // tickets of the tasks inside the window
unsigned long long grace_periods = 0;       // started so far
std::list<SubmitterHold::State *> holds;

// Stops the caller at point when a hold for it waits for a submitter; window_lock held.
void hold_here(std::unique_lock<std::mutex> &held_lock, const gendisk *disk, HoldPoint point)
{
	for (SubmitterHold::State *hold : holds) {
		if (hold->disk != disk || hold->point != point || hold->held)
			continue;
		hold->held = true;
		const unsigned long long grace_at_hold = grace_periods;
		window_changed.notify_all();
		// A grace period lets a task preempted in the window run on; one asleep past the
		// window is not waited for.
		window_changed.wait(held_lock, [&] {
			return hold->released ||
			       ((point == HoldPoint::before_table || point == HoldPoint::table_read) &&
				grace_periods != grace_at_hold);
		});
		hold->left = true;
		window_changed.notify_all();
		return;
	}
}

} // namespace

SubmitterHold::SubmitterHold(gendisk *disk, HoldPoint point) : state_(new State{disk, point})
{
	std::lock_guard<std::mutex> guard(window_lock);
	holds.push_back(state_);
}

// A submitter stopped here reads the hold when it wakes: it is freed only once that one has
// gone on.
SubmitterHold::~SubmitterHold()
{
	std::unique_lock<std::mutex> held_lock(window_lock);
	state_->released = true;
	window_changed.notify_all();
	window_changed.wait(held_lock, [this] { return !state_->held || state_->left; });
	holds.remove(state_);
	delete state_;
}

void SubmitterHold::wait_held()
{
	std::unique_lock<std::mutex> held_lock(window_lock);
	window_changed.wait(held_lock, [this] { return state_->held; });
}

void SubmitterHold::release()
{
	std::lock_guard<std::mutex> guard(window_lock);
	state_->released = true;
	window_changed.notify_all();
}

unsigned long long submit_window_enter()
{
	std::lock_guard<std::mutex> guard(window_lock);
	const unsigned long long ticket = next_ticket++;
	in_window.insert(ticket);
	return ticket;
}

void submit_window_pause(gendisk *disk)
{
	std::unique_lock<std::mutex> held_lock(window_lock);
	hold_here(held_lock, disk, HoldPoint::before_table);
}

void submit_window_leave(unsigned long long ticket)
{
	std::lock_guard<std::mutex> guard(window_lock);
	in_window.erase(in_window.find(ticket));
	window_changed.notify_all();
}

void table_read_pause(const gendisk *disk)
{
	std::unique_lock<std::mutex> held_lock(window_lock);
	hold_here(held_lock, disk, HoldPoint::table_read);
}

void wait_for_tag(gendisk *disk)
{
	std::unique_lock<std::mutex> held_lock(window_lock);
	hold_here(held_lock, disk, HoldPoint::waiting_for_tag);
}

} // namespace sim

extern "C" {

void kapi_synchronize_submitters(void)
{
	sim::might_sleep("synchronize_rcu_tasks");
	std::unique_lock<std::mutex> held_lock(sim::window_lock);
	const unsigned long long upto = sim::next_ticket;
	sim::grace_periods++;
	sim::window_changed.notify_all();
	sim::window_changed.wait(held_lock, [upto] { return sim::in_window.empty() || *sim::in_window.begin() >= upto; });
}

// A read-side section is a stretch the grace period waits for, as one in __submit_bio.
namespace {
thread_local std::vector<unsigned long long> t_section_tickets;
} // namespace

void kapi_rcu_read_lock(void)
{
	t_section_tickets.push_back(sim::submit_window_enter());
	sim::note_read_section_entered();
}

void kapi_rcu_read_unlock(void)
{
	sim::note_read_section_left();
	sim::submit_window_leave(t_section_tickets.back());
	t_section_tickets.pop_back();
}

} // extern "C"
