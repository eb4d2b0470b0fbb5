// backing_file_blocks.cpp: the own blocks of sessions whose backing file is on their device (or,
// for a whole disk, on one of its partitions): one record per such session, its file's
// extents as sorted, merged sector ranges of the session's device, listed under
// session_list_lock like the sessions themselves.
#include "backing_file_blocks.h"
#include "atomic.h"
#include "list.h"
#include "locks.h"
#include "log.h"
#include "session.h"

namespace {

struct sector_range {
	sector_t first;
	sector_t end; // past the last
};

struct own_blocks {
	list_head link;
	cow_session *cs;
	unsigned nr;
	sector_range ranges[]; // ascending, disjoint
};

// Guarded by session_list_lock; own_count lets writes skip the search while no record exists.
list_head own_list = LIST_HEAD_INIT(own_list);
atomic_t own_count;

// Allocated blocks at a fixed place: unwritten, or written; never delayed, shared, inline,
// encoded or of unknown place.
constexpr unsigned ALLOWED_FLAGS = KAPI_FILE_EXTENT_UNWRITTEN | KAPI_FILE_EXTENT_LAST | 0x1000u; // MERGED

// The file's extents through the lent buffer, batch by batch: calls take(arg, extent) for
// each in file order; false when the map cannot be had or take refused one.
template <class Take> long walk_extents(file *file, unsigned long ubuf, int size, Take take)
{
	const unsigned room = static_cast<unsigned>(size) / sizeof(kapi_file_extent);
	unsigned long long at = 0;
	for (;;) {
		const long n = kapi_file_extents(file, at, ubuf, room);
		if (n <= 0)
			return n;
		for (long i = 0; i < n; i++) {
			kapi_file_extent e;
			if (kapi_copy_from_user(&e, ubuf + static_cast<unsigned long>(i) * sizeof e, sizeof e))
				return -KAPI_EINVAL;
			if (!take(e))
				return -KAPI_EINVAL;
			at = e.logical + e.length;
			if (e.flags & KAPI_FILE_EXTENT_LAST)
				return 1;
		}
	}
}

own_blocks *find(const cow_session *cs)
{
	own_blocks *own;
	list_for_each_entry(own, &own_list, link)
		if (own->cs == cs)
			return own;
	return nullptr;
}

// The first of the ranges that ends after sector first, or nr when none does.
unsigned first_range_after(const own_blocks *own, sector_t first)
{
	unsigned lo = 0, hi = own->nr;
	while (lo < hi) {
		const unsigned mid = (lo + hi) / 2;
		if (own->ranges[mid].end <= first)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo;
}

bool contains(const own_blocks *own, sector_t first, sector_t end)
{
	const unsigned i = first_range_after(own, first);
	return i < own->nr && own->ranges[i].first <= first && end <= own->ranges[i].end;
}

bool overlaps(const own_blocks *own, sector_t first, sector_t end)
{
	const unsigned i = first_range_after(own, first);
	return i < own->nr && own->ranges[i].first < end;
}

struct partition_search {
	kapi_dev_t dev;
	sector_t start;
	bool found;
};

void match_partition(block_device *bdev, void *arg)
{
	auto *search = static_cast<partition_search *>(arg);
	if (kapi_bdev_dev(bdev) == search->dev) {
		search->start = kapi_bdev_start_sect(bdev);
		search->found = true;
	}
}

// Whether the file system that holds file lies on cs's device: the device itself, or, for
// a session of a whole disk, one of the disk's partitions, whose sectors start at *offset
// of the session's device (the file's extents are the partition's sectors).
bool file_on_device(const cow_session *cs, file *file, sector_t *offset)
{
	const kapi_dev_t dev = kapi_file_sb_dev(file);
	*offset = 0;
	if (dev == kapi_bdev_dev(cs->bdev))
		return true;
	gendisk *disk = kapi_bdev_disk(cs->bdev);
	if (!disk || kapi_disk_part0(disk) != cs->bdev)
		return false;
	partition_search search = {dev, 0, false};
	kapi_disk_for_each_bdev(disk, match_partition, &search);
	*offset = search.start;
	return search.found;
}

} // namespace

void init_own_blocks()
{
	INIT_LIST_HEAD(&own_list);
	atomic_set(&own_count, 0);
}

own_file_claim claim_own_blocks(cow_session *cs, file *file, unsigned long ubuf, int size, kapi_loff_t *limit)
{
	*limit = 0;
	sector_t offset = 0;
	if (!cs->bdev || !file_on_device(cs, file, &offset))
		return own_file_claim::other_device;
	const kapi_loff_t file_size = kapi_file_size(file);
	// First the count, and whether the extents cover the whole file, unwritten, from 0.
	unsigned count = 0;
	unsigned long long covered = 0;
	// Blocks past the end (a file system's speculative preallocation) are not the file's
	// preallocated bytes: they are left to the usual preserving.
	auto past_end = [file_size](const kapi_file_extent &e) {
		return e.logical >= static_cast<unsigned long long>(file_size);
	};
	const long counted = walk_extents(file, ubuf, size, [&](const kapi_file_extent &e) {
		if (past_end(e))
			return true;
		if ((e.flags & ~ALLOWED_FLAGS) || e.logical != covered || e.physical % SECTOR_SIZE || e.length % SECTOR_SIZE)
			return false;
		covered += e.length;
		count++;
		return true;
	});
	if (counted == -KAPI_EOPNOTSUPP)
		return own_file_claim::no_block_map;
	if (counted < 0 || file_size <= 0 || covered < static_cast<unsigned long long>(file_size))
		return own_file_claim::not_preallocated;
	auto *own = static_cast<own_blocks *>(kapi_kzalloc(sizeof(own_blocks) + count * sizeof(sector_range), KAPI_GFP_KERNEL));
	if (!own)
		return own_file_claim::no_memory;
	own->cs = cs;
	// Then the ranges, sorted by device position and merged where they touch.
	unsigned filled = 0;
	const long mapped = walk_extents(file, ubuf, size, [&](const kapi_file_extent &e) {
		if (past_end(e))
			return true;
		if (filled == count)
			return false;
		const unsigned long long in_file = static_cast<unsigned long long>(file_size) - e.logical;
		const unsigned long long length = e.length < in_file ? e.length : in_file;
		sector_range r = {offset + e.physical / SECTOR_SIZE, offset + (e.physical + length) / SECTOR_SIZE};
		unsigned i = filled++;
		for (; i > 0 && own->ranges[i - 1].first > r.first; i--)
			own->ranges[i] = own->ranges[i - 1];
		own->ranges[i] = r;
		return true;
	});
	if (mapped < 0 || filled != count) {
		kapi_kfree(own);
		return own_file_claim::not_preallocated;
	}
	for (unsigned i = 0; i < filled; i++) {
		if (own->nr && own->ranges[own->nr - 1].end >= own->ranges[i].first) {
			if (own->ranges[i].end > own->ranges[own->nr - 1].end)
				own->ranges[own->nr - 1].end = own->ranges[i].end;
		} else {
			own->ranges[own->nr++] = own->ranges[i];
		}
	}
	{
		sem_guard guard(&session_list_lock);
		list_add_tail(&own->link, &own_list);
		atomic_inc(&own_count);
	}
	// A write that changed the file's times would be a write of its inode and log, copied,
	// stored in the file, changing its times again: the session's writes keep them.
	kapi_file_keep_times(file);
	*limit = file_size;
	return own_file_claim::claimed;
}

void release_own_blocks(cow_session *cs)
{
	own_blocks *own;
	{
		sem_guard guard(&session_list_lock);
		own = find(cs);
		if (!own)
			return;
		list_del_init(&own->link);
		atomic_dec(&own_count);
	}
	kapi_kfree(own);
}

bool is_backing_file_write(bio *bio, const session_set *sessions)
{
	if (atomic_read(&own_count) == 0 || !sessions->count)
		return false;
	const sector_t sector = kapi_bio_sector(bio);
	const sector_t sectors = kapi_bio_size(bio) / SECTOR_SIZE;
	if (sectors == 0)
		return false;
	for (unsigned i = 0; i < sessions->count; i++) {
		const cow_session *cs = sessions->nodes[i].cs;
		const sector_t start = kapi_bdev_start_sect(cs->bdev);
		const own_blocks *blocks = find(cs);
		if (!blocks || sector < start || !contains(blocks, sector - start, sector - start + sectors))
			return false;
	}
	return true;
}

bool overlaps_own_blocks(const cow_session *cs, sector_t first, sector_t end)
{
	if (atomic_read(&own_count) == 0)
		return false;
	const own_blocks *own = find(cs);
	return own && overlaps(own, first, end);
}

bool within_own_blocks(const cow_session *cs, sector_t first, sector_t end)
{
	if (atomic_read(&own_count) == 0)
		return false;
	const own_blocks *own = find(cs);
	return own && contains(own, first, end);
}
