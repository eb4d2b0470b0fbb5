// cow_records.h: change records, one per write to a tracked device, in one module-wide
// queue that the client drains; the fetch, unblock and error-all commands, and the
// flushes at last close and at unload.
#pragma once
#include "kapi.h"
#include "list.h"
#include "types.h"

struct ct_session;

struct change_record {
	u64 major;
	u64 minor;
	u64 start_sector; // relative to the device's start
	u64 num_sectors;
	ct_session *cts;  // the change-tracking record the write was charged to
	list_head list;
};

int init_record_queue();   // at load: the queue, its lock and wait queue, the record cache
void destroy_record_cache();
// Queue one record for a write bio; never sleeps. virt: the bio is on a snapshot device.
void record_change(ct_session *cts, bio *bio, int virt);
void safe_flush_changed_records();     // last close of the control device
void stop_all_cts();                   // unload: unmap and free every change-tracking record
void unblock_record_waiters();         // unload: wake every fetch
void shutdown_flush_changed_recores(); // unload: empty the queue

int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
int handle_ioctlUnblockChangeRecords(unsigned long arg);
int handle_ioctlErrorCTS(unsigned long arg);
