// block_holder.cpp: what holds a block device (a mounted file system with its block size,
// or another kind of holder) and what the driver asks of it: the freeze mutex, freeze and
// thaw with the kernel's nesting count, write-back, sync, and the cache flush. Tests make
// each of them fail on demand through the device's *_error fields.
#include "sim/block_internal.h"
#include "sim/context.h"
#include "sim/lock_order.h"

namespace sim {
namespace {

// bd_fsfreeze_mutex takes part in lock-order checking as one class, like lockdep's.
void lock_freeze_mutex(block_device *bdev)
{
	might_sleep("mutex_lock(bd_fsfreeze_mutex)");
	static const int freeze_class = lock_class_of("bd_fsfreeze_mutex");
	if (bdev->bd_fsfreeze_owner.load() == current())
		die("bd_fsfreeze_mutex taken twice by one task");
	lock_order_check(&bdev->bd_fsfreeze_mutex, freeze_class);
	bdev->bd_fsfreeze_mutex.lock();
	bdev->bd_fsfreeze_owner.store(current());
	lock_order_push(&bdev->bd_fsfreeze_mutex, freeze_class);
}

void unlock_freeze_mutex(block_device *bdev)
{
	if (bdev->bd_fsfreeze_owner.load() != current())
		die("bd_fsfreeze_mutex released by a task that does not hold it");
	lock_order_pop(*held_by_current_thread(), &bdev->bd_fsfreeze_mutex);
	bdev->bd_fsfreeze_owner.store(nullptr);
	bdev->bd_fsfreeze_mutex.unlock();
}

class FreezeMutexGuard {
public:
	explicit FreezeMutexGuard(block_device *bdev) : bdev_(bdev) { lock_freeze_mutex(bdev); }
	~FreezeMutexGuard() { unlock_freeze_mutex(bdev_); }
	FreezeMutexGuard(const FreezeMutexGuard &) = delete;
	FreezeMutexGuard &operator=(const FreezeMutexGuard &) = delete;

private:
	block_device *bdev_;
};

void set_holder(block_device *bdev, HolderKind kind, unsigned int blk_size, const std::string &name)
{
	FreezeMutexGuard guard(bdev);
	if (bdev->holder != HolderKind::none)
		die("block device held twice");
	bdev->holder = kind;
	bdev->holder_block_size = blk_size;
	bdev->holder_name = name;
}

void clear_holder(block_device *bdev, HolderKind kind)
{
	FreezeMutexGuard guard(bdev);
	if (bdev->holder != kind)
		die("block device released by something that does not hold it");
	bdev->holder = HolderKind::none;
	bdev->holder_block_size = 0;
	bdev->holder_name.clear();
}

int errno_of(kapi_blk_status_t status)
{
	switch (status) {
	case KAPI_BLK_STS_OK:
		return 0;
	case BLK_STS_NOTSUPP:
		return -KAPI_EOPNOTSUPP;
	default:
		return -KAPI_EIO;
	}
}

// sync_blockdev with the freeze mutex held or not: write-back of the device's cache.
int sync_device(block_device *bdev)
{
	bdev->syncs.fetch_add(1);
	return bdev->sync_error.load();
}

} // namespace

void mount(block_device *bdev, unsigned int blk_size) { set_holder(bdev, HolderKind::file_system, blk_size, "file system"); }
void unmount(block_device *bdev) { clear_holder(bdev, HolderKind::file_system); }
void mount_shared(block_device *bdev) { set_holder(bdev, HolderKind::file_systems_of_a_type, 0, "file system type"); }
void hold(block_device *bdev, const std::string &holder_name) { set_holder(bdev, HolderKind::other, 0, holder_name); }
void release_holder(block_device *bdev) { clear_holder(bdev, HolderKind::other); }

} // namespace sim

using namespace sim;

extern "C" {

int kapi_bdev_fs_block_size(block_device *bdev)
{
	FreezeMutexGuard guard(bdev);
	switch (bdev->holder) {
	case HolderKind::none:
		return 0;
	case HolderKind::file_system:
		return static_cast<int>(bdev->holder_block_size);
	case HolderKind::file_systems_of_a_type:
		return -2;
	default:
		return -1;
	}
}

void kapi_bdev_lock_freeze(block_device *bdev) { lock_freeze_mutex(bdev); }
void kapi_bdev_unlock_freeze(block_device *bdev) { unlock_freeze_mutex(bdev); }

// bdev_freeze: only the first of nested freezes freezes the holder (or syncs a device no
// file system holds); a failure leaves the count as it was.
int kapi_bdev_freeze(block_device *bdev)
{
	might_sleep("bdev_freeze");
	FreezeMutexGuard guard(bdev);
	bdev->freezes.fetch_add(1);
	if (++bdev->bd_fsfreeze_count > 1)
		return 0;
	int error = bdev->holder == HolderKind::file_system ? bdev->freeze_error.load() : sync_device(bdev);
	if (error)
		bdev->bd_fsfreeze_count--;
	return error;
}

// bdev_thaw: -EINVAL when not frozen; only the last thaw thaws the holder.
int kapi_bdev_thaw(block_device *bdev)
{
	might_sleep("bdev_thaw");
	FreezeMutexGuard guard(bdev);
	bdev->thaws.fetch_add(1);
	if (bdev->bd_fsfreeze_count <= 0)
		return -KAPI_EINVAL;
	if (--bdev->bd_fsfreeze_count > 0)
		return 0;
	int error = bdev->holder == HolderKind::file_system ? bdev->thaw_error.load() : 0;
	if (error)
		bdev->bd_fsfreeze_count++;
	return error;
}

int kapi_bdev_write_and_wait(block_device *bdev)
{
	might_sleep("filemap_write_and_wait_range");
	bdev->write_and_waits.fetch_add(1);
	return bdev->write_and_wait_error.load();
}

int kapi_sync_blockdev(block_device *bdev)
{
	might_sleep("sync_blockdev");
	return sync_device(bdev);
}

// blkdev_issue_flush: an empty write with a preflush; a disk without a write cache ends
// it at once, one whose flush is not supported answers -EOPNOTSUPP.
int kapi_blkdev_issue_flush(block_device *bdev)
{
	bio *flush = bio_alloc_kernel(bdev, 0, KAPI_REQ_OP_WRITE | REQ_PREFLUSH);
	int error = errno_of(submit_bio_wait(flush));
	kapi_bio_put(flush);
	return error;
}

} // extern "C"
