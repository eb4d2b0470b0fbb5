// snapshot_disk_test.cpp: the snapshot devices: numbering and its limit, the block major's
// registration, who may open a device, the multipathd rate limit, the account of openers
// that a busy shutdown prints, shutdown and removal, and closes that come late.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/snapshot_disk.h"
#include "driver/session.h"
#include "sim/sim.h"

namespace {

// The number is written out here, so the checks of disk->major and the opens by MKDEV compare the
// driver with a fixed value.
constexpr unsigned CLONE_MAJOR = 121;
// Matches the major and first minor that SetUp gives the origin disk; the failed-creation lines
// print it as (8,0).
constexpr kapi_dev_t ORIGIN = MKDEV(8, 0);

std::string info(const std::string &text) { return "zsv: INFO: " + text; }
std::string error(const std::string &text) { return "zsv: ERROR: " + text; }

// Matches on a substring and keeps log order, so comparing the result with a vector checks the
// text, the number and the order of the lines at once. The fragment "ERROR" picks out what error()
// builds.
std::vector<std::string> lines_with(const std::string &fragment)
{
	std::vector<std::string> out;
	for (const sim::LogLine &line : sim::log_lines())
		if (line.text.find(fragment) != std::string::npos)
			out.push_back(line.text);
	return out;
}

// Runs the snapshot device code without loading the module or starting a session: SetUp calls
// clone_init itself and hands blkdev_clone a bare cow_session. Tests act as different tasks
// through create, open_as and close_as, because the driver looks at the current task when it
// creates, opens and closes a device. Files still open at the end of a test belong to the fixture,
// and the final sim::reset turns anything left behind into a failure.
class CloneTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::reset();
		ASSERT_EQ(clone_init(), 0);
		origin_ = sim::disk_create({.name = "sda", .major = 8, .first_minor = 0, .sectors = 8192});
		cs_ = alloc_cow_session();
		ASSERT_NE(cs_, nullptr);
		// No session start runs here, so the origin is filled in by hand; the replica is later
		// expected to carry the same bdev.
		cs_->bdev = sim::disk_bdev(origin_);
		starter_ = sim::task_create("zsvctl");
	}
	void TearDown() override
	{
		for (file *f : open_files_)
			kapi_bdev_fput(f);
		// The lookup comes first because blkdev_unclone logs an error for a number that has no
		// replica. Number 0 is skipped, as numbering starts at 1.
		for (int id = 1; id < ZSV_MAX_REPLICAS; id++)
			if (get_blkdev_replica(id))
				blkdev_unclone(id);
		clone_exit();
		// Freed after the replicas are gone, since each of them keeps a pointer to this session.
		kapi_kfree(cs_);
		EXPECT_EQ(sim::reset(), "") << "the snapshot devices left something behind";
	}

	// A snapshot device created by the starter task.
	int create()
	{
		// The creating task is recorded as the replica's owner, and later opens are judged against
		// it.
		sim::TaskScope as(starter_);
		return blkdev_clone(ORIGIN, cs_);
	}
	// Opens zsv<id> as task; the error, or 0 with the file kept for the fixture to close.
	long open_as(sim::Task *task, int id, file **out = nullptr)
	{
		sim::TaskScope as(task);
		file *f = nullptr;
		long err = kapi_bdev_open_by_dev(MKDEV(CLONE_MAJOR, id), &f);
		if (err == 0) {
			// Successful opens alone are kept, so TearDown has exactly one put to make for each
			// file still listed.
			open_files_.push_back(f);
			if (out)
				*out = f;
		}
		return err;
	}
	void close_as(sim::Task *task, file *f)
	{
		sim::TaskScope as(task);
		// Taken off the list before the put; otherwise TearDown would put the same file a second
		// time.
		std::erase(open_files_, f);
		kapi_bdev_fput(f);
	}

	gendisk *origin_ = nullptr;
	cow_session *cs_ = nullptr;
	sim::Task *starter_ = nullptr;
	std::vector<file *> open_files_;
};

