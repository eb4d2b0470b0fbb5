// snapshot_disk.h: the snapshot devices "zsv"N (block major 121, minor N = session id): their
// table, creation and removal, who may open them, and an account of openers printed when
// a device cannot be shut down.
#pragma once
#include "atomic.h"
#include "kapi.h"
#include "locks.h"
#include "module_state.h"
#include "types.h"

struct cow_session;

struct blkdev_replica {
	pid_t owner;          // the task that started the session; it and its descendants may open
	gendisk *disk ZSV_GUARDED_BY(open_mutex); // empty once shut down
	// The disk's reference, kept from creation to removal: closes that come after the
	// shutdown still find this replica through the disk's private data.
	gendisk *held_disk;
	cow_session *cs;      // not counted: the session removes its device before it goes
	kapi_dev_t dev;       // the origin device
	kapi_mutex_t open_mutex;
	atomic_t sd;          // shutdown requests
	atomic_t users;       // opens by ordinary openers
	atomic_t users_yfo;   // opens by "yfo" tasks
	atomic_t spam_lock;   // refused "multipathd" opens since the last one logged
	block_device *bdev;   // the origin, where forwarded reads go
	sector_t nr_sects;
};

struct device_users {
	kapi_dev_t dev;
	pid_t pid;
	char comm[256];
	u64 count;
	device_users *next;
};

constexpr int ZSV_MAX_REPLICAS = 256; // entry 0 is never used

[[nodiscard]] int clone_init();  // at load: the table lock and the device-user list
void clone_exit(); // at unload: frees the device-user records left by unmatched opens
[[nodiscard]] int blkdev_clone(kapi_dev_t dev, cow_session *cs); // the new id (1..255) or negative
[[nodiscard]] int blkdev_shutdown(int clone_id);            // 0 gone, -EBUSY in use
void blkdev_unclone(int clone_id);
[[nodiscard]] int next_replica();                           // lowest free id, 256 when none
[[nodiscard]] blkdev_replica *get_blkdev_replica(int clone_id);
// Writes back the snapshot device's disk; false when it has none. Disks are shut down and
// removed only under workLock, so the disk stays while it is written back.
[[nodiscard]] bool sync_snapshot_disk(int clone_id) ZSV_REQUIRES(workLock);
