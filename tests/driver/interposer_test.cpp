// interposer_test.cpp: replacing and restoring disk operations tables: the first mapping on both disk
// kinds and on partitions, shared mappings, tables other modules put over ours, failed
// restores that must keep the container, and where bios go, stragglers included.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "registry_fixture.h"

namespace {

// The interceptor under test: counts the bios it sees and hands them on as the real one does.
std::atomic<int> intercepted{0};
void test_interceptor(bio *b)
{
	intercepted++;
	kapi_submit_bio_fn next = get_orig_sb(kapi_bdev_disk(kapi_bio_bdev(b)));
	if (next)
		next(b);
	else
		kapi_bio_endio(b);
}
void other_interceptor(bio *b) { test_interceptor(b); }

bool has_line(int level, const std::string &text) { return sim::log_has(level, text); }

class SbTest : public registry::RegistryTest {
protected:
	void SetUp() override
	{
		RegistryTest::SetUp();
		intercepted = 0;
	}

	// A disk (8,first_minor) with two partitions, of the kind asked for.
	gendisk *make_partitioned(sim::DiskKind kind, unsigned first_minor = 0)
	{
		return make_disk(8, first_minor, {{2048, 2048}, {4096, 2048}}, kind);
	}

	// Writes one block through the block layer and says whether it reached the interceptor.
	bool write_is_intercepted(block_device *bdev)
	{
		std::vector<unsigned char> data(4096, 0x5a);
		int before = intercepted;
		EXPECT_EQ(sim::bdev_write(bdev, 0, data.data(), data.size()), KAPI_BLK_STS_OK);
		return intercepted > before;
	}

	// A foreign module's table: a copy of the disk's current one with its own submit function.
	block_device_operations *install_foreign_table(gendisk *disk, kapi_submit_bio_fn fn)
	{
		foreign_ = *kapi_disk_fops(disk);
		foreign_.submit_bio = fn;
		kapi_disk_switch_fops(disk, &foreign_);
		return &foreign_;
	}

