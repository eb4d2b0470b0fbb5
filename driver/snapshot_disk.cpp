// snapshot_disk.cpp: the snapshot devices "zsv"N: their table, creation and removal under block
// major 121, the owner rule for opens, and the account of openers that a busy shutdown
// prints.
//
// The kernel calls a disk's open and release with the disk's own open_mutex held, and
// del_gendisk takes that mutex too. So del_gendisk is never called while rw_mutex or a
// replica's open_mutex is held (an open or close waiting for either would deadlock it);
// instead the disk is first detached from its replica under those locks, which every open
// re-checks, and deleted afterwards. Shutdown and removal are serialised by
// teardown_mutex, so that a removal never puts a disk that a shutdown is still deleting.
#include "snapshot_disk.h"

#include "kstring.h"
#include "locks.h"
#include "log.h"
#include "session.h"

namespace {

constexpr const char *SNAPSHOT_MAJOR_NAME = "clone";
constexpr int FIRST_ID = 1;
constexpr int LAST_ID = ZSV_MAX_REPLICAS - 1;
constexpr int MULTIPATHD_LOG_EVERY = 51;
// A stop retried while the snapshot stays mounted asks once a second for as long as that
// lasts: the first requests (one stop's tries) are logged with the users, then one in 60.
constexpr int SHUTDOWN_REQUESTS_LOGGED = 5;
constexpr int SHUTDOWN_LOG_EVERY = 60;

blkdev_replica *replicas[ZSV_MAX_REPLICAS];
atomic_t clone_count;
kapi_rwsem_t rw_mutex;
kapi_mutex_t teardown_mutex;

kapi_spinlock_t device_users_lock;
device_users *device_users_head ZSV_GUARDED_BY(device_users_lock);

bool valid_id(int id) { return id >= FIRST_ID && id <= LAST_ID; }

// The table is written under rw_mutex and read without it by the request path.
blkdev_replica *table_entry(int id) { return read_once(&replicas[id]); }
void set_table_entry(int id, blkdev_replica *r) ZSV_REQUIRES(rw_mutex) { write_once(&replicas[id], r); }

int lowest_free_id()
{
	for (int id = FIRST_ID; id <= LAST_ID; id++)
		if (!table_entry(id))
			return id;
	return ZSV_MAX_REPLICAS;
}

// ---- The account of openers ----

void inc_device_users(kapi_dev_t dev)
{
	char comm[16];
	kapi_current_comm(comm);
	int pid = kapi_current_pid();
	auto *fresh = static_cast<device_users *>(kapi_kzalloc(sizeof(device_users), KAPI_GFP_KERNEL));
	if (!fresh) {
		zsv_err("Could not create device_user for user: %d,%d,%s\n", MINOR(dev), pid, comm);
		return;
	}
	bool used = false;
	{
		spin_guard guard(&device_users_lock);
		device_users *u = device_users_head;
		while (u && !(u->dev == dev && u->pid == pid))
			u = u->next;
		if (u) {
			u->count++;
		} else {
			fresh->dev = dev;
			fresh->pid = pid;
			zsv_memcpy(fresh->comm, comm, zsv_strnlen(comm, sizeof(comm)));
			fresh->count = 1;
			fresh->next = device_users_head;
			device_users_head = fresh;
			used = true;
		}
	}
	if (!used)
		kapi_kfree(fresh);
}

void dec_device_users(kapi_dev_t dev)
{
	int pid = kapi_current_pid();
	device_users *gone = nullptr;
	{
		spin_guard guard(&device_users_lock);
		device_users **link = &device_users_head;
		while (*link && !((*link)->dev == dev && (*link)->pid == pid))
			link = &(*link)->next;
		if (*link && --(*link)->count == 0) {
			gone = *link;
			*link = gone->next;
		}
	}
	kapi_kfree(gone);
}

unsigned count_device_users_locked() ZSV_REQUIRES(device_users_lock)
{
	unsigned n = 0;
	for (device_users *u = device_users_head; u; u = u->next)
		n++;
	return n;
}

// The buffer is sized by counting the records under the lock: a count of opens minus
// closes would fall short of the records when a task closes what another one opened.
// Records that appear between the count and the copy are the newest, at the head, and are
// left out.
void kprint_device_users()
{
	unsigned room;
	{
		spin_guard guard(&device_users_lock);
		room = count_device_users_locked();
	}
	if (room == 0)
		return;
	auto *copies = static_cast<device_users *>(kapi_kmalloc(room * sizeof(device_users), KAPI_GFP_KERNEL));
	if (!copies) {
		zsv_err("Could not allocate buffer to print device users!\n");
		return;
	}
	unsigned copied = 0;
	{
		spin_guard guard(&device_users_lock);
		unsigned now = count_device_users_locked();
		device_users *u = device_users_head;
		for (unsigned skip = now > room ? now - room : 0; skip; skip--)
			u = u->next;
		for (; u && copied < room; u = u->next) {
			copies[copied] = *u;
			copies[copied].next = nullptr;
			copied++;
		}
	}
	for (unsigned i = copied; i-- > 0;)
		zsv_info("DEVICE USER: %d,%d,%s : %llu\n", MINOR(copies[i].dev), copies[i].pid, copies[i].comm,
			 copies[i].count);
	kapi_kfree(copies);
}

// ---- Creation ----

int clone_setup(kapi_dev_t dev, cow_session *cs, int *clone_id) ZSV_REQUIRES(rw_mutex)
{
	int id = lowest_free_id();
	if (!valid_id(id)) {
		zsv_err("max %d writers supported\n", ZSV_MAX_REPLICAS);
		return -KAPI_EBUSY;
	}
	auto *r = static_cast<blkdev_replica *>(kapi_kzalloc(sizeof(blkdev_replica), KAPI_GFP_KERNEL));
	if (!r)
		return -KAPI_ENOMEM;
	gendisk *disk = kapi_clone_disk_alloc();
	if (!disk) {
		zsv_err("%s: failed to alloc_disk\n", "clone_setup");
		kapi_kfree(r);
		return -KAPI_ENOMEM;
	}
	// Everything an open or a request may look at is in place before the disk is visible.
	sector_t nr_sects = kapi_bdev_nr_sectors(cs->bdev);
	r->owner = kapi_current_pid();
	r->held_disk = disk;
	r->cs = cs;
	r->dev = dev;
	r->bdev = cs->bdev;
	r->nr_sects = nr_sects;
	kapi_mutex_init(&r->open_mutex, "blkdev_replica.open_mutex");
	{
		mutex_guard guard(&r->open_mutex);
		r->disk = disk;
	}
	char name[16];
	kapi_snprintf(name, sizeof(name), "%s%d", ZSV_PREFIX, id);
	int err = kapi_clone_disk_add(disk, ZSV_CLONE_MAJOR, id, name, nr_sects, r);
	if (err) {
		kapi_put_disk(disk);
		kapi_kfree(r);
		return err;
	}
	atomic_inc(&clone_count);
	set_table_entry(id, r);
	*clone_id = id;
	return 0;
}

// ---- Opening and closing ----

// The table lookup of an open: the replica of the disk's number, or null.
blkdev_replica *replica_of_disk_number(gendisk *disk)
{
	if (kapi_disk_major(disk) != ZSV_CLONE_MAJOR)
		return nullptr;
	unsigned minor = kapi_disk_first_minor(disk);
	return valid_id(static_cast<int>(minor)) ? table_entry(static_cast<int>(minor)) : nullptr;
}

bool owner_may_open(const blkdev_replica *r) { return kapi_current_has_ancestor(r->owner) != 0; }

void log_refusal(blkdev_replica *r)
{
	char comm[16];
	kapi_current_comm(comm);
	if (!zsv_starts_with(comm, "multipathd")) {
		zsv_info("denying open on pid: %d, comm: %s\n", kapi_current_pid(), comm);
		return;
	}
	// multipathd probes every device over and over: one line for its first refusal and one
	// for every 51st after it.
	if (atomic_read(&r->spam_lock) % MULTIPATHD_LOG_EVERY == 0) {
		atomic_set(&r->spam_lock, 0);
		zsv_info("denying open on pid: %d, comm: %s\n", kapi_current_pid(), comm);
	}
	atomic_inc(&r->spam_lock);
}

// The open proper, with rw_mutex held for reading so that the replica cannot be removed
// under it, and its open_mutex so that a shutdown cannot delete the disk in between.
int open_replica(blkdev_replica *r, gendisk *disk)
{
	if (const int interrupted = mutex_lock_interruptible(&r->open_mutex))
		return interrupted;
	mutex_guard guard(&r->open_mutex, adopt_lock);
	if (r->disk != disk) {
		zsv_info("Open where disk do not match!\n");
		return -KAPI_ERESTARTSYS;
	}
	if (kapi_disk_private(disk) != r) {
		zsv_err("Open where clone does not match!\n");
		return -1;
	}
	if (!owner_may_open(r)) {
		log_refusal(r);
		return -KAPI_EACCES;
	}
	inc_device_users(r->dev);
	atomic_inc(is_yfo_process() ? &r->users_yfo : &r->users);
	return 0;
}

// Takes the disk out of its replica; the caller deletes it once no replica lock is held.
gendisk *detach_disk(blkdev_replica *r) ZSV_REQUIRES(r->open_mutex)
{
	gendisk *disk = r->disk;
	write_once(&r->disk, static_cast<gendisk *>(nullptr));
	return disk;
}

} // namespace

