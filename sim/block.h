// block.h: the block layer of the user-space kernel. Bios, bio sets, block devices, disks
// and their operations tables are defined here the way the kernel lays them out for the
// driver's purposes, and the submit loop, partition remapping and completion context behave
// as the kernel's do. Memory disks (multi-queue or bio-based, with partitions) stand in for
// real hardware, and the test helpers at the end create them and drive I/O through them.
#pragma once
#include "driver/kapi.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace sim {
struct Task;
}

// Request flags above the operation's 8 bits, at the kernel's bit positions.
constexpr unsigned int REQ_OP_MASK = 0xffu;
constexpr unsigned int REQ_FUA = 1u << 17;
constexpr unsigned int REQ_PREFLUSH = 1u << 18;

// Operations beyond kapi's, at the kernel's values.
constexpr unsigned int REQ_OP_SECURE_ERASE = 5;
constexpr unsigned int REQ_OP_WRITE_ZEROES = 9;

constexpr kapi_blk_status_t BLK_STS_NOTSUPP = 1;

// Bits of block_device::bd_flags the sim uses, at the kernel's values.
constexpr unsigned int BD_HAS_SUBMIT_BIO = 1u << 10;

// Numbers of devices outside their disk's minor range come from this major, lowest free
// minor first, as the kernel's blk_alloc_ext_minor hands them out.
constexpr unsigned int BLOCK_EXT_MAJOR = 259;
constexpr unsigned int DISK_MAX_PARTS = 256;

// Bits of bio::bi_flags.
enum : unsigned short {
	BIO_CLONED = 1u << 0,   // shares its vector table with the bio it was split from
	BIO_CHAIN = 1u << 1,    // __bi_remaining counts completions still owed
	BIO_REMAPPED = 1u << 2, // bi_iter.bi_sector is already absolute on the disk
};

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

struct bvec_iter {
	kapi_sector_t bi_sector;   // device address in 512-byte sectors
	unsigned int bi_size;      // bytes left
	unsigned int bi_idx;       // current index into bi_io_vec
	unsigned int bi_bvec_done; // bytes completed in the current vector
};

// The cgroup charge of a bio: the queue (disk) it is charged on and whether to the root group.
struct bio_blkg {
	struct gendisk *disk = nullptr;
	bool root = false;
};

struct bio {
	struct bio *bi_next = nullptr;
	struct block_device *bi_bdev = nullptr;
	unsigned int bi_opf = 0;
	// Atomic like the kernel's words of flag bits: a chained parent gains BIO_CHAIN again
	// while an earlier piece's completion tests it.
	std::atomic<unsigned short> bi_flags{0};
	kapi_blk_status_t bi_status = KAPI_BLK_STS_OK;
	std::atomic<int> __bi_remaining{1};
	struct bvec_iter bi_iter = {};
	kapi_bio_end_io_fn bi_end_io = nullptr;
	void *bi_private = nullptr;
	bio_blkg bi_blkg;
	unsigned short bi_vcnt = 0;
	unsigned short bi_max_vecs = 0;
	struct bio_vec *bi_io_vec = nullptr;
	struct bio_set *bi_pool = nullptr;
	// Whether one completion is owed: set by allocation, by a new end_io, by submission and
	// by bio_inc_remaining; consumed when end_io runs. A completion that finds it clear is a
	// second completion of the same I/O and aborts.
	std::atomic<bool> sim_completion_owed{true};
	std::atomic<bool> sim_in_flight{false}; // submitted and not yet completed: may not be put
	// Taken from its set's reserve (the page allocator failed): given back to the reserve
	// when freed. Until the bio is handed on (submitted, given to a driver or a worker) or
	// freed, the allocating task holds it, in the submit loop it ran (0: outside any).
	bool sim_from_reserve = false;
	std::atomic<sim::Task *> sim_reserve_holder{nullptr};
	unsigned long long sim_reserve_loop = 0;
	std::vector<bio_vec> sim_vecs; // the vector table the bio owns (empty for a clone)
};

// A pending-bio list, singly linked through bi_next.
struct bio_list {
	struct bio *head = nullptr;
	struct bio *tail = nullptr;
};

namespace sim {
// current->bio_list while the submit loop runs: [0] bios submitted by the running submit
// call, [1] bios submitted before it and not handled yet.
struct bio_list_pair {
	bio_list list[2];
	unsigned long long serial = 0; // tells this run of the loop from every other
};
} // namespace sim

// A bio set's reserve (its mempool) holds pool_size bios: while the page allocator fails,
// only the reserve serves, and a sleeping allocation waits for a reserve bio to be freed.
struct bio_set {
	unsigned int pool_size = 0;
	std::atomic<long> bios_out{0}; // bios of this set not yet freed
	unsigned int reserve_out = 0;  // of them, taken from the reserve (under the sim's bio lock)
};