	block_device_operations foreign_{};
};

TEST(SbBucket, IsTheKernelsHash64OfTheDeviceNumberWith12Bits)
{
	struct Case {
		unsigned major, minor, bucket;
	} cases[] = {{8, 0, 564}, {8, 16, 1020}, {253, 0, 941}, {259, 3, 2985}, {0, 0, 0}, {4095, 1048575, 494}};
	for (const Case &c : cases)
		EXPECT_EQ(sb_hash_bucket(c.major, c.minor), c.bucket) << c.major << "," << c.minor;
}

class SbDiskKindTest : public SbTest, public ::testing::WithParamInterface<sim::DiskKind> {};

TEST_P(SbDiskKindTest, FirstMappingOfAPartitionInstallsTheInterceptorOnItsDisk)
{
	gendisk *disk = make_partitioned(GetParam());
	const block_device_operations *own = kapi_disk_fops(disk);
	block_device *part0 = sim::disk_bdev(disk, 0), *p1 = sim::disk_bdev(disk, 1), *p2 = sim::disk_bdev(disk, 2);
	bool p2_flag = kapi_bdev_has_submit_bio(p2);

	saved_sb *ssb = get_ssb(disk);
	ASSERT_NE(ssb, nullptr);
	EXPECT_EQ(find_ssb(disk), nullptr); // listed by its first mapping only
	ASSERT_EQ(set_sb(ssb, p1, test_interceptor), 0);

	EXPECT_TRUE(has_line(KAPI_LOG_INFO, "zsv: INFO: using parent block device for mapping"));
	EXPECT_TRUE(has_line(KAPI_LOG_INFO, "zsv: INFO: no earlier mapping found. starting mapping"));
	EXPECT_EQ(ssb->major, 8);
	EXPECT_EQ(ssb->minor, 0);
	EXPECT_EQ(ssb->fops_orig, own);
	EXPECT_EQ(kapi_disk_fops(disk), ssb->fops);
	EXPECT_EQ(kapi_fops_submit_bio(ssb->fops), test_interceptor);
	EXPECT_TRUE(kapi_bdev_has_submit_bio(part0));
	EXPECT_TRUE(kapi_bdev_has_submit_bio(p1));
	EXPECT_EQ(kapi_bdev_has_submit_bio(p2), p2_flag); // only the mapped partition is touched
	EXPECT_EQ(atomic_read(&ssb->mapped), 1);
	EXPECT_EQ(find_ssb(disk), ssb);

	// Where passed-through bios go: the disk's own submit_bio, or the multi-queue path
	// once the client has registered it; a running session's container tells the same.
	if (GetParam() == sim::DiskKind::bio_based) {
		EXPECT_EQ(get_orig_sb(disk), kapi_fops_submit_bio(own));
		EXPECT_EQ(saved_submit_bio(ssb), kapi_fops_submit_bio(own));
	} else {
		EXPECT_EQ(get_orig_sb(disk), nullptr);
		EXPECT_EQ(saved_submit_bio(ssb), nullptr);
		default_request_fn = sim::blk_mq_submit_bio;
		EXPECT_EQ(get_orig_sb(disk), sim::blk_mq_submit_bio);
		EXPECT_EQ(saved_submit_bio(ssb), sim::blk_mq_submit_bio);
	}
	default_request_fn = sim::blk_mq_submit_bio;
	EXPECT_TRUE(write_is_intercepted(p1));
	EXPECT_TRUE(write_is_intercepted(part0));

	unset_sb(ssb);
	EXPECT_EQ(kapi_disk_fops(disk), own);
	EXPECT_EQ(kapi_bdev_has_submit_bio(part0), kapi_fops_submit_bio(own) != nullptr);
	EXPECT_EQ(kapi_bdev_has_submit_bio(p1), kapi_fops_submit_bio(own) != nullptr);
	EXPECT_FALSE(write_is_intercepted(p1));
	put_ssb(ssb);
}

TEST_P(SbDiskKindTest, StragglersAfterTheRestoreGoWhereTheRestoredTableSendsThem)
{
	gendisk *disk = make_partitioned(GetParam());
	const block_device_operations *own = kapi_disk_fops(disk);
	saved_sb *ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, sim::disk_bdev(disk, 0), test_interceptor), 0);
	unset_sb(ssb);
	put_ssb(ssb);
	sim::clear_log();

	default_request_fn = nullptr;
	kapi_submit_bio_fn want = kapi_fops_submit_bio(own);
	EXPECT_EQ(get_orig_sb(disk), want);
	EXPECT_EQ(has_line(KAPI_LOG_ERR, "zsv: ERROR: Could not find saved submit_bio for device (8,0)"), want == nullptr);
	default_request_fn = sim::blk_mq_submit_bio;
	EXPECT_EQ(get_orig_sb(disk), want ? want : sim::blk_mq_submit_bio);
}

INSTANTIATE_TEST_SUITE_P(BothDiskKinds, SbDiskKindTest,
			 ::testing::Values(sim::DiskKind::bio_based, sim::DiskKind::multi_queue));

