// block_submit_test.cpp: the sim's submit path as the driver relies on it: bios submitted
// from inside a submit function wait until it returns and then go lower devices first;
// partition bios are remapped to absolute sectors and keep their partition; the device's
// BD_HAS_SUBMIT_BIO flag picks the disk's submit_bio or the multi-queue path; the queue
// checks end bios beyond the device, flushes and unsupported operations early.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "sim/sim.h"

namespace {

class BlockSubmit : public ::testing::Test {
protected:
	void SetUp() override { sim::reset(); }
	void TearDown() override { EXPECT_EQ("", sim::reset()); }
};

std::vector<unsigned char> pattern(std::size_t len, unsigned char seed)
{
	std::vector<unsigned char> bytes(len);
	for (std::size_t i = 0; i < len; i++)
		bytes[i] = static_cast<unsigned char>(seed + i * 7);
	return bytes;
}

// ---- Ordering of the submit loop ----

// Every bio that reaches a recording disk, as "disk:sector", in the order handled.
std::vector<std::string> handled;
gendisk *upper_disk;
gendisk *lower_disk;
bio *pending_during_call;
std::size_t handled_when_call_returned;

void put_bio(bio *b) { kapi_bio_put(b); }

// A stacking driver takes the bios it submits from inside its submit call from a set of
// its own, and lets reclaim start no I/O there.
bio_set *stacking_set;

bio *empty_read(block_device *bdev, kapi_sector_t sector, bio_set *bs = nullptr)
{
	bio *b = kapi_bio_alloc(bdev, 0, KAPI_REQ_OP_READ, bs ? KAPI_GFP_NOIO : KAPI_GFP_KERNEL, bs);
	kapi_bio_set_sector(b, sector);
	kapi_bio_set_end_io(b, put_bio);
	return b;
}

void record_and_serve(bio *b)
{
	handled.push_back(kapi_bdev_disk(kapi_bio_bdev(b))->disk_name + ":" + std::to_string(kapi_bio_sector(b)));
	sim::blk_mq_submit_bio(b);
}

// Queues one bio for its own disk, then one for a lower disk, while handling sector 8.
void stacking_submit(bio *b)
{
	bool first = kapi_bio_sector(b) == 8; // b may be complete once it is served
	record_and_serve(b);
	if (!first)
		return;
	bio *same = empty_read(kapi_disk_part0(upper_disk), 16, stacking_set);
	kapi_submit_bio_noacct(same);
	kapi_submit_bio_noacct(empty_read(kapi_disk_part0(lower_disk), 24, stacking_set));
	pending_during_call = kapi_current_pending_bios();
	EXPECT_EQ(same, pending_during_call);
	handled_when_call_returned = handled.size();
}

TEST_F(BlockSubmit, BiosSubmittedInsideASubmitCallRunAfterItLowerDevicesFirst)
{
	static const block_device_operations stacking_fops = {stacking_submit, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	static const block_device_operations recording_fops = {record_and_serve, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	handled.clear();
	stacking_set = kapi_bioset_create(4);
	upper_disk = sim::disk_create({.name = "upper", .major = 8, .first_minor = 0});
	lower_disk = sim::disk_create({.name = "lower", .major = 8, .first_minor = 16});
	kapi_disk_switch_fops(upper_disk, &stacking_fops);
	kapi_disk_switch_fops(lower_disk, &recording_fops);

	bio *first = empty_read(kapi_disk_part0(upper_disk), 8);
	EXPECT_EQ(KAPI_BLK_STS_OK, sim::submit_bio_wait(first));
	kapi_bio_put(first);
	sim::completions_drain();

	EXPECT_EQ(1u, handled_when_call_returned);
	EXPECT_EQ((std::vector<std::string>{"upper:8", "lower:24", "upper:16"}), handled);
	EXPECT_EQ(nullptr, kapi_current_pending_bios());
	sim::disk_destroy(upper_disk);
	sim::disk_destroy(lower_disk);
	kapi_bioset_destroy(stacking_set);
}

// ---- Partitions and the two kinds of disk ----

struct RemapCase {
	const char *name;
	sim::DiskKind kind;
	int partno;
	kapi_sector_t sector;   // relative to the device written
	kapi_sector_t absolute; // where it lands on the disk
};

const RemapCase remap_cases[] = {
	{"multi-queue whole disk", sim::DiskKind::multi_queue, 0, 70, 70},
	{"multi-queue first partition", sim::DiskKind::multi_queue, 1, 5, 69},
	{"multi-queue second partition", sim::DiskKind::multi_queue, 2, 0, 192},
	{"bio-based whole disk", sim::DiskKind::bio_based, 0, 300, 300},
	{"bio-based second partition", sim::DiskKind::bio_based, 2, 254, 446},
};

TEST_F(BlockSubmit, PartitionBiosLandAtAbsoluteSectorsAndKeepTheirDevice)
{
	for (const RemapCase &c : remap_cases) {
		SCOPED_TRACE(c.name);
		gendisk *disk = sim::disk_create(
			{.name = "sdr", .sectors = 512, .kind = c.kind, .partitions = {{64, 128}, {192, 256}}});
		block_device *bdev = sim::disk_bdev(disk, c.partno);
		std::vector<unsigned char> data = pattern(1024, static_cast<unsigned char>(c.partno + 1));

		ASSERT_EQ(KAPI_BLK_STS_OK, sim::bdev_write(bdev, c.sector, data.data(), data.size()));
		std::vector<unsigned char> on_disk(data.size());
		sim::disk_raw_read(disk, c.absolute * 512, on_disk.data(), on_disk.size());
		EXPECT_EQ(data, on_disk);
		std::vector<unsigned char> read_back(data.size());
		ASSERT_EQ(KAPI_BLK_STS_OK, sim::bdev_read(bdev, c.sector, read_back.data(), read_back.size()));
		EXPECT_EQ(data, read_back);

		std::vector<sim::SeenBio> seen = sim::disk_seen_bios(disk);
		ASSERT_EQ(2u, seen.size());
		for (const sim::SeenBio &s : seen) {
			EXPECT_EQ(c.absolute, s.sector);
			EXPECT_EQ(bdev, s.bdev);
		}
		sim::disk_destroy(disk);
	}
}

// A bio that a stacking driver moves to another partition with bio_set_dev is remapped
// again for its new device, from the partition-relative sector the driver gives it.
gendisk *retarget_target;

void retarget_to_other_disk(bio *b)
{
	block_device *from = kapi_bio_bdev(b);
	kapi_bio_set_sector(b, kapi_bio_sector(b) - kapi_bdev_start_sect(from));
	kapi_bio_set_dev(b, sim::disk_bdev(retarget_target, 1));
	kapi_submit_bio_noacct(b);
}

TEST_F(BlockSubmit, SetDevClearsTheRemapSoTheNewPartitionOffsetIsAdded)
{
	static const block_device_operations retarget_fops = {retarget_to_other_disk, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	gendisk *source = sim::disk_create({.name = "sds", .sectors = 256, .partitions = {{100, 50}}});
	retarget_target = sim::disk_create({.name = "sdt", .first_minor = 16, .sectors = 256, .partitions = {{30, 50}}});
	kapi_disk_switch_fops(source, &retarget_fops);
	kapi_bdev_set_has_submit_bio(sim::disk_bdev(source, 1), 1);
	std::vector<unsigned char> data = pattern(512, 3);

	ASSERT_EQ(KAPI_BLK_STS_OK, sim::bdev_write(sim::disk_bdev(source, 1), 7, data.data(), data.size()));

	std::vector<sim::SeenBio> seen = sim::disk_seen_bios(retarget_target);
	ASSERT_EQ(1u, seen.size());
	EXPECT_EQ(37u, seen[0].sector);
	EXPECT_EQ(sim::disk_bdev(retarget_target, 1), seen[0].bdev);
	EXPECT_TRUE(sim::disk_seen_bios(source).empty());
	sim::disk_destroy(source);
	sim::disk_destroy(retarget_target);
}

struct FlagCase {
	const char *name;
	sim::DiskKind kind;
	bool switch_to_submit_bio; // the driver installs a table with a submit_bio
	bool whole_disk_flag;
	bool partition_flag;
};

void serve_through_mq(bio *b) { sim::blk_mq_submit_bio(b); }

const FlagCase flag_cases[] = {
	{"multi-queue disk as created", sim::DiskKind::multi_queue, false, false, false},
	{"bio-based disk as created", sim::DiskKind::bio_based, false, true, true},
	// Switching the table sets only the whole disk's flag; partitions keep theirs.
	{"multi-queue disk given a submit_bio", sim::DiskKind::multi_queue, true, true, false},
};

TEST_F(BlockSubmit, HasSubmitBioFollowsTheTableOnlyWhereItIsSet)
{
	static const block_device_operations switched_fops = {serve_through_mq, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	for (const FlagCase &c : flag_cases) {
		SCOPED_TRACE(c.name);
		gendisk *disk = sim::disk_create({.name = "sdf", .kind = c.kind, .partitions = {{64, 64}}});
		if (c.switch_to_submit_bio)
			kapi_disk_switch_fops(disk, &switched_fops);
		EXPECT_EQ(c.whole_disk_flag, kapi_bdev_has_submit_bio(sim::disk_bdev(disk, 0)) != 0);
		EXPECT_EQ(c.partition_flag, kapi_bdev_has_submit_bio(sim::disk_bdev(disk, 1)) != 0);
		kapi_disk_clear_has_submit_bio(disk);
		EXPECT_FALSE(kapi_bdev_has_submit_bio(sim::disk_bdev(disk, 0)));
		EXPECT_FALSE(kapi_bdev_has_submit_bio(sim::disk_bdev(disk, 1)));
		sim::disk_destroy(disk);
	}
}

// __submit_bio tests the flag, enters the queue and only then reads the table: a submitter
// stopped between calls the table switched meanwhile. A grace period waits for it (and lets
// it run on); one asleep inside the queue, waiting for a tag, is past the window.
std::atomic<int> through_switched{0};
void count_and_serve(bio *b)
{
	through_switched++;
	sim::blk_mq_submit_bio(b);
}

TEST_F(BlockSubmit, ASubmitterStoppedAfterItsFlagTestCallsTheTableSwitchedMeanwhile)
{
	static const block_device_operations first = {serve_through_mq, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	static const block_device_operations second = {count_and_serve, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
	gendisk *disk = sim::disk_create({.name = "sdh", .partitions = {{64, 64}}});
	kapi_disk_switch_fops(disk, &first);
	through_switched = 0;
	bio *b = kapi_bio_alloc(kapi_disk_part0(disk), 0, KAPI_REQ_OP_WRITE, KAPI_GFP_KERNEL, nullptr);
	{
		sim::SubmitterHold hold(disk, sim::HoldPoint::before_table);
		std::future<kapi_blk_status_t> done = sim::submit_bio_async(b, sim::task_create("writer"));
		hold.wait_held();
		kapi_disk_switch_fops(disk, &second);
		kapi_synchronize_submitters(); // returns only once the stopped submitter has read it
		kapi_disk_switch_fops(disk, &first);
		EXPECT_EQ(KAPI_BLK_STS_OK, done.get());
		EXPECT_EQ(1, through_switched.load());
	}
	kapi_bio_put(b);

	// Asleep for a tag: the grace period does not wait, the hold alone lets it go.
	b = kapi_bio_alloc(kapi_disk_part0(disk), 0, KAPI_REQ_OP_WRITE, KAPI_GFP_KERNEL, nullptr);
	{
		sim::SubmitterHold hold(disk, sim::HoldPoint::waiting_for_tag);
		std::future<kapi_blk_status_t> done = sim::submit_bio_async(b, sim::task_create("writer"));
		hold.wait_held();
		kapi_synchronize_submitters();
		EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::seconds(0)));
		hold.release();
		EXPECT_EQ(KAPI_BLK_STS_OK, done.get());
	}
	kapi_bio_put(b);
	sim::disk_destroy(disk);
}

// A reader preempted in its read-side section, after reading a disk's table: the grace period
// lets it run on, and returns only once it has left the section.
TEST_F(BlockSubmit, TheGracePeriodWaitsForAReadSideSectionBegunBeforeIt)
{
	gendisk *disk = sim::disk_create({.name = "sdr"});
	const block_device_operations *own = kapi_disk_fops(disk);
	std::atomic<bool> synchronized{false};
	sim::SubmitterHold hold(disk, sim::HoldPoint::table_read);
	std::future<bool> reader = std::async(std::launch::async, [&] {
		kapi_rcu_read_lock();
		const bool read_own = kapi_disk_fops(disk) == own; // stops here until the grace period
		const bool synchronized_meanwhile = synchronized;
		kapi_rcu_read_unlock();
		return read_own && !synchronized_meanwhile;
	});
	hold.wait_held();
	std::future<void> grace = std::async(std::launch::async, [&] {
		kapi_synchronize_submitters();
		synchronized = true;
	});
	EXPECT_TRUE(reader.get());
	grace.get();
	EXPECT_TRUE(synchronized);
	// Outside a section the table is read without stopping.
	EXPECT_EQ(kapi_disk_fops(disk), own);
	sim::disk_destroy(disk);
}

TEST_F(BlockSubmit, AsynchronousSubmissionRunsAsTheGivenTask)
{
	gendisk *disk = sim::disk_create({.name = "sdw"});
	sim::Task *writer = sim::task_create("writer");
	bio *b = kapi_bio_alloc(kapi_disk_part0(disk), 0, KAPI_REQ_OP_WRITE, KAPI_GFP_KERNEL, nullptr);

	EXPECT_EQ(KAPI_BLK_STS_OK, sim::submit_bio_async(b, writer).get());

	std::vector<sim::SeenBio> seen = sim::disk_seen_bios(disk);
	ASSERT_EQ(1u, seen.size());
	EXPECT_EQ(writer->pid, seen[0].pid);
	EXPECT_NE(sim::test_task()->pid, seen[0].pid);
	kapi_bio_put(b);
	sim::disk_destroy(disk);
}

// ---- Queue checks ----

TEST_F(BlockSubmit, BioBeyondTheEndOfAPartitionFailsWithTheKernelsMessage)
{
	gendisk *disk = sim::disk_create({.name = "sde", .sectors = 512, .partitions = {{64, 128}}});
	std::vector<unsigned char> data = pattern(1024, 9);

	EXPECT_EQ(KAPI_BLK_STS_IOERR, sim::bdev_write(sim::disk_bdev(disk, 1), 127, data.data(), data.size()));

	EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, "test: attempt to access beyond end of device"));
	EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, "sde1: rw=1, sector=127, nr_sectors = 2 limit=128"));
	EXPECT_TRUE(sim::disk_seen_bios(disk).empty());
	sim::disk_destroy(disk);
}

struct FlushCase {
	const char *name;
	bool write_cache;
	bool flush_supported;
	int result;
	std::size_t flushes_seen;
};

const FlushCase flush_cases[] = {
	{"write cache", true, true, 0, 1},
	{"no write cache: nothing to flush", false, true, 0, 0},
	{"cache that cannot be flushed", true, false, -KAPI_EOPNOTSUPP, 1},
};

TEST_F(BlockSubmit, IssueFlushReachesOnlyACacheAndReportsAnUnsupportedFlush)
{
	for (const FlushCase &c : flush_cases) {
		SCOPED_TRACE(c.name);
		gendisk *disk = sim::disk_create(
			{.name = "sdc", .write_cache = c.write_cache, .flush_supported = c.flush_supported});

		EXPECT_EQ(c.result, kapi_blkdev_issue_flush(kapi_disk_part0(disk)));

		EXPECT_EQ(c.flushes_seen, sim::disk_seen_bios(disk).size());
		sim::disk_destroy(disk);
	}
}

struct OperationCase {
	const char *name;
	unsigned int opf;
	bool supported; // the disk takes discards and write zeroes
	kapi_blk_status_t status;
};

const OperationCase operation_cases[] = {
	{"a flush operation is never a bio", KAPI_REQ_OP_FLUSH, true, BLK_STS_NOTSUPP},
	{"discard where supported", KAPI_REQ_OP_DISCARD, true, KAPI_BLK_STS_OK},
	{"discard where not supported", KAPI_REQ_OP_DISCARD, false, BLK_STS_NOTSUPP},
	{"write zeroes where supported", REQ_OP_WRITE_ZEROES, true, KAPI_BLK_STS_OK},
	{"write zeroes where not supported", REQ_OP_WRITE_ZEROES, false, BLK_STS_NOTSUPP},
	{"preflush on a read", KAPI_REQ_OP_READ | REQ_PREFLUSH, true, KAPI_BLK_STS_IOERR},
};

TEST_F(BlockSubmit, OperationsTheQueueDoesNotTakeEndAtSubmission)
{
	for (const OperationCase &c : operation_cases) {
		SCOPED_TRACE(c.name);
		gendisk *disk = sim::disk_create({.name = "sdo", .discard = c.supported, .write_zeroes = c.supported});
		const std::vector<unsigned char> data = pattern(4096, 3);
		sim::disk_raw_write(disk, 0, data.data(), data.size());
		bio *b = kapi_bio_alloc(kapi_disk_part0(disk), 0, c.opf, KAPI_GFP_KERNEL, nullptr);
		kapi_bio_reset_iter(b, 4096); // a discard carries a size but no pages

		EXPECT_EQ(c.status, sim::submit_bio_wait(b));

		EXPECT_EQ(c.status == KAPI_BLK_STS_OK ? 1u : 0u, sim::disk_seen_bios(disk).size());
		std::vector<unsigned char> after(data.size());
		sim::disk_raw_read(disk, 0, after.data(), after.size());
		// What a supported discard leaves is the disk's choice; the sim's disks read zeros.
		EXPECT_EQ(after, c.status == KAPI_BLK_STS_OK ? std::vector<unsigned char>(data.size(), 0) : data);
		kapi_bio_put(b);
		sim::disk_destroy(disk);
	}
}

// A bio without data splits like the block layer splits it: by its size alone.
TEST_F(BlockSubmit, ADiscardSplitsByItsSizeAlone)
{
	gendisk *disk = sim::disk_create({.name = "sdd"});
	bio_set *bs = kapi_bioset_create(4);
	bio *b = kapi_bio_alloc(kapi_disk_part0(disk), 0, KAPI_REQ_OP_DISCARD, KAPI_GFP_KERNEL, nullptr);
	kapi_bio_set_sector(b, 16);
	kapi_bio_reset_iter(b, 64 * 512);
	bio *front = kapi_bio_split(b, 24, KAPI_GFP_KERNEL, bs);
	ASSERT_NE(nullptr, front);
	EXPECT_EQ(16u, kapi_bio_sector(front));
	EXPECT_EQ(24u * 512, kapi_bio_size(front));
	EXPECT_EQ(40u, kapi_bio_sector(b));
	EXPECT_EQ(40u * 512, kapi_bio_size(b));
	EXPECT_DEATH(kapi_bio_for_each_segment(b, [](void *, const kapi_bio_segment *) { return 0; }, nullptr),
		     "segments of a bio that carries no data");
	kapi_bio_put(front);
	kapi_bio_put(b);
	kapi_bioset_destroy(bs);
	sim::disk_destroy(disk);
}

// ---- What a submit call may allocate ----

// A driver's submit call that takes one page, with the mode the case gives, and a bio from
// the given set, then ends its bio.
struct SubmitAllocation {
	const char *name;
	kapi_gfp_t gfp;
	bool from_fs_bio_set;
	const char *death; // the abort's message, or null when the call is allowed
};

const SubmitAllocation submit_allocations[] = {
	{"GFP_KERNEL", KAPI_GFP_KERNEL, false, "alloc_page with GFP_KERNEL in a bio's submission"},
	{"GFP_NOFS", KAPI_GFP_NOFS, false, "alloc_page with GFP_NOFS in a bio's submission"},
	{"GFP_NOIO", KAPI_GFP_NOIO, false, nullptr},
	{"GFP_NOWAIT", KAPI_GFP_NOWAIT, false, nullptr},
	{"GFP_ATOMIC", KAPI_GFP_ATOMIC, false, nullptr},
	{"fs_bio_set", KAPI_GFP_NOIO, true, "bio allocated from fs_bio_set inside submit_bio_noacct"},
};

const SubmitAllocation *allocation_case;
bio_set *driver_set;

void allocating_submit(bio *b)
{
	kapi_free_page(kapi_alloc_page(allocation_case->gfp));
	kapi_bio_put(kapi_bio_alloc(kapi_bio_bdev(b), 1, KAPI_REQ_OP_READ, KAPI_GFP_NOIO,
				    allocation_case->from_fs_bio_set ? nullptr : driver_set));
	kapi_bio_endio(b);
}

// Reclaim that may start I/O (or a bio from the pool every submitter shares) could wait
// for the very bio being submitted: the sim refuses them there, as lockdep and a hung
// machine would not until it is too late.
TEST_F(BlockSubmit, ASubmitCallMayOnlyAllocateWithoutStartingIo)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	static const block_device_operations allocating_fops = {allocating_submit, nullptr, nullptr, nullptr,
								nullptr, nullptr, nullptr};
	gendisk *disk = sim::disk_create({.name = "sdt", .kind = sim::DiskKind::bio_based});
	kapi_disk_switch_fops(disk, &allocating_fops);
	driver_set = kapi_bioset_create(4);
	auto submit = [disk] {
		sim::TaskScope as(sim::task_create("writer"));
		bio *b = kapi_bio_alloc(kapi_disk_part0(disk), 0, KAPI_REQ_OP_READ, KAPI_GFP_KERNEL, nullptr);
		const kapi_blk_status_t status = sim::submit_bio_wait(b);
		kapi_bio_put(b);
		return status;
	};
	for (const SubmitAllocation &c : submit_allocations) {
		SCOPED_TRACE(c.name);
		allocation_case = &c;
		if (c.death)
			EXPECT_DEATH(submit(), c.death);
		else
			EXPECT_EQ(submit(), KAPI_BLK_STS_OK);
	}
	// Outside a submit call every mode may be used.
	kapi_free_page(kapi_alloc_page(KAPI_GFP_KERNEL));
	kapi_bioset_destroy(driver_set);
	sim::completions_drain();
	sim::disk_destroy(disk);
}