TEST_F(CloneTest, NumbersAreTheLowestFreeOnes)
{
	EXPECT_EQ(next_replica(), 1);
	ASSERT_EQ(create(), 1);
	ASSERT_EQ(create(), 2);
	ASSERT_EQ(create(), 3);
	EXPECT_EQ(next_replica(), 4);
	// Leaves 1 and 3 in use, so the next number is the gap at 2 and not 4.
	blkdev_unclone(2);
	EXPECT_EQ(get_blkdev_replica(2), nullptr);
	EXPECT_EQ(next_replica(), 2);
	EXPECT_EQ(create(), 2);

	blkdev_replica *r = get_blkdev_replica(3);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->cs, cs_);
	EXPECT_EQ(r->dev, ORIGIN);
	EXPECT_EQ(r->bdev, cs_->bdev);
	EXPECT_EQ(r->nr_sects, 8192u);
	// The owner is the pid of the task that create() runs as, not that of the test thread.
	EXPECT_EQ(r->owner, starter_->pid);
	ASSERT_NE(r->disk, nullptr);
	EXPECT_EQ(r->disk->disk_name, "zsv3");
	EXPECT_EQ(r->disk->major, CLONE_MAJOR);
	EXPECT_EQ(r->disk->first_minor, 3u);
	// The disk and its replica point at each other; clone_open_blkdev refuses a disk whose private
	// data is something else.
	EXPECT_EQ(kapi_disk_private(r->disk), r);
}

TEST_F(CloneTest, LookupsOutsideTheTableFindNothing)
{
	ASSERT_EQ(create(), 1);
	// 2 and 255 are numbers a device could have but none has here; -1, 256 and 100000 lie outside
	// the range given out, and 0 is never assigned.
	for (int id : {-1, 0, 2, 255, 256, 100000})
		EXPECT_EQ(get_blkdev_replica(id), nullptr) << id;
}

TEST_F(CloneTest, The256thDeviceIsRefused)
{
	// Numbers 1 to 255 can all be in use at once; the creation after them is the one that must
	// fail.
	for (int id = 1; id <= 255; id++)
		ASSERT_EQ(create(), id);
	// With no number free, next_replica returns 256, one past the last usable number, rather than
	// a negative error.
	EXPECT_EQ(next_replica(), 256);
	sim::clear_log();
	EXPECT_EQ(create(), -KAPI_EBUSY);
	// The specific cause is logged first, then the line common to failed creations.
	EXPECT_EQ(lines_with("ERROR"), (std::vector<std::string>{error("max 256 writers supported"),
							       error("could not create new replica for device (8,0).")}));
	file *f = nullptr;
	EXPECT_NE(kapi_bdev_open_by_dev(MKDEV(CLONE_MAJOR, 256), &f), 0) << "a disk was created anyway";
}

TEST_F(CloneTest, MajorIsRegisteredWhileADeviceExists)
{
	ASSERT_EQ(create(), 1);
	// Registering the same major under another name serves as the probe: -KAPI_EBUSY means the
	// driver still holds it.
	EXPECT_EQ(kapi_register_blkdev(CLONE_MAJOR, "probe"), -KAPI_EBUSY);
	blkdev_unclone(1);
	ASSERT_EQ(kapi_register_blkdev(CLONE_MAJOR, "probe"), 0) << "the last removal kept the major";
	kapi_unregister_blkdev(CLONE_MAJOR, "probe");
}

TEST_F(CloneTest, MajorThatCannotBeRegisteredFailsTheCreation)
{
	ASSERT_EQ(kapi_register_blkdev(CLONE_MAJOR, "someone"), 0);
	// The result is a plain -1, not the -KAPI_EBUSY that the registration itself returns.
	EXPECT_EQ(create(), -1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, error("could not register clone device driver.")));
	kapi_unregister_blkdev(CLONE_MAJOR, "someone");
	// The failed attempt used up no number, so the first device is still 1.
	EXPECT_EQ(create(), 1);
}