TEST_F(SbTest, ASecondSessionOnTheDiskAddsAMappingWithoutSwitching)
{
	gendisk *disk = make_partitioned(sim::DiskKind::multi_queue);
	const block_device_operations *own = kapi_disk_fops(disk);
	saved_sb *ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, sim::disk_bdev(disk, 1), test_interceptor), 0);
	EXPECT_EQ(get_ssb(disk), ssb); // found in the table now
	EXPECT_EQ(atomic_read(&ssb->count), 2);
	sim::clear_log();

	ASSERT_EQ(set_sb(ssb, sim::disk_bdev(disk, 2), test_interceptor), 0);
	EXPECT_TRUE(has_line(KAPI_LOG_INFO, "zsv: INFO: mapping unchanged"));
	EXPECT_FALSE(has_line(KAPI_LOG_INFO, "zsv: INFO: no earlier mapping found. starting mapping"));
	EXPECT_EQ(atomic_read(&ssb->mapped), 2);
	EXPECT_TRUE(kapi_bdev_has_submit_bio(sim::disk_bdev(disk, 2)));

	unset_sb(ssb);
	EXPECT_EQ(kapi_disk_fops(disk), ssb->fops); // one mapping left
	EXPECT_FALSE(has_line(KAPI_LOG_INFO, "zsv: INFO: Done flushing devices."));
	put_ssb(ssb);

	unset_sb(ssb);
	EXPECT_EQ(kapi_disk_fops(disk), own);
	EXPECT_TRUE(has_line(KAPI_LOG_INFO, "zsv: INFO: Flushing devices (8,0)->(15)"));
	EXPECT_TRUE(has_line(KAPI_LOG_INFO, "zsv: INFO: Done flushing devices."));
	for (int part = 0; part <= 2; part++)
		EXPECT_FALSE(kapi_bdev_has_submit_bio(sim::disk_bdev(disk, part))) << part;
	EXPECT_GE(sim::disk_bdev(disk, 1)->syncs.load(), 1);
	EXPECT_EQ(find_ssb(disk), nullptr);
	put_ssb(ssb); // the last reference frees it: the fixture checks that nothing is left
}

TEST_F(SbTest, AContainerIsNeverFreedWhileMapped)
{
	gendisk *disk = make_partitioned(sim::DiskKind::bio_based);
	saved_sb *ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, sim::disk_bdev(disk, 0), test_interceptor), 0);
	put_ssb(ssb);
	EXPECT_TRUE(has_line(KAPI_LOG_ERR, "zsv: ERROR: Freeing of saved submit_bio while mapped present is not allowed!"));
	EXPECT_EQ(find_ssb(disk), ssb);
	EXPECT_TRUE(write_is_intercepted(sim::disk_bdev(disk, 0)));
	// The last mapping goes after the last reference: the restore frees it.
	unset_sb(ssb);
	EXPECT_EQ(find_ssb(disk), nullptr);
}

TEST_F(SbTest, ATableInstalledOverOursIsLeftAndStillReachesTheDiskThroughUs)
{
	gendisk *disk = make_partitioned(sim::DiskKind::bio_based);
	const block_device_operations *own = kapi_disk_fops(disk);
	saved_sb *ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, sim::disk_bdev(disk, 0), test_interceptor), 0);
	// Another module chains to our interceptor, as it found it installed.
	block_device_operations *foreign = install_foreign_table(disk, other_interceptor);

	unset_sb(ssb);
	EXPECT_TRUE(has_line(KAPI_LOG_INFO, "zsv: INFO: not resetting mapping because mapping has changed on device (8,0)!"));
	EXPECT_TRUE(has_line(KAPI_LOG_INFO, "zsv: INFO: Done flushing devices."));
	EXPECT_EQ(kapi_disk_fops(disk), foreign);
	// Its chain still needs our saved original: the container stays findable.
	EXPECT_EQ(get_orig_sb(disk), kapi_fops_submit_bio(own));
	EXPECT_TRUE(write_is_intercepted(sim::disk_bdev(disk, 1)));
	put_ssb(ssb);
	EXPECT_TRUE(has_line(KAPI_LOG_INFO, "zsv: INFO: keeping saved submit_bio of device (8,0): its table may still be in use"));
	EXPECT_EQ(find_ssb(disk), ssb);
	free_sb_hash(); // frees it, leaving the foreign table alone
	EXPECT_EQ(kapi_disk_fops(disk), foreign);
}