// At load, before any snapshot device exists: nothing to lock against.
int clone_init() ZSV_NO_THREAD_SAFETY_ANALYSIS
{
	for (auto &entry : replicas)
		entry = nullptr;
	atomic_set(&clone_count, 0);
	kapi_init_rwsem(&rw_mutex, "clone.rw_mutex");
	kapi_mutex_init(&teardown_mutex, "clone.teardown_mutex");
	device_users_head = nullptr;
	kapi_spin_lock_init(&device_users_lock, "clone.device_users_lock");
	return 0;
}

void clone_exit()
{
	device_users *list;
	{
		spin_guard guard(&device_users_lock);
		list = device_users_head;
		device_users_head = nullptr;
	}
	while (list) {
		device_users *next = list->next;
		kapi_kfree(list);
		list = next;
	}
}

int blkdev_clone(kapi_dev_t dev, cow_session *cs)
{
	write_guard guard(&rw_mutex);
	if (atomic_read(&clone_count) == 0) {
		for (int id = 0; id < ZSV_MAX_REPLICAS; id++)
			set_table_entry(id, nullptr);
		if (kapi_register_blkdev(ZSV_CLONE_MAJOR, SNAPSHOT_MAJOR_NAME) < 0) {
			zsv_err("could not register clone device driver.\n");
			return -1;
		}
	}
	int id = 0;
	int err = clone_setup(dev, cs, &id);
	if (err) {
		zsv_err("could not create new replica for device (%d,%d).\n", MAJOR(dev), MINOR(dev));
		if (atomic_read(&clone_count) == 0)
			kapi_unregister_blkdev(ZSV_CLONE_MAJOR, SNAPSHOT_MAJOR_NAME);
		return err;
	}
	return id;
}

