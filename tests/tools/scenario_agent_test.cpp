// scenario_agent_test.cpp: the change-tracking agent against the whole driver: it drains
// the change records of a tracked volume into its map, hands a backup the written units
// through its socket, and sends the next backup to a full one once the driver says
// changes were lost.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "client_in_sim.h"
#include "tools/zsvctl/agent.h"
#include "tools/zsvctl/zsvctl_cli.h"

namespace zsv {
namespace {

class AgentScenario : public ClientInSim {
protected:
	AgentScenario()
		: ClientInSim("zsvctl", sim::DiskLayout{.name = "vdb",
							.major = 252,
							.sectors = 16384,
							.kind = sim::DiskKind::bio_based,
							.partitions = {{2048, 8192}}})
	{
	}

	void SetUp() override
	{
		ClientInSim::SetUp();
		if (HasFatalFailure())
			return;
		device_ = std::to_string(KAPI_MAJOR(partition_->bd_dev)) + ":" + std::to_string(KAPI_MINOR(partition_->bd_dev));
		state_dir_ = "/tmp/zsv-agent-" + std::to_string(::getpid());
		std::filesystem::remove_all(state_dir_);
		agent_ = std::thread([this] { agent_exit_ = run_agent(state_dir_, *transport_, agent_err_, stop_); });
		while (!std::filesystem::exists(agent_socket_path(state_dir_)))
			std::this_thread::yield();
	}

	void TearDown() override
	{
		if (agent_.joinable()) {
			stop_.store(true);
			agent_.join();
			EXPECT_EQ(agent_exit_, 0) << agent_err_.str();
			EXPECT_FALSE(std::filesystem::exists(agent_socket_path(state_dir_)));
			std::filesystem::remove_all(state_dir_);
		}
		ClientInSim::TearDown();
	}

	// A snapshot with change tracking, as a backup takes one: a drain before the start, the
	// cut while it serves.
	CutReply backup_cut(const CutRequest &request)
	{
		sim::TaskScope as_client(client_task_);
		sim::NewFile backing = sim::create_file(sim::FileShape::read_write, true, client_task_);
		EXPECT_TRUE(request_drain(state_dir_).ok());
		Result<std::unique_ptr<SnapshotSession>> session =
			SnapshotSession::start(*client_, tracked_plan(backing.fd), same_process_threads());
		EXPECT_TRUE(session.ok()) << session.error().message();
		Result<CutReply> cut = request_cut(state_dir_, request);
		EXPECT_TRUE(cut.ok()) << cut.error().message();
		if (session.ok()) {
			EXPECT_TRUE(session.value()->stop().ok());
		}
		sim::close_fd(backing.fd, client_task_);
		return cut.ok() ? cut.value() : CutReply{};
	}

	// The change-tracking line of "zsvctl status" with this agent's state folder.
	std::string status_tracking_line()
	{
		sim::TaskScope as_client(client_task_);
		std::ostringstream out, err;
		EXPECT_EQ(run_zsvctl({"status", "--state", state_dir_}, open_sim_control, out, err), kExitOk);
		EXPECT_EQ(err.str(), "");
		const std::string text = out.str();
		const std::size_t line = text.find("change tracking: ");
		return line == std::string::npos ? text : text.substr(line);
	}

	void write_blocks(kapi_sector_t sector, unsigned blocks)
	{
		// A process of its own writes, as on a server: the agent's threads run unscoped as
		// the test task, which must not share the writer's submission state.
		if (!writer_task_)
			writer_task_ = sim::task_create("writer");
		sim::TaskScope as_writer(writer_task_);
		std::vector<unsigned char> bytes(blocks * kBlock, 0x5a);
		ASSERT_EQ(sim::bdev_write(partition_, sector, bytes.data(), bytes.size()), KAPI_BLK_STS_OK);
	}

