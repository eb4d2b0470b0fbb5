// block_memory_disk.cpp: the disks tests create, backed by memory: a multi-queue kind whose
// operations have no submit_bio (its bios reach blk_mq_submit_bio) and a bio-based kind
// with a submit_bio of its own, both with partitions. Their driver moves the data at once
// and leaves the completion to the interrupt thread; it records every bio it is handed and
// fails those that touch an injected bad range.
#include "sim/block_internal.h"
#include "sim/context.h"
#include "sim/task.h"

#include <cstring>
#include <mutex>
#include <set>

namespace sim {

// Keeps a disk's contents in one byte vector and turns a bio into a range check and a copy or fill
// there. Creation builds the disk with its whole-disk and partition devices, numbers them and
// enters the pointer in a shared set; test calls that reach a store look the pointer up in that
// set first. A store has its own lock, taken after the set's lock is let go. Removal stops new I/O
// and drops a reference, while the memory goes at release or in the sweep of a reset.
struct MemoryStore {
	std::mutex lock;
	std::vector<unsigned char> bytes;
	std::vector<SeenBio> seen;
	struct BadRange {
		kapi_sector_t first;
		kapi_sector_t count;
	};
	std::vector<BadRange> bad_ranges; // absolute sectors that fail
};

namespace {

std::mutex disks_lock;
std::set<gendisk *> memory_disks;

void memory_disk_submit_bio(bio *b) { memory_disk_serve(b); }

// Memory disks are a driver's as NVMe or virtio disks are: a module owns their tables.
const char memory_disk_module[] = "memory_disk";
const block_device_operations multi_queue_fops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
						  const_cast<char *>(memory_disk_module)};
const block_device_operations bio_based_fops = {memory_disk_submit_bio, nullptr, nullptr, nullptr, nullptr, nullptr,
						const_cast<char *>(memory_disk_module)};

bool overlaps_bad_range(const MemoryStore &store, kapi_sector_t first, kapi_sector_t count)
{
	for (const MemoryStore::BadRange &bad : store.bad_ranges) {
		// Both ranges are half-open. With sectors 8 to 11 bad (first 8, count 4), a bio at 10
		// fails since 10 < 12 and 8 < its end, while one at 12 passes.
		if (first < bad.first + bad.count && bad.first < first + count)
			return true;
	}
	return false;
}

// A cursor into the disk's bytes, moved on by each segment: after a first segment of 4096 bytes
// the second one copies from 4096 bytes further on, so segments must arrive in order.
struct Transfer {
	unsigned char *disk_bytes;
	bool to_disk;
};

int transfer_segment(void *arg, const kapi_bio_segment *seg)
{
	auto *t = static_cast<Transfer *>(arg);
	auto *mem = static_cast<unsigned char *>(kapi_page_address(seg->page));
	if (!mem)
		die("bio segment on a page without a kernel address");
	if (t->to_disk)
		std::memcpy(t->disk_bytes, mem + seg->offset, seg->len);
	else
		std::memcpy(mem + seg->offset, t->disk_bytes, seg->len);
	t->disk_bytes += seg->len;
	return 0;
}

// The caller holds store.lock. Sectors count from the start of the disk, since check_bio has
// already added a partition's start.
kapi_blk_status_t serve_locked(MemoryStore &store, const gendisk *disk, bio *b)
{
	unsigned int op = b->bi_opf & REQ_OP_MASK;
	kapi_sector_t sector = b->bi_iter.bi_sector;
	unsigned long long offset = sector * 512ull;
	unsigned int bytes = b->bi_iter.bi_size;
	// An empty bio, such as a bare flush, skips this test: with count 0 the overlap check would
	// still match a sector inside a bad range.
	if (bytes && overlaps_bad_range(store, sector, bytes >> 9))
		return KAPI_BLK_STS_IOERR;
	if (offset + bytes > store.bytes.size())
		return KAPI_BLK_STS_IOERR;
	bool flush = op == KAPI_REQ_OP_FLUSH || (op == KAPI_REQ_OP_WRITE && (b->bi_opf & REQ_PREFLUSH));
	// Stands before the switch, so a write with a preflush that the disk refuses leaves the stored
	// bytes untouched.
	if (flush && !disk->flush_supported)
		return BLK_STS_NOTSUPP;
	switch (op) {
	case KAPI_REQ_OP_READ:
	case KAPI_REQ_OP_WRITE: {
		Transfer t{store.bytes.data() + offset, op == KAPI_REQ_OP_WRITE};
		kapi_bio_for_each_segment(b, transfer_segment, &t);
		return KAPI_BLK_STS_OK;
	}
	case KAPI_REQ_OP_FLUSH:
		return KAPI_BLK_STS_OK;
	case KAPI_REQ_OP_DISCARD:
	case REQ_OP_WRITE_ZEROES:
		// The length comes from bi_size and no segment is walked; later reads of the range give
		// zeros.
		std::memset(store.bytes.data() + offset, 0, bytes);
		return KAPI_BLK_STS_OK;
	default:
		return BLK_STS_NOTSUPP;
	}
}

gendisk *require_memory_disk(gendisk *disk)
{
	std::lock_guard<std::mutex> guard(disks_lock);
	// Compares the pointer without following it, so a stale one is caught here. A removed disk
	// stays in the set until its last reference goes, and its store can still be read.
	if (!memory_disks.count(disk))
		die("not a memory disk of the sim");
	return disk;
}

void check_layout(const DiskLayout &layout)
{
	// Number 0 is the whole disk and partitions start at 1, so the highest number stays below
	// DISK_MAX_PARTS.
	if (layout.partitions.size() >= DISK_MAX_PARTS)
		die("more partitions than a disk can have");
	for (const PartitionLayout &part : layout.partitions) {
		if (part.start + part.sectors > layout.sectors || part.sectors == 0)
			die("partition outside its disk");
	}
	// Checks just the numbers that fall in the disk's own range. With 4 minors and 6 partitions
	// that is 0 to 3; partitions 4 to 6 get extended minors, picked among the free ones.
	for (unsigned int n = 0; n <= layout.partitions.size() && n < layout.minors; n++) {
		if (device_find(KAPI_MKDEV(layout.major, layout.first_minor + n)))
			die("disk created over an existing device number");
	}
}

// add_partition, device_add_disk: a number in the disk's own range, or an extended one.
void add_numbered(gendisk *disk, block_device *bdev, unsigned int partno)
{
	if (partno < disk->minors) {
		bdev->bd_dev = KAPI_MKDEV(disk->major, disk->first_minor + partno);
		device_add(bdev);
	} else {
		device_add_extended(bdev);
	}
}

void free_memory_disk(gendisk *disk)
{
	for (block_device *part : disk->parts)
		bdev_free(part);
	bdev_free(disk->part0);
	delete disk->store;
	delete disk;
}

} // namespace

