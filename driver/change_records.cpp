// change_records.cpp: the changes recorded for the client. Every write to a tracked device
// marks the 64 KiB units it touches in that device's change map; the client's fetches take
// the runs of marked units off the maps, each device's in sector order. A write that falls
// into units already marked costs no memory and wakes nobody.
//
// A change-tracking record may be freed at unload while a bio that looked it up just before
// is still on its way to record_change. So the producer never trusts the pointer it is
// given: under record_list_lock it first finds it among the enabled records, and unload
// disables (unlinks) a record under that same lock before freeing it. The maps of a freed
// record stay queued, owned by nobody, until a fetch has taken their changes.
//
// A rewrite of units already marked is told apart without record_list_lock, while the
// writer still holds session_list_lock: the record is listed then, so unload cannot have
// disabled it yet, nor freed its map. A page that a fetch empties may still be read by such
// a writer, so it is neither reused nor freed before the fetch has held session_list_lock
// once after emptying it: every writer that could have found it has let go by then.
#include "change_records.h"

#include "change_map.h"
#include "locks.h"
#include "log.h"
#include "change_tracking.h"
#include "session.h"
#include "zsvdriver.h"

static kapi_spinlock_t record_list_lock;

// The changes of one device (a tracked device, or a snapshot device written to), named as
// the client's records name it.
struct device_changes {
	u64 major;
	u64 minor;
	ct_session *owner ZSV_GUARDED_BY(record_list_lock); // charged to; null once it is freed
	change_map map ZSV_GUARDED_BY(record_list_lock);
	list_head link; // on queued_changes
};

atomic_t record_list_lenght; // the runs queued on every map: the records fetches would return
atomic_t record_list_unblock;
static atomic_t tracking_loss_unreported; // a history broke since the last fetch that answered
// The fewest records a sleeping fetch waits for, 0 when none sleeps: a producer wakes the
// fetches only once that many are queued, not for every write.
static atomic_t fetch_waits_for;

// The maps in the order they were made, the records changes may be charged to, and one
// zeroed page kept at hand so that a write that needs a page rarely depends on an atomic
// allocation.
static list_head queued_changes ZSV_GUARDED_BY(record_list_lock) = LIST_HEAD_INIT(queued_changes);
static list_head enabled_cts ZSV_GUARDED_BY(record_list_lock) = LIST_HEAD_INIT(enabled_cts);
static page *spare_page ZSV_GUARDED_BY(record_list_lock);
// The lists, for code that holds their lock: every use goes through these, so that the
// thread-safety analysis sees it.
static list_head *queued_maps() ZSV_REQUIRES(record_list_lock) { return &queued_changes; }
static list_head *enabled_records() ZSV_REQUIRES(record_list_lock) { return &enabled_cts; }
static page **spare() ZSV_REQUIRES(record_list_lock) { return &spare_page; }
static kapi_wait_queue_head_t record_list_wait_queue;

int init_record_queue()
{
	INIT_LIST_HEAD(&queued_changes);
	INIT_LIST_HEAD(&enabled_cts);
	kapi_spin_lock_init(&record_list_lock, "record_list_lock");
	kapi_init_waitqueue_head(&record_list_wait_queue, "record_list_wait_queue");
	atomic_set(&record_list_lenght, 0);
	atomic_set(&record_list_unblock, 0);
	atomic_set(&tracking_loss_unreported, 0);
	atomic_set(&fetch_waits_for, 0);
	page *reserve = new_change_page(KAPI_GFP_KERNEL);
	{
		spin_guard guard(&record_list_lock);
		*spare() = reserve;
	}
	if (!reserve) {
		zsv_err("Could not reserve a page for change maps.\n");
		return 1;
	}
	return 0;
}

void destroy_record_queue()
{
	page *pg;
	{
		spin_guard guard(&record_list_lock);
		pg = *spare();
		*spare() = nullptr;
	}
	if (pg)
		kapi_free_page(pg);
}

