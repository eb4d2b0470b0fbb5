// interposer.cpp: the registry of replaced disk operations tables. set_sb installs a copy of a
// disk's table whose submit_bio is the interceptor; unset_sb puts the disk's own table back
// when the last mapping goes; get_orig_sb tells the interceptor where a bio goes next.
#include "interposer.h"

#include "kstring.h"
#include "locks.h"
#include "log.h"
#include "types.h"

constexpr unsigned SB_HASH_BITS = 12;
constexpr unsigned SB_HASH_SIZE = 1u << SB_HASH_BITS;

kapi_submit_bio_fn default_request_fn;

// Containers are linked into and out of the hash under sb_mapping_lock, and looked up
// either under it or, by get_orig_sb for every bio, in an RCU read-side section: a link is
// published only once the container is complete, an unlinked container keeps its next
// pointer so that a reader standing on it goes on, and neither a container nor the table is
// freed before a grace period has passed since it was unlinked.
static kapi_spinlock_t sb_mapping_lock;
static list_head *sb_hash ZSV_GUARDED_BY(sb_mapping_lock);
// The function set_sb installed: a table whose submit_bio is this one is ours.
static kapi_submit_bio_fn interposed_fn;
// Tasks running the interceptor, and whether the removal waits for the last to leave.
static atomic_t tasks_inside;
static atomic_t draining;
static kapi_completion_t interceptor_left;

unsigned sb_hash_bucket(unsigned major, unsigned minor)
{
	u64 key = MKDEV(major, minor);
	return static_cast<unsigned>((key * 0x61c8864680b583ebULL) >> (64 - SB_HASH_BITS));
}

// At load, before any disk is intercepted: nothing to lock against.
int init_sb_hash() ZSV_NO_THREAD_SAFETY_ANALYSIS
{
	kapi_spin_lock_init(&sb_mapping_lock, "sb_mapping_lock");
	default_request_fn = nullptr;
	write_once(&interposed_fn, kapi_submit_bio_fn{});
	atomic_set(&draining, 0);
	kapi_init_completion(&interceptor_left, "interceptor_left");
	sb_hash = static_cast<list_head *>(kapi_kzalloc(SB_HASH_SIZE * sizeof(list_head), KAPI_GFP_KERNEL));
	if (!sb_hash) {
		zsv_err("Failed to allocate submit_bio hash, size: %lu.\n", static_cast<unsigned long>(sizeof(list_head)));
		return 1;
	}
	for (unsigned i = 0; i < SB_HASH_SIZE; i++)
		INIT_LIST_HEAD(&sb_hash[i]);
	return 0;
}

static list_head *next_of(list_head *entry) { return __atomic_load_n(&entry->next, __ATOMIC_ACQUIRE); }

// Under sb_mapping_lock, or in a read-side section (which the analysis cannot see).
static saved_sb *lookup(unsigned major, unsigned minor) ZSV_NO_THREAD_SAFETY_ANALYSIS
{
	list_head *table = __atomic_load_n(&sb_hash, __ATOMIC_ACQUIRE);
	if (!table)
		return nullptr;
	list_head *head = &table[sb_hash_bucket(major, minor)];
	for (list_head *pos = next_of(head); pos != head; pos = next_of(pos)) {
		saved_sb *ssb = list_entry(pos, saved_sb, list);
		if (static_cast<unsigned>(ssb->major) == major && static_cast<unsigned>(ssb->minor) == minor)
			return ssb;
	}
	return nullptr;
}

// An unlinked container has no prev; its next still leads readers on along the bucket.
static bool linked(const saved_sb *ssb) ZSV_REQUIRES(sb_mapping_lock) { return ssb->list.prev != nullptr; }

static void link(saved_sb *ssb) ZSV_REQUIRES(sb_mapping_lock)
{
	list_head *head = &sb_hash[sb_hash_bucket(static_cast<unsigned>(ssb->major), static_cast<unsigned>(ssb->minor))];
	ssb->list.next = head->next;
	ssb->list.prev = head;
	head->next->prev = &ssb->list;
	__atomic_store_n(&head->next, &ssb->list, __ATOMIC_RELEASE);
}

static void unlink(saved_sb *ssb) ZSV_REQUIRES(sb_mapping_lock)
{
	ssb->list.next->prev = ssb->list.prev;
	__atomic_store_n(&ssb->list.prev->next, ssb->list.next, __ATOMIC_RELEASE);
	ssb->list.prev = nullptr;
}

static bool hashed(saved_sb *ssb)
{
	spin_guard guard(&sb_mapping_lock);
	return linked(ssb);
}

// The caller lets a grace period pass before the container may be freed.
static void unhash(saved_sb *ssb)
{
	spin_guard guard(&sb_mapping_lock);
	if (linked(ssb))
		unlink(ssb);
}

