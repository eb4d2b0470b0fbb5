// violations.cpp: one access of each kind that the thread-safety build must refuse, chosen
// by -DVIOLATION=N; without it the same accesses under their locks, which must compile
// clean. tests/thread_safety/run.sh compiles every case and expects clang's diagnostic.
#include "driver/chunk_bitmap.h"
#include "driver/io_thread.h"
#include "driver/session.h"
#include "driver/session_commands.h"

#ifndef VIOLATION
#define VIOLATION 0
#endif

u64 pins_read(cow_session *cs)
{
#if VIOLATION == 1
	return cs->cs_users; // the pins without users_lock
#else
	spin_guard guard(&cs->users_lock);
	return cs->cs_users;
#endif
}

bool queue_empty(io_thread *iot)
{
#if VIOLATION == 2
	return !iot->bio_list_head; // the IO-thread queue without its lock
#else
	spin_guard guard(&iot->lock);
	return !iot->bio_list_head;
#endif
}

int first_session_id()
{
#if VIOLATION == 3
	cow_session *cs = list_entry(listed_sessions()->next, cow_session, list); // the list without session_list_lock
#else
	sem_guard guard(&session_list_lock);
	cow_session *cs = list_entry(listed_sessions()->next, cow_session, list);
#endif
	return cs->clone_id;
}

int stop_everything()
{
#if VIOLATION == 4
	return stop_all_zsv_sessions(); // a workLock holder's function without workLock
#else
	sem_guard guard(&workLock);
	return stop_all_zsv_sessions();
#endif
}

page *spare_page(sp_bitmap *map)
{
#if VIOLATION == 5
	return map->cache; // a bitmap's spare without its lock
#else
	spin_guard guard(&map->lock);
	return map->cache;
#endif
}

int interrupted_stop()
{
	if (!sem_down_interruptible(&workLock))
		return -1;
#if VIOLATION == 6
	return stop_all_zsv_sessions(); // taken, but never released
#else
	sem_guard guard(&workLock, adopt_lock);
	return stop_all_zsv_sessions();
#endif
}
