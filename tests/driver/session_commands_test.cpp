// session_commands_test.cpp: the session and thread commands as a client issues them: the
// refusals of a start and what each leaves behind, the session limit, backing-file names
// in use, stop of unknown ids, the IO-thread commands (wait, no-thread shutdown, surplus
// and badly lent threads) and records that cannot be copied in.
#include "snapshot_client.h"

#include <functional>

#include "driver/change_tracking.h"
#include "driver/module_state.h"
#include "driver/interposer.h"

namespace snaptest {
namespace {

// Issues the session and thread commands to the driver and checks three things after each: the
// answer, the logged messages, and what remains in the session list and on the origin device. A
// test begins with one unmounted disk, (8,0), and has to mount it before a start can succeed. The
// refusal table runs on that bare disk, while the IO-thread tests build on a session 1 that is
// already running without a thread. Sessions are counted through the driver's own count command,
// so the number is the one a client would see.
class Commands : public SnapshotFixture {
protected:
	void SetUp() override
	{
		SnapshotFixture::SetUp();
		disk_ = make_disk("sdb", 8, 4096);
		origin_ = sim::disk_bdev(disk_);
	}

	int session_count()
	{
		// Stays -1 if the command writes nothing back, so an unanswered query cannot pass for zero
		// sessions.
		int count = -1;
		command(ZSV_GetZVListCount, &count);
		return count;
	}