static void free_ssb(saved_sb *ssb)
{
	kapi_kfree(ssb->fops);
	kapi_kfree(ssb);
}

saved_sb *find_ssb(gendisk *disk)
{
	if (!disk) {
		zsv_err("no disk found!\n");
		return nullptr;
	}
	spin_guard guard(&sb_mapping_lock);
	return lookup(kapi_disk_major(disk), kapi_disk_first_minor(disk));
}

static saved_sb *new_ssb(gendisk *disk)
{
	auto *ssb = static_cast<saved_sb *>(kapi_kzalloc(sizeof(saved_sb), KAPI_GFP_KERNEL));
	if (!ssb) {
		zsv_err("failed to allocate saved_sb, size: %lu.\n", static_cast<unsigned long>(sizeof(saved_sb)));
		return nullptr;
	}
	ssb->fops = static_cast<block_device_operations *>(kapi_kzalloc(kapi_fops_size(), KAPI_GFP_KERNEL));
	if (!ssb->fops) {
		zsv_err("failed to allocate fops for saved_sb, size: %lu.\n", kapi_fops_size());
		kapi_kfree(ssb);
		return nullptr;
	}
	ssb->major = static_cast<int>(kapi_disk_major(disk));
	ssb->minor = static_cast<int>(kapi_disk_first_minor(disk));
	ssb->list.next = ssb->list.prev = nullptr; // not linked
	return ssb;
}

// Tables whose drivers tell their disks apart by the table's address (NVMe its multipath
// head in sysfs, ioctl and reservation paths; DASD the disks other drivers ask it about):
// with our copy installed they would take such a disk for another kind and use its private
// data as the wrong type.
static const char *const tables_known_by_address[] = {"nvme_ns_head_ops", "dasd_device_operations"};

static bool table_known_by_address(gendisk *disk)
{
	char name[32];
	unsigned long offset;
	if (!kapi_lookup_symbol(reinterpret_cast<unsigned long>(kapi_disk_fops(disk)), name, sizeof name, &offset) ||
	    offset != 0)
		return false;
	for (const char *known : tables_known_by_address) {
		if (zsv_strncmp(name, known, sizeof name) == 0) {
			zsv_err("device (%u,%u) can not be snapshotted: its driver recognises its disks by their operations table %s\n",
				kapi_disk_major(disk), kapi_disk_first_minor(disk), name);
			return true;
		}
	}
	return false;
}

saved_sb *get_ssb(gendisk *disk)
{
	saved_sb *ssb = find_ssb(disk);
	if (!ssb && disk && !table_known_by_address(disk))
		ssb = new_ssb(disk);
	if (ssb)
		grab_ssb(ssb);
	return ssb;
}

void grab_ssb(saved_sb *ssb) { atomic_inc(&ssb->count); }

void put_ssb(saved_sb *ssb)
{
	if (!atomic_dec_and_test(&ssb->count))
		return;
	if (atomic_read(&ssb->mapped) > 0) {
		zsv_err("Freeing of saved submit_bio while mapped present is not allowed!\n");
		return;
	}
	if (hashed(ssb)) {
		// Its last unmapping could not restore the disk's table: the disk may still use the copy.
		zsv_info("keeping saved submit_bio of device (%d,%d): its table may still be in use\n", ssb->major,
			 ssb->minor);
		return;
	}
	free_ssb(ssb);
}

void inc_mapped(saved_sb *ssb)
{
	if (ssb)
		atomic_inc(&ssb->mapped);
}

static bool has_submit_bio(const block_device_operations *fops) { return kapi_fops_submit_bio(fops) != nullptr; }

// The container holds the disk it put its copy on.
static void hold_disk(saved_sb *ssb, gendisk *disk)
{
	if (ssb->disk == disk)
		return;
	if (ssb->disk)
		kapi_disk_put_ref(ssb->disk, ssb->disk_driver);
	ssb->disk_driver = kapi_disk_get_ref(disk);
	ssb->disk = disk;
}

static void drop_disk(saved_sb *ssb)
{
	if (ssb->disk)
		kapi_disk_put_ref(ssb->disk, ssb->disk_driver);
	ssb->disk = nullptr;
	ssb->disk_driver = nullptr;
}

