// change_tracking.cpp: the change-tracking records of tracked devices: their making at a
// start, the list of started records, the lookups by bio and by session, the marks that say
// a device's change history can no longer be trusted, and their release.
#include "change_tracking.h"

#include "change_records.h"
#include "interposer.h"
#include "locks.h"
#include "log.h"
#include "session.h"

list_head ct_list_head = LIST_HEAD_INIT(ct_list_head);

// A record made by kzalloc has a zero link; one unlinked by list_del_init points at itself.
static bool ct_listed(const ct_session *cts) { return cts->list.next && !list_empty(&cts->list); }

ct_session *get_cts_session_bio(const bio_place &at)
{
	ct_session *cts;
	list_for_each_entry(cts, started_cts(), list) {
		// Half-open: a write at the first sector of a partition belongs to it, not to the
		// partition before it, or the partition's history would miss it.
		if (bio_overlaps(at, static_cast<unsigned>(cts->major), static_cast<unsigned>(cts->first_minor),
				 cts->start_sect, cts->nr_sects))
			return atomic_read(&cts->missed_write) ? nullptr : cts;
	}
	return nullptr;
}

ct_session *get_cts_session_cs(cow_session *cs)
{
	if (!cs->bdev)
		return nullptr;
	sector_t start = kapi_bdev_start_sect(cs->bdev), length = kapi_bdev_nr_sectors(cs->bdev);
	ct_session *cts;
	list_for_each_entry(cts, started_cts(), list) {
		if (cts->major == cs->major && cts->first_minor == cs->first_minor && cts->start_sect == start &&
		    cts->nr_sects == length)
			return cts;
	}
	return nullptr;
}

static void populate_cts_cs(cow_session *cs, ct_session *cts)
{
	cts->dev = cs->dev;
	cts->major = cs->major;
	cts->first_minor = cs->first_minor;
	cts->start_sect = kapi_bdev_start_sect(cs->bdev);
	cts->nr_sects = kapi_bdev_nr_sectors(cs->bdev);
	atomic_set(&cts->missed_write, 0);
	atomic_set(&cts->started, 0);
	atomic_set(&cts->mapped, 0);
	cts->ssb = cs->ssb;
	grab_ssb(cts->ssb);
	INIT_LIST_HEAD(&cts->list);
}

bool attach_change_tracking(cow_session *cs)
{
	ct_session *cts;
	{
		// Records are listed and freed under workLock too, so the one found stays.
		sem_guard list_guard(&session_list_lock);
		cts = get_cts_session_cs(cs);
	}
	if (cts && cts->ssb != cs->ssb) {
		zsv_info("Found old chage tracking with stale ssb!\n");
		zsv_info("Attempting to unmapp stale ssb!\n");
		// Its mapping is dropped with the old container, so the next start maps the
		// disk's current container and tracking goes on after this session.
		if (atomic_read(&cts->mapped)) {
			unset_sb(cts->ssb);
			atomic_set(&cts->mapped, 0);
		}
		put_ssb(cts->ssb);
		cts_set_error(cts);
		cts->ssb = cs->ssb;
		grab_ssb(cts->ssb);
	}
	if (!cts) {
		cts = static_cast<ct_session *>(kapi_kzalloc(sizeof(ct_session), KAPI_GFP_KERNEL));
		if (!cts) {
			zsv_err("could not create new change tracking session for device:(%d,%d).\n", MAJOR(cs->dev),
				MINOR(cs->dev));
			return false;
		}
		populate_cts_cs(cs, cts);
	}
	prepare_cts_records(cts);
	cs->cts = cts;
	return true;
}

void start_tracking(ct_session *cts)
{
	if (atomic_read(&cts->mapped) == 0) {
		atomic_set(&cts->mapped, 1);
		inc_mapped(cts->ssb);
	}
	cts_clear_error(cts);
	start_cts(cts);
}

void release_unstarted_cts(cow_session *cs)
{
	ct_session *cts = cs->cts;
	if (!cts || atomic_read(&cts->started))
		return;
	cs->cts = nullptr;
	if (cts->ssb)
		put_ssb(cts->ssb);
	discard_unstarted_records(cts);
	kapi_kfree(cts);
}

void mark_history_lost(ct_session *cts)
{
	// Only the change from intact to lost is news: a history already lost, and told, stays
	// told, or every fetch until the next start would report a fresh loss.
	if (!atomic_xchg(&cts->missed_write, 1))
		note_tracking_loss();
}

void cts_set_error(ct_session *cts)
{
	if (!cts)
		return;
	zsv_info("CTS has been disabled %d.%d[%llu+%llu]\n", cts->major, cts->first_minor, cts->start_sect,
		 cts->nr_sects);
	mark_history_lost(cts);
}

void cts_clear_error(ct_session *cts)
{
	// A new start begins a new history. The loss of the old one was noted when it happened
	// and reaches the client with the next fetch, whether or not it has already.
	if (cts)
		atomic_set(&cts->missed_write, 0);
}

void start_cts(ct_session *cts)
{
	if (atomic_read(&cts->started))
		return;
	list_add_tail(&cts->list, started_cts());
	enable_cts_records(cts);
	atomic_set(&cts->started, 1);
}

void error_all_cts()
{
	sem_guard guard(&session_list_lock);
	ct_session *cts;
	list_for_each_entry(cts, started_cts(), list)
		if (atomic_read(&cts->started))
			cts_set_error(cts);
}

void clear_all_cts()
{
	sem_guard guard(&session_list_lock);
	cow_session *cs;
	list_for_each_entry(cs, listed_sessions(), list)
		if (cs->cts)
			mark_history_lost(cs->cts);
}

// The first started record, or null.
static ct_session *first_started_cts()
{
	sem_guard guard(&session_list_lock);
	return list_empty(started_cts()) ? nullptr : list_entry(started_cts()->next, ct_session, list);
}

void stop_all_cts()
{
	// free_cts takes each off the list; the caller holds workLock, so nothing else changes it.
	while (ct_session *cts = first_started_cts()) {
		// Outside session_list_lock: the sync after the restore passes through the interceptor.
		if (cts->ssb) {
			if (atomic_read(&cts->mapped)) {
				atomic_set(&cts->mapped, 0);
				unset_sb(cts->ssb);
			}
			put_ssb(cts->ssb);
			cts->ssb = nullptr;
		}
		free_cts(cts);
	}
}

void free_cts(ct_session *cts)
{
	if (!cts)
		return;
	{
		sem_guard guard(&session_list_lock);
		if (ct_listed(cts))
			list_del_init(&cts->list);
	}
	disable_cts_records(cts);
	kapi_kfree(cts);
}
