// change_records.cpp: the change-record queue. Every write to a tracked device becomes one
// record at the tail; the client's fetches take them from the head. The producer runs in
// bio submission and never sleeps.
//
// A change-tracking record may be freed at unload while a bio that looked it up just before
// is still on its way to record_change. So the producer never trusts the pointer it is
// given: under record_list_lock it first finds it among the enabled records, and unload
// disables (unlinks) a record under that same lock before freeing it.
#include "change_records.h"

#include "locks.h"
#include "log.h"
#include "interposer.h"
#include "retry_once.h"
#include "change_tracking.h"
#include "session.h"
#include "zsvdriver.h"

atomic_t record_list_lenght;
atomic_t record_list_unblock;
static atomic_t tracking_loss_unreported; // a history broke since the last fetch that answered

static kapi_spinlock_t record_list_lock;
static list_head record_list ZSV_GUARDED_BY(record_list_lock) = LIST_HEAD_INIT(record_list);
static list_head enabled_cts ZSV_GUARDED_BY(record_list_lock) = LIST_HEAD_INIT(enabled_cts);
// The lists, for code that holds their lock: every use goes through these, so that the
// thread-safety analysis sees it.
static list_head *queued_records() ZSV_REQUIRES(record_list_lock) { return &record_list; }
static list_head *enabled_records() ZSV_REQUIRES(record_list_lock) { return &enabled_cts; }
static kapi_wait_queue_head_t record_list_wait_queue;
static kmem_cache *record_cache;

int init_record_queue()
{
	INIT_LIST_HEAD(&record_list);
	INIT_LIST_HEAD(&enabled_cts);
	kapi_spin_lock_init(&record_list_lock, "record_list_lock");
	kapi_init_waitqueue_head(&record_list_wait_queue, "record_list_wait_queue");
	atomic_set(&record_list_lenght, 0);
	atomic_set(&record_list_unblock, 0);
	atomic_set(&tracking_loss_unreported, 0);
	record_cache = kapi_kmem_cache_create("yfo_record_cache", sizeof(change_record), KAPI_SLAB_HWCACHE_ALIGN);
	if (!record_cache) {
		zsv_err("Could not create yfo record cache.\n");
		return 1;
	}
	return 0;
}

void destroy_record_cache()
{
	if (!record_cache)
		return;
	kapi_kmem_cache_destroy(record_cache);
	record_cache = nullptr;
}

static change_record *alloc_change_record()
{
	return retry_once(
		[] { return static_cast<change_record *>(kapi_kmem_cache_alloc(record_cache, KAPI_GFP_ATOMIC)); });
}

// Return a record that is no longer counted in the queue.
static void free_change_record(change_record *cr) { kapi_kmem_cache_free(record_cache, cr); }

// Return a record taken off the queue.
static void put_change_record(change_record *cr)
{
	free_change_record(cr);
	atomic_dec(&record_list_lenght);
}

static bool cts_enabled(const ct_session *cts) ZSV_REQUIRES(record_list_lock)
{
	ct_session *pos;
	list_for_each_entry(pos, enabled_records(), record_link)
		if (pos == cts)
			return true;
	return false;
}

void enable_cts_records(ct_session *cts)
{
	spin_guard guard(&record_list_lock);
	if (!cts_enabled(cts))
		list_add_tail(&cts->record_link, enabled_records());
}

void disable_cts_records(ct_session *cts)
{
	spin_guard guard(&record_list_lock);
	if (cts_enabled(cts))
		list_del_init(&cts->record_link);
	change_record *cr;
	list_for_each_entry(cr, queued_records(), list)
		if (cr->cts == cts)
			cr->cts = nullptr;
}

void record_change(ct_session *cts, bio *bio, int virt)
{
	if (!cts)
		return;
	spin_guard guard(&record_list_lock);
	if (!cts_enabled(cts))
		return; // released by unload: nothing is tracked any more
	if (atomic_read(&cts->missed_write)) {
		zsv_err("%s Error!\n", "record_change");
		return;
	}
	// Nobody may be fetching (the last client closed the device after its sessions had
	// stopped): past this many records the history is given up rather than memory.
	if (atomic_read(&record_list_lenght) >= ZSV_MAX_QUEUED_RECORDS) {
		zsv_err("%s Error!\n", "record_change");
		cts_set_error(cts);
		return;
	}
	change_record *cr = alloc_change_record();
	if (!cr) {
		zsv_err("%s Error!\n", "record_change");
		cts_set_error(cts);
		return;
	}
	*cr = change_record{};
	sector_t first = kapi_bio_sector(bio);
	sector_t end = first + (kapi_bio_size(bio) + SECTOR_SIZE - 1) / SECTOR_SIZE;
	if (virt) {
		gendisk *disk = kapi_bdev_disk(kapi_bio_bdev(bio));
		cr->major = kapi_disk_major(disk);
		cr->minor = kapi_disk_first_minor(disk);
	} else {
		cr->major = MAJOR(cts->dev);
		cr->minor = MINOR(cts->dev);
		// A write to the whole disk may run over the device's edges: record the part of
		// it that lies on the device, relative to the device's start.
		const sector_t dev_end = cts->start_sect + cts->nr_sects;
		if (first < cts->start_sect)
			first = cts->start_sect;
		if (end > dev_end)
			end = dev_end;
		first -= cts->start_sect;
		end -= cts->start_sect;
	}
	cr->start_sector = first;
	cr->num_sectors = end - first;
	cr->cts = cts;
	list_add_tail(&cr->list, queued_records());
	atomic_inc(&record_list_lenght);
	kapi_wake_up_interruptible(&record_list_wait_queue);
}

