// file.h: the sim's struct file. Two kinds exist: memory-backed files that tests put in a
// process's descriptor table (the backing files the driver reads and writes through
// kapi_file_*), and files the block layer half makes for opened block devices, which only
// point at their device through `bdev` and carry no data.
#pragma once
#include <atomic>
#include <mutex>
#include <vector>

struct block_device;

namespace sim {

// The operations a memory-backed file offers.
enum class FileShape {
	read_write, // f_op->read and f_op->write
	iter,       // only f_op->read_iter and f_op->write_iter
	no_io,      // neither
};

// Faults injected into a file's transfers; 0 (or -1 for size_limit) means none.
struct FileFaults {
	unsigned long max_transfer = 0;    // each read or write moves at most this many bytes
	unsigned long eio_at_read = 0;     // the Nth read from now fails with -EIO
	unsigned long eio_at_write = 0;    // the Nth write from now fails with -EIO
	unsigned long enospc_at_write = 0; // the Nth write from now fails with -ENOSPC
	long long size_limit = -1;         // no byte is stored at or past this offset: -ENOSPC
};

// How often each file operation was called, and how much the reads asked for.
struct FileCalls {
	unsigned long read = 0;
	unsigned long write = 0;
	unsigned long read_iter = 0;
	unsigned long write_iter = 0;
	unsigned long fallocate = 0;
	unsigned long bytes_asked_to_read = 0; // what reads and read_iters asked for, in all
};

} // namespace sim

struct file {
	std::atomic<int> refs{1};
	// Set by the block layer for a file it opened on a block device (kapi_bdev_open_by_dev);
	// such a file is closed with kapi_bdev_fput and has no operations below.
	struct block_device *bdev = nullptr;
	unsigned int ops = 0; // KAPI_FILE_HAS_*
	std::mutex lock;      // guards the fields below
	std::vector<unsigned char> data;
	sim::FileFaults faults;
	sim::FileCalls calls;
};
