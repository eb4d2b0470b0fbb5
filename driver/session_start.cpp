// session_start.cpp: building a session from a start request (device, block size, maps,
// queue, change tracking) and starting it: write back, flush, freeze, intercept, list,
// thaw, and the snapshot device. The freeze is the snapshot's point in time.
#include "change_tracking.h"
#include "chunk_bitmap.h"
#include "snapshot_disk.h"
#include "origin_write.h"
#include "io_thread.h"
#include "kstring.h"
#include "locks.h"
#include "log.h"
#include "interposer.h"
#include "session.h"

namespace {

// The request's strings must end inside their fields, and the backing file's name must
// still fit with the session's suffix.
bool request_strings_usable(const snap_shot_request *request, int predicted_id)
{
	const struct {
		const char *field;
		unsigned long size;
		const char *name;
	} strings[] = {
		{request->device_name, sizeof request->device_name, "device name"},
		{request->device_path, sizeof request->device_path, "device path"},
		{request->backing_file, sizeof request->backing_file, "backing file name"},
		{request->backing_dev, sizeof request->backing_dev, "backing device name"},
	};
	for (const auto &s : strings) {
		if (!zsv_terminated(s.field, s.size)) {
			zsv_err("the %s of the request for device (%d,%d) is not terminated within its field.\n",
				s.name, request->major, request->minor);
			return false;
		}
	}
	char suffix[24];
	const int suffix_len = kapi_snprintf(suffix, sizeof suffix, ".cow_zsv%d", predicted_id);
	if (zsv_strnlen(request->backing_file, sizeof request->backing_file) + suffix_len >=
	    sizeof(other_info::backing_file)) {
		zsv_err("the backing file name of the request for device (%d,%d) is too long.\n", request->major,
			request->minor);
		return false;
	}
	return true;
}

// The copy-out moves one block through one page, so a block must fit a page.
bool block_size_supported(int blk_size)
{
	return blk_size >= (int)SECTOR_SIZE && blk_size <= (int)KAPI_PAGE_SIZE && (blk_size & (blk_size - 1)) == 0;
}

void copy_string(char *to, const char *from, unsigned long size)
{
	zsv_memcpy(to, from, zsv_strnlen(from, size - 1) + 1);
}

// Look the device's file system up, or refuse the device (logged): its block size or 0.
int mounted_block_size(block_device *bdev, kapi_dev_t dev)
{
	const int blk_size = kapi_bdev_fs_block_size(bdev);
	if (blk_size == 0) {
		zsv_err("please check that the device (%d,%d) is mounted!\n", MAJOR(dev), MINOR(dev));
		return 0;
	}
	if (blk_size == -2) {
		zsv_err("device (%d,%d) is shared by several file systems, whose block size is not known.\n", MAJOR(dev),
			MINOR(dev));
		return 0;
	}
	if (blk_size < 0) {
		zsv_err("device (%d,%d) is held by something other than a mounted file system.\n", MAJOR(dev), MINOR(dev));
		return 0;
	}
	if (!block_size_supported(blk_size)) {
		zsv_err("block size %d of device (%d,%d) is not supported: it must be a power of two from 512 to %lu.\n",
			blk_size, MAJOR(dev), MINOR(dev), KAPI_PAGE_SIZE);
		return 0;
	}
	return blk_size;
}

// The session's owned companions, each logged when it cannot be had.
bool alloc_companions(cow_session *cs)
{
	cs->errorMsg = static_cast<char *>(kapi_kzalloc(ZSV_ERROR_MSG_LEN, KAPI_GFP_KERNEL));
	if (!cs->errorMsg) {
		zsv_err("could not allocate error message storage!\n");
		return false;
	}
	cs->thread_info = static_cast<io_thread_info *>(kapi_kzalloc(sizeof(io_thread_info), KAPI_GFP_KERNEL));
	if (!cs->thread_info) {
		zsv_err("cound not allocate thread info storage for (%d,%d).\n", MAJOR(cs->dev), MINOR(cs->dev));
		return false;
	}
	cs->snap_info = static_cast<struct snap_info *>(kapi_kzalloc(sizeof(struct snap_info), KAPI_GFP_KERNEL));
	if (!cs->snap_info) {
		zsv_err("could not allocate snap info storage for (%d,%d).\n", MAJOR(cs->dev), MINOR(cs->dev));
		return false;
	}
	cs->other_info = static_cast<struct other_info *>(kapi_kzalloc(sizeof(struct other_info), KAPI_GFP_KERNEL));
	if (!cs->other_info) {
		zsv_err("could not allocate other info storage for (%d,%d).\n", MAJOR(cs->dev), MINOR(cs->dev));
		return false;
	}
	return true;
}

bool alloc_bitmaps(cow_session *cs)
{
	const u64 bits = sector_to_block(kapi_bdev_nr_sectors(cs->bdev), cs->blk_size) + 1;
	const struct {
		sp_bitmap **map;
		const char *name;
	} maps[] = {{&cs->copying, "copying"}, {&cs->cowed, "cowed"}, {&cs->whole_copy_writes, "whole-copy"}};
	for (const auto &m : maps) {
		if (init_spbm(m.map, bits) != 0) {
			zsv_err("could not create %s spbm for (%d,%d).\n", m.name, MAJOR(cs->dev), MINOR(cs->dev));
			return false;
		}
	}
	return true;
}

// Everything of a new session after its device was opened; false (logged) on failure.
bool build_session(cow_session *cs, const snap_shot_request *request, int predicted_id) ZSV_REQUIRES(workLock)
{
	if (!alloc_companions(cs))
		return false;
	gendisk *disk = kapi_bdev_disk(cs->bdev);
	if (!disk) {
		zsv_err("could not get disk capacity from the disk for (%d,%d).\n", MAJOR(cs->dev), MINOR(cs->dev));
		zsv_err("please check that the device (%d,%d) is mounted!\n", MAJOR(cs->dev), MINOR(cs->dev));
		return false;
	}
	cs->major = kapi_disk_major(disk);
	cs->first_minor = kapi_disk_first_minor(disk);
	cs->chunk_len = CHUNK_BYTES / cs->blk_size;
	cs->ssb = get_ssb(disk);
	if (!cs->ssb) {
		zsv_err("could not get saved submit_bio container for device!\n");
		return false;
	}
	cs->bioset = kapi_bioset_create(ZSV_BIOSET_SIZE);
	if (!cs->bioset) {
		zsv_err("could not allocate the bio set pool!\n");
		return false;
	}
	char worker_name[32];
	kapi_snprintf(worker_name, sizeof worker_name, "zsv_held_writes%d", predicted_id);
	cs->resubmitter = kapi_bio_deferral_create(worker_name);
	if (!cs->resubmitter) {
		zsv_err("Failed to create the held-write worker\n");
		return false;
	}
	other_info *names = cs->other_info;
	copy_string(names->device_name, request->device_name, sizeof names->device_name);
	kapi_snprintf(names->backing_file, sizeof names->backing_file, "%s.cow_zsv%d", request->backing_file,
		      predicted_id);
	copy_string(names->device_path, request->device_path, sizeof names->device_path);
	copy_string(names->backing_device, request->backing_dev, sizeof names->backing_device);
	if (!alloc_bitmaps(cs))
		return false;
	io_thread_info *threads = cs->thread_info;
	kapi_init_completion(&threads->io_thread_done, "io_thread_done");
	if (new_io_threads(cs) != 0) {
		zsv_err("could not allocate io thread info for (%d,%d).\n", MAJOR(cs->dev), MINOR(cs->dev));
		return false;
	}
	cs->mode = request->mode;
	if ((request->mode & CTS) && !attach_change_tracking(cs))
		return false;
	return true;
}

// List the session and start its change tracking, while the device is frozen.
void list_session(cow_session *cs)
{
	sem_guard list_guard(&session_list_lock);
	list_add_tail(&cs->list, listed_sessions());
	if (cs->cts)
		start_tracking(cs->cts);
}

} // namespace