TEST_F(CloneTest, FailedFirstCreationUnregistersAndTheNextOneSucceeds)
{
	// extra_line does two jobs: it is the additional log line expected, and it picks the
	// allocation to fail, the first when null and the second otherwise. A case for a later
	// allocation needs a field of its own.
	struct Case {
		const char *what;
		sim::AllocKind kind;
		const char *extra_line; // logged before the common line, or null
	};
	const Case cases[] = {
		{"replica", sim::AllocKind::kmalloc, nullptr},
		{"disk", sim::AllocKind::kmalloc, "clone_setup: failed to alloc_disk"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		sim::clear_log();
		// The replica is the first allocation of a creation, the disk the second.
		sim::fail_nth_allocation(c.extra_line ? 2 : 1, c.kind);
		EXPECT_EQ(create(), -KAPI_ENOMEM);
		std::vector<std::string> expected;
		if (c.extra_line)
			expected.push_back(error(c.extra_line));
		expected.push_back(error("could not create new replica for device (8,0)."));
		EXPECT_EQ(lines_with("ERROR"), expected);
		EXPECT_EQ(get_blkdev_replica(1), nullptr);
		// The major is registered before the allocations that fail here, so a failed first
		// creation has to give it back. The probe shows that it did.
		ASSERT_EQ(kapi_register_blkdev(CLONE_MAJOR, "probe"), 0) << "the major stayed registered";
		kapi_unregister_blkdev(CLONE_MAJOR, "probe");
		ASSERT_EQ(create(), 1);
		// Removes the device so that the next case is again a first creation, with the major
		// unregistered.
		blkdev_unclone(1);
	}
}

TEST_F(CloneTest, DiskThatCannotBeAddedFailsWithTheKernelsError)
{
	// Counted before the creation, so an equal count afterwards shows that the error path freed
	// what it had allocated.
	unsigned long before = sim::live_objects().kmalloc;
	sim::fail_disk_add(-KAPI_ENOSPC);
	EXPECT_EQ(create(), -KAPI_ENOSPC);
	EXPECT_EQ(lines_with("ERROR"), std::vector<std::string>{error("could not create new replica for device (8,0).")});
	EXPECT_EQ(get_blkdev_replica(1), nullptr);
	EXPECT_EQ(sim::live_objects().kmalloc, before) << "the replica was not freed";
	// The injected disk error applies to one add, so this creation goes through and gets the
	// number the failed one gave up.
	EXPECT_EQ(create(), 1);
}

TEST_F(CloneTest, OnlyTheStartersTreeMayOpen)
{
	ASSERT_EQ(create(), 1);
	sim::Task *child = sim::task_create("mount", starter_);
	sim::Task *grandchild = sim::task_create("mount.ext4", child);
	sim::Task *stranger = sim::task_create("udisksd");
	// Under ptrace the tracer is the parent; where a task comes from is what counts.
	sim::Task *traced_child = sim::task_create("mount-traced", starter_);
	// traced_child comes from the starter but has a stranger as its tracer, and may open;
	// traced_stranger is the reverse, traced from inside the tree, and may not. A check that
	// followed the tracer would get both wrong.
	sim::ptrace_attach(traced_child, stranger);
	sim::Task *traced_stranger = sim::task_create("blkid");
	sim::ptrace_attach(traced_stranger, child);
	struct Case {
		sim::Task *task;
		long result;
	};
	const Case cases[] = {{starter_, 0},
			      {child, 0},
			      {grandchild, 0},
			      {traced_child, 0},
			      {stranger, -KAPI_EACCES},
			      {traced_stranger, -KAPI_EACCES},
			      {sim::init_task(), -KAPI_EACCES}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.task->comm);
		sim::clear_log();
		EXPECT_EQ(open_as(c.task, 1), c.result);
		std::vector<std::string> expected;
		if (c.result)
			expected.push_back(info("denying open on pid: " + std::to_string(c.task->pid) + ", comm: " + c.task->comm));
		EXPECT_EQ(lines_with("denying"), expected);
	}
	// Four of the seven cases open the device and their files stay open in the fixture; the three
	// refused opens must not be counted.
	EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 4);
}

