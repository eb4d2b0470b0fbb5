// sb.h: the registry of replaced disk operations tables. One container per intercepted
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
	list_head list;                           // in one bucket of the hash
};
typedef saved_sb saved_sb_t;

// Where bios go when a disk's own table has no submit_bio (blk_mq_submit_bio, registered
// by the client because the kernel does not export it).
extern kapi_submit_bio_fn default_request_fn;

int init_sb_hash();
void free_sb_hash();
saved_sb *find_ssb(gendisk *disk);
saved_sb *get_ssb(gendisk *disk);
void grab_ssb(saved_sb *ssb);
void put_ssb(saved_sb *ssb);
void inc_mapped(saved_sb *ssb);
int set_sb(saved_sb *ssb, block_device *bdev, kapi_submit_bio_fn fn);
int unset_sb(saved_sb *ssb);
kapi_submit_bio_fn get_orig_sb(gendisk *disk);
