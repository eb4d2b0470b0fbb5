// scenario_removal_test.cpp: module removal while a session cannot be stopped (its snapshot
// device is held open). The kernel's module references normally forbid that removal; if it
// happens anyway, no intercepted disk may be left calling into the removed module.
#include <gtest/gtest.h>

#include "driver/cow_records.h"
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

} // namespace
