// lock_order.cpp: the graph of observed lock-class orders and the per-thread lists of
// held locks behind lock_order.h.
#include "sim/lock_order.h"

#include <cstdio>
#include <set>
#include <string>

#include "sim/context.h"
#include "sim/reset.h"

namespace sim {
namespace {
// lock guards both vectors, which grow together in lock_class_of, so a class id indexes either
// one.
struct Graph {
	std::mutex lock;
	std::vector<std::string> names;           // by class id; classes live for the process
	std::vector<std::set<int>> taken_after;   // taken_after[a]: classes taken while a was held
};

Graph &graph()
{
	static Graph g;
	return g;
}

// Depth-first search for a path along taken_after, run with g.lock held. seen needs one slot per
// class and keeps a class reachable by several routes from being searched twice.
bool reaches(const Graph &g, int from, int to, std::vector<bool> &seen)
{
	if (from == to)
		return true;
	if (seen[from])
		return false;
	seen[from] = true;
	for (int next : g.taken_after[from]) {
		if (reaches(g, next, to, seen))
			return true;
	}
	return false;
}
} // namespace

int lock_class_of(const char *name)
{
	Graph &g = graph();
	std::lock_guard<std::mutex> guard(g.lock);
	// Locks that share a name share a class, and all those without a name fall into a single one.
	std::string key = name ? name : "(unnamed)";
	for (std::size_t i = 0; i < g.names.size(); ++i) {
		if (g.names[i] == key)
			return static_cast<int>(i);
	}
	g.names.push_back(key);
	g.taken_after.emplace_back();
	return static_cast<int>(g.names.size() - 1);
}

std::shared_ptr<HeldLocks> held_by_current_thread()
{
	thread_local std::shared_ptr<HeldLocks> held = std::make_shared<HeldLocks>();
	return held;
}

void lock_order_check(const void *lock, int lock_class)
{
	std::vector<HeldLocks::Entry> held;
	{
		// The list is copied so that its guard is dropped before the graph's lock is taken; the
		// two are not nested here.
		auto mine = held_by_current_thread();
		std::lock_guard<std::mutex> guard(mine->guard);
		held = mine->entries;
	}
	Graph &g = graph();
	std::lock_guard<std::mutex> guard(g.lock);
	for (const HeldLocks::Entry &h : held) {
		if (h.lock == lock) {
			std::string why = "recursive locking of " + g.names[lock_class];
			die(why.c_str());
		}
		// Two different locks of one class are let through without a check, and an order already
		// recorded needs no new search.
		if (h.lock_class == lock_class || g.taken_after[h.lock_class].count(lock_class))
			continue;
		std::vector<bool> seen(g.names.size(), false);
		// If B was once taken under A, taken_after[A] holds B. Taking A while holding B then finds
		// the path from A to B and aborts, even if no thread would block this time.
		if (reaches(g, lock_class, h.lock_class, seen)) {
			std::string why = "possible circular locking dependency: taking " + g.names[lock_class] +
					  " while holding " + g.names[h.lock_class] + ", but " + g.names[h.lock_class] +
					  " was taken after " + g.names[lock_class] + " before (directly or through other locks)";
			die(why.c_str());
		}
		g.taken_after[h.lock_class].insert(lock_class);
	}
}

void lock_order_push(const void *lock, int lock_class)
{
	auto mine = held_by_current_thread();
	std::lock_guard<std::mutex> guard(mine->guard);
	mine->entries.push_back(HeldLocks::Entry{lock, lock_class});
}

void lock_order_pop(HeldLocks &held, const void *lock)
{
	std::lock_guard<std::mutex> guard(held.guard);
	for (auto it = held.entries.rbegin(); it != held.entries.rend(); ++it) {
		if (it->lock == lock) {
			// A reverse iterator's base() lies one element further on, so the next one's base() is
			// the entry found.
			held.entries.erase(std::next(it).base());
			return;
		}
	}
	die("release of a lock that is not held");
}

void require_no_locks_held(const char *where)
{
	std::string names;
	{
		auto mine = held_by_current_thread();
		std::lock_guard<std::mutex> guard(mine->guard);
		Graph &g = graph();
		std::lock_guard<std::mutex> graph_guard(g.lock);
		for (const HeldLocks::Entry &h : mine->entries)
			names += " " + g.names[h.lock_class];
	}
	if (!names.empty())
		die(("lock held when returning to user space from " + std::string(where) + ":" + names).c_str());
}

void reset_lock_order()
{
	Graph &g = graph();
	std::lock_guard<std::mutex> guard(g.lock);
	// Only the orders are forgotten. Names stay, because initialised locks keep their class ids.
	for (auto &after : g.taken_after)
		after.clear();
}

} // namespace sim