int set_sb(saved_sb *ssb, block_device *bdev, kapi_submit_bio_fn fn)
{
	if (!ssb) {
		zsv_err("can not start mapping: no container allocated for saving submit_bio!\n");
		return 1;
	}
	if (!fn) {
		zsv_err("can not start mapping: no submit_bio provided for handling cow data\n");
		return 1;
	}
	if (!bdev) {
		zsv_err("can not start mapping: no block device\n");
		return 1;
	}
	gendisk *disk = kapi_bdev_disk(bdev);
	block_device *partition = nullptr;
	if (disk && kapi_disk_part0(disk) != bdev) {
		zsv_info("using parent block device for mapping\n");
		partition = bdev;
		bdev = kapi_disk_part0(disk);
	}
	if (!disk) {
		zsv_err("can not start mapping: no disk\n");
		return 1;
	}
	unsigned major = kapi_disk_major(disk), first_minor = kapi_disk_first_minor(disk);
	if (major != static_cast<unsigned>(ssb->major) || first_minor != static_cast<unsigned>(ssb->minor))
		zsv_warn_info("starting mapping submit_bio with mismatched device numbers (%llu,%llu) -> (%d,%d).\n",
			      static_cast<u64>(major), static_cast<u64>(first_minor), ssb->major, ssb->minor);

	if (kapi_fops_submit_bio(kapi_disk_fops(disk)) == fn) {
		zsv_info("mapping unchanged\n");
		// The table is ours, but a disk taken off the interceptor for want of a default
		// submit function has its flag cleared: bios must enter the table again.
		kapi_bdev_set_has_submit_bio(bdev, 1);
	} else {
		if (atomic_read(&ssb->mapped) == 0) {
			zsv_info("no earlier mapping found. starting mapping\n");
		} else {
			if (kapi_fops_submit_bio(ssb->fops) != fn)
				zsv_warn_info("new mapping differs from old\n");
			zsv_info("restarting mapping\n");
		}
		kapi_bdev_lock_freeze(bdev);
		// Whatever is installed now becomes the original: a table someone put over an
		// earlier mapping is chained to, not bypassed.
		ssb->fops_orig = kapi_disk_fops(disk);
		zsv_memcpy(ssb->fops, ssb->fops_orig, kapi_fops_size());
		kapi_fops_set_submit_bio(ssb->fops, fn);
		write_once(&interposed_fn, fn); // read by look-ups without a lock
		hold_disk(ssb, disk);
		kapi_disk_switch_fops(disk, ssb->fops);
		kapi_bdev_unlock_freeze(bdev);
	}
	if (partition)
		kapi_bdev_set_has_submit_bio(partition, has_submit_bio(kapi_disk_fops(disk)));
	atomic_inc(&ssb->mapped);

	spin_guard guard(&sb_mapping_lock);
	if (!linked(ssb))
		link(ssb);
	return 0;
}

static void match_flag_and_sync(block_device *bdev, void *table)
{
	kapi_bdev_set_has_submit_bio(bdev, has_submit_bio(static_cast<const block_device_operations *>(table)));
	kapi_sync_blockdev(bdev);
}

// Give every device's flag the value that matches the disk's table, and write back what
// each has cached: the devices of the disk's partition table, whatever their numbers.
static void bdev_flush_all(gendisk *disk)
{
	unsigned major = kapi_disk_major(disk), first = kapi_disk_first_minor(disk);
	// A disk with dynamic partition numbers reports no minors.
	unsigned minors = kapi_disk_minors(disk) ? kapi_disk_minors(disk) : 1;
	zsv_info("Flushing devices (%llu,%llu)->(%llu)\n", static_cast<u64>(major), static_cast<u64>(first),
		 static_cast<u64>(first + minors - 1));
	kapi_disk_for_each_bdev(disk, match_flag_and_sync, const_cast<block_device_operations *>(kapi_disk_fops(disk)));
	zsv_info("Done flushing devices.\n");
}

// No submitter may find a device's flag set and then a table without submit_bio: the flags
// go first, and the table only once every task that may have tested one before has called
// through ours, which hands its bio on. Freezing the queue would not do: the flag is tested
// before the queue is entered, and a submitter that finds it frozen reads the table after
// the thaw. Once the disk's own table is back the container leaves the hash: a bio that
// entered the interceptor through the copy and looks up later goes where the disk's table
// sends bios now. Afterwards, a task that read the copy's address just before the switch, or
// found the container in the hash, has used it by the time the container may be freed.
static void switch_back(saved_sb *ssb)
{
	if (!has_submit_bio(ssb->fops_orig)) {
		kapi_disk_clear_has_submit_bio(ssb->disk);
		kapi_synchronize_submitters();
	}
	kapi_disk_switch_fops(ssb->disk, ssb->fops_orig);
	unhash(ssb);
	kapi_synchronize_submitters();
}