	std::string device_, state_dir_;
	std::atomic<bool> stop_{false};
	std::thread agent_;
	int agent_exit_ = -1;
	std::ostringstream agent_err_;
	sim::Task *writer_task_ = nullptr;
};

TEST_F(AgentScenario, ASecondAgentOnTheSameFolderIsRefusedAndLeavesTheFirstServing)
{
	sim::TaskScope as_client(client_task_);
	std::ostringstream err;
	const std::atomic<bool> stop_at_once{true}; // were it to serve, it would end at once
	struct stat before{};
	ASSERT_EQ(::stat(agent_socket_path(state_dir_).c_str(), &before), 0);
	EXPECT_EQ(run_agent(state_dir_, *transport_, err, stop_at_once), 1);
	EXPECT_EQ(err.str(), "zsvctl agent: an agent already runs with its state in " + state_dir_ + " (it holds " +
				     state_dir_ + "/agent.lock); stop it first, or give this one another --state DIR\n");
	struct stat after{};
	ASSERT_EQ(::stat(agent_socket_path(state_dir_).c_str(), &after), 0) << "the first agent's socket is gone";
	EXPECT_EQ(after.st_ino, before.st_ino) << "the socket was replaced";
	EXPECT_TRUE(request_status(state_dir_).ok()) << "the first agent must still answer";
}

TEST_F(AgentScenario, HandsABackupTheUnitsWrittenSinceTheLastOne)
{
	CutReply first = backup_cut({device_, "", 0});
	EXPECT_FALSE(first.incremental);
	EXPECT_EQ(first.reason, "no earlier backup of this image is known");
	EXPECT_EQ(first.epoch, 1u);

	// Between the backups, with no session running: one block at 0, two at 1280 (unit 10).
	write_blocks(0, 1);
	write_blocks(1280, 2);
	CutReply second = backup_cut({device_, first.instance, first.epoch});
	ASSERT_TRUE(second.incremental) << second.reason;
	EXPECT_EQ(second.changes.units(), (std::vector<std::uint64_t>{0, 10}));

	Result<std::string> status = request_status(state_dir_);
	ASSERT_TRUE(status.ok()) << status.error().message();
	EXPECT_NE(status.value().find("\"device\":\"" + device_ + "\",\"epoch\":2"), std::string::npos) << status.value();
	EXPECT_NE(status.value().find("\"losses\":0"), std::string::npos) << status.value();
	EXPECT_EQ(status_tracking_line(), "change tracking: agent running, 1 devices, tracking intact\n");
}

TEST_F(AgentScenario, LostTrackingSendsTheNextBackupToAFullOne)
{
	CutReply first = backup_cut({device_, "", 0});
	write_blocks(64, 1);
	{
		sim::TaskScope as_client(client_task_);
		ASSERT_TRUE(client_->error_cts().ok());
	}
	// Once the agent has heard of the loss, status names the device; asking leaves the loss
	// for the backup to see.
	ASSERT_TRUE(request_drain(state_dir_).ok());
	const std::string lost = "change tracking: agent running, 1 devices, tracking lost since the last backup of " +
				 device_ + " (their next backups are full)\n";
	EXPECT_EQ(status_tracking_line(), lost);
	EXPECT_EQ(status_tracking_line(), lost);
	CutReply second = backup_cut({device_, first.instance, first.epoch});
	EXPECT_FALSE(second.incremental);
	EXPECT_EQ(second.reason, "the driver reported lost change records");
	// That full backup's snapshot tracked the device afresh: the next one is incremental.
	write_blocks(128 * 3, 1);
	CutReply third = backup_cut({device_, second.instance, second.epoch});
	ASSERT_TRUE(third.incremental) << third.reason;
	EXPECT_TRUE(third.changes.contains(3));
}

// The maps on disk are for people and tools; their folder may be on a tracked device, so a
// quiet agent must not keep writing them (each write would be a change to fetch again).
TEST_F(AgentScenario, LeavesItsMapsAloneWhileNothingChanges)
{
	backup_cut({device_, "", 0});
	write_blocks(0, 1);
	ASSERT_TRUE(request_drain(state_dir_).ok());
	const std::string map = state_dir_ + "/" + device_ + ".pending.map";
	struct stat saved {};
	ASSERT_EQ(::stat(map.c_str(), &saved), 0) << "the cut's save";
	// Several of the agent's quiet rounds, each of which fetches an empty batch.
	std::this_thread::sleep_for(std::chrono::seconds(1));
	ASSERT_TRUE(request_drain(state_dir_).ok());
	struct stat now {};
	ASSERT_EQ(::stat(map.c_str(), &now), 0);
	EXPECT_EQ(now.st_ino, saved.st_ino) << "rewritten with nothing changed";
}

} // namespace
} // namespace zsv