TEST_F(CloneTest, MultipathdRefusalsAreLoggedOnceIn51)
{
	ASSERT_EQ(create(), 1);
	sim::Task *multipathd = sim::task_create("multipathd");
	sim::Task *other = sim::task_create("blkid");
	// With one line in 51, tries 1 and 52 are logged, so 52 tries give two lines. The blkid tries
	// in between are logged every time and must not advance the multipathd count.
	for (int probe = 0; probe < 52; probe++) {
		ASSERT_EQ(open_as(multipathd, 1), -KAPI_EACCES);
		ASSERT_EQ(open_as(other, 1), -KAPI_EACCES);
	}
	std::string multipathd_line = info("denying open on pid: " + std::to_string(multipathd->pid) + ", comm: multipathd");
	std::string other_line = info("denying open on pid: " + std::to_string(other->pid) + ", comm: blkid");
	EXPECT_EQ(lines_with("comm: multipathd"), std::vector<std::string>(2, multipathd_line));
	EXPECT_EQ(lines_with("comm: blkid"), std::vector<std::string>(52, other_line));
}

TEST_F(CloneTest, BusyShutdownNamesItsUsersOldestFirst)
{
	ASSERT_EQ(create(), 1);
	sim::Task *mounter = sim::task_create("mount", starter_);
	sim::Task *reader = sim::task_create("dd", starter_);
	file *a = nullptr, *b = nullptr;
	// The starter opens and closes twice: no record of it remains.
	ASSERT_EQ(open_as(starter_, 1, &a), 0);
	ASSERT_EQ(open_as(starter_, 1, &b), 0);
	close_as(starter_, a);
	close_as(starter_, b);
	ASSERT_EQ(open_as(mounter, 1), 0);
	ASSERT_EQ(open_as(reader, 1), 0);
	ASSERT_EQ(open_as(reader, 1), 0);
	sim::clear_log();

	// Three users are open but two lines follow: one for mount with count 1 and one for dd with
	// count 2, in the order in which the tasks first opened.
	EXPECT_EQ(blkdev_shutdown(1), -KAPI_EBUSY);
	const std::vector<std::string> expected = {
		info("Shutdown request 1 on zsv1 with 3 users and 0 yfo users."),
		info("DEVICE USER: 0," + std::to_string(mounter->pid) + ",mount : 1"),
		info("DEVICE USER: 0," + std::to_string(reader->pid) + ",dd : 2"),
	};
	EXPECT_EQ(lines_with("INFO"), expected);
	EXPECT_NE(get_blkdev_replica(1)->disk, nullptr);
	EXPECT_EQ(open_as(starter_, 1), 0) << "a busy device must stay usable";
}

TEST_F(CloneTest, CloseByAnotherTaskLeavesTheOpenersRecord)
{
	ASSERT_EQ(create(), 1);
	sim::Task *mounter = sim::task_create("mount", starter_);
	sim::Task *unmounter = sim::task_create("umount", starter_);
	file *f = nullptr;
	ASSERT_EQ(open_as(mounter, 1, &f), 0);
	// The device's user count drops to 0, but records are matched by the closing task, so the one
	// for mount stays with count 1.
	close_as(unmounter, f);
	ASSERT_EQ(open_as(starter_, 1), 0); // keeps the device busy
	sim::clear_log();
	EXPECT_EQ(blkdev_shutdown(1), -KAPI_EBUSY);
	// The two figures differ on purpose: one user is left on the device, while two records are
	// printed, the stale one first.
	const std::vector<std::string> expected = {
		info("Shutdown request 1 on zsv1 with 1 users and 0 yfo users."),
		info("DEVICE USER: 0," + std::to_string(mounter->pid) + ",mount : 1"),
		info("DEVICE USER: 0," + std::to_string(starter_->pid) + ",zsvctl : 1"),
	};
	EXPECT_EQ(lines_with("INFO"), expected);
}

TEST_F(CloneTest, UsersOfEveryDeviceArePrintedAndTheCountGrows)
{
	ASSERT_EQ(create(), 1);
	ASSERT_EQ(create(), 2);
	sim::Task *mounter = sim::task_create("mount", starter_);
	ASSERT_EQ(open_as(mounter, 2), 0);
	ASSERT_EQ(open_as(starter_, 1), 0);
	// This request is counted too, which is why the one checked below is number 2.
	EXPECT_EQ(blkdev_shutdown(1), -KAPI_EBUSY);
	sim::clear_log();
	EXPECT_EQ(blkdev_shutdown(1), -KAPI_EBUSY);
	// The records are shared by the devices: a shutdown of zsv1, which has one user, also prints
	// mount, which holds zsv2.
	const std::vector<std::string> expected = {
		info("Shutdown request 2 on zsv1 with 1 users and 0 yfo users."),
		info("DEVICE USER: 0," + std::to_string(mounter->pid) + ",mount : 1"),
		info("DEVICE USER: 0," + std::to_string(starter_->pid) + ",zsvctl : 1"),
	};
	EXPECT_EQ(lines_with("INFO"), expected);
}