void memory_disk_serve(bio *b)
{
	bio_handed_on(b);
	gendisk *disk = b->bi_bdev->bd_disk;
	MemoryStore &store = *disk->store;
	kapi_blk_status_t status;
	{
		std::lock_guard<std::mutex> guard(store.lock);
		// Recorded before serving, so failed bios appear too. The sector is the remapped one,
		// while the device is still the partition the bio was sent to.
		store.seen.push_back(SeenBio{b->bi_opf, b->bi_iter.bi_sector, b->bi_iter.bi_size, b->bi_bdev, current()->pid});
		status = serve_locked(store, disk, b);
	}
	// Comes last and outside the lock: once queued, the bio belongs to the interrupt thread, which
	// may end it at once, so b must not be touched after this.
	complete_later(b, status);
}

gendisk *disk_create(const DiskLayout &layout)
{
	check_layout(layout);
	gendisk *disk = new gendisk;
	disk->major = layout.major;
	disk->first_minor = layout.first_minor;
	disk->minors = layout.minors;
	disk->disk_name = layout.name;
	disk->fops = layout.kind == DiskKind::bio_based ? &bio_based_fops : &multi_queue_fops;
	disk->write_cache = layout.write_cache;
	disk->flush_supported = layout.flush_supported;
	disk->discard = layout.discard;
	disk->write_zeroes = layout.write_zeroes;
	disk->zoned = layout.zoned;
	disk->store = new MemoryStore;
	disk->store->bytes.assign(layout.sectors * 512ull, 0);
	disk->part0 = bdev_create(disk, 0, 0, layout.sectors, 0);
	add_numbered(disk, disk->part0, 0);
	// Without minors of its own the disk takes over the extended number its whole-disk device just
	// got. minors stays 0, so the partitions below go to extended numbers as well.
	if (disk->minors == 0) {
		disk->major = KAPI_MAJOR(disk->part0->bd_dev);
		disk->first_minor = KAPI_MINOR(disk->part0->bd_dev);
	}
	for (unsigned int n = 1; n <= layout.partitions.size(); n++) {
		const PartitionLayout &part = layout.partitions[n - 1];
		disk->parts.push_back(bdev_create(disk, 0, part.start, part.sectors, n));
		add_numbered(disk, disk->parts.back(), n);
	}
	disk->added = true;
	std::lock_guard<std::mutex> guard(disks_lock);
	memory_disks.insert(disk);
	return disk;
}