TEST_F(SbTest, RestartingAMappingOverAForeignTableChainsToIt)
{
	struct Case {
		kapi_submit_bio_fn again;
		bool differs;
	} cases[] = {{test_interceptor, false}, {other_interceptor, true}};
	unsigned first_minor = 0;
	for (const Case &c : cases) {
		gendisk *disk = make_partitioned(sim::DiskKind::bio_based, first_minor);
		first_minor += 16;
		saved_sb *ssb = get_ssb(disk);
		ASSERT_EQ(set_sb(ssb, sim::disk_bdev(disk, 0), test_interceptor), 0);
		block_device_operations *foreign = install_foreign_table(disk, sim::blk_mq_submit_bio);
		sim::clear_log();

		ASSERT_EQ(set_sb(ssb, sim::disk_bdev(disk, 0), c.again), 0);
		EXPECT_TRUE(has_line(KAPI_LOG_INFO, "zsv: INFO: restarting mapping"));
		EXPECT_EQ(has_line(KAPI_LOG_WARNING, "zsv: INFO: new mapping differs from old"), c.differs);
		EXPECT_EQ(ssb->fops_orig, foreign);
		EXPECT_EQ(kapi_disk_fops(disk), ssb->fops);
		EXPECT_EQ(get_orig_sb(disk), sim::blk_mq_submit_bio);
		EXPECT_EQ(saved_submit_bio(ssb), sim::blk_mq_submit_bio);
		EXPECT_EQ(atomic_read(&ssb->mapped), 2);

		unset_sb(ssb);
		unset_sb(ssb);
		EXPECT_EQ(kapi_disk_fops(disk), foreign); // the new original goes back
		put_ssb(ssb);
	}
}

// Where the last close of a disk found its table.
const block_device_operations *released_through = nullptr;
void note_release(gendisk *disk) { released_through = kapi_disk_fops(disk); }

TEST_P(SbDiskKindTest, ADiskRemovedWhileOpenGetsItsOwnTableBackBeforeItsLastClose)
{
	gendisk *disk = make_partitioned(GetParam());
	static block_device_operations own;
	own = *kapi_disk_fops(disk);
	own.release = note_release;
	kapi_disk_switch_fops(disk, &own);
	// The partition's file system keeps it open across the removal.
	file *mounted = nullptr;
	ASSERT_EQ(kapi_bdev_open_by_dev(kapi_bdev_dev(sim::disk_bdev(disk, 1)), &mounted), 0);
	saved_sb *ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, sim::disk_bdev(disk, 1), test_interceptor), 0);
	sim::disk_remove(disk);
	forget_disks();

	unset_sb(ssb);
	EXPECT_EQ(kapi_disk_fops(disk), &own);
	EXPECT_EQ(find_ssb(disk), nullptr);
	put_ssb(ssb);
	released_through = nullptr;
	kapi_bdev_fput(mounted); // the last close, and the disk is gone
	EXPECT_EQ(released_through, &own);
}

// A disk the container holds leads into its driver (the table it restores, the last
// close's release, the driver's own submit function): the driver's module stays loaded
// for as long as the hold, through every mapping of the disk and a removal while open,
// and is let go with the disk.
TEST_P(SbDiskKindTest, TheHeldDiskPinsItsDriversModuleUntilItIsLetGo)
{
	gendisk *disk = make_partitioned(GetParam());
	file *mounted = nullptr;
	ASSERT_EQ(kapi_bdev_open_by_dev(kapi_bdev_dev(sim::disk_bdev(disk, 1)), &mounted), 0);
	const int before = sim::disk_driver_module_refs(disk);
	saved_sb *ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, sim::disk_bdev(disk, 1), test_interceptor), 0);
	EXPECT_EQ(sim::disk_driver_module_refs(disk), before + 1);
	ASSERT_EQ(get_ssb(disk), ssb);
	ASSERT_EQ(set_sb(ssb, sim::disk_bdev(disk, 2), test_interceptor), 0);
	EXPECT_EQ(sim::disk_driver_module_refs(disk), before + 1) << "one pin per held disk";
	unset_sb(ssb);
	put_ssb(ssb);
	sim::disk_remove(disk);
	forget_disks();
	EXPECT_EQ(sim::disk_driver_module_refs(disk), before + 1) << "a removed disk is still held";
	unset_sb(ssb);
	put_ssb(ssb);
	EXPECT_EQ(sim::disk_driver_module_refs(disk), before);
	kapi_bdev_fput(mounted);
}

