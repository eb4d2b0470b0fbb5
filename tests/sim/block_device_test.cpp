// block_device_test.cpp: block devices and disks in the sim: opening by number through
// the disk's open and release, holders and the block size of a mounted file system,
// freeze and thaw with their nesting and failures, the snapshot disks the driver adds and
// deletes, and a deleted disk refusing new I/O.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sim/sim.h"

namespace {

// Fixture for the device tests: disk 8:0 with one partition, 8:1, that starts at sector 64 and is
// 512 sectors long. A test that hands the disk over or lets a reset take it sets the pointer to
// null, and TearDown then skips the destroy. The final reset must report nothing left.
class BlockDevice : public ::testing::Test {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		sim::reset();
		disk = sim::disk_create({.name = "sda", .major = 8, .first_minor = 0, .partitions = {{64, 512}}});
	}
	void TearDown() override
	{
		if (disk)
			sim::disk_destroy(disk);
		EXPECT_EQ("", sim::reset());
	}

	gendisk *disk = nullptr;
};

struct OpenCase {
	const char *name;
	kapi_dev_t dev;
	long result;
	int partno; // of the device opened, when it opens
};

// A device's number is the disk's first minor plus the partition number: 8:1 is partition 1, while
// 8:2 has no partition behind it and major 9 no disk.
const OpenCase open_cases[] = {
	{"whole disk", KAPI_MKDEV(8, 0), 0, 0},
	{"partition", KAPI_MKDEV(8, 1), 0, 1},
	{"minor without a partition", KAPI_MKDEV(8, 2), -6, 0},
	{"unknown major", KAPI_MKDEV(9, 0), -6, 0},
};

TEST_F(BlockDevice, OpenByNumberFindsTheDeviceAndCountsItsOpeners)
{
	for (const OpenCase &c : open_cases) {
		SCOPED_TRACE(c.name);
		file *f = nullptr;
		ASSERT_EQ(c.result, kapi_bdev_open_by_dev(c.dev, &f));
		// A failed open yields no file, so there is nothing to check or put.
		if (c.result)
			continue;
		block_device *bdev = kapi_file_bdev(f);
		EXPECT_EQ(sim::disk_bdev(disk, c.partno), bdev);
		EXPECT_EQ(c.dev, kapi_bdev_dev(bdev));
		// The loop's earlier opens were all put again, so the count goes from 0 to 1 and back.
		EXPECT_EQ(1, bdev->bd_openers.load());
		kapi_bdev_fput(f);
		EXPECT_EQ(0, bdev->bd_openers.load());
	}
}

// Globals, because the operations are plain function pointers with no room for a test's own data.
// The test resets them before use.
int open_result;
int opens, releases;

// Counts the refused calls too, which is how the test tells an attempted open from a successful
// one.
int counted_open(gendisk *, unsigned int)
{
	opens++;
	return open_result;
}

void counted_release(gendisk *) { releases++; }

TEST_F(BlockDevice, OpenAndCloseRunTheDisksOperationsEachTime)
{
	// Static, because the disk keeps using the table until TearDown destroys it, after the test
	// body has returned.
	static const block_device_operations counted_fops = {nullptr, counted_open, counted_release, nullptr, nullptr, nullptr, nullptr};
	kapi_disk_switch_fops(disk, &counted_fops);
	opens = releases = 0;
	open_result = 0;
	file *first = nullptr, *second = nullptr;
	ASSERT_EQ(0, kapi_bdev_open_by_dev(KAPI_MKDEV(8, 0), &first));
	// Opening the partition goes through the same disk's open, so it counts as well.
	ASSERT_EQ(0, kapi_bdev_open_by_dev(KAPI_MKDEV(8, 1), &second));
	open_result = -KAPI_EACCES;
	file *refused = nullptr;
	EXPECT_EQ(-KAPI_EACCES, kapi_bdev_open_by_dev(KAPI_MKDEV(8, 0), &refused));
	// Still 1: the refused open left no count behind, and the partition's opener is counted on the
	// partition.
	EXPECT_EQ(1, kapi_disk_part0(disk)->bd_openers.load());

	kapi_bdev_fput(first);
	kapi_bdev_fput(second);
	// Two successful opens and the refused one make 3, but the refused one gets no release, which
	// leaves 2.
	EXPECT_EQ(3, opens);
	EXPECT_EQ(2, releases);
}

