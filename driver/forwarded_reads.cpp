// forwarded_reads.cpp: the in-flight ranges of forwarded snapshot reads. Few are in flight
// at once (one per queued read of the snapshot device), so a list serves: adding and taking
// off cost one lock each, whatever the read's length, and an origin write with none in
// flight tests a counter only.
#include "forwarded_reads.h"

#include "locks.h"

void init_forwarded_reads(forwarded_reads *fr)
{
	kapi_spin_lock_init(&fr->lock, "forwarded_reads.lock");
	INIT_LIST_HEAD(&fr->ranges);
	atomic_set(&fr->count, 0);
}

void add_forwarded_read(forwarded_reads *fr, read_range *range)
{
	spin_guard guard(&fr->lock);
	list_add_tail(&range->link, fr->listed());
	atomic_inc(&fr->count);
}

void remove_forwarded_read(forwarded_reads *fr, read_range *range)
{
	spin_guard guard(&fr->lock);
	list_del_init(&range->link);
	atomic_dec(&fr->count);
}

bool forwarded_read_overlaps(forwarded_reads *fr, u64 first, u64 end)
{
	if (atomic_read(&fr->count) == 0)
		return false;
	spin_guard guard(&fr->lock);
	read_range *range;
	list_for_each_entry(range, fr->listed(), link) {
		if (range->first < end && first < range->end)
			return true;
	}
	return false;
}