static int fetch_may_return(void *size)
{
	return atomic_read(&record_list_lenght) >= *static_cast<int *>(size) || atomic_read(&record_list_unblock);
}

static void fill_record(change_record_usr *out, const change_record *cr)
{
	out->major = static_cast<unsigned short>(cr->major);
	out->minor = static_cast<unsigned short>(cr->minor);
	out->start_sector = cr->start_sector;
	out->num_sectors = cr->num_sectors;
}

static void fill_record(change_record_usr_v2 *out, const change_record *cr)
{
	out->major = cr->major;
	out->minor = cr->minor;
	out->start_sector = cr->start_sector;
	out->num_sectors = cr->num_sectors;
}

// Both fetch versions: they differ only in the element written to the client's array.
template <typename Request, typename Element> static int fetch_changed_records(unsigned long arg)
{
	Request request{};
	if (kapi_copy_from_user(&request, arg, sizeof(request))) {
		zsv_err("Could not copy request from user space.");
		return -1;
	}
	Element *cru = nullptr;
	unsigned long bytes = 0;
	if (request.size > 0) {
		bytes = static_cast<unsigned long>(request.size) * sizeof(Element);
		// The client picks the count: a size too large for the allocator is refused
		// quietly, not with the kernel's allocation warning.
		cru = static_cast<Element *>(kapi_kzalloc(bytes, KAPI_GFP_KERNEL | KAPI_GFP_NOWARN));
	}
	if (request.size < 0 || (request.size > 0 && !cru)) {
		zsv_err("Could not allocate cru.\n");
		return -1;
	}

	int size = request.size;
	if (atomic_read(&record_list_lenght) < size && !atomic_read(&record_list_unblock))
		kapi_wait_event_interruptible(&record_list_wait_queue, fetch_may_return, &size); // a signal just ends the wait
	atomic_set(&record_list_unblock, 0);

	// Each loss is told once: a client that heard it knows every history before it is
	// suspect, and a device whose history broke yields no records until it is tracked afresh.
	const bool loss_unreported = atomic_xchg(&tracking_loss_unreported, 0) != 0;
	request.tracking = loss_unreported ? 0 : 1;
	int taken = 0;
	{
		spin_guard guard(&record_list_lock);
		while (taken < size && !list_empty(queued_records())) {
			change_record *cr = list_entry(queued_records()->next, change_record, list);
			list_del_init(&cr->list);
			fill_record(&cru[taken++], cr);
			put_change_record(cr);
		}
		request.inqueue = atomic_read(&record_list_lenght);
	}

	int result = taken;
	if (kapi_copy_to_user(arg, &request, sizeof(request))) {
		zsv_err("Failed to copy crr to user space, change tracking is now being disabled.\n");
		result = -1;
	} else if (bytes && kapi_copy_to_user(reinterpret_cast<unsigned long>(request.cru), cru, bytes)) {
		zsv_err("failed to copy cru to user space, change tracking is now being disabled.\n");
		result = -1;
	}
	kapi_kfree(cru);
	// The records taken are lost, and so is the answer: a loss it carried is still untold.
	if (result < 0 && taken > 0)
		error_all_cts();
	if (result < 0 && loss_unreported)
		note_tracking_loss();
	return result;
}

int handle_ioctlGetChangedRecords(unsigned long arg)
{
	return fetch_changed_records<change_recrod_request, change_record_usr>(arg);
}

int handle_ioctlGetChangedRecordsV2(unsigned long arg)
{
	return fetch_changed_records<change_recrod_request_v2, change_record_usr_v2>(arg);
}

void unblock_record_waiters()
{
	atomic_inc(&record_list_unblock);
	kapi_wake_up_interruptible(&record_list_wait_queue);
}

int handle_ioctlUnblockChangeRecords(unsigned long)
{
	unblock_record_waiters();
	return 0;
}

int handle_ioctlErrorCTS(unsigned long)
{
	error_all_cts();
	return 0;
}

void note_tracking_loss() { atomic_set(&tracking_loss_unreported, 1); }

void safe_flush_changed_records()
{
	list_head dropped = LIST_HEAD_INIT(dropped);
	{
		spin_guard guard(&record_list_lock);
		change_record *cr;
		list_for_each_entry(cr, queued_records(), list) {
			if (cr->cts)
				mark_history_lost(cr->cts);
			atomic_dec(&record_list_lenght);
		}
		list_splice_tail_init(queued_records(), &dropped);
	}
	unblock_record_waiters();
	change_record *cr, *next;
	list_for_each_entry_safe(cr, next, &dropped, list)
		free_change_record(cr);
}

void shutdown_flush_changed_recores()
{
	spin_guard guard(&record_list_lock);
	while (!list_empty(queued_records())) {
		change_record *cr = list_entry(queued_records()->next, change_record, list);
		list_del_init(&cr->list);
		put_change_record(cr);
	}
}
