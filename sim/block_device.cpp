// block_device.cpp: block devices and disks: the table of devices by number that opening
// goes through, open and close with the disk's open and release operations, the fields
// the driver reads, the operations-table switch, and a disk's life (queue entry while
// a submit call runs, deletion that waits for those calls, the last put).
#include "sim/block_internal.h"
#include "sim/context.h"
#include "sim/file.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace sim {
namespace {

constexpr int error_no_device = 6; // ENXIO: no such device or address

// Guards the devices table alone; majors, module counts and driver disks have locks of their own.
std::mutex devices_lock;
// Holds plain pointers and owns nothing, so a device has to leave the table before it is deleted.
// The key is a copy of bd_dev, which must therefore stay unchanged while the device is entered, or
// device_remove would look under the wrong number.
std::map<kapi_dev_t, block_device *> devices;

std::mutex majors_lock;
std::map<unsigned int, std::string> majors;

// Module references on the disk drivers, by the owner of their tables (the module's name):
// what try_module_get and module_put count, and what keeps the driver's module loaded.
std::mutex driver_modules_lock;
// Keyed by the owner's address, not its text. An entry exists only while its count is above zero.
std::map<const void *, int> driver_module_refs_by_owner;

// Disks the driver allocated, until their last put.
std::mutex driver_disks_lock;
std::set<gendisk *> driver_disks;

// Changes one bit atomically, leaving the partition number in the low byte of bd_flags as it is.
void set_has_submit_bio(block_device *bdev, bool on)
{
	if (on)
		bdev->bd_flags.fetch_or(BD_HAS_SUBMIT_BIO);
	else
		bdev->bd_flags.fetch_and(~BD_HAS_SUBMIT_BIO);
}

} // namespace

void device_add(block_device *bdev)
{
	std::lock_guard<std::mutex> guard(devices_lock);
	if (!devices.emplace(bdev->bd_dev, bdev).second)
		die("two block devices with one device number");
}

// Takes the lowest free minor: with 0, 1 and 3 in use, the device gets 2. Search and insertion
// share one hold of the lock, so two callers can't pick the same number.
void device_add_extended(block_device *bdev)
{
	std::lock_guard<std::mutex> guard(devices_lock);
	unsigned int minor = 0;
	while (devices.count(KAPI_MKDEV(BLOCK_EXT_MAJOR, minor)))
		minor++;
	bdev->bd_dev = KAPI_MKDEV(BLOCK_EXT_MAJOR, minor);
	devices.emplace(bdev->bd_dev, bdev);
}

void device_remove(block_device *bdev)
{
	std::lock_guard<std::mutex> guard(devices_lock);
	auto it = devices.find(bdev->bd_dev);
	// Compares the pointer as well as the number, because bdev_free also calls this for devices
	// that were never entered or were removed earlier. Their number may by now belong to another
	// device, whose entry must stay.
	if (it != devices.end() && it->second == bdev)
		devices.erase(it);
}

block_device *device_find(kapi_dev_t dev)
{
	std::lock_guard<std::mutex> guard(devices_lock);
	auto it = devices.find(dev);
	return it == devices.end() ? nullptr : it->second;
}

void driver_module_get(const void *owner)
{
	if (!owner)
		return; // built into the kernel
	std::lock_guard<std::mutex> guard(driver_modules_lock);
	driver_module_refs_by_owner[owner]++;
}

void driver_module_put(const void *owner)
{
	if (!owner)
		return;
	std::lock_guard<std::mutex> guard(driver_modules_lock);
	auto it = driver_module_refs_by_owner.find(owner);
	if (it == driver_module_refs_by_owner.end())
		die("module_put of a disk driver that nobody holds");
	// Dropping the entry at zero makes a further put die above and keeps released owners out of
	// the report.
	if (--it->second == 0)
		driver_module_refs_by_owner.erase(it);
}

int driver_module_refs(const void *owner)
{
	std::lock_guard<std::mutex> guard(driver_modules_lock);
	auto it = driver_module_refs_by_owner.find(owner);
	// Looks up with find, since operator[] would insert a zero count that the report would then
	// list.
	return it == driver_module_refs_by_owner.end() ? 0 : it->second;
}