	gendisk *disk_ = nullptr;
	block_device *origin_ = nullptr;
};

TEST_F(Commands, VersionOneStartIsRefusedWithoutReadingItsRecord)
{
	// The address cannot be read, so copying the record in would fail; getting the version answer
	// -255 instead shows that the refusal comes first.
	EXPECT_EQ(command(ZSV_StartZV, reinterpret_cast<void *>(sim::bad_user_address())), -255);
	EXPECT_TRUE(logged_error("The zesvane or yfo-agent making this snapshot request is out of date. Please "
				 "update to the latest version."));
}

// A row spoils the start in one place: either prepare leaves the device unfit or alter breaks the
// request, while the other one is neutral (mounted or unchanged). The expected error then has a
// single cause.
struct RefusalCase {
	const char *name;
	std::function<void(block_device *)> prepare;    // the device's state
	std::function<void(snap_shot_request &)> alter; // the request
	std::vector<std::string> errors;                // logged, "(8,0)" being the device
	bool keeps_tracking = false; // its change-tracking record was started before the refusal
};

class StartRefusals : public Commands, public ::testing::WithParamInterface<RefusalCase> {};

// The request is built as an ordinary one for the origin and altered afterwards, so alter has the
// last word on each field it touches.
TEST_P(StartRefusals, NothingIsLeftBehind)
{
	const RefusalCase &c = GetParam();
	c.prepare(origin_);
	snap_shot_request request = request_for(origin_, USER_SPACE_FILE | CTS, "/var/snap");
	c.alter(request);
	EXPECT_EQ(command(ZSV_StartZV2, &request), -1);
	// Only the listed messages are looked for; further log lines do not fail a row.
	for (const std::string &error : c.errors)
		EXPECT_TRUE(logged_error(error)) << error;
	EXPECT_EQ(request.active_sessions, 0);
	EXPECT_EQ(session_count(), 0);
	EXPECT_EQ(origin_->bd_openers.load(), 0) << "the device is not left open";
	// Compares the two counts instead of expecting a number: a start refused before the freeze
	// gives 0 and 0, and one refused after it must have thawed as often as it froze.
	EXPECT_EQ(origin_->freezes.load(), origin_->thaws.load()) << "the device is not left frozen";
	EXPECT_EQ(list_empty(&ct_list_head), !c.keeps_tracking);
}

const auto mounted = [](block_device *bdev) { sim::mount(bdev, kBlock); };
const auto unchanged = [](snap_shot_request &) {};
// Has the origin's number written into it, so a row that changes major or minor needs its own
// text, as the (7,1048576) row does.
const char kCouldNotCreate[] = "could not create new session for device:(8,0).";

// The row's name becomes the suffix of the test's name, which googletest requires to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
	Table, StartRefusals,
	::testing::Values(
		RefusalCase{"snapshot_device", mounted, [](snap_shot_request &r) { r.major = ZSV_CLONE_MAJOR; },
			    {"Can not take snapshot of Zesvane Device!"}},
		RefusalCase{"not_mounted", [](block_device *) {}, unchanged,
			    {"please check that the device (8,0) is mounted!", kCouldNotCreate}},
		RefusalCase{"held_by_no_file_system", [](block_device *b) { sim::hold(b, "md0"); }, unchanged,
			    {"device (8,0) is held by something other than a mounted file system.", kCouldNotCreate}},
		RefusalCase{"shared_by_file_systems_of_a_type", [](block_device *b) { sim::mount_shared(b); }, unchanged,
			    {"device (8,0) is shared by several file systems, whose block size is not known.", kCouldNotCreate}},
		RefusalCase{"block_larger_than_a_page", [](block_device *b) { sim::mount(b, 8192); }, unchanged,
			    {"block size 8192 of device (8,0) is not supported: it must be a power of two from 512 to "
			     "4096.",
			     kCouldNotCreate}},
		RefusalCase{"zoned_device",
			    [](block_device *b) {
				    // Mounted as well, or the start would already be refused for the missing
				    // mount.
				    sim::mount(b, kBlock);
				    b->bd_disk->zoned = true;
			    },
			    unchanged, {"device (8,0) is a zoned device, which cannot be snapshotted.", kCouldNotCreate}},
		RefusalCase{"no_such_device", mounted, [](snap_shot_request &r) { r.minor = 99; },
			    {"could not get block device info for (8,99), please check that the device is mounted: -6"}},
		// Both would wrap into 8:0, the mounted origin, if the minor spilled into the major.
		RefusalCase{"minor_wider_than_twenty_bits", mounted,
			    [](snap_shot_request &r) {
				    r.major = 7;
				    // 1 << 20 is 1048576, one more than the largest twenty-bit minor, 1048575.
				    r.minor = 1 << 20;
			    },
			    {"the device number (7,1048576) of the request is out of range.", "could not create new "
											     "session for device:(7,1048576)."}},
		RefusalCase{"negative_minor", mounted, [](snap_shot_request &r) { r.minor = -1; },
			    {"the device number (8,-1) of the request is out of range."}},
		RefusalCase{"unterminated_device_name", mounted,
			    [](snap_shot_request &r) { std::memset(r.device_name, 'x', sizeof r.device_name); },
			    {"the device name of the request for device (8,0) is not terminated within its field.",
			     kCouldNotCreate}},
		RefusalCase{"unterminated_backing_device", mounted,
			    [](snap_shot_request &r) { std::memset(r.backing_dev, 'y', sizeof r.backing_dev); },
			    {"the backing device name of the request for device (8,0) is not terminated within its "
			     "field.",
			     kCouldNotCreate}},
		RefusalCase{"backing_name_without_room_for_the_suffix", mounted,
			    [](snap_shot_request &r) {
				    // The name is terminated, unlike in the two rows above, so its length is what
				    // gets it refused: 4090 characters and a nine-character suffix such as
				    // ".cow_zsv1" make 4099.
				    std::memset(r.backing_file, 'z', 4090);
				    r.backing_file[4090] = '\0';
			    },
			    {"the backing file name of the request for device (8,0) is too long.", kCouldNotCreate}},
		RefusalCase{"no_user_space_file", mounted, [](snap_shot_request &r) { r.mode = CTS; },
			    {"Error: USER_SPACE_FILE was not set!", "could not start new session for device:(8,0)."},
			    true}),
	[](const auto &info) { return std::string(info.param.name); });

TEST_F(Commands, AStartFailedAtTheFreezeLeavesCountsAndMappingsAsTheyWere)
{
	sim::mount(origin_, kBlock);
	// Started without CTS, so a change-tracking record found later can only come from the failed
	// start below.
	ASSERT_EQ(start(origin_, USER_SPACE_FILE, "/var/a"), 1);
	origin_->freeze_error = -KAPI_EBUSY;
	EXPECT_EQ(start(origin_, USER_SPACE_FILE | CTS, "/var/b"), -1);
	EXPECT_TRUE(logged_error("could not freeze block device (8,0)."));
	// A change-tracking record left behind would show in the fixture's final reset.
	saved_sb *ssb = find_ssb(disk_);
	ASSERT_NE(ssb, nullptr);
	// Each running session on the disk accounts for one mapping; a failed start that kept its own
	// would make this 2.
	EXPECT_EQ(atomic_read(&ssb->mapped), 1) << "the running session's mapping only";
	EXPECT_EQ(session_count(), 1);
	origin_->freeze_error = 0;
	// The same kind of start succeeds once the freeze works, and it gets id 2: the failed attempt
	// has not used up an id.
	EXPECT_EQ(start(origin_, USER_SPACE_FILE | CTS, "/var/c"), 2);
	EXPECT_EQ(session_count(), 2);
}

TEST_F(Commands, SeventeenthSessionIsRefused)
{
	for (unsigned i = 0; i < ZSV_MAX_SESSIONS; i++) {
		// Minors go up in steps of 16 (0, 16, 32 and so on) under major 65, so no disk shares a
		// number with another or with the origin at (8,0).
		block_device *bdev = sim::disk_bdev(make_disk("sd" + std::to_string(i), 65, 1024, {},
							      sim::DiskKind::bio_based, i * 16));
		sim::mount(bdev, kBlock);
		ASSERT_EQ(start(bdev, USER_SPACE_FILE, "/var/s" + std::to_string(i)), static_cast<int>(i + 1));
	}
	sim::mount(origin_, kBlock);
	// Built by hand because the reply's session count is checked too, and start() hands back only
	// the id.
	snap_shot_request request = request_for(origin_, USER_SPACE_FILE, "/var/last");
	EXPECT_EQ(command(ZSV_StartZV2, &request), -1);
	EXPECT_TRUE(logged_error("Reached max simultaneous snapshots. Can not create new snapshots!"));
	EXPECT_EQ(request.active_sessions, ZSV_MAX_SESSIONS);
}

TEST_F(Commands, OnlyTheRecordedBackingFileNameCountsAsInUse)
{
	sim::mount(origin_, kBlock);
	block_device *other = sim::disk_bdev(make_disk("sdc", 8, 4096, {}, sim::DiskKind::bio_based, 16));
	sim::mount(other, kBlock);
	ASSERT_EQ(start(origin_, USER_SPACE_FILE, "/var/b"), 1);

	// The first session asked for /var/b but is recorded under the name with its suffix. Asking
	// for that full name clashes, while asking for plain /var/b again does not, as the second
	// session's suffix differs.
	snap_shot_request request = request_for(other, USER_SPACE_FILE, "/var/b.cow_zsv1");
	EXPECT_EQ(command(ZSV_StartZV2, &request), -1);
	// The command itself answers just -1; the id in the reply is what tells a client that the name
	// was taken.
	EXPECT_EQ(request.id, -2);
	EXPECT_TRUE(logged_error("Backing file `/var/b.cow_zsv1' is already in use by another active session."));
	EXPECT_EQ(start(other, USER_SPACE_FILE, "/var/b"), 2);
}

TEST_F(Commands, NoStartAfterUnload)
{
	sim::mount(origin_, kBlock);
	ASSERT_EQ(command(ZSV_Unload, nullptr), 0);
	// The origin is mounted, so the unload is the only reason left for this refusal.
	EXPECT_EQ(start(origin_), -1);
	EXPECT_TRUE(logged_error("Driver is currently not accepting new Zesvane sessions request."));
}

TEST_F(Commands, StoppingAnUnknownIdSucceeds)
{
	// The failed device lookup (-6, no such device or address) is only a warning, so a client may
	// stop an id that is already gone.
	EXPECT_EQ(stop(9), 0);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_WARNING, "zsv: INFO: failed to get (121, 9) block device: -6"));
}