namespace {

// del_gendisk and the driver's put_disk after it: the disk takes no more I/O and loses its
// numbers and partitions; its memory goes with its last reference (open files, holds).
void remove_disk(gendisk *disk)
{
	require_memory_disk(disk);
	if (!disk->added)
		die("memory disk removed twice");
	// Must be cleared before disk_put, because memory_disk_release dies on a disk that is still
	// added.
	disk->added = false;
	// A submitter may still be on its way out of the queue after its bio completed.
	queue_kill_and_drain(disk);
	// The queue drain waits for submit calls, not for completions they queued; those may still use
	// the disk's devices.
	completions_drain();
	device_remove(disk->part0);
	for (block_device *part : disk->parts)
		device_remove(part);
	// May drop the last reference and free the disk, so nothing may use it afterwards.
	disk_put(disk);
}

} // namespace

void disk_destroy(gendisk *disk)
{
	require_memory_disk(disk);
	// This check is what sets disk_destroy apart from disk_remove, which lets a disk go while it
	// is open.
	if (disk->part0->bd_openers.load())
		die("memory disk destroyed while open");
	for (block_device *part : disk->parts) {
		if (part->bd_openers.load())
			die("memory disk destroyed while a partition is open");
	}
	remove_disk(disk);
}

void disk_remove(gendisk *disk) { remove_disk(disk); }

// The count belongs to the module name both tables share, so it covers the memory disks together
// and the argument is ignored.
int disk_driver_module_refs(gendisk *) { return driver_module_refs(memory_disk_module); }

void memory_disk_release(gendisk *disk)
{
	if (disk->added)
		die("last reference of a memory disk dropped before its removal");
	{
		std::lock_guard<std::mutex> guard(disks_lock);
		// Taken out before the memory is freed, or the sweep in memory_disks_destroy_all would
		// free it a second time.
		memory_disks.erase(disk);
	}
	free_memory_disk(disk);
}

std::string memory_disks_destroy_all()
{
	std::set<gendisk *> left;
	{
		std::lock_guard<std::mutex> guard(disks_lock);
		// Empties the shared set under the lock, then frees from the local copy without holding
		// it.
		left.swap(memory_disks);
	}
	std::string report;
	for (gendisk *disk : left) {
		// A disk that was not removed is freed without a line in the report.
		if (!disk->added)
			report += "memory disk " + disk->disk_name + " removed and still referenced " +
				  std::to_string(disk->refs.load()) + " times\n";
		free_memory_disk(disk);
	}
	return report;
}

block_device *disk_bdev(gendisk *disk, int partno)
{
	if (partno == 0)
		return disk->part0;
	if (partno < 0 || static_cast<unsigned int>(partno) > disk->parts.size())
		die("no such partition");
	// Partition 1 is parts[0].
	return disk->parts[partno - 1];
}

void disk_raw_read(gendisk *disk, unsigned long long offset, void *buf, std::size_t len)
{
	// Works on byte offsets and bypasses bios: nothing is recorded as seen, and injected bad
	// ranges do not apply.
	MemoryStore &store = *require_memory_disk(disk)->store;
	std::lock_guard<std::mutex> guard(store.lock);
	if (offset + len > store.bytes.size())
		die("raw read beyond the end of the disk");
	std::memcpy(buf, store.bytes.data() + offset, len);
}

void disk_raw_write(gendisk *disk, unsigned long long offset, const void *buf, std::size_t len)
{
	MemoryStore &store = *require_memory_disk(disk)->store;
	std::lock_guard<std::mutex> guard(store.lock);
	if (offset + len > store.bytes.size())
		die("raw write beyond the end of the disk");
	std::memcpy(store.bytes.data() + offset, buf, len);
}

std::vector<SeenBio> disk_seen_bios(gendisk *disk)
{
	MemoryStore &store = *require_memory_disk(disk)->store;
	std::lock_guard<std::mutex> guard(store.lock);
	// The copy is made while the lock is held, so bios served later do not change what the caller
	// got.
	return store.seen;
}

void disk_forget_seen_bios(gendisk *disk)
{
	MemoryStore &store = *require_memory_disk(disk)->store;
	std::lock_guard<std::mutex> guard(store.lock);
	store.seen.clear();
}

void disk_inject_io_error(gendisk *disk, kapi_sector_t first, kapi_sector_t count)
{
	MemoryStore &store = *require_memory_disk(disk)->store;
	std::lock_guard<std::mutex> guard(store.lock);
	// Ranges add up until disk_clear_io_errors drops them together. To fail sector 8 of a
	// partition that starts at 2048, pass 2056.
	store.bad_ranges.push_back(MemoryStore::BadRange{first, count});
}

void disk_clear_io_errors(gendisk *disk)
{
	MemoryStore &store = *require_memory_disk(disk)->store;
	std::lock_guard<std::mutex> guard(store.lock);
	store.bad_ranges.clear();
}

} // namespace sim