int blkdev_shutdown(int clone_id)
{
	if (!valid_id(clone_id))
		return 0;
	mutex_guard teardown(&teardown_mutex);
	gendisk *deleting = nullptr;
	int sd, users, users_yfo;
	{
		read_guard table(&rw_mutex);
		blkdev_replica *r = table_entry(clone_id);
		if (!r)
			return 0;
		mutex_guard open(&r->open_mutex);
		sd = atomic_inc_return(&r->sd);
		users = atomic_read(&r->users);
		users_yfo = atomic_read(&r->users_yfo);
		if (users <= 0)
			deleting = detach_disk(r);
	}
	if (users <= 0) {
		// The replica keeps its reference until removal; late closes still reach it.
		if (deleting)
			kapi_del_gendisk(deleting);
		return 0;
	}
	if (sd <= SHUTDOWN_REQUESTS_LOGGED || sd % SHUTDOWN_LOG_EVERY == 0) {
		zsv_info("Shutdown request %d on zsv%d with %d users and %d yfo users.\n", sd, clone_id, users, users_yfo);
		kprint_device_users();
	}
	return -KAPI_EBUSY;
}

void blkdev_unclone(int clone_id)
{
	mutex_guard teardown(&teardown_mutex);
	blkdev_replica *r = nullptr;
	gendisk *deleting = nullptr;
	{
		write_guard table(&rw_mutex);
		r = valid_id(clone_id) ? table_entry(clone_id) : nullptr;
		if (!r) {
			zsv_err("[%d] not found in replicas\n", clone_id);
			return;
		}
		// The write side of rw_mutex already keeps opens and closes out; the replica's
		// own lock is the one every reader of its disk holds.
		mutex_guard open(&r->open_mutex);
		deleting = detach_disk(r);
	}
	if (deleting)
		kapi_del_gendisk(deleting);
	// The number stays taken until its disk is gone, so that it is not reused meanwhile.
	{
		write_guard table(&rw_mutex);
		kapi_disk_set_private(r->held_disk, nullptr);
		set_table_entry(clone_id, nullptr);
		if (atomic_dec_return(&clone_count) == 0)
			kapi_unregister_blkdev(ZSV_CLONE_MAJOR, SNAPSHOT_MAJOR_NAME);
	}
	kapi_put_disk(r->held_disk);
	kapi_kfree(r);
}