TEST_F(SbTest, FreeingTheTableRestoresDisksStillMapped)
{
	gendisk *disk = make_partitioned(sim::DiskKind::multi_queue);
	const block_device_operations *own = kapi_disk_fops(disk);
	saved_sb *ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, sim::disk_bdev(disk, 1), test_interceptor), 0);
	free_sb_hash();
	EXPECT_EQ(kapi_disk_fops(disk), own);
	EXPECT_FALSE(kapi_bdev_has_submit_bio(sim::disk_bdev(disk, 1)));
	EXPECT_FALSE(kapi_bdev_has_submit_bio(sim::disk_bdev(disk, 0)));
	// Its holder, stopped later, still finds the container and frees it.
	unset_sb(ssb);
	EXPECT_EQ(kapi_disk_fops(disk), own);
	put_ssb(ssb);
}

TEST_F(SbTest, RefusedMappingsLeaveTheDiskAndTheCountsAlone)
{
	gendisk *disk = make_partitioned(sim::DiskKind::bio_based);
	const block_device_operations *own = kapi_disk_fops(disk);
	saved_sb *ssb = get_ssb(disk);
	struct Case {
		saved_sb *ssb;
		block_device *bdev;
		kapi_submit_bio_fn fn;
		const char *line;
	} cases[] = {
		{nullptr, sim::disk_bdev(disk, 0), test_interceptor,
		 "zsv: ERROR: can not start mapping: no container allocated for saving submit_bio!"},
		{ssb, sim::disk_bdev(disk, 0), nullptr,
		 "zsv: ERROR: can not start mapping: no submit_bio provided for handling cow data"},
		{ssb, nullptr, test_interceptor, "zsv: ERROR: can not start mapping: no block device"},
	};
	for (const Case &c : cases) {
		sim::clear_log();
		EXPECT_EQ(set_sb(c.ssb, c.bdev, c.fn), 1);
		EXPECT_TRUE(has_line(KAPI_LOG_ERR, c.line)) << c.line;
		EXPECT_EQ(sim::log_lines().size(), 1u);
		EXPECT_EQ(kapi_disk_fops(disk), own);
		EXPECT_EQ(atomic_read(&ssb->mapped), 0);
	}
	put_ssb(ssb);
}

TEST_F(SbTest, AContainerMappedOnAnotherDiskWarnsAboutTheNumbers)
{
	gendisk *disk = make_partitioned(sim::DiskKind::bio_based);
	gendisk *other = make_disk(8, 16);
	saved_sb *ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, sim::disk_bdev(other, 0), test_interceptor), 0);
	EXPECT_TRUE(has_line(KAPI_LOG_WARNING,
			     "zsv: INFO: starting mapping submit_bio with mismatched device numbers (8,16) -> (8,0)."));
	// The container is filed under its own numbers.
	EXPECT_EQ(find_ssb(disk), ssb);
	EXPECT_EQ(find_ssb(other), nullptr);
	kapi_disk_switch_fops(other, ssb->fops_orig);
	unset_sb(ssb); // (8,0) never had our table: nothing to restore there
	put_ssb(ssb);
}

TEST_F(SbTest, LookupsWithoutADiskLogAndFindNothing)
{
	EXPECT_EQ(find_ssb(nullptr), nullptr);
	EXPECT_TRUE(has_line(KAPI_LOG_ERR, "zsv: ERROR: no disk found!"));
	EXPECT_EQ(get_ssb(nullptr), nullptr);
	EXPECT_EQ(get_orig_sb(nullptr), nullptr);
	EXPECT_TRUE(has_line(KAPI_LOG_ERR, "zsv: ERROR: submit_bio undefined for null disk!"));
}

