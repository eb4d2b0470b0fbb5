// client_sim_test.cpp: the client library against the whole driver in the user-space
// kernel: the commands a client can issue without a snapshot device, their replies and
// the driver's log lines for each refusal.
#include <gtest/gtest.h>

#include <cerrno>

#include "sim/sim.h"
#include "tools/client/client.h"
#include "tools/client_sim/sim_transport.h"

namespace zsv {
namespace {

// Sends commands through the sim transport into the loaded driver and checks each answer together
// with the log lines it leaves. The SimClient fixture loads the module, opens the control device
// and clears the log, so a test sees the lines of its own commands. Teardown runs the other way
// round: client, transport, module, then a reset that must return an empty string. No test here
// starts a session successfully, so the answers are those of a driver with nothing to snapshot.
std::string error_line(const std::string &text)
{
	return "zsv: ERROR: " + text;
}

// Opening is tried on both sides of the load, so the first failure can be put down to the missing
// module alone.
TEST(SimControlDevice, IsUnreachableUntilTheModuleIsLoaded)
{
	ASSERT_EQ(sim::reset(), "");
	Result<std::unique_ptr<Transport>> before = open_sim_control();
	ASSERT_FALSE(before.ok());
	EXPECT_EQ(before.error().error, kDriverNotLoaded);
	ASSERT_EQ(sim::load_module(), 0);
	Result<std::unique_ptr<Transport>> after = open_sim_control();
	ASSERT_TRUE(after.ok()) << after.error().message();
	// Dropped before the unload so that the module goes with no control device left open.
	after.value().reset();
	EXPECT_EQ(sim::unload_module(), 0);
	EXPECT_EQ(sim::reset(), "");
}

struct SimClient : ::testing::Test {
	std::unique_ptr<Transport> transport;
	std::unique_ptr<Client> client;

	void SetUp() override
	{
		ASSERT_EQ(sim::reset(), "");
		ASSERT_EQ(sim::load_module(), 0);
		Result<std::unique_ptr<Transport>> opened = open_sim_control();
		// If this fails, gtest skips the test body but still runs TearDown, where resetting the
		// two null pointers does nothing.
		ASSERT_TRUE(opened.ok()) << opened.error().message();
		transport = std::move(opened).value();
		client = std::make_unique<Client>(*transport);
		// Several tests expect an empty log, which lines from loading or opening could spoil.
		sim::clear_log();
	}

	void TearDown() override
	{
		client.reset();
		transport.reset();
		EXPECT_EQ(sim::unload_module(), 0);
		EXPECT_EQ(sim::reset(), "") << "the driver left something behind";
	}
};

TEST_F(SimClient, ReportsTheDriversVersion)
{
	Result<VersionInfo> version = client->get_version();
	ASSERT_TRUE(version.ok()) << version.error().message();
	// These are the driver's own version numbers; a new driver version has to change them here and
	// in the text below.
	EXPECT_EQ(version.value().major, 4u);
	EXPECT_EQ(version.value().minor, 6u);
	EXPECT_EQ(version.value().maint, 680u);
	EXPECT_EQ(version.value().build, 446u);
	EXPECT_EQ(version.value().text(), "4.6.680 build 446");
}

TEST_F(SimClient, QueriesWithoutSessions)
{
	Result<int> count = client->get_session_count();
	ASSERT_TRUE(count.ok());
	EXPECT_EQ(count.value(), 0);
	Result<std::vector<SessionEntry>> v1 = client->get_session_list();
	ASSERT_TRUE(v1.ok());
	EXPECT_TRUE(v1.value().empty());
	// The argument is the room offered, 4 entries; the result holds the entries the driver filled,
	// here none.
	Result<std::vector<SessionEntry>> v2 = client->get_session_list2(4);
	ASSERT_TRUE(v2.ok());
	EXPECT_TRUE(v2.value().empty());
	// Unlike the lookups below, asking for the error of an absent session succeeds and yields a
	// fixed text.
	Result<std::string> session_error = client->get_session_error(1);
	ASSERT_TRUE(session_error.ok());
	EXPECT_EQ(session_error.value(), kNoSuchSessionText);

	struct Refused {
		const char *command;
		std::function<ClientError(Client &)> call;
	};
	const Refused refused[] = {
		{"GetZVDev", [](Client &c) { return c.get_session_id(8, 1).error(); }},
		{"GetDevPath", [](Client &c) { return c.get_device_path(1).error(); }},
		{"GetBackingFile", [](Client &c) { return c.get_backing_file(1).error(); }},
		{"ThreadWaitTimeout", [](Client &c) { return c.thread_wait_timeout(1).error(); }},
	};
	// Each call reads error() directly, so a row belongs here only if its command fails without a
	// session.
	for (const Refused &r : refused) {
		SCOPED_TRACE(r.command);
		ClientError error = r.call(*client);
		EXPECT_EQ(error.operation, r.command);
		EXPECT_EQ(error.error, 1);
		EXPECT_EQ(error.detail, "") << "no session, so no session error text";
	}
	EXPECT_TRUE(sim::log_lines().empty()) << "lookups of absent sessions log nothing";
}

TEST_F(SimClient, RefusedStartsSayWhyInTheLog)
{
	// The old start command is still accepted by the client but refused by the driver with its own
	// number, 255, and advice in the log.
	ClientError v1 = client->start_v1().error();
	EXPECT_EQ(v1.operation, "StartZV");
	EXPECT_EQ(v1.error, 255);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, error_line("The zesvane or yfo-agent making this snapshot request is "
							   "out of date. Please update to the latest version.")));