std::string driver_modules_report_and_clear()
{
	std::lock_guard<std::mutex> guard(driver_modules_lock);
	std::string report;
	for (const auto &[owner, refs] : driver_module_refs_by_owner)
		report += "disk driver module " + std::string(static_cast<const char *>(owner)) + " still held " +
			  std::to_string(refs) + " times\n";
	driver_module_refs_by_owner.clear();
	return report;
}

std::string device_report()
{
	std::lock_guard<std::mutex> guard(devices_lock);
	std::string report;
	for (const auto &[dev, bdev] : devices) {
		if (bdev->bd_openers.load() == 0)
			continue;
		char line[96];
		std::snprintf(line, sizeof line, "block device (%u,%u) still open %d times\n", KAPI_MAJOR(dev), KAPI_MINOR(dev),
			      bdev->bd_openers.load());
		report += line;
	}
	return report;
}

block_device *bdev_create(gendisk *disk, kapi_dev_t dev, kapi_sector_t start, kapi_sector_t sectors, unsigned int partno)
{
	block_device *bdev = new block_device;
	bdev->bd_dev = dev;
	bdev->bd_disk = disk;
	bdev->bd_start_sect = start;
	bdev->bd_nr_sectors = sectors;
	// A plain store that overwrites the whole word, so it has to come before the flag is set
	// below. Only the low eight bits of partno are kept: 3 stays 3, 257 becomes 1.
	bdev->bd_flags.store(partno & 0xffu);
	// add_partition copies the whole disk's flag; a new disk's follows its table.
	set_has_submit_bio(bdev, fops_submit_bio(disk_fops(disk)) != nullptr);
	return bdev;
}

void bdev_free(block_device *bdev)
{
	device_remove(bdev);
	delete bdev;
}

// Tests dead and counts the caller under the lock that queue_kill_and_drain holds when it sets
// dead. A submitter is thus either refused or waited for. Each true result must be matched by one
// queue_exit.
bool queue_enter(gendisk *disk)
{
	std::lock_guard<std::mutex> guard(disk->queue_lock);
	if (disk->dead.load())
		return false;
	disk->in_submit++;
	return true;
}

void queue_exit(gendisk *disk)
{
	std::lock_guard<std::mutex> guard(disk->queue_lock);
	if (--disk->in_submit == 0)
		disk->queue_idle.notify_all();
}

void queue_kill_and_drain(gendisk *disk)
{
	std::unique_lock<std::mutex> held(disk->queue_lock);
	// Set before waiting, so that no new caller can enter and the count can only fall. The wait
	// releases queue_lock, which queue_exit needs to bring the count down.
	disk->dead.store(true);
	disk->queue_idle.wait(held, [disk] { return disk->in_submit == 0; });
}

void free_driver_disk(gendisk *disk)
{
	for (block_device *part : disk->parts)
		bdev_free(part);
	bdev_free(disk->part0);
	delete disk;
}

void disk_put(gendisk *disk)
{
	// fetch_sub returns the count before the decrement, so 1 means this was the last reference.
	if (disk->refs.fetch_sub(1) != 1)
		return;
	if (disk->store) {
		memory_disk_release(disk);
		return;
	}
	{
		// Taken out of the set before it is freed, so open_driver_disks and the final report never
		// walk over a deleted disk.
		std::lock_guard<std::mutex> guard(driver_disks_lock);
		driver_disks.erase(disk);
	}
	free_driver_disk(disk);
}

gendisk *driver_disk_alloc(const block_device_operations *fops)
{
	gendisk *disk = new gendisk;
	// Has to precede bdev_create, which derives the submit_bio flag of part0 from the disk's
	// table.
	disk->fops = fops;
	// Number and size are zero for now and the device isn't in the table yet; adding the disk
	// fills them in and enters it.
	disk->part0 = bdev_create(disk, 0, 0, 0, 0);
	std::lock_guard<std::mutex> guard(driver_disks_lock);
	driver_disks.insert(disk);
	return disk;
}

int open_driver_disks()
{
	std::lock_guard<std::mutex> guard(driver_disks_lock);
	int open = 0;
	// Adds 0 or 1 for each disk, so a disk opened three times counts once. Opens of partitions
	// aren't counted.
	for (const gendisk *disk : driver_disks)
		open += disk->part0->bd_openers.load() > 0;
	return open;
}