// A snapshot left mounted: the stop is retried for as long as it stays so, and the log
// must not get a line for every try.
TEST_F(CloneTest, RepeatedBusyShutdownsAreLoggedAtFirstThenOnceIn60)
{
	ASSERT_EQ(create(), 1);
	sim::Task *mounter = sim::task_create("mount", starter_);
	ASSERT_EQ(open_as(mounter, 1), 0);
	sim::clear_log();
	for (int request = 1; request <= 130; request++)
		ASSERT_EQ(blkdev_shutdown(1), -KAPI_EBUSY);
	std::vector<std::string> expected;
	// Requests 1 to 5 are logged, then the multiples of 60, which gives 7 lines for 130 requests.
	for (int request : {1, 2, 3, 4, 5, 60, 120})
		expected.push_back(info("Shutdown request " + std::to_string(request) + " on zsv1 with 1 users and 0 yfo users."));
	EXPECT_EQ(lines_with("Shutdown request"), expected);
	// There is a single opener, so each logged request brings one user line and the two counts are
	// equal.
	EXPECT_EQ(lines_with("DEVICE USER").size(), expected.size()) << "the users go with each logged request";
}

TEST_F(CloneTest, DumpWithoutABufferSaysSo)
{
	ASSERT_EQ(create(), 1);
	ASSERT_EQ(open_as(starter_, 1), 0);
	sim::clear_log();
	// Switched on after the device and the opener's record exist, so the shutdown is what runs out
	// of memory. It must still answer busy.
	sim::fail_allocations(sim::AllocKind::kmalloc, true);
	EXPECT_EQ(blkdev_shutdown(1), -KAPI_EBUSY);
	sim::fail_allocations(sim::AllocKind::kmalloc, false);
	EXPECT_EQ(lines_with("zsv:"), (std::vector<std::string>{info("Shutdown request 1 on zsv1 with 1 users and 0 yfo users."),
								 error("Could not allocate buffer to print device users!")}));
}

TEST_F(CloneTest, OpenerRecordThatCannotBeAllocatedStillOpens)
{
	ASSERT_EQ(create(), 1);
	sim::clear_log();
	sim::fail_allocations(sim::AllocKind::kmalloc, true);
	long err = open_as(starter_, 1);
	sim::fail_allocations(sim::AllocKind::kmalloc, false);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(lines_with("ERROR"),
		  std::vector<std::string>{error("Could not create device_user for user: 0," + std::to_string(starter_->pid) + ",zsvctl")});
	// The user count does not depend on the record: the device stays busy for a shutdown even when
	// its opener cannot be listed.
	EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 1);
}

TEST_F(CloneTest, ShutdownWithOnlyYfoOpenersDeletesTheDisk)
{
	ASSERT_EQ(create(), 1);
	sim::Task *agent = sim::task_create("yfo_agent", starter_);
	file *f = nullptr;
	ASSERT_EQ(open_as(agent, 1, &f), 0);
	// This opener is counted in users_yfo, and that count does not hold back a shutdown.
	EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users_yfo), 1);
	EXPECT_EQ(blkdev_shutdown(1), 0);
	// Shutdown takes away the disk but leaves the replica in the table until blkdev_unclone, so a
	// late close can still find it.
	EXPECT_EQ(get_blkdev_replica(1)->disk, nullptr);
	EXPECT_NE(open_as(starter_, 1), 0) << "the disk was not deleted";
	sim::clear_log();
	close_as(agent, f);
	EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users_yfo), 0) << "the late close did not reach its replica";
	EXPECT_TRUE(sim::log_lines().empty());
}

