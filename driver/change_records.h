// change_records.h: the changes recorded for the client: per device, the 64 KiB units
// written to since they were last fetched; the fetch, unblock and error-all commands, and
// the flushes at last close and at unload.
#pragma once
#include "atomic.h"
#include "kapi.h"
#include "list.h"
#include "session.h"
#include "types.h"

struct ct_session;
struct device_changes; // a device's change map, queued for the client

// The records queued (the runs of changed units on every map: what fetches would return),
// and the one-shot signal that tells fetches not to wait.
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;

// 0, or 1 after logging when the queue's page at hand cannot be had.
[[nodiscard]] int init_record_queue();   // at load: the queue, its lock and wait queue, a page at hand
void destroy_record_queue();
// Marks the units a write bio touches. virt: the bio is on a snapshot device, whose path
// may sleep (the first write there makes its map); otherwise it never sleeps.
// cts may be a stale pointer: it is only compared with the records enabled below until it
// is found among them, so a record freed at unload is never touched.
void record_change(ct_session *cts, bio *bio, int virt);
// Whether every unit that the disk's sectors [first, end) touch on cts's device is marked
// already, so that record_change of a write of them would change nothing; takes no lock
// of its own. cts is a listed record found under the caller's session_list_lock, which
// keeps its map and the map's pages.
[[nodiscard]] bool changes_recorded(const ct_session *cts, sector_t first, sector_t end) ZSV_REQUIRES(session_list_lock);
// Before a first start of cts, when its session is built: makes the device's map and puts a
// page at hand, so that the start, under session_list_lock, need not; may sleep. A record
// already started needs no map.
void prepare_cts_records(ct_session *cts);
// The map made for a start of cts that never came goes with the record.
void discard_unstarted_records(ct_session *cts);
// From now on writes may be charged to cts (its start, under session_list_lock, the device
// frozen): queues the device's map, or gives the history up (logged) without one.
void enable_cts_records(ct_session *cts);
// No write is charged to cts any more and no map points at it; its changes stay queued
// until fetched. Once this returns, no producer or fetch uses cts and it may be freed.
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