	// The major number is that of the snapshot devices themselves, so this asks for a snapshot of
	// a snapshot.
	StartRequest on_snapshot_device{ZSV_CLONE_MAJOR, 1, USER_SPACE_FILE, "zsv1", "/dev/zsv1", "/b", "", 0};
	ClientError refused = client->start(on_snapshot_device).error();
	EXPECT_EQ(refused.operation, "StartZV2");
	EXPECT_EQ(refused.error, 1);
	// The count comes from the reply record, so the driver copies the record back even when it
	// refuses.
	EXPECT_EQ(refused.detail, "0 active sessions");
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, error_line("Can not take snapshot of Zesvane Device!")));

	// This is the client's unload command, not the removal of the module: the driver stays loaded
	// and answers, but takes no more starts. It therefore has to follow the other start attempts,
	// and the fixture still unloads the module itself.
	ASSERT_TRUE(client->unload().ok());
	StartRequest after_unload{8, 1, USER_SPACE_FILE, "sdb1", "/dev/sdb1", "/b", "", 0};
	EXPECT_EQ(client->start(after_unload).error().error, 1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR,
				 error_line("Driver is currently not accepting new Zesvane sessions request.")));
}

TEST_F(SimClient, ChangeRecordCommandsWithoutTrackedDevices)
{
	// Member pointers let both record versions go through the same steps, as the client returns
	// one batch type for either.
	const std::pair<const char *, Result<ChangeBatch> (Client::*)(int)> versions[] = {
		{"GetChangedRecords", &Client::get_changed_records},
		{"GetChangedRecordsV2", &Client::get_changed_records_v2},
	};
	for (const auto &[name, fetch] : versions) {
		SCOPED_TRACE(name);
		// Size 0 never waits; after an unblock a larger fetch returns at once too.
		Result<ChangeBatch> empty = (client.get()->*fetch)(0);
		ASSERT_TRUE(empty.ok()) << empty.error().message();
		// Tracking is reported as on although no device is tracked: the flag tells of lost
		// records, not of tracked devices.
		EXPECT_TRUE(empty.value().tracking);
		EXPECT_EQ(empty.value().inqueue, 0);
		EXPECT_TRUE(empty.value().records.empty());
		// Has to come before the fetch with room for 8, which might otherwise wait for records
		// that no device will produce.
		ASSERT_TRUE(client->unblock_change_records().ok());
		Result<ChangeBatch> unblocked = (client.get()->*fetch)(8);
		ASSERT_TRUE(unblocked.ok()) << unblocked.error().message();
		EXPECT_TRUE(unblocked.value().records.empty());
	}
	EXPECT_TRUE(client->error_cts().ok());
}

TEST_F(SimClient, FunctionAddressesAreChecked)
{
	// An error of 0 marks the row that must succeed; its log is null because the success line is
	// checked separately.
	struct Case {
		const char *what;
		std::function<Result<void>(Client &)> call;
		int error;
		const char *log;
	};
	const Case cases[] = {
		{"null submit function", [](Client &c) { return c.set_default_request_fn(0); }, EINVAL,
		 "invalid default request function address"},
		{"null ioprio function", [](Client &c) { return c.set_get_task_ioprio_fn(0); }, EINVAL,
		 "invalid __get_task_ioprio function address"},
		{"the multi-queue submit function",
		 [](Client &c) { return c.set_default_request_fn(reinterpret_cast<std::uint64_t>(&sim::blk_mq_submit_bio)); },
		 0, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Cleared per row, so a line logged for an earlier address cannot satisfy a later check.
		sim::clear_log();
		Result<void> result = c.call(*client);
		if (c.error == 0) {
			EXPECT_TRUE(result.ok()) << result.error().message();
			EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, "zsv: INFO: setting default request function"));
			continue;
		}
		ASSERT_FALSE(result.ok());
		EXPECT_EQ(result.error().error, c.error);
		EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, error_line(c.log)));
	}
}

// None of these sessions exists, yet the commands report success; a caller cannot use them to find
// out whether a session is there.
TEST_F(SimClient, CommandsWithoutEffectSucceed)
{
	EXPECT_TRUE(client->set_cow_file(1, 0, "/b").ok());
	EXPECT_TRUE(client->no_thread_shutdown(1).ok()) << "no such session: nothing to shut down";
	EXPECT_TRUE(client->list_locks().ok());
	EXPECT_TRUE(sim::log_lines().empty()) << "no session, so no queue to report";
}

TEST_F(SimClient, ATaskWithoutAdminRightsIsRefusedEveryCommand)
{
	sim::Task *user = sim::task_create("user");
	user->cap_sys_admin = false;
	// Makes the new task current until the end of the test. The control device was opened earlier,
	// in SetUp, so the refusal shows that the right is checked per command and not just at
	// opening. The scope ends before TearDown runs.
	sim::TaskScope as_user(user);
	ClientError error = client->get_version().error();
	EXPECT_EQ(error.operation, "GetVersion");
	EXPECT_EQ(error.error, EPERM);
	// The command number is at most eight hex digits, which makes 57 characters and a NUL, well
	// within 96.
	char refusal[96];
	std::snprintf(refusal, sizeof refusal, "ioctl command 0x%x refused: CAP_SYS_ADMIN required.", ZSV_GetVersion);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, error_line(refusal)));
}

} // namespace
} // namespace zsv