int next_replica() { return lowest_free_id(); }

blkdev_replica *get_blkdev_replica(int clone_id)
{
	if (clone_id < 0 || clone_id >= ZSV_MAX_REPLICAS)
		return nullptr;
	return table_entry(clone_id);
}

bool sync_snapshot_disk(int clone_id)
{
	blkdev_replica *r = get_blkdev_replica(clone_id);
	if (!r)
		return false;
	gendisk *disk;
	{
		mutex_guard guard(&r->open_mutex);
		disk = r->disk;
	}
	if (!disk)
		return false;
	// A failed write-back leaves its pages dirty: the shutdown that follows finds the
	// device still in use or takes it down, and either is what the stop reports.
	(void)kapi_sync_blockdev(kapi_disk_part0(disk));
	return true;
}

int clone_open_blkdev(gendisk *disk, unsigned int mode)
{
	(void)mode; // the owner's tree may open for writing as well
	read_guard table(&rw_mutex);
	blkdev_replica *r = replica_of_disk_number(disk);
	if (!r) {
		zsv_info("Open without clone!\n");
		return -KAPI_ENODEV;
	}
	return open_replica(r, disk);
}

// The replica is the disk's private data, not the table entry of the disk's number: the
// number may already belong to a newer device when a late close comes in.
void clone_close_blkdev_void(gendisk *disk)
{
	if (!disk) {
		zsv_err("close without disk!\n");
		return;
	}
	read_guard table(&rw_mutex);
	auto *r = static_cast<blkdev_replica *>(kapi_disk_private(disk));
	if (!r) {
		zsv_info("Close without clone!\n");
		return;
	}
	dec_device_users(r->dev);
	atomic_dec(is_yfo_process() ? &r->users_yfo : &r->users);
}

int clone_ioctl(block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg)
{
	(void)bdev;
	(void)mode;
	(void)cmd;
	(void)arg;
	// The block layer answers the generic commands itself; what reaches here (SG_IO, a
	// driver's own command) means nothing to a snapshot, and must not pass for done.
	return -KAPI_ENOTTY;
}
