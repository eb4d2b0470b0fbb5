// session.h: the snapshot session record and its registry (lookups by bio, id and device,
// pins, error and shutdown flags), and the session's creation, start, stop and release.
#pragma once
#include "atomic.h"
#include "copy_pages.h"
#include "forwarded_reads.h"
#include "kapi.h"
#include "list.h"
#include "locks.h"
#include "module_state.h"
#include "types.h"
#include "zsvdriver.h"

struct io_thread;   // io_thread.h
struct saved_sb;    // interposer.h
struct sp_bitmap;   // chunk_bitmap.h
struct ct_session;  // change_tracking.h

constexpr int ZSV_MAX_SESSIONS = 16;
constexpr int ZSV_ERROR_MSG_LEN = 256;
constexpr unsigned ZSV_BIOSET_SIZE = 256;

// The session's IO-thread set: one queue, and the attach and stop state of its thread.
struct io_thread_info {
	io_thread *io_threads[1];
	atomic_t io_threads_started; // threads that tried to attach; the one that raised it to 1 serves
	atomic_t io_threads_stop;    // raised by stop: drain the queue and leave
	kapi_completion_t io_thread_done; // a thread attached (or a surplus one was turned away)
};

// Snapshot timing, filled by start.
struct snap_info {
	unsigned long sec_get_freez, nsec_get_freez; // how long the freeze took
	unsigned long sec_froze, nsec_froze;         // how long the device stayed frozen
	unsigned long snap_time;                     // seconds of wall-clock time after the freeze
};

// The start's timing into a reply: a start request or a session-list entry, whose fields
// have the same names.
template <typename Reply> void copy_snap_times(Reply *reply, const snap_info &info)
{
	reply->time = info.snap_time;
	reply->sec_get_freez = info.sec_get_freez;
	reply->nsec_get_freez = info.nsec_get_freez;
	reply->sec_froze = info.sec_froze;
	reply->nsec_froze = info.nsec_froze;
}

// The request's strings, kept with the session.
struct other_info {
	char device_name[256];
	char device_path[4096];
	char backing_file[4096]; // the request's name + ".cow_zsv" + the session id
	char backing_device[4096];
};

// Module-wide registry. session_list_lock guards the session list and the list of
// change-tracking records (change_tracking.h), and each session's extent_density; workLock
// serialises every change to the lists.
extern kapi_semaphore_t session_list_lock;

// How often a fresh extent got a second write after its first, over the session's recent
// first writes: whether its writes are dense enough to copy whole extents.
struct extent_density {
	unsigned fresh_extents;    // first writes into a fresh extent
	unsigned followed_extents; // second writes into one
	unsigned waiting_whole_copies; // extents copied whole whose second write is still to come (or
				       // more: a whole copy given up before it was issued still counts)
};

struct cow_session {
	kapi_dev_t dev;              // MKDEV(request major, request minor); may name a partition
	int major;              // the disk's major
	int first_minor;        // the disk's first minor (a partition's whole disk)
	int clone_id;           // the session id: snapshot device "zsv"N, minor N
	int mode;               // the request's mode bits, unchanged
	io_thread_info *thread_info;
	struct snap_info *snap_info;
	struct other_info *other_info;
	block_device *bdev;     // the device as opened at creation; set exactly when bdev_file is held
	file *bdev_file;
	ct_session *cts;        // not owned: change tracking outlives the session
	saved_sb *ssb;          // one reference from creation; one mapping while holds_mapping
	atomic_t sd;            // raised once by stop
	atomic_t error;         // raised by invalidate_session
	kapi_spinlock_t users_lock;
	u64 cs_users ZSV_GUARDED_BY(users_lock); // pins
	kapi_wait_queue_head_t users_wait; // woken by the unpin that leaves none
	char *errorMsg;         // ZSV_ERROR_MSG_LEN bytes: the first invalidation reason
	unsigned chunk_len;     // blocks per 128 KiB chunk
	unsigned blk_size;      // the mounted file system's block size
	sp_bitmap *copying;     // old contents being preserved
	sp_bitmap *cowed;       // old contents held in the backing file
	sp_bitmap *whole_copy_writes; // the first write's blocks of each extent it copied whole, until another's
	forwarded_reads reading; // snapshot reads being served from the live device
	extent_density density ZSV_GUARDED_BY(session_list_lock);
	kapi_spinlock_t copies_lock; // copies_in_flight and the writes parked on each copy
	list_head copies_in_flight ZSV_GUARDED_BY(copies_lock); // copy-out reads issued and not yet completed
	list_head *copies() ZSV_REQUIRES(copies_lock) { return &copies_in_flight; } // every use of copies_in_flight
	copy_pages copy_pool;   // pages of stored copies, for the next copies to take
	list_head list;         // on session_list_head, or on the stopping list once stopped
	bio_set *bioset;        // the snapshot device splits bios from it
	kapi_bio_deferral *resubmitter; // submits the writes parked on the session's copies again
	bool holds_mapping;     // start installed its interceptor mapping; stop drops it once
	bool counted;           // start completed, so the session is counted in session_count
};

// One session that one intercepted write falls into.
struct session_node {
	cow_session *cs;
	u64 mark_base;      // the first block of the pass's window of marks
	u64 marks;          // bit i: the pass marked block mark_base + i copying
	unsigned nr_marked;
};

