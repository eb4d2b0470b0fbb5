// block_clone.cpp: the snapshot disks the driver creates: bio-based, one minor, their
// operations table pointing at the driver's virt_request and clone_* entry points, no
// write cache and no discard, so the block layer hands them only reads and writes.
#include "sim/block_internal.h"
#include "sim/context.h"
#include "sim/memory.h"

namespace sim {
namespace {

constexpr int error_exists = 17; // EEXIST

const char snapshot_driver_module[] = "zsvdriver";

const block_device_operations snapshot_disk_fops = {
	virt_request, clone_open_blkdev, clone_close_blkdev_void, clone_ioctl, nullptr, nullptr,
	const_cast<char *>(snapshot_driver_module),
};

std::atomic<int> disk_add_error{0};

} // namespace

void fail_disk_add(int error) { disk_add_error.store(error); }
void snapshot_disks_reset() { disk_add_error.store(0); }

} // namespace sim

using namespace sim;

extern "C" {

gendisk *kapi_clone_disk_alloc(void)
{
	might_sleep("blk_alloc_disk");
	if (allocation_fails(AllocKind::kmalloc))
		return nullptr;
	gendisk *disk = driver_disk_alloc(&snapshot_disk_fops);
	disk->minors = 1;
	disk->write_cache = false;
	disk->flush_supported = false;
	disk->discard = false;
	disk->write_zeroes = false;
	return disk;
}

int kapi_clone_disk_add(gendisk *disk, unsigned int major, unsigned int minor, const char *name, kapi_sector_t capacity,
			void *private_data)
{
	might_sleep("device_add_disk");
	if (disk->added)
		die("device_add_disk of a disk that was added before");
	if (int error = disk_add_error.exchange(0))
		return error;
	kapi_dev_t dev = KAPI_MKDEV(major, minor);
	if (device_find(dev))
		return -error_exists;
	disk->major = major;
	disk->first_minor = minor;
	disk->disk_name = name;
	disk->private_data = private_data;
	disk->queuedata = private_data;
	disk->part0->bd_dev = dev;
	disk->part0->bd_nr_sectors = capacity;
	disk->added = true;
	device_add(disk->part0);
	return 0;
}

} // extern "C"