// The kernel's shared bio set, the default for bios allocated without one.
extern struct bio_set fs_bio_set;

// submit_bio is read and written with atomic word accesses (fops_submit_bio below): the
// driver may clear it in a table that other tasks are submitting through.
struct block_device_operations {
	kapi_submit_bio_fn submit_bio;
	int (*open)(struct gendisk *disk, unsigned int mode);
	void (*release)(struct gendisk *disk);
	int (*ioctl)(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
	// Entries the sim never calls, there so that a copied table carries more than the above.
	int (*compat_ioctl)(struct block_device *bdev, unsigned int mode, unsigned int cmd, unsigned long arg);
	int (*getgeo)(struct gendisk *disk, void *geo);
	void *owner; // the module that provides the table: its name here
};

namespace sim {
inline kapi_submit_bio_fn fops_submit_bio(const block_device_operations *fops)
{
	return fops ? __atomic_load_n(&fops->submit_bio, __ATOMIC_ACQUIRE) : nullptr;
}

struct Task;
struct MemoryStore;
// file_systems_of_a_type: several super blocks of one type share the device, which the VFS
// then claims with their type as holder.
enum class HolderKind { none, file_system, file_systems_of_a_type, other };
} // namespace sim

struct block_device {
	kapi_dev_t bd_dev = 0;
	struct gendisk *bd_disk = nullptr;
	kapi_sector_t bd_start_sect = 0;
	kapi_sector_t bd_nr_sectors = 0;
	std::atomic<unsigned int> bd_flags{0}; // partition number in the low 8 bits, BD_* above
	std::atomic<int> bd_openers{0};

	// bd_fsfreeze_mutex and what it guards.
	std::mutex bd_fsfreeze_mutex;
	std::atomic<sim::Task *> bd_fsfreeze_owner{nullptr}; // the task holding the mutex
	int bd_fsfreeze_count = 0;
	sim::HolderKind holder = sim::HolderKind::none;
	unsigned int holder_block_size = 0; // s_blocksize of the mounted file system
	std::string holder_name;

	// Results to answer instead of success, set by tests (0: succeed).
	std::atomic<int> freeze_error{0};
	std::atomic<int> thaw_error{0};
	std::atomic<int> write_and_wait_error{0};
	std::atomic<int> sync_error{0};

	// What was asked of the device.
	std::atomic<int> freezes{0};
	std::atomic<int> thaws{0};
	std::atomic<int> syncs{0};
	std::atomic<int> write_and_waits{0};
};

struct gendisk {
	unsigned int major = 0;
	unsigned int first_minor = 0;
	unsigned int minors = 1;
	std::string disk_name;
	// Read by submitters while the driver switches tables, a word the kernel stores whole:
	// the sim's own accesses are atomic.
	const struct block_device_operations *fops = nullptr;
	void *private_data = nullptr;
	void *queuedata = nullptr;
	struct block_device *part0 = nullptr;
	std::vector<struct block_device *> parts; // partitions 1..n at parts[n - 1]

	// Queue properties.
	bool write_cache = true;
	bool flush_supported = true; // a cache flush succeeds; false answers BLK_STS_NOTSUPP
	bool discard = true;
	bool write_zeroes = true;
	bool zoned = false; // a zoned (host-managed) disk

	sim::MemoryStore *store = nullptr; // the memory behind a sim disk; null for driver disks