TEST_F(Commands, SetCowFileHasNoEffectAndAnswersOne)
{
	set_cow_file request = {};
	EXPECT_EQ(command(ZSV_SetCowFile, &request), 1);
	// An unreadable record gets the same answer as a good one; only the log tells them apart.
	EXPECT_EQ(command(ZSV_SetCowFile, reinterpret_cast<void *>(sim::bad_user_address())), 1);
	EXPECT_TRUE(logged_error("Could not copy set file requset from user space."));
}

TEST_F(Commands, RecordsThatCannotBeCopiedInAreRefused)
{
	void *bad = reinterpret_cast<void *>(sim::bad_user_address());
	for (unsigned cmd : {ZSV_StartZV2, ZSV_StopZV, ZSV_ThreadWaitTimeout, ZSV_NoThreadShutdown}) {
		// All four commands log the same text, so a line left from the previous round would
		// satisfy the check for this one.
		sim::clear_log();
		EXPECT_EQ(command(cmd, bad), -1) << std::hex << cmd;
		EXPECT_TRUE(logged_error("Could not copy snapshot request from user space.")) << std::hex << cmd;
	}
	EXPECT_EQ(command(ZSV_RunIOThread, bad), 1);
	EXPECT_TRUE(logged_error("Could not get session ID from user space."));
}