std::string driver_disks_report_and_free()
{
	// The set is emptied under the lock and the disks are freed outside it, so devices_lock is
	// never taken inside driver_disks_lock here.
	std::set<gendisk *> left;
	{
		std::lock_guard<std::mutex> guard(driver_disks_lock);
		left.swap(driver_disks);
	}
	std::string report;
	for (gendisk *disk : left) {
		// Not put covers both a disk that was never added and one that was deleted but kept a
		// reference.
		report += "disk " + disk->disk_name + (disk->added && !disk->dead.load() ? " still added\n" : " not put\n");
		free_driver_disk(disk);
	}
	return report;
}

std::string majors_report()
{
	std::lock_guard<std::mutex> guard(majors_lock);
	std::string report;
	for (const auto &[major, name] : majors)
		report += "block major " + std::to_string(major) + " (" + name + ") still registered\n";
	return report;
}

void majors_clear()
{
	std::lock_guard<std::mutex> guard(majors_lock);
	majors.clear();
}

} // namespace sim

using namespace sim;

extern "C" {

// Returns 0 or a negative error, and writes *out only on success. The new file holds one disk
// reference and one opener count, both given back by kapi_bdev_fput.
long kapi_bdev_open_by_dev(kapi_dev_t dev, file **out)
{
	might_sleep("bdev_file_open_by_dev");
	block_device *bdev = device_find(dev);
	if (!bdev)
		return -error_no_device;
	gendisk *disk = bdev->bd_disk;
	if (disk->dead.load())
		return -error_no_device;
	// Taken before the driver's open runs, so the disk outlasts the call; a failed open gives it
	// back.
	disk->refs.fetch_add(1);
	const block_device_operations *fops = disk_fops(disk);
	if (fops && fops->open) {
		int err = fops->open(disk, 1 /* BLK_OPEN_READ */);
		if (err) {
			disk_put(disk);
			return err;
		}
	}
	// Counted only after open succeeded, so a refused open leaves no opener behind and needs no
	// release.
	bdev->bd_openers.fetch_add(1);
	file *f = new file;
	f->bdev = bdev;
	*out = f;
	return 0;
}

block_device *kapi_file_bdev(file *bdev_file) { return bdev_file->bdev; }

void kapi_bdev_fput(file *bdev_file)
{
	might_sleep("bdev_fput");
	block_device *bdev = bdev_file->bdev;
	if (!bdev)
		die("bdev_fput of a file that is not an opened block device");
	// The value returned is the one before the decrement: 1 is a valid last close, 0 means nothing
	// was open.
	if (bdev->bd_openers.fetch_sub(1) <= 0)
		die("block device closed more often than opened");
	gendisk *disk = bdev->bd_disk;
	const block_device_operations *fops = disk_fops(disk);
	if (fops && fops->release)
		fops->release(disk);
	delete bdev_file;
	// Comes last because it may free the disk together with bdev, and release still needs the
	// disk.
	disk_put(disk);
}

kapi_dev_t kapi_bdev_dev(const block_device *bdev) { return bdev->bd_dev; }
gendisk *kapi_bdev_disk(const block_device *bdev) { return bdev->bd_disk; }
kapi_sector_t kapi_bdev_start_sect(const block_device *bdev) { return bdev->bd_start_sect; }
kapi_sector_t kapi_bdev_nr_sectors(const block_device *bdev) { return bdev->bd_nr_sectors; }
int kapi_bdev_is_zoned(const block_device *bdev) { return bdev->bd_disk->zoned ? 1 : 0; }

int kapi_bdev_has_submit_bio(const block_device *bdev) { return (bdev->bd_flags.load() & BD_HAS_SUBMIT_BIO) != 0; }
void kapi_bdev_set_has_submit_bio(block_device *bdev, int on) { set_has_submit_bio(bdev, on != 0); }

unsigned int kapi_disk_major(const gendisk *disk) { return disk->major; }
unsigned int kapi_disk_first_minor(const gendisk *disk) { return disk->first_minor; }
unsigned int kapi_disk_minors(const gendisk *disk) { return disk->minors; }
block_device *kapi_disk_part0(const gendisk *disk) { return disk->part0; }
const block_device_operations *kapi_disk_fops(const gendisk *disk)
{
	// Loaded before the pause, so a switch made meanwhile leaves this reader with the old table,
	// which must still be valid.
	const block_device_operations *fops = disk_fops(disk);
	// A reader may be preempted between reading the pointer and using what it leads to.
	if (sim::in_read_section())
		sim::table_read_pause(disk);
	return fops;
}

void kapi_disk_switch_fops(gendisk *disk, const block_device_operations *fops)
{
	// Release order makes the table's contents visible before the pointer to it. The flag follows
	// in a second step and only on part0; partitions keep theirs.
	__atomic_store_n(&disk->fops, fops, __ATOMIC_RELEASE);
	set_has_submit_bio(disk->part0, fops_submit_bio(fops) != nullptr);
}

void kapi_disk_clear_has_submit_bio(gendisk *disk)
{
	set_has_submit_bio(disk->part0, false);
	for (block_device *part : disk->parts)
		set_has_submit_bio(part, false);
}

void kapi_disk_for_each_bdev(gendisk *disk, void (*fn)(block_device *bdev, void *arg), void *arg)
{
	might_sleep("disk part_tbl walk");
	fn(disk->part0, arg);
	// A removal drops the partitions from the table; their devices live on while open.
	if (disk->dead.load())
		return;
	for (block_device *part : disk->parts)
		fn(part, arg);
}

// Takes a disk reference and a count on the owner of the current table. The caller must hand the
// returned owner to kapi_disk_put_ref, since the table may have been switched by then and name
// another owner. A null owner isn't counted.
module *kapi_disk_get_ref(gendisk *disk)
{
	disk->refs.fetch_add(1);
	const void *owner = disk_fops(disk)->owner;
	driver_module_get(owner);
	return static_cast<module *>(const_cast<void *>(owner));
}

void kapi_disk_put_ref(gendisk *disk, module *owner)
{
	driver_module_put(owner);
	disk_put(disk);
}

void *kapi_disk_private(const gendisk *disk) { return disk->private_data; }
void kapi_disk_set_private(gendisk *disk, void *private_data) { disk->private_data = private_data; }

unsigned long kapi_fops_size(void) { return sizeof(block_device_operations); }
kapi_submit_bio_fn kapi_fops_submit_bio(const block_device_operations *fops) { return fops_submit_bio(fops); }
void kapi_fops_set_submit_bio(block_device_operations *fops, kapi_submit_bio_fn fn)
{
	__atomic_store_n(&fops->submit_bio, fn, __ATOMIC_RELEASE);
}

int kapi_register_blkdev(unsigned int major, const char *name)
{
	might_sleep("register_blkdev");
	// Accepts 1 to 511; zero, which asks the kernel for a free major, is refused here.
	if (major == 0 || major >= 512)
		return -KAPI_EINVAL;
	std::lock_guard<std::mutex> guard(majors_lock);
	// A major that is taken gives EBUSY, even under the same name, and keeps its first name.
	if (!majors.emplace(major, name).second)
		return -KAPI_EBUSY;
	return 0;
}

void kapi_unregister_blkdev(unsigned int major, const char *name)
{
	std::lock_guard<std::mutex> guard(majors_lock);
	auto it = majors.find(major);
	if (it == majors.end() || it->second != name)
		die("unregister_blkdev of a major not registered under that name");
	majors.erase(it);
}

void kapi_del_gendisk(gendisk *disk)
{
	might_sleep("del_gendisk");
	if (!disk->added || disk->dead.load())
		die("del_gendisk of a disk that is not live");
	// Marks the disk dead first, so opens fail and running submit calls finish before its devices
	// leave the table. No reference is dropped here: the disk lives on until kapi_put_disk and the
	// last close.
	queue_kill_and_drain(disk);
	device_remove(disk->part0);
	for (block_device *part : disk->parts)
		device_remove(part);
}

void kapi_put_disk(gendisk *disk)
{
	if (!disk)
		return;
	// A disk that was never added may be put directly, as after a failed add; an added one must go
	// through kapi_del_gendisk first.
	if (disk->added && !disk->dead.load())
		die("put_disk of a disk that was added and not deleted");
	disk_put(disk);
}

} // extern "C"
