// session.cpp: the session registry: the module-wide session list and its semaphore, the
// per-bio and per-id lookups, the pins that keep a session alive while bios, copies and
// threads use it, and the error and shutdown flags.
#include "session.h"

#include "kstring.h"
#include "locks.h"
#include "log.h"

list_head session_list_head = LIST_HEAD_INIT(session_list_head);
list_head stopping_sessions = LIST_HEAD_INIT(stopping_sessions);
kapi_semaphore_t session_list_lock;
int session_count;

// At load, before any command can reach the registry: nothing to lock against.
void init_session_registry() ZSV_NO_THREAD_SAFETY_ANALYSIS
{
	INIT_LIST_HEAD(listed_sessions());
	INIT_LIST_HEAD(stopping_list());
	kapi_sema_init(&session_list_lock, 1, "session_list_lock");
	session_count = 0;
}

bio_place place_of(bio *bio)
{
	gendisk *disk = kapi_bdev_disk(kapi_bio_bdev(bio));
	return {disk != nullptr, disk ? kapi_disk_major(disk) : 0U, disk ? kapi_disk_first_minor(disk) : 0U,
		kapi_bio_sector(bio), kapi_bio_size(bio)};
}

// The sectors the bio touches, a last partial one included.
static sector_t sectors_of(const bio_place &at) { return (at.bytes + SECTOR_SIZE - 1) / SECTOR_SIZE; }

static bool on_disk(const bio_place &at, unsigned major, unsigned first_minor)
{
	return at.on_disk && at.major == major && at.first_minor == first_minor;
}

bool bio_in_range(const bio_place &at, unsigned major, unsigned first_minor, sector_t start, sector_t length)
{
	if (!on_disk(at, major, first_minor))
		return false;
	if (at.sector >= start)
		return at.sector <= start + length;
	// Starting before the device is not enough to miss it: a write to the whole disk may
	// run on into a snapshotted partition, whose blocks must be preserved all the same.
	return at.sector + sectors_of(at) > start;
}

bool bio_overlaps(const bio_place &at, unsigned major, unsigned first_minor, sector_t start, sector_t length)
{
	if (!on_disk(at, major, first_minor))
		return false;
	const sector_t n = sectors_of(at);
	if (n == 0)
		return start <= at.sector && at.sector < start + length;
	return at.sector < start + length && at.sector + n > start;
}

static bool bio_in_session(const bio_place &at, cow_session *cs)
{
	if (!cs->bdev)
		return false;
	return bio_in_range(at, MAJOR(cs->dev), static_cast<unsigned>(cs->first_minor), kapi_bdev_start_sect(cs->bdev),
			    kapi_bdev_nr_sectors(cs->bdev));
}

u64 get_cow_sessions(const bio_place &at, session_set *set)
{
	set->count = 0;
	set->pinned = false;
	cow_session *cs;
	list_for_each_entry(cs, listed_sessions(), list) {
		if (!bio_in_session(at, cs) || !is_valid_session(cs))
			continue;
		if (set->count == ZSV_MAX_SESSIONS) {
			// More running sessions than starts allow: never let one go unprotected.
			zsv_err("Could not allocate session node!\n");
			invalidate_session(cs, "COW_REQ SESSION SET FULL");
			continue;
		}
		set->nodes[set->count++] = session_node{cs, 0, 0, 0};
	}
	return set->count;
}

void pin_cow_sessions(session_set *set)
{
	if (set->pinned)
		return;
	for (unsigned i = 0; i < set->count; i++)
		inc_users(set->nodes[i].cs);
	set->pinned = true;
}

void put_cow_sessions(session_set *set)
{
	for (unsigned i = 0; i < set->count; i++) {
		session_node *node = &set->nodes[i];
		if (set->pinned)
			dec_users(node->cs);
		*node = session_node{};
	}
	set->count = 0;
	set->pinned = false;
}

cow_session *get_cow_session_by_id(int id)
{
	cow_session *cs;
	list_for_each_entry(cs, listed_sessions(), list)
		if (cs->clone_id == id)
			return cs;
	return nullptr;
}

void inc_users(cow_session *cs)
{
	spin_guard guard(&cs->users_lock);
	cs->cs_users++;
}

void dec_users(cow_session *cs)
{
	spin_guard guard(&cs->users_lock);
	// Woken under the lock: the stopper reads the count under it too, so it cannot see
	// none and free the session while this wake-up still touches it.
	if (cs->cs_users && --cs->cs_users == 0)
		kapi_wake_up(&cs->users_wait);
}

u64 get_users(cow_session *cs)
{
	spin_guard guard(&cs->users_lock);
	return cs->cs_users;
}

cow_session *alloc_cow_session()
{
	auto *cs = static_cast<cow_session *>(kapi_kzalloc(sizeof(cow_session), KAPI_GFP_KERNEL));
	if (!cs)
		return nullptr;
	kapi_spin_lock_init(&cs->users_lock, "users_lock");
	kapi_init_waitqueue_head(&cs->users_wait, "users_wait");
	init_forwarded_reads(&cs->reading);
	kapi_spin_lock_init(&cs->copies_lock, "copies_lock");
	INIT_LIST_HEAD(&cs->copies_in_flight);
	init_copy_pages(&cs->copy_pool);
	return cs;
}

int is_error(cow_session *cs) { return atomic_read(&cs->error) != 0; }
int is_shutdown(cow_session *cs) { return atomic_read(&cs->sd) != 0; }
int is_valid_session(cow_session *cs) { return !is_error(cs) && !is_shutdown(cs); }

void invalidate_session(cow_session *cs, const char *reason)
{
	if (!cs || atomic_read(&cs->error))
		return;
	// Only the caller that raises the flag from zero writes the reason, so the first one stays.
	if (atomic_inc_return(&cs->error) != 1 || !cs->errorMsg)
		return;
	size_t len = zsv_strnlen(reason, ZSV_ERROR_MSG_LEN);
	zsv_memset(cs->errorMsg, 0, ZSV_ERROR_MSG_LEN);
	zsv_memcpy(cs->errorMsg, reason, len);
}

int is_yfo_process()
{
	char comm[16];
	kapi_current_comm(comm);
	return zsv_starts_with(comm, "yfo") ? 1 : 0;
}

void calcTimeDiff(const kapi_timespec *start, const kapi_timespec *end, kapi_timespec *out)
{
	*out = kapi_timespec{};
	out->tv_sec = end->tv_sec - start->tv_sec;
	long nsec = end->tv_nsec - start->tv_nsec;
	if (nsec < 0) {
		nsec += 1000000000L;
		out->tv_sec -= 1;
	}
	out->tv_nsec = nsec;
}
