// session_stop.cpp: making a session inert (no new bios, no snapshot device, no
// interceptor mapping, IO thread told to leave, every pin waited out) and releasing it
// with everything it owns, also when it was only partly built.
#include "chunk_bitmap.h"
#include "clone.h"
#include "cow_thread.h"
#include "log.h"
#include "sb.h"
#include "session.h"

namespace {

void tell_io_thread_to_leave(io_thread_info *threads)
{
	atomic_inc(&threads->io_threads_stop);
	io_thread *iot = threads->io_threads[0];
	if (iot && atomic_read(&iot->started) > 0)
		kapi_wake_up(&iot->io_wait);
}

// A change-tracking record that was never started is known only to the session that made
// it (lookups find listed records only), so it goes with that session.
void release_unstarted_cts(cow_session *cs)
{
	ct_session *cts = cs->cts;
	if (!cts || atomic_read(&cts->started))
		return;
	cs->cts = nullptr;
	if (cts->ssb)
		put_ssb(cts->ssb);
	kapi_kfree(cts);
}

} // namespace

int stop_cow_session(cow_session *cs)
{
	int result = 0;
	atomic_inc(&cs->sd);
	blkdev_unclone(cs->clone_id);
	if (cs->holds_mapping) {
		cs->holds_mapping = false;
		unset_sb(cs->ssb);
	}
	if (cs->thread_info)
		tell_io_thread_to_leave(cs->thread_info);
	// Nothing signals the last unpin: poll, yielding each time.
	while (get_users(cs) != 0)
		kapi_schedule();
	if (cs->counted) {
		cs->counted = false;
		write_once(&session_count, session_count - 1);
	}
	return result;
}

void put_cow_session(cow_session *cs)
{
	if (!cs) {
		zsv_err("%s: cs == NULL!\n", "put_cow_session");
		return;
	}
	kapi_kfree(cs->errorMsg);
	if (cs->thread_info) {
		free_io_threads(cs);
		kapi_kfree(cs->thread_info);
	}
	kapi_kfree(cs->snap_info);
	kapi_kfree(cs->other_info);
	release_unstarted_cts(cs);
	if (cs->ssb)
		put_ssb(cs->ssb);
	sp_bitmap *maps[] = {cs->copying, cs->cowed, cs->reading};
	for (sp_bitmap *map : maps) {
		if (map)
			free_spbm(map);
	}
	kapi_bioset_destroy(cs->bioset);
	if (cs->bdev)
		kapi_bdev_fput(cs->bdev_file);
	kapi_kfree(cs);
}
