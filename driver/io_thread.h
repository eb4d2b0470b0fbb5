// io_thread.h: the IO thread engine. A client thread lent to a session takes the bios
// queued to it in order and places each block in the backing file, chunk slot by chunk
// slot, or serves it from there.
#pragma once
#include "atomic.h"
#include "kapi.h"
#include "list.h"
#include "locks.h"
#include "types.h"
#include "zsvdriver.h"

struct cow_session;

// A session's bio queue for its IO thread.
struct io_thread {
	kapi_spinlock_t lock;              // the queue and closed
	kapi_wait_queue_head_t io_wait;    // the thread sleeps here for work
	kapi_wait_queue_head_t queue_wait; // writers wait here for the queue to fall to its wake level
	atomic_t started;                  // threads attached (0 or 1)
	atomic_t bio_list_count;
	atomic_t queued_pages;             // the queue's level: the pages of its bios
	atomic_t server_pid;               // the serving thread, never held back by its own queue
	atomic_t unthrottled;              // writers go on unheld until the queue falls to its wake level
	bio *bio_list_head ZSV_GUARDED_BY(lock); // first in, first out, linked through bi_next
	bio *bio_list_tail ZSV_GUARDED_BY(lock);
	bool closed ZSV_GUARDED_BY(lock);        // the serving thread has left: producers end their bios
};

// Make the queue of the session's IO-thread set (whose completion the caller has
// initialised): 0, or 1 having logged.
[[nodiscard]] int new_io_threads(cow_session *cs);
// Free the queue; bios still queued (no thread ever served them) end with an I/O error.
void free_io_threads(cow_session *cs);
// The producer: queue bio to the session's IO thread and wake it. Never sleeps. Once the
// thread has left, the bio is ended here with an I/O error instead.
void io_thread_queue_bio(cow_session *cs, bio *bio);
// Whether the queue is past its limit, so that a writer about to add copies should wait
// (io_thread_wait_for_room) first; never for the serving thread itself.
[[nodiscard]] bool io_thread_congested(cow_session *cs);
// Waits until the queue has fallen to its wake level, the session stops or fails, or the
// serving thread takes nothing off the queue for a while: it may be waiting for the very
// writers held here (its file on the origin, say), so none is held back any more until the
// queue has fallen to its wake level. May sleep: call it from a submitter with no lock
// held, never from a completion.
void io_thread_wait_for_room(cow_session *cs);
void bio_endIO(bio *bio, kapi_blk_status_t status);
// Serve one session on the calling thread until it stops or fails.
void runIOThread(q9_thread_info ti);
[[nodiscard]] int handle_ioctlListLokcs(unsigned long arg);