// The sessions one intercepted write falls into. It lives on the interceptor's stack, so
// collecting needs no allocation: a session can never be left out for want of memory,
// which would let the write overwrite blocks the snapshot still needs.
// The sessions are pinned only when the write uses them after session_list_lock is let go:
// a write of preserved blocks needs nothing of them past the lock.
struct session_set {
	session_node nodes[ZSV_MAX_SESSIONS];
	unsigned count = 0;
	bool pinned = false; // each collected session holds a pin of the set's until it is put
};

// The registry's lists and its count of started sessions.
extern list_head session_list_head ZSV_GUARDED_BY(session_list_lock);
extern list_head stopping_sessions ZSV_GUARDED_BY(workLock); // withdrawn while still pinned
extern int session_count ZSV_GUARDED_BY(workLock); // started sessions; read without the lock by read_once
// The lists, for code that holds their locks: every use goes through these, so that the
// thread-safety analysis sees it (it does not follow a list head's address).
[[nodiscard]] inline list_head *listed_sessions() ZSV_REQUIRES(session_list_lock) { return &session_list_head; }
[[nodiscard]] inline list_head *stopping_list() ZSV_REQUIRES(workLock) { return &stopping_sessions; }

// session_list_lock for a pass of the write bio: a REQ_NOWAIT write only tries it, since its
// submitter may not be made to sleep. True when it is held.
[[nodiscard]] inline bool take_list_lock_for(bio *bio) KAPI_TRY_ACQUIRE(true, session_list_lock)
{
	if (kapi_bio_opf(bio) & KAPI_REQ_NOWAIT)
		return sem_try_down(&session_list_lock);
	kapi_down(&session_list_lock);
	return true;
}

// At load: an empty list, its semaphore, no sessions counted.
void init_session_registry();
// Where a bio lies, read off it once for all the look-ups of one pass: its disk, if it has
// one, its first sector and its size.
struct bio_place {
	bool on_disk;
	unsigned major;
	unsigned first_minor;
	sector_t sector;
	unsigned bytes;
};
[[nodiscard]] bio_place place_of(bio *bio);
// True when the bio, on disk (major, first_minor), falls into the device [start, start +
// length): it starts inside it, or at the sector just past it (whose block index is the
// bitmaps' last bit), or starts before it and runs into it (a write to the whole disk).
[[nodiscard]] bool bio_in_range(const bio_place &at, unsigned major, unsigned first_minor, sector_t start, sector_t length);
// True when the bio writes sectors of the device [start, start + length) (a bio without
// data: when it starts inside it). Change records are charged by this rule.
[[nodiscard]] bool bio_overlaps(const bio_place &at, unsigned major, unsigned first_minor, sector_t start, sector_t length);

// Lookups: the caller holds session_list_lock.
// Collect every running session the bio falls into, unpinned: they are the caller's only
// while it holds the lock. The number collected.
u64 get_cow_sessions(const bio_place &at, session_set *set) ZSV_REQUIRES(session_list_lock);
// Pin the collected sessions, once, for a use after the lock is let go.
void pin_cow_sessions(session_set *set) ZSV_REQUIRES(session_list_lock);
// Unpin the collected sessions if they were pinned and forget what the pass remembered;
// the set is empty after.
void put_cow_sessions(session_set *set);
[[nodiscard]] cow_session *get_cow_session_by_id(int id) ZSV_REQUIRES(session_list_lock);

// Pins and flags.
void inc_users(cow_session *cs);
void dec_users(cow_session *cs);
[[nodiscard]] u64 get_users(cow_session *cs);
// Zeroed, with its pin lock and wait queue ready; null without memory.
[[nodiscard]] cow_session *alloc_cow_session();
[[nodiscard]] int is_error(cow_session *cs);
[[nodiscard]] int is_shutdown(cow_session *cs);
[[nodiscard]] int is_valid_session(cow_session *cs);
void invalidate_session(cow_session *cs, const char *reason);
[[nodiscard]] int is_yfo_process();
void calcTimeDiff(const kapi_timespec *start, const kapi_timespec *end, kapi_timespec *out);

// Creation, start, stop, release (the caller holds workLock).
[[nodiscard]] cow_session *new_cow_session(const snap_shot_request *request) ZSV_REQUIRES(workLock);
[[nodiscard]] int start_cow_session(cow_session *cs) ZSV_REQUIRES(workLock);
// Take a session off the session list (if it is on it), stop it and release it: for a start
// that failed, a start whose reply failed, a stop and the unload. Its pins get a bounded wait: a lent thread stuck
// in its backing file's file system (frozen, hung) holds one for as long as that lasts, and
// a stop that waited for ever would hold workLock, and every other command, with it. Such a
// session is kept on the stopping list, inert, and released by a later command once its
// pins are gone. 0, or -EBUSY (logged) when it was kept.
[[nodiscard]] int withdraw_session(cow_session *cs) ZSV_REQUIRES(workLock) ZSV_EXCLUDES(session_list_lock);
// Release the stopped sessions whose pins are gone; with wait, each is given the bound
// first. The number still kept.
[[nodiscard]] int release_stopped_sessions(bool wait) ZSV_REQUIRES(workLock);
void put_cow_session(cow_session *cs);
