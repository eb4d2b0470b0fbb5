// file.h: the sim's struct file. Two kinds exist: memory-backed files that tests put in a
// process's descriptor table (the backing files the driver reads and writes through
// kapi_file_*), and files the block layer half makes for opened block devices, which only
// point at their device through `bdev` and carry no data. A memory-backed file is one
// opening of an inode: several openings, in several processes, may share one inode's bytes,
// and the inode counts its writers as Linux's i_writecount does.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/kapi.h"

struct block_device;

namespace sim {

// The operations a memory-backed file offers.
enum class FileShape {
	read_write, // f_op->read and f_op->write
	iter,       // only f_op->read_iter and f_op->write_iter
	no_io,      // neither
};

// What an opening is of, and how it was opened (FMODE_READ, FMODE_WRITE, O_APPEND).
enum class FileType {
	regular,
	pipe, // nobody at the other end: every transfer would block for ever
};
struct FileOpen {
	FileType type = FileType::regular;
	bool read = true;
	bool write = true;
	bool append = false; // every write lands at the end of the file, whatever its position
};

// The bytes and the writer count that all openings of one file share.
struct Inode {
	std::mutex lock; // guards the fields below
	std::vector<unsigned char> data;
	// i_writecount: > 0 openings with write access, < 0 denials of write access.
	int writecount = 0;
	// Where the bytes lie when a test places the file on a disk (sim::place_file): the file
	// system's device and what fiemap reports. dev 0: a file of no device, without fiemap.
	unsigned int dev = 0;
	std::vector<kapi_file_extent> extents;
	// What direct I/O needs aligned to this many bytes: the file position, the length and
	// every piece of memory (the logical block size of the file system's device); 0: the
	// file system does no direct I/O. Only files without f_op->read do it at all.
	unsigned int dio_align = 512;
	// Byte ranges [first, second) written through the page cache and not yet written back
	// (sim::write_back_file): a direct read without waiting cannot serve them.
	std::vector<std::pair<unsigned long, unsigned long>> not_written_back;
	// Byte ranges [first, second) of direct writes started and not yet completed: until then
	// the file holds their old bytes, and any other transfer of those bytes is a fault of the
	// caller (Linux would order it against the write by chance).
	std::vector<std::pair<unsigned long, unsigned long>> writing_directly;
	// Direct reads and writes started and not yet completed (i_dio_count): a fallocate waits
	// until there are none, as inode_dio_wait makes it wait in ext4 and XFS.
	int dio_in_flight = 0;
	std::condition_variable dio_idle;
};

// Faults injected into a file's transfers; 0 (or -1 for size_limit) means none.
struct FileFaults {
	unsigned long max_transfer = 0;    // each read or write moves at most this many bytes
	unsigned long eio_at_read = 0;     // the Nth read from now fails with -EIO
	unsigned long eio_at_write = 0;    // the Nth write from now fails with -EIO
	unsigned long enospc_at_write = 0; // the Nth write from now fails with -ENOSPC
	long long size_limit = -1;         // no byte is stored at or past this offset: -ENOSPC
	unsigned long again_at_direct = 0; // the Nth direct read completes with -EAGAIN (a full queue)
	unsigned long short_at_direct = 0; // the Nth direct read moves only its first aligned half
	// The Nth direct read completes with -EOPNOTSUPP, as one the file system sent as a bio
	// that may not wait to a device that takes no such bios (dm-crypt, dm-thin)
	unsigned long nowait_refused_at_direct = 0;
	unsigned long again_at_direct_write = 0; // the Nth direct write completes with -EAGAIN
	unsigned long short_at_direct_write = 0; // the Nth direct write stores only its first aligned half
	bool refuse_direct_writes = false;       // direct writes end at once with -EINVAL, as where
	                                         // the file system takes no O_DIRECT writes
	bool hold_direct_writes = false;         // completions wait for sim::release_direct_writes
};

// How often each file operation was called, and how much the reads asked for.
struct FileCalls {
	unsigned long read = 0;
	unsigned long write = 0;
	unsigned long read_iter = 0;
	unsigned long write_iter = 0;
	unsigned long fallocate = 0;
	unsigned long fallocate_waits = 0; // fallocates that waited for direct I/O in flight
	unsigned long read_direct = 0;
	unsigned long write_direct = 0;
	unsigned long bytes_asked_to_read = 0; // what reads and read_iters asked for, in all
};

} // namespace sim

struct file {
	std::atomic<int> refs{1};
	// Set by the block layer for a file it opened on a block device (kapi_bdev_open_by_dev);
	// such a file is closed with kapi_bdev_fput and has no operations below.
	struct block_device *bdev = nullptr;
	unsigned int ops = 0; // KAPI_FILE_HAS_*
	sim::FileOpen open;
	bool holds_write_access = false; // counted in the inode's writecount until the last fput
	bool keeps_times = false;        // FMODE_NOCMTIME
	std::shared_ptr<sim::Inode> inode;
	std::mutex lock;      // guards the fields below
	sim::FileFaults faults;
	sim::FileCalls calls;
	int direct_in_flight = 0; // direct reads and writes not yet completed: the file must outlive them
	std::vector<std::function<void()>> held_writes; // completions that hold_direct_writes keeps
};