// Puts a page back at hand once a fetch or a start has used it up; may sleep.
static void refill_spare_page()
{
	{
		spin_guard guard(&record_list_lock);
		if (*spare())
			return;
	}
	page *pg = new_change_page(KAPI_GFP_NOIO | KAPI_GFP_NOWARN);
	if (!pg)
		return; // writes widen their changes rather than lose them
	{
		spin_guard guard(&record_list_lock);
		if (!*spare()) {
			*spare() = pg;
			pg = nullptr;
		}
	}
	if (pg)
		kapi_free_page(pg);
}

// A map never queued, and null, go without the lock.
static void discard_changes(device_changes *dc)
{
	if (!dc)
		return;
	free_change_map(&dc->map);
	kapi_kfree(dc);
}

// Pages emptied where no writer can be reading them: one stays at hand, the rest go.
static void reuse_pages(retired_pages *retired) ZSV_REQUIRES(record_list_lock)
{
	while (page *pg = next_retired(retired)) {
		if (!*spare())
			*spare() = pg;
		else
			kapi_free_page(pg);
	}
}

// Pages a fetch or a flush emptied in maps that writers read without record_list_lock:
// reused only after every writer that may have found them under session_list_lock is gone.
static void reuse_pages_after_readers(retired_pages *retired) ZSV_EXCLUDES(record_list_lock, session_list_lock)
{
	if (!retired->first)
		return;
	{
		sem_guard wait_for_readers(&session_list_lock);
	}
	spin_guard guard(&record_list_lock);
	reuse_pages(retired);
}

// The map, unlinked and empty or not, goes; its runs leave the count. No writer reads it:
// its record is disabled, or was never enabled.
static void free_device_changes(device_changes *dc) ZSV_REQUIRES(record_list_lock)
{
	list_del_init(&dc->link);
	retired_pages retired;
	atomic_add_return(-static_cast<int>(clear_changes(&dc->map, &retired)), &record_list_lenght);
	reuse_pages(&retired);
	discard_changes(dc);
}

// A new, empty map of that many sectors, owned by nobody and not yet queued (queue_changes
// does both). Null without memory.
static device_changes *new_device_changes(u64 major, u64 minor, u64 sectors, kapi_gfp_t gfp)
{
	auto *dc = static_cast<device_changes *>(kapi_kzalloc(sizeof(device_changes), gfp | KAPI_GFP_NOWARN));
	if (!dc)
		return nullptr;
	if (!init_change_map(&dc->map, sectors, gfp)) {
		kapi_kfree(dc);
		return nullptr;
	}
	dc->major = major;
	dc->minor = minor;
	INIT_LIST_HEAD(&dc->link);
	return dc;
}

static void queue_changes(device_changes *dc, ct_session *owner) ZSV_REQUIRES(record_list_lock)
{
	dc->owner = owner;
	list_add_tail(&dc->link, queued_maps());
}

static bool cts_enabled(const ct_session *cts) ZSV_REQUIRES(record_list_lock)
{
	ct_session *pos;
	list_for_each_entry(pos, enabled_records(), record_link)
		if (pos == cts)
			return true;
	return false;
}

// The queued map of a snapshot device written to under cts, or null.
static device_changes *find_snapshot_changes(const ct_session *cts, u64 major, u64 minor) ZSV_REQUIRES(record_list_lock)
{
	device_changes *dc;
	list_for_each_entry(dc, queued_maps(), link)
		if (dc->owner == cts && dc != cts->changes && dc->major == major && dc->minor == minor)
			return dc;
	return nullptr;
}

void prepare_cts_records(ct_session *cts)
{
	if (!atomic_read(&cts->started) && !cts->changes)
		cts->changes = new_device_changes(MAJOR(cts->dev), MINOR(cts->dev), cts->nr_sects, KAPI_GFP_KERNEL);
	refill_spare_page();
}

void discard_unstarted_records(ct_session *cts)
{
	discard_changes(cts->changes);
	cts->changes = nullptr;
}