TEST_F(SbTest, ContainerAllocationFailuresAreLoggedWithTheirSizes)
{
	gendisk *disk = make_partitioned(sim::DiskKind::bio_based);
	struct Case {
		unsigned long nth;
		std::string line;
	} cases[] = {
		{1, "zsv: ERROR: failed to allocate saved_sb, size: " + std::to_string(sizeof(saved_sb)) + "."},
		{2, "zsv: ERROR: failed to allocate fops for saved_sb, size: " + std::to_string(kapi_fops_size()) + "."},
	};
	for (const Case &c : cases) {
		sim::fail_nth_allocation(c.nth, sim::AllocKind::kmalloc);
		EXPECT_EQ(get_ssb(disk), nullptr);
		EXPECT_TRUE(has_line(KAPI_LOG_ERR, c.line)) << c.line;
	}
}

TEST(SbHash, AllocationFailureIsLogged)
{
	EXPECT_EQ(sim::reset(), "");
	sim::fail_nth_allocation(1, sim::AllocKind::kmalloc);
	EXPECT_EQ(init_sb_hash(), 1);
	EXPECT_TRUE(has_line(KAPI_LOG_ERR, "zsv: ERROR: Failed to allocate submit_bio hash, size: 16."));
	free_sb_hash();
	EXPECT_EQ(sim::live_objects().total(), 0u);
}

// Partitions numbered outside first_minor .. first_minor + minors - 1: all of an NVMe
// disk's (it has no minors of its own), and any past a disk's minors.
TEST_F(SbTest, StoppingAPartitionSessionClearsTheFlagWhateverThePartitionsNumber)
{
	struct Case {
		const char *name;
		unsigned minors;
		int partno;
	} cases[] = {{"NVMe, numbered dynamically", 0, 1}, {"past the disk's minors", 2, 3}};
	default_request_fn = sim::blk_mq_submit_bio;
	unsigned first_minor = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		gendisk *disk = make_disk(8, first_minor, {{2048, 1024}, {3072, 1024}, {4096, 2048}},
					  sim::DiskKind::multi_queue, c.minors);
		first_minor += 16;
		block_device *part = sim::disk_bdev(disk, c.partno);
		EXPECT_EQ(KAPI_MAJOR(kapi_bdev_dev(part)), BLOCK_EXT_MAJOR);
		saved_sb *ssb = get_ssb(disk);
		ASSERT_EQ(set_sb(ssb, part, test_interceptor), 0);
		EXPECT_TRUE(write_is_intercepted(part));
		unset_sb(ssb);
		put_ssb(ssb);
		EXPECT_FALSE(kapi_bdev_has_submit_bio(part));
		EXPECT_FALSE(write_is_intercepted(part)); // and reaches the disk's queue
		EXPECT_GE(part->syncs.load(), 1);         // flushed like the others
	}
}

// A submitter can be preempted between testing its device's flag and calling through the
// disk's table: whatever the restore does meanwhile, at the last unmapping or at unload
// (which finds the container still mapped), it must find a submit function there.
TEST_P(SbDiskKindTest, ASubmitterThatTestedTheFlagBeforeTheRestoreStillFindsASubmitFunction)
{
	unsigned first_minor = 0;
	for (bool at_unload : {false, true}) {
		for (int partno : {0, 1}) {
			SCOPED_TRACE(std::string(at_unload ? "at unload, " : "unmapped, ") + "partition " + std::to_string(partno));
			default_request_fn = sim::blk_mq_submit_bio;
			gendisk *disk = make_partitioned(GetParam(), first_minor);
			first_minor += 16;
			const block_device_operations *own = kapi_disk_fops(disk);
			block_device *bdev = sim::disk_bdev(disk, partno);
			saved_sb *ssb = get_ssb(disk);
			ASSERT_EQ(set_sb(ssb, bdev, test_interceptor), 0);
			const std::vector<unsigned char> data(4096, static_cast<unsigned char>(0x30 + partno));
			{
				sim::SubmitterHold hold(disk, sim::HoldPoint::before_table);
				std::future<kapi_blk_status_t> written = std::async(std::launch::async, [&] {
					sim::TaskScope as(sim::task_create("writer"));
					return sim::bdev_write(bdev, 0, data.data(), data.size());
				});
				hold.wait_held();
				if (at_unload)
					free_sb_hash();
				else
					unset_sb(ssb);
				hold.release();
				EXPECT_EQ(written.get(), KAPI_BLK_STS_OK);
			}
			EXPECT_EQ(kapi_disk_fops(disk), own);
			std::vector<unsigned char> on_disk(data.size());
			sim::disk_raw_read(disk, kapi_bdev_start_sect(bdev) * 512, on_disk.data(), on_disk.size());
			EXPECT_EQ(on_disk, data);
			if (at_unload) {
				ASSERT_EQ(init_sb_hash(), 0); // loaded again for the next disk
				unset_sb(ssb);          // its holder, stopped later, frees it
			}
			put_ssb(ssb);
		}
	}
}