cow_session *new_cow_session(const snap_shot_request *request)
{
	const int predicted_id = next_replica();
	if (!request_strings_usable(request, predicted_id))
		return nullptr;
	if (!device_number_fits(request->major, request->minor)) {
		zsv_err("the device number (%d,%d) of the request is out of range.\n", request->major, request->minor);
		return nullptr;
	}
	const kapi_dev_t dev = MKDEV(static_cast<unsigned>(request->major), static_cast<unsigned>(request->minor));
	file *bdev_file = nullptr;
	const long err = kapi_bdev_open_by_dev(dev, &bdev_file);
	if (err) {
		zsv_err("could not get block device info for (%d,%d), please check that the device is mounted: %ld\n",
			MAJOR(dev), MINOR(dev), err);
		return nullptr;
	}
	block_device *bdev = kapi_file_bdev(bdev_file);
	// A zone reset or finish carries no size and an append lands where the device puts it:
	// none of them can be copied before it overwrites, so no snapshot would hold.
	if (kapi_bdev_is_zoned(bdev)) {
		zsv_err("device (%d,%d) is a zoned device, which cannot be snapshotted.\n", MAJOR(dev), MINOR(dev));
		kapi_bdev_fput(bdev_file);
		return nullptr;
	}
	const int blk_size = mounted_block_size(bdev, dev);
	if (!blk_size) {
		kapi_bdev_fput(bdev_file);
		return nullptr;
	}
	cow_session *cs = alloc_cow_session();
	if (!cs) {
		zsv_err("could not allocate new cow session for (%d,%d).\n", MAJOR(dev), MINOR(dev));
		kapi_bdev_fput(bdev_file);
		return nullptr;
	}
	// From here on the release of the session releases the device as well.
	INIT_LIST_HEAD(&cs->list);
	cs->dev = dev;
	cs->bdev_file = bdev_file;
	cs->bdev = bdev;
	cs->blk_size = blk_size;
	if (!build_session(cs, request, predicted_id)) {
		put_cow_session(cs);
		return nullptr;
	}
	return cs;
}

