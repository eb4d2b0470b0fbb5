// scenario_removal_test.cpp: module removal while a session cannot be stopped (its snapshot
// device is held open). The kernel's module references normally forbid that removal; if it
// happens anyway, no intercepted disk may be left calling into the removed module. Module
// removal while a task sleeps inside the interceptor, and hot removal of a disk whose
// partition has a session and a mounted file system.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/change_records.h"
#include "sim/control.h"
#include "snapshot_client.h"

namespace {

using namespace snaptest;

class RemovalWithBusySession : public SnapshotFixture {
protected:
	void TearDown() override
	{
		// zsv_exit already ran. The snapshot device is closed now: the unload stops the session.
		EXPECT_EQ(command(ZSV_Unload, nullptr), 0);
		for (auto &lent : lent_)
			lent->thread->join();
		{
			sim::TaskScope scope(client_);
			sim::close(control_);
		}
		for (gendisk *disk : disks_)
			sim::disk_destroy(disk);
		sim::set_module_loaded(false);
		EXPECT_EQ(sim::reset(), "");
	}
};

TEST_F(RemovalWithBusySession, RemovalPutsBackTheOwnTableOfEveryInterceptedDisk)
{
	gendisk *disk = make_disk("sda", 8, 4096);
	block_device *origin = sim::disk_bdev(disk);
	sim::mount(origin, kBlock);
	const block_device_operations *own = kapi_disk_fops(disk);
	const int id = start(origin);
	ASSERT_EQ(id, 1);
	lend_thread(id);
	ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id), 0);
	ASSERT_NE(kapi_disk_fops(disk), own);

	file *snapshot = nullptr;
	{
		sim::TaskScope scope(client_);
		ASSERT_EQ(kapi_bdev_open_by_dev(KAPI_MKDEV(ZSV_CLONE_MAJOR, id), &snapshot), 0);
	}
	sim::clear_log();
	{
		sim::TaskScope rmmod(sim::task_create("rmmod"));
		zsv_exit();
	}
	EXPECT_TRUE(logged_error("Can not stop mounted zsv session zsv1, please unmount and try again."));
	EXPECT_TRUE(logged_error("removing the driver with sessions still running: restoring every intercepted disk"));
	EXPECT_TRUE(logged_info("driver unloaded."));
	EXPECT_FALSE(logged_info("zsv driver has been shutdown."));
	EXPECT_EQ(kapi_disk_fops(disk), own);
	EXPECT_EQ(kapi_bdev_has_submit_bio(origin), kapi_fops_submit_bio(own) != nullptr);

	// Writes now reach the disk's own driver directly: no copy-out, no record.
	sim::disk_forget_seen_bios(disk);
	ASSERT_EQ(write_origin(origin, 0, filled(0x11)), KAPI_BLK_STS_OK);
	ASSERT_EQ(sim::disk_seen_bios(disk).size(), 1u);
	EXPECT_EQ(sim::disk_seen_bios(disk)[0].opf & 0xffu, KAPI_REQ_OP_WRITE);
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);

	sim::TaskScope scope(client_);
	kapi_bdev_fput(snapshot);
}

class Removal : public SnapshotFixture {};

// Where the last close of a disk found its table.
const block_device_operations *released_through = nullptr;
void note_release(gendisk *disk) { released_through = kapi_disk_fops(disk); }

TEST_F(Removal, ADiskRemovedUnderASessionGetsItsOwnTableBackBeforeItsLastClose)
{
	gendisk *disk = make_disk("sdb", 8, 4096, {{1024, 3072}});
	static block_device_operations own;
	own = *kapi_disk_fops(disk);
	own.release = note_release;
	kapi_disk_switch_fops(disk, &own);
	block_device *origin = sim::disk_bdev(disk, 1);
	sim::mount(origin, kBlock);
	file *mounted = nullptr; // the file system's hold on its device
	ASSERT_EQ(kapi_bdev_open_by_dev(kapi_bdev_dev(origin), &mounted), 0);
	const int id = start(origin);
	ASSERT_EQ(id, 1);
	lend_thread(id);
	ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id), 0);
	ASSERT_EQ(write_origin(origin, 0, filled(0x21)), KAPI_BLK_STS_OK);

	sim::disk_remove(disk);
	disks_.clear();
	EXPECT_EQ(write_origin(origin, 8, filled(0x22)), KAPI_BLK_STS_IOERR);
	EXPECT_EQ(stop(id), 0);
	EXPECT_EQ(kapi_disk_fops(disk), &own);
	released_through = nullptr;
	kapi_bdev_fput(mounted); // the unmount after the removal: the disk goes
	EXPECT_EQ(released_through, &own);
}

// zsv_exit runs in the test, as in the case above.
class UnloadDuringIo : public RemovalWithBusySession {};

TEST_F(UnloadDuringIo, UnloadWaitsForATaskAsleepInsideTheInterceptor)
{
	unsigned long mq_submit = reinterpret_cast<unsigned long>(&sim::blk_mq_submit_bio);
	ASSERT_EQ(command(ZSV_SetDefaultRequestFnAbs, &mq_submit), 0);
	gendisk *disk = make_disk("sdc", 8, 4096, {}, sim::DiskKind::multi_queue);
	block_device *origin = sim::disk_bdev(disk);
	int id = 0;
	ASSERT_NO_FATAL_FAILURE(start_first_served(origin, kBlock, &id));

	// A read passes the interceptor and sleeps in the disk's queue, waiting for a tag.
	sim::SubmitterHold hold(disk, sim::HoldPoint::waiting_for_tag);
	sim::TaskThread reader(sim::task_create("reader"), [&] {
		std::vector<unsigned char> bytes(kBlock);
		EXPECT_EQ(sim::bdev_read(origin, 0, bytes.data(), bytes.size()), KAPI_BLK_STS_OK);
	});
	hold.wait_held();
	sim::clear_log();
	std::atomic<bool> unloaded{false};
	sim::TaskThread rmmod(sim::task_create("rmmod"), [&] {
		zsv_exit();
		unloaded = true;
	});
	const std::string waiting = "waiting for 1 tasks still inside the interceptor";
	while (!unloaded && !logged_info(waiting))
		std::this_thread::yield();
	// The reader cannot leave the interceptor while held: an unload that waits for it is
	// still running now.
	EXPECT_FALSE(unloaded);
	EXPECT_TRUE(logged_info(waiting));
	hold.release();
	rmmod.join();
	reader.join();
	EXPECT_TRUE(unloaded);
}

} // namespace