TEST_F(CloneTest, NoOpenSucceedsOnceAShutdownHasDecidedToDelete)
{
	constexpr int OPENERS = 4;
	std::vector<sim::Task *> openers;
	for (int i = 0; i < OPENERS; i++)
		openers.push_back(sim::task_create("mount", starter_));
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		ASSERT_EQ(create(), 1);
		// The threads read r->disk through this pointer after the shutdown too; the replica stays
		// until blkdev_unclone at the end of the round.
		blkdev_replica *r = get_blkdev_replica(1);
		std::atomic<int> opens{0};
		std::atomic<int> detached_while_open{0};
		{
			std::vector<std::unique_ptr<sim::TaskThread>> threads;
			for (sim::Task *task : openers) {
				// Opens and closes until the disk is gone. While an ordinary opener holds the
				// device, no shutdown may have taken its disk away.
				threads.push_back(std::make_unique<sim::TaskThread>(task, [&] {
					file *f = nullptr;
					// The loop ends at the first open that fails, which happens once the shutdown
					// has removed the disk.
					while (kapi_bdev_open_by_dev(MKDEV(CLONE_MAJOR, 1), &f) == 0) {
						opens++;
						// Read while this thread holds the device open. The load is atomic because
						// the shutdown on the test's thread may clear the pointer at the same
						// moment.
						if (!__atomic_load_n(&r->disk, __ATOMIC_SEQ_CST))
							detached_while_open++;
						kapi_bdev_fput(f);
					}
				}));
			}
			// Waits for four opens in total, not one per thread, so that the shutdown competes
			// with openers already at work.
			while (opens.load() < OPENERS)
				std::this_thread::yield();
			// Returns busy while an opener holds the device, so it is repeated until it meets a
			// moment without users.
			while (blkdev_shutdown(1) != 0)
				std::this_thread::yield();
		}
		EXPECT_EQ(detached_while_open.load(), 0) << "an open got through to a disk being deleted";
		EXPECT_EQ(atomic_read(&r->users), 0);
		blkdev_unclone(1);
	}
}

TEST_F(CloneTest, ShutdownTwiceOfAnUnusedDevice)
{
	ASSERT_EQ(create(), 1);
	EXPECT_EQ(blkdev_shutdown(1), 0);
	EXPECT_EQ(blkdev_shutdown(1), 0);
	// The second request finds no disk and still succeeds, and sd counts both requests.
	EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->sd), 2);
	blkdev_unclone(1);
	// A number without a replica counts as already shut down: the result is 0, not an error, for
	// out-of-range numbers as well.
	for (int id : {-5, 0, 1, 256})
		EXPECT_EQ(blkdev_shutdown(id), 0) << id;
}

TEST_F(CloneTest, RemovalOfAMissingNumberIsLogged)
{
	ASSERT_EQ(create(), 1);
	for (int id : {-1, 0, 7, 256}) {
		sim::clear_log();
		blkdev_unclone(id);
		// Appended rather than "[" + std::to_string(id): GCC 12 optimising that insertion at
		// the front of a temporary string reports a false -Wrestrict overlap.
		std::string missing = "[";
		missing += std::to_string(id) + "] not found in replicas";
		EXPECT_EQ(lines_with("zsv:"), std::vector<std::string>{error(missing)});
	}
	// None of the failed removals may disturb the one device that exists.
	EXPECT_NE(get_blkdev_replica(1), nullptr);
}

TEST_F(CloneTest, LateCloseDoesNotTouchTheDeviceThatReusedTheNumber)
{
	ASSERT_EQ(create(), 1);
	sim::Task *agent = sim::task_create("yfo_agent", starter_);
	file *old_file = nullptr;
	ASSERT_EQ(open_as(agent, 1, &old_file), 0);
	ASSERT_EQ(blkdev_shutdown(1), 0);
	blkdev_unclone(1);
	ASSERT_EQ(create(), 1);
	// Gives the new device a count of 1, so a late close wrongly credited to it would show up as
	// 0.
	ASSERT_EQ(open_as(agent, 1), 0);
	sim::clear_log();
	// old_file belongs to the first device's disk, while number 1 now names another replica.
	// Matching by number alone would pick the wrong one.
	close_as(agent, old_file);
	EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users_yfo), 1);
	EXPECT_EQ(lines_with("zsv:"), std::vector<std::string>{info("Close without clone!")});
}

