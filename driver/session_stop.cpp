// session_stop.cpp: withdrawing a session: taking it off the session list, making it inert
// (no new bios, no snapshot device, no interceptor mapping, IO thread told to leave, every
// pin waited out, for a bounded time) and releasing it with everything it owns, also when
// it was only partly built; the stopped sessions whose pins outlived the wait, kept until
// they are gone.
#include "change_tracking.h"
#include "chunk_bitmap.h"
#include "snapshot_disk.h"
#include "io_thread.h"
#include "log.h"
#include "interposer.h"
#include "locks.h"
#include "session.h"

namespace {

// How long a stop waits for the last pin. The lent thread drains its queue into the
// backing file first, which on a slow device takes a while; a thread that has not come
// back after this is stuck in the backing file's file system.
constexpr unsigned STOP_PIN_WAIT_MS = 10000;

int no_users(void *cs) { return get_users(static_cast<cow_session *>(cs)) == 0; }

bool pins_drained(cow_session *cs)
{
	return kapi_wait_event_interruptible_timeout(&cs->users_wait, no_users, cs, STOP_PIN_WAIT_MS) > 0;
}

void tell_io_thread_to_leave(io_thread_info *threads)
{
	atomic_inc(&threads->io_threads_stop);
	io_thread *iot = threads->io_threads[0];
	if (iot && atomic_read(&iot->started) > 0)
		kapi_wake_up(&iot->io_wait);
}

// No new bios, no snapshot device, no interceptor mapping, the IO thread told to leave.
void make_inert(cow_session *cs)
{
	atomic_inc(&cs->sd);
	blkdev_unclone(cs->clone_id);
	if (cs->holds_mapping) {
		cs->holds_mapping = false;
		unset_sb(cs->ssb);
	}
	if (cs->thread_info)
		tell_io_thread_to_leave(cs->thread_info);
}

// The session is counted until it is released: one kept stopping still holds its memory.
void release(cow_session *cs) ZSV_REQUIRES(workLock)
{
	if (cs->counted) {
		cs->counted = false;
		write_once(&session_count, session_count - 1);
	}
	put_cow_session(cs);
}

int stop_and_release(cow_session *cs) ZSV_REQUIRES(workLock)
{
	make_inert(cs);
	if (!pins_drained(cs)) {
		zsv_err("session zsv%d is still in use %u s after its stop (its IO thread has not returned: the backing "
			"file's file system may be frozen or hung); it is released once it returns.\n",
			cs->clone_id, STOP_PIN_WAIT_MS / 1000);
		list_add_tail(&cs->list, stopping_list());
		return -KAPI_EBUSY;
	}
	release(cs);
	return 0;
}

} // namespace

int withdraw_session(cow_session *cs)
{
	{
		sem_guard list_guard(&session_list_lock);
		list_del_init(&cs->list);
	}
	return stop_and_release(cs);
}

int release_stopped_sessions(bool wait)
{
	int kept = 0;
	cow_session *cs, *next;
	list_for_each_entry_safe(cs, next, stopping_list(), list) {
		if (wait ? !pins_drained(cs) : get_users(cs) != 0) {
			kept++;
			continue;
		}
		list_del_init(&cs->list);
		release(cs);
	}
	return kept;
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
	// After the queue's copies have ended, which gives their pages back to the pool.
	empty_copy_pages(&cs->copy_pool);
	kapi_kfree(cs->snap_info);
	kapi_kfree(cs->other_info);
	release_unstarted_cts(cs);
	if (cs->ssb)
		put_ssb(cs->ssb);
	sp_bitmap *maps[] = {cs->copying, cs->cowed, cs->whole_copy_writes};
	for (sp_bitmap *map : maps) {
		if (map)
			free_spbm(map);
	}
	// After the last pin no copy is left to hand it a write: what it holds is submitted first.
	kapi_bio_deferral_destroy(cs->resubmitter);
	kapi_bioset_destroy(cs->bioset);
	if (cs->bdev)
		kapi_bdev_fput(cs->bdev_file);
	kapi_kfree(cs);
}
