// module_load_test.cpp: loading and removing the module: the messages, loads that fail at
// each step and leave nothing behind, loading again, and the Unload command followed by
// removal, with change tracking and a waiting fetch in place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/module_state.h"
#include "driver/zsvdriver.h"
#include "registry_fixture.h"
#include "sim/control.h"

namespace {

template <typename T> unsigned long addr_of(T *p) { return reinterpret_cast<unsigned long>(p); }

// The tests compare whole log lines, so any change to the driver's load text, including its
// version numbers or the NR_CPUS value, has to be repeated here.
const char LOADED[] = "zsv: INFO: zsv driver loaded: 4.6.680 446, NR_CPUS: 8192";
const char SHUTDOWN[] = "zsv: INFO: zsv driver has been shutdown.";
const char UNLOADED[] = "zsv: INFO: driver unloaded.";
const char FAILED[] = "zsv: ERROR: failed to initialize zsv driver";

// Keeps order and duplicates but drops the log level, so a test that cares about the level checks
// it separately through sim::log_has.
std::vector<std::string> texts()
{
	std::vector<std::string> out;
	for (const sim::LogLine &line : sim::log_lines())
		out.push_back(line.text);
	return out;
}

// Counts whole-line matches only; a line that merely contains the text adds nothing.
int occurrences(const std::string &text)
{
	int n = 0;
	for (const std::string &t : texts())
		n += t == text;
	return n;
}

// Completes the bio at once without doing any I/O; it serves only as the function handed to
// set_sb.
void passthrough(bio *b) { kapi_bio_endio(b); }

class ModuleTest : public ::testing::Test {
protected:
	void SetUp() override { EXPECT_EQ(sim::reset(), ""); }
	void TearDown() override { EXPECT_EQ(sim::reset(), ""); }
};

TEST_F(ModuleTest, LoadAndRemoveWithNoClientLogTheirThreeMessages)
{
	for (int round = 0; round < 2; round++) { // a second load in the same kernel starts afresh
		// Without this the second round would compare six messages against the expected three.
		sim::clear_log();
		ASSERT_EQ(sim::load_module(), 0);
		EXPECT_TRUE(sim::control_state().registered);
		ASSERT_EQ(sim::unload_module(), 0);
		EXPECT_EQ(texts(), (std::vector<std::string>{LOADED, SHUTDOWN, UNLOADED}));
		EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, LOADED));
		EXPECT_FALSE(sim::control_state().registered);
		EXPECT_EQ(sim::live_objects().total(), 0u);
	}
}

TEST_F(ModuleTest, AFailedLoadLogsItsStepAndLeavesNothingBehind)
{
	enum class Fault { extent_slab, sb_hash, record_reserve, control_major_taken };
	struct Case {
		Fault fault;
		std::vector<std::string> lines;
	} cases[] = {
		{Fault::extent_slab, {"zsv: ERROR: Failed to create extent_node slab!", "zsv: ERROR: Failed to initialize spbm slabs!"}},
		{Fault::sb_hash,
		 {"zsv: ERROR: Failed to allocate submit_bio hash, size: 16.", "zsv: ERROR: Could not initialize submit_bio hash!",
		  FAILED}},
		{Fault::record_reserve, {"zsv: ERROR: Could not reserve a page for change maps.", FAILED}},
		{Fault::control_major_taken, {"zsv: ERROR: could not register char device", FAILED}},
	};
	for (const Case &c : cases) {
		// The exact comparison of log lines below needs a log free of the previous case's load and
		// unload messages.
		EXPECT_EQ(sim::reset(), "");
		switch (c.fault) {
		case Fault::extent_slab:
			// The fault is chosen by allocation kind and position, not by call site. If loading
			// gains an earlier slab, kmalloc or page allocation, the failure moves to that one and
			// the expected lines no longer fit.
			sim::fail_nth_allocation(1, sim::AllocKind::slab);
			break;
		case Fault::sb_hash:
			sim::fail_nth_allocation(1, sim::AllocKind::kmalloc);
			break;
		case Fault::record_reserve:
			sim::fail_nth_allocation(1, sim::AllocKind::page);
			break;
		case Fault::control_major_taken:
			// Occupies the control major under another name before the load, so the driver's own
			// registration is the step that fails.
			ASSERT_EQ(kapi_register_control_device(ZSV_CONTROL_MAJOR, 256, "other"), 0);
			break;
		}
		EXPECT_EQ(sim::load_module(), -1);
		EXPECT_EQ(texts(), c.lines);
		EXPECT_EQ(sim::live_objects().total(), 0u);
		// Cleanup after the failed load must not remove a registration the driver never made. The
		// test then drops it itself, since the repeat load below needs the major.
		if (c.fault == Fault::control_major_taken) {
			EXPECT_EQ(sim::control_state().name, "other");
			kapi_unregister_control_device(ZSV_CONTROL_MAJOR, 256, "other");
		}
		EXPECT_FALSE(sim::control_state().registered);
		// Nothing of the failed load stands in the way of the next one.
		ASSERT_EQ(sim::load_module(), 0);
		ASSERT_EQ(sim::unload_module(), 0);
		EXPECT_EQ(sim::live_objects().total(), 0u);
	}
}