// ---- What a submit call may wait for ----

// A driver's submit call that runs the case's steps on its bio, then ends it. Under memory
// pressure (pages fail) bios come from their sets' reserves: a submitter may hold one of a
// set at a time, unless it handed the first on (its pending list is the rescuer's). In the
// submission of a REQ_NOWAIT bio nothing may sleep: a lock is only tried, memory taken
// with GFP_NOWAIT.
struct SubmitWait {
	const char *name;
	bool nowait;   // the bio is REQ_NOWAIT
	bool pressure; // pages fail
	void (*steps)(bio *b);
	const char *death; // the abort's message, or null when the call is allowed
};

bio_set *first_set;
bio_set *second_set;
gendisk *lower;
kapi_semaphore_t submit_sem;
const SubmitWait *wait_case;

bio *reserve_bio(bio_set *bs)
{
	return kapi_bio_alloc(kapi_disk_part0(lower), 0, KAPI_REQ_OP_READ, KAPI_GFP_NOIO, bs);
}

const SubmitWait submit_waits[] = {
	{"two reserve bios of one set", false, true,
	 [](bio *) {
		 bio *held = reserve_bio(first_set);
		 kapi_bio_put(reserve_bio(first_set));
		 kapi_bio_put(held);
	 },
	 "a second bio from the reserve of bio set"},
	{"one reserve bio of each of two sets", false, true,
	 [](bio *) {
		 bio *held = reserve_bio(first_set);
		 kapi_bio_put(reserve_bio(second_set));
		 kapi_bio_put(held);
	 },
	 nullptr},
	{"a second reserve bio once the first is handed on", false, true,
	 [](bio *) {
		 bio *handed_on = reserve_bio(first_set);
		 kapi_bio_set_end_io(handed_on, kapi_bio_put);
		 kapi_submit_bio_noacct(handed_on);
		 kapi_bio_put(reserve_bio(first_set));
	 },
	 nullptr},
	{"two bios of one set without pressure", false, false,
	 [](bio *) {
		 bio *held = reserve_bio(first_set);
		 kapi_bio_put(reserve_bio(first_set));
		 kapi_bio_put(held);
	 },
	 nullptr},
	{"a sleeping lock for a REQ_NOWAIT bio", true, false,
	 [](bio *) {
		 kapi_down(&submit_sem);
		 kapi_up(&submit_sem);
	 },
	 "down may sleep in the submission of a REQ_NOWAIT bio"},
	{"a tried lock for a REQ_NOWAIT bio", true, false,
	 [](bio *) {
		 if (kapi_down_trylock(&submit_sem) == 0)
			 kapi_up(&submit_sem);
	 },
	 nullptr},
	{"a sleeping allocation for a REQ_NOWAIT bio", true, false,
	 [](bio *) { kapi_free_page(kapi_alloc_page(KAPI_GFP_NOIO)); },
	 "alloc_page may sleep in the submission of a REQ_NOWAIT bio"},
	{"GFP_NOWAIT for a REQ_NOWAIT bio", true, false,
	 [](bio *) { kapi_free_page(kapi_alloc_page(KAPI_GFP_NOWAIT)); },
	 nullptr},
	{"a sleeping lock for a bio that may wait", false, false,
	 [](bio *) {
		 kapi_down(&submit_sem);
		 kapi_up(&submit_sem);
	 },
	 nullptr},
};

