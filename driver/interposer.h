// interposer.h: the registry of replaced disk operations tables. One container per intercepted
// disk holds the disk's original table and the copy whose submit_bio is the interceptor;
// mappings decide when the original goes back, references when the container is freed.
#pragma once
#include "atomic.h"
#include "kapi.h"
#include "list.h"

struct saved_sb {
	atomic_t mapped; // sessions and change-tracking records that need the interceptor
	atomic_t count;  // sessions and change-tracking records that point here
	int major;       // the disk's major
	int minor;       // the disk's first minor
	const block_device_operations *fops_orig; // the table to restore
	block_device_operations *fops;            // owned copy of fops_orig, submit_bio replaced
	// The disk the copy went onto, held by a reference until its own table is back: a disk
	// removed while open keeps calling its table (the last close's release) until it is gone.
	gendisk *disk;
	struct module *disk_driver; // the module of the disk's table, pinned with the disk
	list_head list; // in one bucket of the hash; prev null while not linked
};
typedef saved_sb saved_sb_t;

// Where bios go when a disk's own table has no submit_bio (blk_mq_submit_bio, registered
// by the client because the kernel does not export it).
extern kapi_submit_bio_fn default_request_fn;

// The bucket of a disk: the kernel's hash_64 of MKDEV(major, first minor) with 12 bits.
[[nodiscard]] unsigned sb_hash_bucket(unsigned major, unsigned minor);

[[nodiscard]] int init_sb_hash(); // 0, or 1 after logging; also forgets default_request_fn
// Frees the table. Every container still in it (another table was put over ours, or its
// sessions could not be stopped at removal) gets its disk's own table put back first where
// ours is installed; it is freed unless still referenced (then its put_ssb frees it). Then
// waits until no task is inside the interceptor any more.
void free_sb_hash();
[[nodiscard]] saved_sb *find_ssb(gendisk *disk);
// The disk's container, a new one when it has none, or null (logged): also for a disk whose
// driver recognises its disks by the address of their table, which a copy would defeat.
[[nodiscard]] saved_sb *get_ssb(gendisk *disk);
void grab_ssb(saved_sb *ssb);
// Frees the container at count zero unless it is mapped, or still in the table because its
// last unset_sb could not take the copy out of the disk (it stays for a later session or
// for free_sb_hash).
void put_ssb(saved_sb *ssb);
void inc_mapped(saved_sb *ssb);
[[nodiscard]] int set_sb(saved_sb *ssb, block_device *bdev, kapi_submit_bio_fn fn);
// Drops one mapping; at the last one restores the disk's own table, removed disk or not,
// and writes back every device of the disk. The container leaves the table only when our
// copy was taken out: when another table was put over ours (it may chain to the
// interceptor) it stays findable by get_orig_sb. It is freed here when its references are
// already gone. May sleep for a grace period or two.
void unset_sb(saved_sb *ssb);
// Where the interceptor hands a bio on. With a container: the saved table's submit_bio, or
// default_request_fn when that table has none. Without one (a bio that entered the
// interceptor just before its disk's table was restored): the disk's current table's
// submit_bio, or default_request_fn when it has none, so stragglers are never dropped.
// Null only when none of these exists (logged when there is no container) or the current
// table is still ours; any context, takes no lock (the look-up runs in an RCU read-side
// section), allocates nothing.
[[nodiscard]] kapi_submit_bio_fn get_orig_sb(gendisk *disk);
// The same for a container the caller knows to be live and in use on its disk (a running
// session's, under session_list_lock): its saved table's submit_bio, or default_request_fn
// when that table has none; null when neither exists. A bio that was looked up while the
// session ran may be handed on to it after the restore too: it is where the restored table
// sends bios.
[[nodiscard]] kapi_submit_bio_fn saved_submit_bio(const saved_sb *ssb);

// Held by every task for as long as it runs the interceptor, so that the module's removal
// waits for those that sleep there (for a tag of the disk's queue, say).
struct interceptor_entry {
	interceptor_entry();
	~interceptor_entry();
	interceptor_entry(const interceptor_entry &) = delete;
	interceptor_entry &operator=(const interceptor_entry &) = delete;
};
