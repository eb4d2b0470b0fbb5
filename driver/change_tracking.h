// change_tracking.h: the change-tracking record of a device and its life: made or found by
// a start that asks for tracking, started with the session while the device is frozen,
// released with a session that never started it, and outliving its sessions until unload.
#pragma once
#include "session.h"

struct device_changes; // change_records.cpp

// The change-tracking record of one device; outlives its sessions, freed at unload.
struct ct_session {
	kapi_dev_t dev;
	int major;
	int first_minor;
	sector_t start_sect;
	sector_t nr_sects;
	atomic_t missed_write; // writes may have been lost: no records (the loss is told once, see change_records.h)
	atomic_t started;      // listed on ct_list_head
	atomic_t mapped;       // holds a mapping of its own on ssb
	saved_sb *ssb;         // one reference; one mapping while mapped
	list_head list;
	list_head record_link; // among the records changes may be charged to (change_records.h)
	device_changes *changes; // the device's change map, made for its first start
};

// The started records, under session_list_lock.
extern list_head ct_list_head ZSV_GUARDED_BY(session_list_lock);
[[nodiscard]] inline list_head *started_cts() ZSV_REQUIRES(session_list_lock) { return &ct_list_head; }

// The session's device's record, found or made, in cs->cts; false (logged) without memory.
[[nodiscard]] bool attach_change_tracking(cow_session *cs) ZSV_REQUIRES(workLock) ZSV_EXCLUDES(session_list_lock);
// Tracking of cts from now on, with a mapping of its own and a fresh history: at the start,
// while the device is frozen.
void start_tracking(ct_session *cts) ZSV_REQUIRES(session_list_lock);
// A record that was never started is known only to the session that made it (lookups find
// listed records only), so it goes with that session.
void release_unstarted_cts(cow_session *cs);
// Under session_list_lock. Once the lock is released, unload may free the record: hand it
// only to record_change, which never touches a freed one.
[[nodiscard]] ct_session *get_cts_session_bio(const bio_place &at) ZSV_REQUIRES(session_list_lock);
[[nodiscard]] ct_session *get_cts_session_cs(cow_session *cs) ZSV_REQUIRES(session_list_lock);
// The device's history is broken from now on: no more records for it, and the loss is
// noted for the next fetch when the history was intact until now. Any context.
void mark_history_lost(ct_session *cts);
void cts_set_error(ct_session *cts); // the same, logged; null is ignored
void cts_clear_error(ct_session *cts);
void start_cts(ct_session *cts) ZSV_REQUIRES(session_list_lock);
void error_all_cts();
void clear_all_cts();
// Free a change-tracking record whose mapping and container reference are already dropped:
// unlinks it (takes session_list_lock: the caller must not hold it), detaches it from the
// change-record queue, frees it. Also for a record made for a start that then failed.
void free_cts(ct_session *cts) ZSV_EXCLUDES(session_list_lock);
// Unload: unmap and free every change-tracking record.
void stop_all_cts() ZSV_REQUIRES(workLock) ZSV_EXCLUDES(session_list_lock);
