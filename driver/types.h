// types.h: the kernel's integer names as the driver uses them, and the unit conversions
// between sectors, blocks and chunks, kept once beside the types they convert.
#pragma once
#include "kapi.h"

using u8 = unsigned char;
using u32 = unsigned int;
using u64 = unsigned long long;
using s64 = long long;
using ssize_t = long;
using pid_t = int;
// Device numbers are kapi_dev_t and file positions kapi_loff_t: the kernel names dev_t and
// loff_t would clash with the C library's in tests that include both.
using sector_t = kapi_sector_t;

constexpr unsigned SECTOR_SIZE = 512;
constexpr unsigned CHUNK_BYTES = 131072; // one slot of the backing file

constexpr unsigned MAJOR(kapi_dev_t dev) { return KAPI_MAJOR(dev); }
constexpr unsigned MINOR(kapi_dev_t dev) { return KAPI_MINOR(dev); }
constexpr kapi_dev_t MKDEV(unsigned major, unsigned minor) { return KAPI_MKDEV(major, minor); }
// A device number holds a 12-bit major and a 20-bit minor: anything wider would spill into
// the other part and name another device.
constexpr bool device_number_fits(long long major, long long minor)
{
	return major >= 0 && major < (1LL << 12) && minor >= 0 && minor < (1LL << 20);
}

// Block number of a sector, both relative to the same device.
constexpr u64 sector_to_block(sector_t sector, unsigned blk_size) { return (sector * SECTOR_SIZE) / blk_size; }
// First sector of a block.
constexpr sector_t block_to_sector(u64 blk, unsigned blk_size) { return (blk * blk_size) / SECTOR_SIZE; }

// Consecutive blocks first .. first + count - 1 of one device.
struct block_run {
	u64 first;
	u64 count;
	constexpr u64 end() const { return first + count; }
};