TEST_F(Commands, ASignalWhileWaitingForWorkLockEndsStartAndStop)
{
	sim::mount(origin_, kBlock);
	for (unsigned cmd : {ZSV_StartZV2, ZSV_StopZV}) {
		snap_shot_request request = request_for(origin_, USER_SPACE_FILE, "/var/snap");
		// A value the driver would not report, so the 0 expected below must have been written by
		// the reply.
		request.active_sessions = -7;
		long result = 0;
		// Held until the caller has been joined, so the command cannot get the lock: only the
		// pending signal can end its wait. If the wait ignored signals, the join would never
		// return.
		kapi_down(&workLock); // another command holds it
		{
			sim::Task *caller = sim::task_create("zesvane", client_, true);
			caller->sigpending = true;
			sim::TaskThread(caller, [&] {
				result = sim::ioctl(control_, cmd, reinterpret_cast<unsigned long>(&request));
			}).join();
		}
		kapi_up(&workLock);
		EXPECT_EQ(result, -1) << std::hex << cmd;
		EXPECT_EQ(request.active_sessions, 0) << "the reply still goes out";
	}
	EXPECT_EQ(session_count(), 0);
}

class ThreadCommands : public Commands {
protected:
	void SetUp() override
	{
		// Has to come first: it creates the origin that is mounted and snapshotted here.
		Commands::SetUp();
		sim::mount(origin_, kBlock);
		id_ = start(origin_);
		ASSERT_EQ(id_, 1);
	}
	int id_ = 0;
};

TEST_F(ThreadCommands, WaitAnswersAtOnceOnceTheThreadServes)
{
	LentThread &lent = lend_thread(id_);
	// Waiting first matters: until the thread serves, the no-thread shutdown below could find none
	// and stop the session.
	EXPECT_EQ(session_command(ZSV_ThreadWaitTimeout, id_), 0);
	EXPECT_EQ(session_command(ZSV_ThreadWaitTimeout, 5), -1) << "no such session";
	EXPECT_EQ(session_command(ZSV_NoThreadShutdown, id_), 0) << "a thread serves";
	EXPECT_NE(session(id_), nullptr);
	EXPECT_EQ(stop(id_), 0);
	lent.thread->join();
	// Read only after the join, when the lent thread has finished with it.
	EXPECT_EQ(lent.result, 0);
}