void waiting_submit(bio *b)
{
	wait_case->steps(b);
	kapi_bio_endio(b);
}

TEST_F(BlockSubmit, ASubmitCallHoldsOneReserveBioPerSetAndANowaitOneSleepsNowhere)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	static const block_device_operations waiting_fops = {waiting_submit, nullptr, nullptr, nullptr,
							     nullptr, nullptr, nullptr};
	gendisk *disk = sim::disk_create({.name = "sdt", .kind = sim::DiskKind::bio_based});
	lower = sim::disk_create({.name = "sdu", .major = 8, .first_minor = 16});
	kapi_disk_switch_fops(disk, &waiting_fops);
	kapi_sema_init(&submit_sem, 1, "submit_sem");
	first_set = kapi_bioset_create(4);
	second_set = kapi_bioset_create(4);
	auto submit = [disk] {
		sim::TaskScope as(sim::task_create("writer"));
		bio *b = kapi_bio_alloc(kapi_disk_part0(disk), 0,
					KAPI_REQ_OP_WRITE | (wait_case->nowait ? KAPI_REQ_NOWAIT : 0u), KAPI_GFP_KERNEL, nullptr);
		sim::fail_allocations(sim::AllocKind::page, wait_case->pressure);
		const kapi_blk_status_t status = sim::submit_bio_wait(b);
		sim::fail_allocations(sim::AllocKind::page, false);
		kapi_bio_put(b);
		return status;
	};
	for (const SubmitWait &c : submit_waits) {
		SCOPED_TRACE(c.name);
		wait_case = &c;
		if (c.death)
			EXPECT_DEATH(submit(), c.death);
		else
			EXPECT_EQ(submit(), KAPI_BLK_STS_OK);
		sim::completions_drain();
	}
	// A set's reserve holds the bios it was made for; past them an allocation that may not
	// sleep fails instead of waiting.
	sim::fail_allocations(sim::AllocKind::page, true);
	std::vector<bio *> taken;
	for (int i = 0; i < 4; i++)
		taken.push_back(reserve_bio(first_set));
	EXPECT_EQ(kapi_bio_alloc(kapi_disk_part0(lower), 0, KAPI_REQ_OP_READ, KAPI_GFP_NOWAIT, first_set), nullptr);
	sim::fail_allocations(sim::AllocKind::page, false);
	for (bio *b : taken) {
		ASSERT_NE(b, nullptr);
		kapi_bio_put(b);
	}
	kapi_bioset_destroy(first_set);
	kapi_bioset_destroy(second_set);
	sim::disk_destroy(disk);
	sim::disk_destroy(lower);
}

} // namespace