class LoadedTest : public ModuleTest, public registry::Built {
protected:
	void SetUp() override
	{
		ModuleTest::SetUp();
		ASSERT_EQ(sim::load_module(), 0);
		control_ = sim::open_control();
		ASSERT_NE(control_, nullptr);
	}

	// The order matters: the control file is closed before the module is removed, and the disks go
	// before live objects are counted. The null check covers a test that closed the file itself
	// and a SetUp that stopped early.
	void TearDown() override
	{
		release();
		if (control_)
			sim::close(control_);
		EXPECT_EQ(sim::unload_module(), 0);
		destroy_disks();
		EXPECT_EQ(sim::live_objects().total(), 0u);
		ModuleTest::TearDown();
	}

	long ioctl(unsigned cmd, unsigned long arg) { return sim::ioctl(control_, cmd, arg); }

	sim::ControlFile *control_ = nullptr;
};

TEST_F(LoadedTest, UnloadThenRemovalShutsDownOnceAndReleasesNothingTwice)
{
	EXPECT_EQ(ioctl(ZSV_Unload, 0), 0);
	EXPECT_EQ(occurrences(SHUTDOWN), 1);
	EXPECT_EQ(shutdown_requested, 1);

	// Starts at -1 so that reading 0 proves the command wrote the count.
	int count = -1;
	EXPECT_EQ(ioctl(ZSV_GetZVListCount, addr_of(&count)), 0);
	EXPECT_EQ(count, 0);
	auto *request = new snap_shot_request{};
	request->major = 8;
	request->mode = USER_SPACE_FILE;
	EXPECT_EQ(ioctl(ZSV_StartZV2, addr_of(request)), -1);
	delete request;
	// The -1 alone could come from another failed check; the message ties the refusal to the
	// shutdown.
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: Driver is currently not accepting new Zesvane sessions request."));

	sim::close(control_);
	// Keeps TearDown from closing the same file a second time.
	control_ = nullptr;
	ASSERT_EQ(sim::unload_module(), 0);
	// Removal logs the shutdown line again even after Unload, so the total goes from 1 to 2.
	EXPECT_EQ(occurrences(SHUTDOWN), 2);
	EXPECT_EQ(texts().back(), UNLOADED);
	EXPECT_EQ(sim::live_objects().total(), 0u);
	ASSERT_EQ(sim::load_module(), 0); // for the fixture's own removal
}

TEST_F(LoadedTest, UnloadReleasesChangeTrackingAndWakesWaitingFetches)
{
	gendisk *disk = make_disk(8, 0, {{2048, 2048}});
	// Saved before set_sb so the final comparison can show that the disk has its original
	// operations back after Unload.
	const block_device_operations *own = kapi_disk_fops(disk);
	block_device *p1 = sim::disk_bdev(disk, 1);
	// What a finished CTS session leaves: a started record holding a mapping on its disk.
	ct_session *cts = add_cts(p1);
	cts->ssb = get_ssb(disk);
	ASSERT_EQ(set_sb(cts->ssb, p1, passthrough), 0);
	atomic_set(&cts->mapped, 1);
	record_change(cts, make_bio(p1, 0, 4096), 0);
	forget_cts();

	// Neither a failure of -1 nor a result of 0 or more, so a fetch that never stored its result
	// stands out.
	long fetched = -100;
	// The fetch may start before or after Unload runs; the checks hold for either order.
	sim::TaskThread client(sim::task_create("client"), [&] {
		std::vector<change_record_usr_v2> records(10);
		change_recrod_request_v2 fetch{10, 0, 0, records.data()};
		fetched = handle_ioctlGetChangedRecordsV2(addr_of(&fetch));
	});
	EXPECT_EQ(ioctl(ZSV_Unload, 0), 0);
	// The thread writes fetched by reference, so it is read only after the join. A fetch that
	// Unload failed to wake would hang here.
	client.join();
	EXPECT_GE(fetched, 0); // woken with whatever was still queued

	EXPECT_TRUE(list_empty(&ct_list_head));
	EXPECT_EQ(atomic_read(&record_list_lenght), 0);
	EXPECT_EQ(kapi_disk_fops(disk), own);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, "zsv: INFO: Done flushing devices."));
}

} // namespace