TEST_F(ThreadCommands, NoThreadShutdownStopsASessionThatNeverGotOne)
{
	// Answers -1 although the stop itself succeeds: the client learns that its session is gone,
	// and the log says why.
	EXPECT_EQ(session_command(ZSV_NoThreadShutdown, id_), -1);
	EXPECT_TRUE(logged_error("zesvane session zsv1 had no threads running, shutting down!"));
	EXPECT_TRUE(logged_info("zsv session zsv1 stopped."));
	EXPECT_EQ(session(id_), nullptr);
	EXPECT_EQ(session_count(), 0);
}

TEST_F(ThreadCommands, AnOpenSnapshotDeviceKeepsTheSessionRunningMarkedInError)
{
	file *held = nullptr;
	{
		sim::TaskScope scope(client_);
		// The snapshot device's minor is the session id, so this opens the device of session 1 and
		// keeps it in use.
		ASSERT_EQ(kapi_bdev_open_by_dev(KAPI_MKDEV(ZSV_CLONE_MAJOR, id_), &held), 0);
	}
	// Five refused attempts, one second apart, then the session is left as it was.
	EXPECT_EQ(session_command(ZSV_NoThreadShutdown, id_), -1);
	EXPECT_TRUE(logged_error("Can not stop mounted zsv session zsv1, please unmount and try again."));
	EXPECT_NE(session(id_), nullptr);
	EXPECT_EQ(session_count(), 1);
	// The session stays listed but carries this reason, so a client can see why it is of no use.
	EXPECT_EQ(session_error(id_), "NO THREADS");
	{
		sim::TaskScope scope(client_);
		kapi_bdev_fput(held);
	}
	// With the file closed, an ordinary stop removes the session in spite of its error mark.
	EXPECT_EQ(stop(id_), 0);
	EXPECT_EQ(session_count(), 0);
}

TEST_F(ThreadCommands, ASurplusThreadIsTurnedAwayAndTheFirstKeepsServing)
{
	lend_thread(id_);
	// Makes sure the first thread is the one serving. Otherwise the two would race, and the join
	// below could wait for the thread that was kept.
	ASSERT_EQ(session_command(ZSV_ThreadWaitTimeout, id_), 0);
	LentThread &surplus = lend_thread(id_);
	surplus.thread->join();
	EXPECT_EQ(surplus.result, 0);
	EXPECT_EQ(session_command(ZSV_ThreadWaitTimeout, id_), 0) << "the surplus thread signals once more";
	// Shows the first thread still at work: block 2 is overwritten on the origin, yet the snapshot
	// reads its original content.
	ASSERT_EQ(write_origin(origin_, 2 * kSectorsPerBlock, filled(0x19)), KAPI_BLK_STS_OK);
	EXPECT_EQ(read_snapshot(id_, 2 * kSectorsPerBlock, kBlock), original_block(2));
}

TEST_F(ThreadCommands, ABadDescriptorInvalidatesTheSessionAndTheThreadStillReports)
{
	LentThread &lent = lend_thread(id_, sim::FileShape::read_write, true, 999);
	// The wait answers 0 even though the thread failed, so success here does not mean a usable
	// session; the session's error text has to be read as well.
	EXPECT_EQ(session_command(ZSV_ThreadWaitTimeout, id_), 0);
	EXPECT_TRUE(logged_error("COW Thread (7) could not get file handle."));
	EXPECT_TRUE(logged_error("Disabling ZSV session (1) due to file error."));
	EXPECT_EQ(session_error(id_), "FILE ERROR");
	// No stop has been issued yet: the thread returns by itself after the file error, and with
	// result 0.
	lent.thread->join();
	EXPECT_EQ(lent.result, 0);
	// The origin is written as if no snapshot ran.
	ASSERT_EQ(write_origin(origin_, 0, filled(0x23)), KAPI_BLK_STS_OK);
	// An invalidated session still has to be stopped, and that succeeds without a thread.
	EXPECT_EQ(stop(id_), 0);
}

} // namespace
} // namespace snaptest