// A bio's hand-on finds the container from the disk's table without a lock, and may be
// preempted between reading the table and reading the container: the restore frees the
// container only after a grace period, by which time the reader is done with it (freed
// earlier, its poisoned bytes would be read as the submit function).
TEST_P(SbDiskKindTest, AHandOnThatReadOurTableBeforeTheRestoreReadsALiveContainer)
{
	default_request_fn = sim::blk_mq_submit_bio;
	gendisk *disk = make_partitioned(GetParam());
	const kapi_submit_bio_fn own_fn = kapi_fops_submit_bio(kapi_disk_fops(disk));
	const kapi_submit_bio_fn expected = own_fn ? own_fn : sim::blk_mq_submit_bio;
	saved_sb *ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(ssb, sim::disk_bdev(disk, 1), test_interceptor), 0);
	sim::SubmitterHold hold(disk, sim::HoldPoint::table_read);
	std::future<kapi_submit_bio_fn> handed_to = std::async(std::launch::async, [&] {
		sim::TaskScope as(sim::task_create("submitter"));
		return get_orig_sb(disk);
	});
	hold.wait_held();
	unset_sb(ssb);
	put_ssb(ssb); // the last reference: freed now
	hold.release(); // gone on at the grace period already, unless the restore had none
	EXPECT_EQ(handed_to.get(), expected);
	// Once restored, the look-up goes by the disk's own table.
	EXPECT_EQ(get_orig_sb(disk), expected);
}

TEST_F(SbTest, DisksWhoseDriverKnowsThemByTheirTablesAddressAreRefused)
{
	struct Case {
		const char *table;
		bool refused;
	} cases[] = {{"nvme_ns_head_ops", true}, {"dasd_device_operations", true}, {"virtblk_fops", false}};
	static block_device_operations tables[3];
	unsigned first_minor = 0;
	for (unsigned i = 0; i < 3; i++) {
		const Case &c = cases[i];
		SCOPED_TRACE(c.table);
		gendisk *disk = make_partitioned(sim::DiskKind::bio_based, first_minor);
		tables[i] = *kapi_disk_fops(disk);
		kapi_disk_switch_fops(disk, &tables[i]);
		sim::add_symbol({c.table, reinterpret_cast<unsigned long>(&tables[i]), kapi_fops_size(), false});
		sim::clear_log();
		saved_sb *ssb = get_ssb(disk);
		EXPECT_EQ(ssb == nullptr, c.refused);
		EXPECT_EQ(has_line(KAPI_LOG_ERR, "zsv: ERROR: device (8," + std::to_string(first_minor) +
							 ") can not be snapshotted: its driver recognises its disks by "
							 "their operations table " + c.table),
			  c.refused);
		EXPECT_EQ(sim::log_lines().size(), c.refused ? 1u : 0u);
		if (ssb)
			put_ssb(ssb);
		first_minor += 16;
	}
}

} // namespace