// Three answers are told apart: 0 for a device nobody holds, the block size for a mounted file
// system, and -1 for a holder that is not a file system.
TEST_F(BlockDevice, HolderDecidesTheFileSystemBlockSize)
{
	block_device *part = sim::disk_bdev(disk, 1);
	EXPECT_EQ(0, kapi_bdev_fs_block_size(part));
	sim::mount(part, 4096);
	EXPECT_EQ(4096, kapi_bdev_fs_block_size(part));
	EXPECT_EQ(0, kapi_bdev_fs_block_size(kapi_disk_part0(disk))); // the whole disk is not held
	// The second hold happens in the death test's child, so in this process the device is still
	// mounted and the unmount below is valid.
	EXPECT_DEATH(sim::hold(part, "md0"), "block device held twice");
	sim::unmount(part);
	sim::hold(part, "md0");
	EXPECT_EQ(-1, kapi_bdev_fs_block_size(part));
	sim::release_holder(part);
}

// One step of a freeze sequence and the device's state after it.
struct FreezeStep {
	bool freeze; // else thaw
	int result;
	// The freeze count after the step; a refused step must leave it as it was.
	int count;
};

struct FreezeCase {
	const char *name;
	bool mounted;
	int freeze_error;
	int thaw_error;
	std::vector<FreezeStep> steps;
	// How often the device itself was synced over the whole sequence.
	int syncs;
};

// In the nested case the count goes 1, 2, 1, 0, and one more thaw is refused at 0 rather than
// taking it below. A file system that will not thaw leaves the count at 1, so the device stays
// frozen. Without a file system the freeze syncs the device and the thaw does not, so one sync is
// expected.
const FreezeCase freeze_cases[] = {
	{"nested freezes of a file system", true, 0, 0,
	 {{true, 0, 1}, {true, 0, 2}, {false, 0, 1}, {false, 0, 0}, {false, -KAPI_EINVAL, 0}}, 0},
	{"file system refuses to freeze", true, -KAPI_EBUSY, 0, {{true, -KAPI_EBUSY, 0}, {false, -KAPI_EINVAL, 0}}, 0},
	{"file system refuses to thaw", true, 0, -KAPI_EIO, {{true, 0, 1}, {false, -KAPI_EIO, 1}}, 0},
	{"no file system: the device is synced", false, 0, 0, {{true, 0, 1}, {false, 0, 0}}, 1},
};

TEST_F(BlockDevice, FreezeAndThawNestAndKeepTheCountOnFailure)
{
	for (const FreezeCase &c : freeze_cases) {
		SCOPED_TRACE(c.name);
		// A disk of its own for each case: one sequence ends still frozen, and the injected errors
		// stay set on the device.
		gendisk *frozen_disk = sim::disk_create({.name = "sdz", .major = 70});
		block_device *bdev = kapi_disk_part0(frozen_disk);
		if (c.mounted)
			sim::mount(bdev, 1024);
		bdev->freeze_error = c.freeze_error;
		bdev->thaw_error = c.thaw_error;
		for (const FreezeStep &step : c.steps) {
			EXPECT_EQ(step.result, step.freeze ? kapi_bdev_freeze(bdev) : kapi_bdev_thaw(bdev));
			EXPECT_EQ(step.count, bdev->bd_fsfreeze_count);
		}
		EXPECT_EQ(c.syncs, bdev->syncs.load());
		sim::disk_destroy(frozen_disk);
	}
}

TEST_F(BlockDevice, FreezeMutexIsNotTakenTwiceNorReleasedByAnotherTask)
{
	block_device *bdev = sim::disk_bdev(disk, 1);
	// The lock is taken inside the death statement, so the parent process does not hold it. The
	// freeze takes the same mutex itself, which is the second time for this task.
	EXPECT_DEATH(
		{
			kapi_bdev_lock_freeze(bdev);
			kapi_bdev_freeze(bdev);
		},
		"bd_fsfreeze_mutex taken twice by one task");
	// Nobody holds the mutex here, so the release must abort.
	EXPECT_DEATH(kapi_bdev_unlock_freeze(bdev), "bd_fsfreeze_mutex released by a task that does not hold it");
	kapi_bdev_lock_freeze(bdev);
	EXPECT_EQ(0, kapi_bdev_fs_block_size(sim::disk_bdev(disk, 0))); // another device's mutex
	kapi_bdev_unlock_freeze(bdev);
}