void enable_cts_records(ct_session *cts)
{
	// A map not made beforehand is tried once more without sleeping: session_list_lock is
	// held, which every origin writer waits for, and the device is frozen.
	device_changes *made = nullptr;
	if (!cts->changes)
		made = new_device_changes(MAJOR(cts->dev), MINOR(cts->dev), cts->nr_sects, KAPI_GFP_NOWAIT);
	{
		spin_guard guard(&record_list_lock);
		if (!cts_enabled(cts))
			list_add_tail(&cts->record_link, enabled_records());
		if (!cts->changes) {
			cts->changes = made;
			made = nullptr;
		}
		if (cts->changes)
			queue_changes(cts->changes, cts);
	}
	discard_changes(made);
	if (!cts->changes) {
		zsv_err("%s Error!\n", "enable_cts_records");
		cts_set_error(cts); // no map, no history: the client must hear it
	}
}

void disable_cts_records(ct_session *cts)
{
	spin_guard guard(&record_list_lock);
	if (cts_enabled(cts))
		list_del_init(&cts->record_link);
	device_changes *dc, *next;
	list_for_each_entry_safe(dc, next, queued_maps(), link) {
		if (dc->owner != cts)
			continue;
		dc->owner = nullptr;
		if (dc->map.runs == 0)
			free_device_changes(dc); // nothing for a fetch: no reason to keep it
	}
	cts->changes = nullptr;
}

// Queues the runs that sectors [first, end) add to the map, and wakes the fetches once
// enough are queued for the fewest any of them waits for.
static void mark_and_wake(device_changes *dc, u64 first, u64 end) ZSV_REQUIRES(record_list_lock)
{
	const long added = mark_changes(&dc->map, first, end, spare());
	if (added == 0)
		return;
	const int queued = atomic_add_return(static_cast<int>(added), &record_list_lenght);
	const int wanted = atomic_read(&fetch_waits_for);
	if (wanted > 0 && queued >= wanted && atomic_xchg(&fetch_waits_for, 0) != 0)
		kapi_wake_up_interruptible(&record_list_wait_queue);
}

// The map a write to a snapshot device marks, made on its first write. The snapshot
// device's write path may sleep (not for I/O); null, with the history given up, without
// memory.
static device_changes *snapshot_changes(ct_session *cts, u64 major, u64 minor)
{
	u64 sectors;
	{
		spin_guard guard(&record_list_lock);
		if (!cts_enabled(cts))
			return nullptr;
		if (device_changes *dc = find_snapshot_changes(cts, major, minor))
			return dc;
		sectors = cts->nr_sects; // a snapshot device is as long as its origin
	}
	device_changes *made = new_device_changes(major, minor, sectors, KAPI_GFP_NOIO);
	spin_guard guard(&record_list_lock);
	if (!cts_enabled(cts)) {
		discard_changes(made);
		return nullptr;
	}
	if (device_changes *dc = find_snapshot_changes(cts, major, minor)) {
		discard_changes(made);
		return dc;
	}
	if (made)
		queue_changes(made, cts);
	return made;
}

// Sectors [*first, *end) of the disk as sectors of the tracked device: the part of a write
// to the whole disk that lies on the device, relative to the device's start. False when
// none of it does.
static bool clip_to_device(const ct_session *cts, sector_t *first, sector_t *end)
{
	const sector_t dev_end = cts->start_sect + cts->nr_sects;
	if (*first < cts->start_sect)
		*first = cts->start_sect;
	if (*end > dev_end)
		*end = dev_end;
	if (*first >= *end)
		return false;
	*first -= cts->start_sect;
	*end -= cts->start_sect;
	return true;
}

bool changes_recorded(const ct_session *cts, sector_t first, sector_t end)
{
	const device_changes *dc = cts->changes;
	return dc && clip_to_device(cts, &first, &end) && all_marked(&dc->map, first, end);
}