TEST_F(CloneTest, OpensOfDisksThatAreNotTheReplicasAreRefused)
{
	ASSERT_EQ(create(), 1);
	// clone_open_blkdev is called directly with hand-made disks, since opening by device number
	// would not lead to them. stale_disk has the numbers of zsv1 but is a different gendisk.
	gendisk *real = get_blkdev_replica(1)->disk;
	gendisk unknown_number;
	unknown_number.major = CLONE_MAJOR;
	unknown_number.first_minor = 9;
	gendisk other_major;
	other_major.major = 8;
	other_major.first_minor = 1;
	gendisk stale_disk;
	stale_disk.major = CLONE_MAJOR;
	stale_disk.first_minor = 1;
	struct Case {
		const char *what;
		gendisk *disk;
		void *private_data;
		int result;
		std::string line;
	};
	const Case cases[] = {
		{"number without replica", &unknown_number, nullptr, -KAPI_ENODEV, info("Open without clone!")},
		{"other major", &other_major, nullptr, -KAPI_ENODEV, info("Open without clone!")},
		{"disk no longer the replica's", &stale_disk, nullptr, -KAPI_ERESTARTSYS, info("Open where disk do not match!")},
		{"private data not the replica", real, &unknown_number, -1, error("Open where clone does not match!")},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The last case changes the private data of the real disk, which must be put back before
		// the replica is used again.
		void *kept = kapi_disk_private(c.disk);
		if (c.private_data)
			kapi_disk_set_private(c.disk, c.private_data);
		sim::clear_log();
		int result;
		{
			// The starter is allowed to open, so a refusal here comes from the disk check and not
			// from the check on tasks.
			sim::TaskScope as(starter_);
			result = clone_open_blkdev(c.disk, 1);
		}
		kapi_disk_set_private(c.disk, kept);
		EXPECT_EQ(result, c.result);
		EXPECT_EQ(lines_with("zsv:"), std::vector<std::string>{c.line});
	}
	EXPECT_EQ(atomic_read(&get_blkdev_replica(1)->users), 0);
}

TEST_F(CloneTest, ClosesWithoutDiskOrReplicaChangeNothing)
{
	gendisk orphan;
	orphan.major = CLONE_MAJOR;
	orphan.first_minor = 1;
	sim::clear_log();
	clone_close_blkdev_void(nullptr);
	// Number 1 was never created in this test, so the lookup finds no replica; both calls must
	// return after logging one line.
	clone_close_blkdev_void(&orphan);
	EXPECT_EQ(lines_with("zsv:"), (std::vector<std::string>{error("close without disk!"), info("Close without clone!")}));
}

TEST_F(CloneTest, EveryIoctlThatReachesTheDriverIsRefusedAsUnknown)
{
	ASSERT_EQ(create(), 1);
	block_device *bdev = kapi_disk_part0(get_blkdev_replica(1)->disk);
	for (unsigned cmd : {0u, 0x2285u /* SG_IO */, 0x5331u /* CDROM_GET_CAPABILITY */, 0xffffffffu})
		EXPECT_EQ(clone_ioctl(bdev, 1, cmd, 0x1000), -KAPI_ENOTTY) << cmd;
	// The log is not cleared after create(), so this also shows that a normal creation logs
	// nothing.
	EXPECT_TRUE(sim::log_lines().empty());
}

TEST_F(CloneTest, UnloadFreesRecordsOfUnmatchedOpens)
{
	ASSERT_EQ(create(), 1);
	sim::Task *mounter = sim::task_create("mount", starter_);
	sim::Task *unmounter = sim::task_create("umount", starter_);
	file *f = nullptr;
	ASSERT_EQ(open_as(mounter, 1, &f), 0);
	close_as(unmounter, f);
	blkdev_unclone(1);
	// Taken after the device is removed, so the record for mount, which no close matched, is still
	// in the count: removing a device does not free it.
	unsigned long before = sim::live_objects().kmalloc;
	clone_exit();
	// Exactly one allocation goes, the leftover record; the session itself is still allocated and
	// remains counted.
	EXPECT_EQ(sim::live_objects().kmalloc, before - 1);
	// A second exit must find nothing more to free; TearDown calls clone_exit yet again.
	clone_exit();
	EXPECT_EQ(sim::live_objects().kmalloc, before - 1);
}

} // namespace