// Put the disk's own table back if ours is installed, also on a disk removed meanwhile, then
// flush its devices; true when our copy is out of the disk (or was never on one), and the
// disk is let go then.
static bool restore_disk_table(saved_sb *ssb)
{
	gendisk *disk = ssb->disk;
	if (!disk)
		return true;
	const bool restored = kapi_disk_fops(disk) == ssb->fops;
	if (restored)
		switch_back(ssb);
	else
		zsv_info("not resetting mapping because mapping has changed on device (%d,%d)!\n", ssb->major, ssb->minor);
	bdev_flush_all(disk);
	if (restored)
		drop_disk(ssb);
	return restored;
}

void unset_sb(saved_sb *ssb)
{
	if (atomic_dec_return(&ssb->mapped) > 0)
		return;
	// Only a container whose copy is out of use leaves the table: a foreign table installed
	// over ours may chain to our interceptor, which then still needs the original submit
	// function from here.
	if (!restore_disk_table(ssb))
		return;
	// Never on a disk: out of the hash here, with a grace period for readers that found it.
	if (hashed(ssb)) {
		unhash(ssb);
		kapi_synchronize_submitters();
	}
	if (atomic_read(&ssb->count) == 0)
		free_ssb(ssb);
}

interceptor_entry::interceptor_entry() { atomic_inc(&tasks_inside); }

interceptor_entry::~interceptor_entry()
{
	if (atomic_dec_and_test(&tasks_inside) && atomic_read(&draining))
		kapi_complete(&interceptor_left);
}

// No table sends bios to the interceptor any more: wait for the tasks still inside it (one
// may sleep there for long), then for those between their count's drop and the return out
// of the module's code.
static void wait_for_interceptor_tasks()
{
	atomic_set(&draining, 1);
	const int inside = atomic_read(&tasks_inside);
	if (inside > 0)
		zsv_info("waiting for %d tasks still inside the interceptor\n", inside);
	while (atomic_read(&tasks_inside) > 0)
		kapi_wait_for_completion_timeout(&interceptor_left, 1000);
	atomic_set(&draining, 0);
	kapi_synchronize_submitters();
}

void free_sb_hash()
{
	{
		spin_guard guard(&sb_mapping_lock);
		if (!sb_hash)
			return;
	}
	// Normally empty by now. What is left had another table put over ours, or belongs to
	// sessions that could not be stopped before the module goes: put every disk's own table
	// back where ours is installed, so that no disk keeps calling into a module that is going
	// away. A container still referenced is freed by its holder's put_ssb, which no longer
	// finds it listed.
	for (unsigned i = 0; i < SB_HASH_SIZE; i++) {
		for (;;) {
			saved_sb *ssb;
			{
				spin_guard guard(&sb_mapping_lock);
				if (list_empty(&sb_hash[i]))
					break;
				ssb = list_entry(sb_hash[i].next, saved_sb, list);
			}
			// The table goes back before the container leaves the hash: a bio that enters
			// the interceptor while ours is still installed must find the original submit
			// function. Restored, it is out of the hash and its grace period has passed.
			if (!restore_disk_table(ssb) || hashed(ssb)) {
				unhash(ssb);
				kapi_synchronize_submitters();
			}
			drop_disk(ssb);
			if (atomic_read(&ssb->count) == 0)
				free_ssb(ssb);
		}
	}
	// Submitters may still be looking buckets up: the table goes after a grace period.
	list_head *table;
	{
		spin_guard guard(&sb_mapping_lock);
		table = sb_hash;
		__atomic_store_n(&sb_hash, nullptr, __ATOMIC_RELEASE);
	}
	wait_for_interceptor_tasks();
	kapi_kfree(table);
}

kapi_submit_bio_fn get_orig_sb(gendisk *disk)
{
	if (!disk) {
		zsv_err("submit_bio undefined for null disk!\n");
		return nullptr;
	}
	kapi_submit_bio_fn fn;
	bool found;
	kapi_rcu_read_lock();
	const saved_sb *ssb = lookup(kapi_disk_major(disk), kapi_disk_first_minor(disk));
	found = ssb != nullptr;
	// A bio that entered the interceptor just before the restore finds no container: it goes
	// where the disk's table sends bios now, unless that table is still ours.
	const block_device_operations *now = kapi_disk_fops(disk);
	fn = kapi_fops_submit_bio(found ? ssb->fops_orig : now);
	kapi_rcu_read_unlock();
	if (!found && fn && fn == read_once(&interposed_fn))
		fn = nullptr;
	else if (!fn)
		fn = default_request_fn;
	if (!found && !fn)
		zsv_err("Could not find saved submit_bio for device (%d,%d)\n", kapi_disk_major(disk),
			kapi_disk_first_minor(disk));
	return fn;
}

kapi_submit_bio_fn saved_submit_bio(const saved_sb *ssb)
{
	const kapi_submit_bio_fn fn = kapi_fops_submit_bio(ssb->fops_orig);
	return fn ? fn : default_request_fn;
}
