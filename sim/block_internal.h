// block_internal.h: what the parts of the sim's block layer share among themselves and
// tests do not use: the live-bio registry, the interrupt thread's queue, the device table
// and the memory disks' driver.
#pragma once
#include "sim/block.h"

#include <functional>
#include <string>

namespace sim {

// A disk's operations table, read as one word while another task may switch it.
inline const block_device_operations *disk_fops(const gendisk *disk)
{
	return __atomic_load_n(&disk->fops, __ATOMIC_ACQUIRE);
}

// Live bios (every allocated bio until its last put) and the driver's live bio sets.
bool bio_is_live(const struct bio *bio);
// A bio the kernel itself builds (on its stack, in the kernel): from fs_bio_set, never failing.
struct bio *bio_alloc_kernel(block_device *bdev, unsigned int nr_vecs, unsigned int opf);
std::string bio_leak_report();
// The bio leaves its allocating task's hands (submitted, given to a driver or a worker): a
// reserve bio no longer counts as held by that task.
void bio_handed_on(struct bio *bio);
// The driver's bio deferrals that are still live, one line, or nothing.
std::string deferral_report();

// Queues bio's completion with status for the interrupt thread.
void complete_later(struct bio *bio, kapi_blk_status_t status);
// Queues the completion of some other I/O (a file's direct read) for the interrupt thread.
void complete_later(std::function<void()> completion);
// Ends bio with status in the calling context (bio_endio_status).
void bio_end_status(struct bio *bio, kapi_blk_status_t status);
void completions_stop();

// Device table: block devices by number, for opening.
void device_add(block_device *bdev);
// blk_alloc_ext_minor: the lowest free minor of the extended major, taken for bdev.
void device_add_extended(block_device *bdev);
void device_remove(block_device *bdev);
block_device *device_find(kapi_dev_t dev);
block_device *bdev_create(gendisk *disk, kapi_dev_t dev, kapi_sector_t start, kapi_sector_t sectors, unsigned int partno);
void bdev_free(block_device *bdev);
std::string device_report();

// The memory disks' driver: serves bio from the disk's memory and queues its completion.
void memory_disk_serve(struct bio *bio);
// The last reference of a removed memory disk is gone: frees it.
void memory_disk_release(gendisk *disk);
// Frees the memory disks left; reports those removed whose last reference was not put.
std::string memory_disks_destroy_all();

// Disks the driver allocates (snapshot disks): a disk with its whole-disk device, no store.
gendisk *driver_disk_alloc(const block_device_operations *fops);
int open_driver_disks();
std::string driver_disks_report_and_free();
// module_get and module_put of a disk driver by its tables' owner (null: built in), and the
// references left at a reset, as lines.
void driver_module_get(const void *owner);
void driver_module_put(const void *owner);
int driver_module_refs(const void *owner);
std::string driver_modules_report_and_clear();

// Snapshot disks' injected failures off.
void snapshot_disks_reset();

// Registered block majors.
std::string majors_report();
void majors_clear();

// The window of __submit_bio from the flag test to the call through the table: entered
// before the test (a ticket), a point where a hold may stop the submitter, and the exit.
unsigned long long submit_window_enter();
void submit_window_pause(gendisk *disk);
void submit_window_leave(unsigned long long ticket);
void table_read_pause(const gendisk *disk);
// Where blk_mq_submit_bio may sleep for a tag, and a hold may stop the submitter.
void wait_for_tag(gendisk *disk);

// The disk behind a queue entry: counts a submit call in progress, or refuses a dead disk.
bool queue_enter(gendisk *disk);
void queue_exit(gendisk *disk);
// blk_queue_start_drain: no bio enters the disk's queue any more; waits until those in it left.
void queue_kill_and_drain(gendisk *disk);
void disk_put(gendisk *disk);

} // namespace sim
