// registry_fixture.h: a fresh sim kernel with the registry's module-wide state set up as a
// load sets it up, and sessions built as a start builds them and hand-built change-tracking
// records on sim disks, listed the way a start lists them. For the tests of the registry, the queries and the change
// records, which need no IO thread and no snapshot device.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "built_session.h"
#include "test_bio.h"
#include "driver/change_records.h"
#include "driver/change_tracking.h"
#include "driver/locks.h"
#include "driver/interposer.h"
#include "driver/session.h"
#include "sim/sim.h"

namespace registry {

// Disks, sessions, change-tracking records and bios made by a test, released by release().
class Built {
public:
	gendisk *make_disk(unsigned major, unsigned first_minor, std::vector<sim::PartitionLayout> parts = {},
			   sim::DiskKind kind = sim::DiskKind::bio_based, unsigned minors = 16)
	{
		sim::DiskLayout layout;
		layout.name = "sd" + std::to_string(major) + "_" + std::to_string(first_minor);
		layout.major = major;
		layout.first_minor = first_minor;
		layout.sectors = 8192;
		layout.kind = kind;
		layout.partitions = parts;
		layout.minors = minors;
		gendisk *disk = sim::disk_create(layout);
		disks_.push_back(disk);
		return disk;
	}

	// A started session with id clone_id on bdev, listed at the tail of the session list. Its
	// device is mounted with 4 KiB blocks unless something holds it already; the session has
	// the mode bits given, without the change tracking a start with CTS would attach.
	cow_session *add_session(block_device *bdev, int clone_id, int mode = 0)
	{
		if (bdev->holder == sim::HolderKind::none) {
			sim::mount(bdev, 4096);
			mounted_.push_back(bdev);
		}
		cow_session *cs = built_session::build(bdev, mode & ~CTS);
		cs->clone_id = clone_id;
		cs->mode = mode;
		built_session::list(cs);
		sessions_.push_back(cs);
		return cs;
	}

	// A change-tracking record of bdev, started (listed) unless start is false.
	ct_session *add_cts(block_device *bdev, bool start = true)
	{
		auto *cts = static_cast<ct_session *>(kapi_kzalloc(sizeof(ct_session), KAPI_GFP_KERNEL));
		cts->dev = kapi_bdev_dev(bdev);
		gendisk *disk = kapi_bdev_disk(bdev);
		cts->major = static_cast<int>(kapi_disk_major(disk));
		cts->first_minor = static_cast<int>(kapi_disk_first_minor(disk));
		cts->start_sect = kapi_bdev_start_sect(bdev);
		cts->nr_sects = kapi_bdev_nr_sectors(bdev);
		if (start) {
			sem_guard guard(&session_list_lock);
			start_cts(cts);
		}
		cts_.push_back(cts);
		return cts;
	}

	// A bio on bdev at sector (relative to bdev), size bytes of data, operation op; no pages:
	// the registry only reads the bio's device, sector and size.
	bio *make_bio(block_device *bdev, kapi_sector_t sector, unsigned size, unsigned op = KAPI_REQ_OP_WRITE)
	{
		// The interceptor sees partition bios remapped to the disk's sectors.
		bios_.push_back(std::make_unique<TestBio>(bdev, op, kapi_bdev_start_sect(bdev) + sector, size));
		return bios_.back()->get();
	}

	// The change-tracking records are freed by the code under test: forget them.
	void forget_cts() { cts_.clear(); }
	void forget_disks() { disks_.clear(); }

	// Unlists and frees the sessions and records; destroy_disks() afterwards.
	void release()
	{
		bios_.clear();
		for (cow_session *cs : sessions_)
			built_session::drop(cs);
		sessions_.clear();
		for (ct_session *cts : cts_)
			free_cts(cts);
		cts_.clear();
	}

	void destroy_disks()
	{
		for (block_device *bdev : mounted_)
			sim::unmount(bdev);
		mounted_.clear();
		for (gendisk *disk : disks_)
			sim::disk_destroy(disk);
		disks_.clear();
	}

private:
	std::vector<gendisk *> disks_;
	std::vector<block_device *> mounted_; // by add_session
	std::vector<cow_session *> sessions_;
	std::vector<ct_session *> cts_;
	std::vector<std::unique_ptr<TestBio>> bios_;
};

// The registry's state set up by hand, as a load would, without the rest of the module.
class RegistryTest : public ::testing::Test, public Built {
protected:
	void SetUp() override
	{
		EXPECT_EQ(sim::reset(), "");
		kapi_sema_init(&workLock, 1, "workLock");
		init_session_registry();
		ASSERT_EQ(init_sb_hash(), 0);
		ASSERT_EQ(init_record_queue(), 0);
	}

	void TearDown() override
	{
		release();
		shutdown_flush_changed_recores();
		destroy_record_queue();
		free_sb_hash();
		destroy_disks();
		EXPECT_EQ(sim::live_objects().total(), 0u);
	}
};

} // namespace registry
