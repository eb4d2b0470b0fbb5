// change_records.h: change records, one per write to a tracked device, in one module-wide
// queue that the client drains; the fetch, unblock and error-all commands, and the
// flushes at last close and at unload.
#pragma once
#include "atomic.h"
#include "kapi.h"
#include "list.h"
#include "types.h"

struct ct_session;

// The most records queued at once: 64 MiB of records, about 4 TiB written in 4 KiB writes.
constexpr int ZSV_MAX_QUEUED_RECORDS = 1 << 20;

struct change_record {
	u64 major;
	u64 minor;
	u64 start_sector; // relative to the device's start
	u64 num_sectors;
	ct_session *cts;  // the change-tracking record the write was charged to
	list_head list;
};

// Records in the queue, and the one-shot signal that tells fetches not to wait.
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;

// 0, or 1 after logging when the record cache cannot be created.
[[nodiscard]] int init_record_queue();   // at load: the queue, its lock and wait queue, the record cache
void destroy_record_cache();
// Queue one record for a write bio; never sleeps. virt: the bio is on a snapshot device.
// cts may be a stale pointer: it is only compared with the records enabled below until it
// is found among them, so a record freed at unload is never touched.
void record_change(ct_session *cts, bio *bio, int virt);
// From now on writes may be charged to cts (its start, under session_list_lock).
void enable_cts_records(ct_session *cts);
// No write is charged to cts any more, and no queued record points at it; once this
// returns, no producer or fetch uses cts and it may be freed.
void disable_cts_records(ct_session *cts);
// Some change history broke (mark_history_lost), or a fetch that was to tell of it failed:
// the next fetch reports tracking 0, and only that one. A new start of the device before it
// does not take the news back, or the client would trust a history with a hole in it.
void note_tracking_loss();
void safe_flush_changed_records();     // last close of the control device
void unblock_record_waiters();         // unload: wake every fetch
void shutdown_flush_changed_recores(); // unload: empty the queue

[[nodiscard]] int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
[[nodiscard]] int handle_ioctlUnblockChangeRecords(unsigned long arg);
[[nodiscard]] int handle_ioctlErrorCTS(unsigned long arg);