	// Lifetime: added to the device table, deleted, and the submit calls in progress.
	bool added = false;
	std::atomic<bool> dead{false};
	std::mutex queue_lock;
	std::condition_variable queue_idle;
	int in_submit = 0;
	std::atomic<int> refs{1}; // the allocation's reference and one per open file
};

namespace sim {

// ---- Memory disks ----
enum class DiskKind {
	multi_queue, // operations without submit_bio: I/O goes through blk_mq_submit_bio
	bio_based,   // operations with their own submit_bio
};

struct PartitionLayout {
	kapi_sector_t start;
	kapi_sector_t sectors;
};

struct DiskLayout {
	std::string name = "";
	unsigned int major = 8;
	unsigned int first_minor = 0;
	kapi_sector_t sectors = 2048;
	DiskKind kind = DiskKind::multi_queue;
	std::vector<PartitionLayout> partitions = {};
	// Partitions 1 .. minors - 1 are numbered major:first_minor + n, later ones get extended
	// numbers. 0, as NVMe disks have it: the disk itself and all its partitions get extended
	// numbers, and major and first_minor are ignored.
	unsigned int minors = 16;
	bool write_cache = true;
	bool flush_supported = true;
	bool discard = true;
	bool write_zeroes = true;
	bool zoned = false;
};

// What a memory disk's driver saw, one entry per bio.
struct SeenBio {
	unsigned int opf;
	kapi_sector_t sector; // absolute on the disk
	unsigned int bytes;
	struct block_device *bdev; // bi_bdev as handed to the driver
	int pid;                   // the submitting task
};

gendisk *disk_create(const DiskLayout &layout);
// Removes a memory disk and its devices; every open file must be closed first.
void disk_destroy(gendisk *disk);
// Hot removal, as del_gendisk allows it of an open disk: I/O fails from now, the numbers are
// free, and the disk's memory stays until its last file is closed and its last hold put.
void disk_remove(gendisk *disk);
// Module references held on the driver of the disk's own table (memory disks have one
// driver): while any is held, that driver's module cannot be unloaded.
int disk_driver_module_refs(gendisk *disk);
// The whole disk (partno 0) or partition partno; aborts when there is none.
block_device *disk_bdev(gendisk *disk, int partno = 0);
// The memory of the disk, bypassing the block layer; offsets in bytes from the disk's start.
void disk_raw_read(gendisk *disk, unsigned long long offset, void *buf, std::size_t len);
void disk_raw_write(gendisk *disk, unsigned long long offset, const void *buf, std::size_t len);
std::vector<SeenBio> disk_seen_bios(gendisk *disk);
void disk_forget_seen_bios(gendisk *disk);
// Bios touching absolute sectors [first, first + count) end with BLK_STS_IOERR, data untouched.
void disk_inject_io_error(gendisk *disk, kapi_sector_t first, kapi_sector_t count);
void disk_clear_io_errors(gendisk *disk);

// The multi-queue path, called by the submit loop for devices without BD_HAS_SUBMIT_BIO;
// the address the driver is handed as the kernel's blk_mq_submit_bio.
void blk_mq_submit_bio(struct bio *bio);

// ---- Submitters stopped on their way ----
enum class HoldPoint {
	before_table,    // tested its device's BD_HAS_SUBMIT_BIO, not yet called through the table
	waiting_for_tag, // inside blk_mq_submit_bio, asleep as for a free tag
	table_read,      // read its disk's table pointer in an RCU read-side section, not used it yet
};
// While it lives, the next submitter to disk that reaches point stops there until release()
// (or the destruction); one stopped before_table or at table_read also goes on once a grace
// period starts (kapi_synchronize_submitters), as a preempted task runs again.
class SubmitterHold {
public:
	SubmitterHold(gendisk *disk, HoldPoint point);
	~SubmitterHold();
	SubmitterHold(const SubmitterHold &) = delete;
	SubmitterHold &operator=(const SubmitterHold &) = delete;
	void wait_held(); // until a submitter stopped here
	void release();
	struct State;

private:
	State *state_;
};

// ---- Holders ----
// A file system with block size blk_size mounted on bdev; aborts if bdev is held already.
void mount(block_device *bdev, unsigned int blk_size);
void unmount(block_device *bdev);
// bdev held by something that is not a file system (a RAID member, a mapper target).
void hold(block_device *bdev, const std::string &holder_name);
// A device shared by mounted file systems of one type (erofs's extra devices).
void mount_shared(block_device *bdev);
void release_holder(block_device *bdev);

// ---- Completions ----
// Completions run on the sim's interrupt thread. While paused, finished I/O waits there.
void completions_pause();
void completions_resume();
// Waits until no completion is queued (not while paused).
void completions_drain();

// ---- I/O as the current task ----
// submit_bio_wait: submits and waits for the completion; the bio's end_io and private
// data are the waiter's. Returns the bio's status; the caller still owns (and puts) it.
kapi_blk_status_t submit_bio_wait(struct bio *bio);
// Submits on a new thread running as task and waits there.
std::future<kapi_blk_status_t> submit_bio_async(struct bio *bio, struct Task *task);
// Reads or writes len bytes (a multiple of 512) at sector of bdev through the block layer.
kapi_blk_status_t bdev_read(block_device *bdev, kapi_sector_t sector, void *buf, std::size_t len);
kapi_blk_status_t bdev_write(block_device *bdev, kapi_sector_t sector, const void *buf, std::size_t len);
// A bio without data of op (discard, write zeroes) over sectors sectors at sector of bdev.
kapi_blk_status_t bdev_no_data_op(block_device *bdev, unsigned int op, kapi_sector_t sector, kapi_sector_t sectors);

// The next snapshot disk added by the driver (kapi_clone_disk_add) fails with error.
void fail_disk_add(int error);

// Bio allocations (kapi_bio_alloc, kapi_bio_split) fail through memory.h's AllocKind::bio.

// ---- Reset ----
// Stops the interrupt thread, destroys the memory disks and reports what was left behind
// (open devices, live bios and bio sets, disks the driver did not delete and put, registered
// majors) as lines; empty when clean.
std::string block_reset();

} // namespace sim