TEST_F(BlockDevice, WriteBackAndSyncAnswerTheInjectedResult)
{
	block_device *bdev = sim::disk_bdev(disk, 1);
	EXPECT_EQ(0, kapi_bdev_write_and_wait(bdev));
	EXPECT_EQ(0, kapi_sync_blockdev(bdev));
	bdev->write_and_wait_error = -KAPI_EIO;
	bdev->sync_error = -KAPI_ENOSPC;
	EXPECT_EQ(-KAPI_EIO, kapi_bdev_write_and_wait(bdev));
	EXPECT_EQ(-KAPI_ENOSPC, kapi_sync_blockdev(bdev));
	// Calls that answered with an injected error are counted like the successful one.
	EXPECT_EQ(2, bdev->write_and_waits.load());
	EXPECT_EQ(2, bdev->syncs.load());
}

TEST_F(BlockDevice, SnapshotDiskIsBioBasedWithTheDriversOperations)
{
	ASSERT_EQ(0, kapi_register_blkdev(121, "clone"));
	EXPECT_EQ(-KAPI_EBUSY, kapi_register_blkdev(121, "clone"));
	gendisk *snap = kapi_clone_disk_alloc();
	ASSERT_NE(nullptr, snap);
	// Only its address matters: the disk has to hand the same pointer back as its private data.
	int replica = 0;
	ASSERT_EQ(0, kapi_clone_disk_add(snap, 121, 3, "zsv3", 1000, &replica));

	const block_device_operations *fops = kapi_disk_fops(snap);
	// The snapshot disk must lead to the driver's own functions, with bios going straight to
	// virt_request.
	EXPECT_EQ(virt_request, kapi_fops_submit_bio(fops));
	EXPECT_EQ(clone_open_blkdev, fops->open);
	EXPECT_EQ(clone_close_blkdev_void, fops->release);
	EXPECT_EQ(clone_ioctl, fops->ioctl);
	block_device *bdev = kapi_disk_part0(snap);
	EXPECT_TRUE(kapi_bdev_has_submit_bio(bdev));
	EXPECT_EQ(KAPI_MKDEV(121, 3), kapi_bdev_dev(bdev));
	EXPECT_EQ(1000u, kapi_bdev_nr_sectors(bdev));
	EXPECT_EQ(1u, kapi_disk_minors(snap));
	EXPECT_EQ(&replica, kapi_disk_private(snap));
	EXPECT_FALSE(snap->write_cache);
	EXPECT_FALSE(snap->discard);

	gendisk *same_number = kapi_clone_disk_alloc();
	// The number 121:3 is still taken by snap. A disk whose add failed was allocated all the same,
	// so it is put, but not deleted.
	EXPECT_EQ(-17, kapi_clone_disk_add(same_number, 121, 3, "zsv3", 1000, &replica));
	kapi_put_disk(same_number);
	sim::fail_disk_add(-KAPI_ENOMEM);
	gendisk *failing = kapi_clone_disk_alloc();
	EXPECT_EQ(-KAPI_ENOMEM, kapi_clone_disk_add(failing, 121, 4, "zsv4", 1000, &replica));
	kapi_put_disk(failing);

	// The deletion takes the number away, so the open below fails, while the put drops the
	// reference from the allocation. Both are needed for a disk that was added.
	kapi_del_gendisk(snap);
	file *f = nullptr;
	EXPECT_EQ(-6, kapi_bdev_open_by_dev(KAPI_MKDEV(121, 3), &f));
	kapi_put_disk(snap);
	// Without this the major would turn up in TearDown's report.
	kapi_unregister_blkdev(121, "clone");
}