int start_cow_session(cow_session *cs)
{
	const unsigned major = MAJOR(cs->dev), minor = MINOR(cs->dev);
	if (!cs->bdev) {
		zsv_err("could not get block device for device (%d,%d).\n", major, minor);
		return 1;
	}
	if (!cs->ssb) {
		zsv_err("could not get saved submit_bio container for device (%d,%d).\n", major, minor);
		return 1;
	}
	// what the freeze would write out anyway goes before it, so that the frozen window holds
	// only what came since; nothing has to settle between these and the freeze
	int r = kapi_bdev_write_and_wait(cs->bdev);
	if (r) {
		zsv_err("filemap_write_and_wait failed for block device (%d,%d).\n", major, minor);
		return r;
	}
	r = kapi_blkdev_issue_flush(cs->bdev);
	if (r && r != -KAPI_EOPNOTSUPP) {
		zsv_err("blkdev_issue_flush failed for block device (%d,%d).\n", major, minor);
		return r;
	}

	kapi_timespec before_freeze, frozen, thawed;
	kapi_ktime_get_coarse_real_ts64(&before_freeze);
	r = kapi_bdev_freeze(cs->bdev);
	if (r) {
		zsv_err("could not freeze block device (%d,%d).\n", major, minor);
		return r;
	}
	kapi_ktime_get_coarse_real_ts64(&frozen);
	cs->snap_info->snap_time = frozen.tv_sec;
	if (set_sb(cs->ssb, cs->bdev, cow_request) != 0) {
		zsv_err("could not set submit_bio for new session on device (%d,%d)\n", major, minor);
		kapi_bdev_thaw(cs->bdev);
		return 1;
	}
	cs->holds_mapping = true;
	list_session(cs);
	r = kapi_bdev_thaw(cs->bdev);
	if (r) {
		zsv_err("could not thaw block device (%d,%d).\n", major, minor);
		return r;
	}
	kapi_ktime_get_coarse_real_ts64(&thawed);

	if (!(cs->mode & USER_SPACE_FILE)) {
		zsv_err("Error: USER_SPACE_FILE was not set!\n");
		return 1;
	}
	const int clone_id = blkdev_clone(cs->dev, cs);
	if (clone_id < 0) {
		zsv_err("could not set up clone device for device (%d,%d)\n", major, minor);
		return 1;
	}
	cs->clone_id = clone_id;

	kapi_timespec diff;
	calcTimeDiff(&before_freeze, &frozen, &diff);
	cs->snap_info->sec_get_freez = diff.tv_sec;
	cs->snap_info->nsec_get_freez = diff.tv_nsec;
	calcTimeDiff(&before_freeze, &thawed, &diff);
	cs->snap_info->sec_froze = diff.tv_sec;
	cs->snap_info->nsec_froze = diff.tv_nsec;
	cs->counted = true;
	write_once(&session_count, session_count + 1);
	return 0;
}