void record_change(ct_session *cts, bio *bio, int virt)
{
	if (!cts)
		return;
	sector_t first = kapi_bio_sector(bio);
	sector_t end = first + (kapi_bio_size(bio) + SECTOR_SIZE - 1) / SECTOR_SIZE;
	device_changes *snapshot = nullptr;
	if (virt) {
		gendisk *disk = kapi_bdev_disk(kapi_bio_bdev(bio));
		snapshot = snapshot_changes(cts, kapi_disk_major(disk), kapi_disk_first_minor(disk));
	}
	spin_guard guard(&record_list_lock);
	if (!cts_enabled(cts))
		return; // released by unload: nothing is tracked any more
	if (atomic_read(&cts->missed_write)) {
		zsv_err("%s Error!\n", "record_change");
		return;
	}
	device_changes *dc = virt ? snapshot : cts->changes;
	if (!dc) {
		zsv_err("%s Error!\n", "record_change");
		cts_set_error(cts);
		return;
	}
	if (!virt && !clip_to_device(cts, &first, &end))
		return;
	mark_and_wake(dc, first, end);
}

// The wait's condition, run before every sleep: it also tells the producers how many
// records this fetch waits for.
static int fetch_may_return(void *size)
{
	const int wanted = *static_cast<int *>(size);
	for (int seen = atomic_read(&fetch_waits_for); seen == 0 || wanted < seen;) {
		const int found = atomic_cmpxchg(&fetch_waits_for, seen, wanted);
		if (found == seen)
			break;
		seen = found;
	}
	return atomic_read(&record_list_lenght) >= wanted || atomic_read(&record_list_unblock);
}

static void fill_record(change_record_usr *out, const device_changes *dc, u64 start, u64 count)
{
	out->major = static_cast<unsigned short>(dc->major);
	out->minor = static_cast<unsigned short>(dc->minor);
	out->start_sector = start;
	out->num_sectors = count;
}

static void fill_record(change_record_usr_v2 *out, const device_changes *dc, u64 start, u64 count)
{
	out->major = dc->major;
	out->minor = dc->minor;
	out->start_sector = start;
	out->num_sectors = count;
}

// Takes up to size runs off the maps, in the maps' order and each map's in sector order, into
// out; the number taken. A map left empty whose record is gone goes with it.
template <typename Element> static int take_changes(Element *out, int size)
{
	retired_pages retired;
	int taken = 0;
	{
		spin_guard guard(&record_list_lock);
		device_changes *dc, *next;
		list_for_each_entry_safe(dc, next, queued_maps(), link) {
			u64 start, count;
			while (taken < size && take_first_run(&dc->map, &start, &count, &retired)) {
				fill_record(&out[taken++], dc, start, count);
				atomic_dec(&record_list_lenght);
			}
			if (!dc->owner && dc->map.runs == 0)
				free_device_changes(dc);
			if (taken == size)
				break;
		}
	}
	reuse_pages_after_readers(&retired);
	return taken;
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
	const int taken = take_changes(cru, size);
	request.inqueue = atomic_read(&record_list_lenght);
	refill_spare_page();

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

// Drops every queued change; a map whose record lives marks that record's history lost.
static void drop_queued_changes(bool mark_owners, retired_pages *retired) ZSV_REQUIRES(record_list_lock)
{
	device_changes *dc, *next;
	list_for_each_entry_safe(dc, next, queued_maps(), link) {
		if (!dc->owner) {
			free_device_changes(dc);
			continue;
		}
		const u64 dropped = clear_changes(&dc->map, retired);
		atomic_add_return(-static_cast<int>(dropped), &record_list_lenght);
		if (dropped && mark_owners)
			mark_history_lost(dc->owner);
	}
}

// Drops every queued change, its pages reused once no writer may be reading them.
static void flush_changed_records(bool mark_owners)
{
	retired_pages retired;
	{
		spin_guard guard(&record_list_lock);
		drop_queued_changes(mark_owners, &retired);
	}
	reuse_pages_after_readers(&retired);
}

void safe_flush_changed_records()
{
	flush_changed_records(true);
	unblock_record_waiters();
}

void shutdown_flush_changed_recores() { flush_changed_records(false); }