TEST_F(BlockDevice, DriverLeftoversAreReportedAtReset)
{
	ASSERT_EQ(0, kapi_register_blkdev(121, "clone"));
	gendisk *snap = kapi_clone_disk_alloc();
	ASSERT_EQ(0, kapi_clone_disk_add(snap, 121, 1, "zsv1", 8, nullptr));
	// The fixture's disk goes with the reset below and is not listed in its report, which names
	// just what the driver left. TearDown must not destroy it again.
	disk = nullptr;

	EXPECT_EQ("disk zsv1 still added\nblock major 121 (clone) still registered\n", sim::block_reset());
}

// del_gendisk from another task while a submit call runs on the disk: it marks the disk
// dead at once but returns only after the call has left.
gendisk *deleting_disk;
std::unique_ptr<sim::TaskThread> deleter;
std::atomic<bool> submit_left;
// A plain bool is enough: the deleting task writes it, and the test reads it after joining that
// task.
bool submit_had_left_when_deletion_returned;

// Stands in for the disk's submit function. It starts the deletion from inside the submit call, so
// the two are certain to overlap.
void submit_during_deletion(bio *b)
{
	deleter = std::make_unique<sim::TaskThread>(sim::task_create("deleter"), [] {
		kapi_del_gendisk(deleting_disk);
		submit_had_left_when_deletion_returned = submit_left.load();
	});
	// Goes on only once the deletion has begun. Otherwise the bio could be handed on while the
	// disk still accepts I/O, and the write would succeed.
	while (!deleting_disk->dead.load())
		std::this_thread::yield();
	sim::blk_mq_submit_bio(b);
	// The last thing the call does. Had the deletion returned before the call left, it could have
	// read false here.
	submit_left = true;
}

TEST_F(BlockDevice, DeletionWaitsForTheSubmitCallInProgress)
{
	static const block_device_operations deleting_fops = {submit_during_deletion, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	deleting_disk = disk;
	submit_left = false;
	kapi_disk_switch_fops(disk, &deleting_fops);
	std::vector<unsigned char> data(512, 0x11);

	// The disk is dead by the time the call hands the bio on, so the I/O itself fails.
	EXPECT_EQ(KAPI_BLK_STS_IOERR, sim::bdev_write(kapi_disk_part0(disk), 0, data.data(), data.size()));
	// Joined before the flag is read, so the deletion has returned and its result is stored.
	deleter->join();
	// The task is held in a global; releasing it now keeps it from outliving this test's sim.
	deleter.reset();

	EXPECT_TRUE(submit_had_left_when_deletion_returned);
}

TEST_F(BlockDevice, DeletedDiskEndsNewBiosWithAnError)
{
	std::vector<unsigned char> data(512, 0x5a);
	ASSERT_EQ(KAPI_BLK_STS_OK, sim::bdev_write(kapi_disk_part0(disk), 0, data.data(), data.size()));
	kapi_del_gendisk(disk);

	// Deleting the disk ends I/O to its partitions too, not just to the whole device.
	EXPECT_EQ(KAPI_BLK_STS_IOERR, sim::bdev_write(sim::disk_bdev(disk, 1), 0, data.data(), data.size()));
	file *f = nullptr;
	EXPECT_EQ(-6, kapi_bdev_open_by_dev(KAPI_MKDEV(8, 0), &f));
	// The one recorded bio is the write before the deletion; the later write was ended without
	// reaching the disk.
	EXPECT_EQ(1u, sim::disk_seen_bios(disk).size());
}

// add_partition numbers a partition past the disk's minors from the extended major, lowest
// free minor first; a disk without minors (NVMe) gets its own number there too.
TEST_F(BlockDevice, DevicesOutsideTheDisksMinorsGetExtendedNumbers)
{
	struct Case {
		const char *name;
		unsigned minors;
		std::vector<kapi_dev_t> numbers; // whole disk, then each partition
	} cases[] = {
		{"NVMe: no minors of its own", 0,
		 {KAPI_MKDEV(259, 0), KAPI_MKDEV(259, 1), KAPI_MKDEV(259, 2), KAPI_MKDEV(259, 3)}},
		{"more partitions than minors", 2,
		 {KAPI_MKDEV(8, 16), KAPI_MKDEV(8, 17), KAPI_MKDEV(259, 0), KAPI_MKDEV(259, 1)}},
	};
	// With first minor 16 and 2 minors, the whole disk is 8:16 and partition 1 is 8:17; partitions
	// 2 and 3 no longer fit and get 259:0 and 259:1. With no minors, even the whole disk moves to
	// 259:0, and the requested 8:16 is not used.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		gendisk *numbered = sim::disk_create({.name = "nvme0n1", .major = 8, .first_minor = 16, .sectors = 4096,
						      .partitions = {{64, 512}, {576, 512}, {1088, 512}}, .minors = c.minors});
		EXPECT_EQ(KAPI_MAJOR(c.numbers[0]), kapi_disk_major(numbered));
		EXPECT_EQ(KAPI_MINOR(c.numbers[0]), kapi_disk_first_minor(numbered));
		EXPECT_EQ(c.minors, kapi_disk_minors(numbered));
		// The walk must give the whole disk first and then the partitions in order, so that the
		// index equals the partition number.
		std::vector<block_device *> walked;
		kapi_disk_for_each_bdev(
			numbered, [](block_device *bdev, void *seen) { static_cast<std::vector<block_device *> *>(seen)->push_back(bdev); },
			&walked);
		// Fatal on a mismatch, because the loop below indexes walked up to 3.
		ASSERT_EQ(c.numbers.size(), walked.size());
		for (int partno = 0; partno < 4; partno++) {
			block_device *bdev = sim::disk_bdev(numbered, partno);
			EXPECT_EQ(bdev, walked[partno]);
			EXPECT_EQ(c.numbers[partno], kapi_bdev_dev(bdev)) << partno;
			file *f = nullptr;
			ASSERT_EQ(0, kapi_bdev_open_by_dev(c.numbers[partno], &f)) << partno;
			EXPECT_EQ(bdev, kapi_file_bdev(f));
			kapi_bdev_fput(f);
		}
		sim::disk_destroy(numbered); // its numbers are free again for the next case
	}
}

int removed_releases;
void count_removed_release(gendisk *) { removed_releases++; }

TEST_F(BlockDevice, ADiskRemovedWhileOpenLivesUntilItsLastClose)
{
	// Static for the same reason as any table handed to a disk, and here the disk even outlives
	// the fixture's pointer. It starts as a copy of the disk's own operations, so just the release
	// differs.
	static block_device_operations counted;
	counted = *kapi_disk_fops(disk);
	counted.release = count_removed_release;
	kapi_disk_switch_fops(disk, &counted);
	removed_releases = 0;
	file *mounted = nullptr;
	ASSERT_EQ(0, kapi_bdev_open_by_dev(KAPI_MKDEV(8, 1), &mounted));
	kapi_disk_get_ref(disk); // a hold that outlives the close
	sim::disk_remove(disk);
	gendisk *removed = disk;
	// The fixture gives the disk up: it now lives on through the open file and the extra
	// reference, and TearDown must not destroy it.
	disk = nullptr;

	std::vector<unsigned char> data(512, 0x77);
	// The open file still leads to a valid device, but I/O through it ends with an error.
	EXPECT_EQ(KAPI_BLK_STS_IOERR, sim::bdev_write(kapi_file_bdev(mounted), 0, data.data(), data.size()));
	file *again = nullptr;
	EXPECT_EQ(-6, kapi_bdev_open_by_dev(KAPI_MKDEV(8, 1), &again));
	std::vector<block_device *> walked;
	kapi_disk_for_each_bdev(
		removed, [](block_device *bdev, void *seen) { static_cast<std::vector<block_device *> *>(seen)->push_back(bdev); },
		&walked);
	EXPECT_EQ(std::vector<block_device *>{kapi_disk_part0(removed)}, walked); // its partitions are out of the table
	// The numbers are free: a new disk may take them while the old one is still open.
	gendisk *successor = sim::disk_create({.name = "sdb", .major = 8, .first_minor = 0});
	// Gone again before the reset, so the report below speaks of the removed disk alone.
	sim::disk_destroy(successor);

	kapi_bdev_fput(mounted);
	// The release still runs at the last close, although the disk was removed long before.
	EXPECT_EQ(1, removed_releases);
	// The hold pins the disk's driver too.
	EXPECT_EQ("disk driver module memory_disk still held 1 times\n"
		  "memory disk sda removed and still referenced 1 times\n",
		  sim::block_reset());
}

} // namespace
