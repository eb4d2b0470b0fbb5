// scenario_tracking_orders_test.cpp: incremental backups in every order of module load,
// agent start and restart, backups, snapshots with and without change tracking and
// ErrorCTS, each step run as its own process with its own handle on the control device,
// as zsvctl runs them. Every incremental must hold every unit written since the image's
// last backup, and a backup may fall back to a full one only for a loss that really
// happened, told once.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

#include "sim/sim.h"
#include "tools/zsvctl/agent.h"
#include "tools/zsvctl/agent_state.h"
#include "tools/client_sim/sim_transport.h"
#include "tools/client/snapshot_session.h"

namespace zsv {
namespace {

constexpr unsigned kBlock = 4096;

// One step of an order. Devices are the disk's partitions 1 and 2.
enum class Op {
	reload,      // the module unloaded and loaded again (only with no agent running)
	agent_start, // "zsvctl agent"
	agent_stop,  // its clean end (a restart is a stop and a start)
	agent_crash, // its end without what a clean end leaves for the next agent
	backup,      // "zsvctl backup": a snapshot with change tracking and the agent's cut
	snapshot_cts, // "zsvctl snapshot --cts": change tracking, no cut
	snapshot,    // a snapshot without change tracking ("zsvctl verify --against")
	error_cts,   // ErrorCTS from a client of its own
	write,       // one unit written to the device
};

constexpr const char *kNoAgent = "no agent";
constexpr const char *kFirst = "no earlier backup of this image is known";
constexpr const char *kRestarted = "the agent restarted since the last backup of this image";
constexpr const char *kLost = "the driver reported lost change records";

struct Step {
	Op op;
	int device = 1;
	const char *expect = nullptr; // for a backup: "incremental", or the reason it is full
	int image = 0;                // for a backup: which of the device's images
};

Step reload() { return {Op::reload}; }
Step agent_start() { return {Op::agent_start}; }
Step agent_stop() { return {Op::agent_stop}; }
Step agent_crash() { return {Op::agent_crash}; }
Step backup(int device, const char *expect) { return {Op::backup, device, expect}; }
Step backup_to(int device, int image, const char *expect) { return {Op::backup, device, expect, image}; }
Step snapshot_cts(int device) { return {Op::snapshot_cts, device}; }
Step snapshot(int device) { return {Op::snapshot, device}; }
Step error_cts() { return {Op::error_cts}; }
Step write(int device) { return {Op::write, device}; }

struct Order {
	const char *name;
	std::vector<Step> steps;
	int losses_heard; // by the agent running at the end
};

// What a backup knows of its image: the state zsvctl keeps beside it.
struct Image {
	std::string instance;
	std::uint64_t epoch = 0;
	std::set<std::uint64_t> written; // units written since its last backup
};

class TrackingOrders : public ::testing::TestWithParam<Order> {
protected:
	void SetUp() override
	{
		ASSERT_EQ(sim::reset(), "");
		ASSERT_EQ(sim::load_module(), 0);
		disk_ = sim::disk_create(sim::DiskLayout{.name = "vdb",
							 .major = 252,
							 .sectors = 16384,
							 .kind = sim::DiskKind::bio_based,
							 .partitions = {{2048, 4096}, {6144, 4096}}});
		for (int device : {1, 2})
			sim::mount(sim::disk_bdev(disk_, device), kBlock);
		state_dir_ = "/tmp/zsv-orders-" + std::to_string(::getpid());
		std::filesystem::remove_all(state_dir_);
	}

	void TearDown() override
	{
		stop_agent();
		for (int device : {1, 2})
			sim::unmount(sim::disk_bdev(disk_, device));
		sim::disk_destroy(disk_);
		EXPECT_EQ(sim::unload_module(), 0);
		EXPECT_EQ(sim::reset(), "");
		std::filesystem::remove_all(state_dir_);
	}

	void run(const Step &step)
	{
		switch (step.op) {
		case Op::reload:
			ASSERT_FALSE(agent_) << "the agent holds the module";
			ASSERT_EQ(sim::unload_module(), 0);
			ASSERT_EQ(sim::load_module(), 0);
			break;
		case Op::agent_start:
			start_agent();
			break;
		case Op::agent_stop:
			stop_agent();
			break;
		case Op::agent_crash:
			stop_agent();
			ASSERT_TRUE(std::filesystem::remove(kept_state_path(state_dir_))) << "a clean end keeps the agent's state";
			break;
		case Op::backup:
			take_backup(step.device, step.image, step.expect);
			break;
		case Op::snapshot_cts:
		case Op::snapshot:
			as_new_process([&](Client &client, sim::Task *task) {
				run_session(client, task, step.device, step.op == Op::snapshot_cts);
			});
			break;
		case Op::error_cts:
			as_new_process([](Client &client, sim::Task *) { EXPECT_TRUE(client.error_cts().ok()); });
			break;
		case Op::write:
			write_unit(step.device);
			break;
		}
	}

	int losses_heard()
	{
		Result<std::string> status = request_status(state_dir_);
		EXPECT_TRUE(status.ok());
		if (!status.ok())
			return -1;
		const std::string &text = status.value();
		const std::size_t at = text.find("\"losses\":");
		return at == std::string::npos ? -1 : std::stoi(text.substr(at + 9));
	}

private:
	std::string device_key_of(int device)
	{
		const kapi_dev_t dev = sim::disk_bdev(disk_, device)->bd_dev;
		return std::to_string(KAPI_MAJOR(dev)) + ":" + std::to_string(KAPI_MINOR(dev));
	}

	// Each unit written gets a unit of its own, so that an incremental missing one shows.
	void write_unit(int device)
	{
		// A process of its own writes, as on a server: the agent's fetching thread runs
		// unscoped as the test task, which must not share the writer's submission state.
		sim::TaskScope as_writer(writer());
		const std::uint64_t unit = next_unit_[device]++ % (4096 / kSectorsPerUnit);
		std::vector<unsigned char> bytes(kBlock, static_cast<unsigned char>(unit + 1));
		ASSERT_EQ(sim::bdev_write(sim::disk_bdev(disk_, device), unit * kSectorsPerUnit, bytes.data(), bytes.size()),
			  KAPI_BLK_STS_OK);
		for (auto &[key, image] : images_)
			if (key.first == device)
				image.written.insert(unit);
	}

	sim::Task *writer()
	{
		if (!writer_task_)
			writer_task_ = sim::task_create("writer");
		return writer_task_;
	}

	// body runs as a new process holding a control handle of its own, closed after it.
	void as_new_process(const std::function<void(Client &, sim::Task *)> &body)
	{
		sim::Task *task = sim::task_create("zsvctl");
		sim::TaskScope scope(task);
		Result<std::unique_ptr<Transport>> opened = open_sim_control();
		ASSERT_TRUE(opened.ok()) << opened.error().message();
		Client client(*opened.value());
		body(client, task);
	}

	// A served session on the device while during() runs, stopped after it.
	void run_session(Client &client, sim::Task *task, int device, bool tracked,
			 const std::function<void()> &during = {})
	{
		block_device *bdev = sim::disk_bdev(disk_, device);
		sim::NewFile backing = sim::create_file(sim::FileShape::read_write, true, task);
		SessionPlan plan;
		plan.major = static_cast<int>(KAPI_MAJOR(bdev->bd_dev));
		plan.minor = static_cast<int>(KAPI_MINOR(bdev->bd_dev));
		plan.device_path = "/dev/vdb" + std::to_string(device);
		plan.device_name = "vdb" + std::to_string(device);
		plan.backing_name = "/var/tmp/vdb" + std::to_string(device) + ".cow";
		plan.backing_fd = backing.fd;
		plan.change_tracking = tracked;
		ThreadStarter threads = [task](std::function<void()> body) -> std::unique_ptr<ProcessThread> {
			struct SimThread final : ProcessThread {
				SimThread(sim::Task *t, std::function<void()> body) : thread(t, std::move(body)) {}
				void join() override { thread.join(); }
				sim::TaskThread thread;
			};
			return std::make_unique<SimThread>(sim::task_create("zsvctl-io", task, true), std::move(body));
		};
		Result<std::unique_ptr<SnapshotSession>> session = SnapshotSession::start(client, plan, threads);
		ASSERT_TRUE(session.ok()) << session.error().message();
		if (during)
			during();
		EXPECT_TRUE(session.value()->stop().ok());
		sim::close_fd(backing.fd, task);
	}

	// As "zsvctl backup --incremental" does it: a drain before the start, the cut while the
	// snapshot serves; the image's state is what the cut said, or none without an agent.
	void take_backup(int device, int image_index, const char *expect)
	{
		Image &image = images_[{device, image_index}];
		std::string outcome;
		CutReply reply;
		as_new_process([&](Client &client, sim::Task *task) {
			(void)request_drain(state_dir_);
			run_session(client, task, device, true, [&] {
				Result<CutReply> cut = request_cut(state_dir_, {device_key_of(device), image.instance, image.epoch});
				if (!cut.ok()) {
					outcome = kNoAgent;
					return;
				}
				reply = cut.value();
				outcome = reply.incremental ? "incremental" : reply.reason;
			});
		});
		EXPECT_EQ(outcome, expect);
		if (reply.incremental) {
			for (std::uint64_t unit : image.written)
				EXPECT_TRUE(reply.changes.contains(unit)) << "unit " << unit << " written since the last backup";
		}
		image = outcome == kNoAgent ? Image{} : Image{reply.instance, reply.epoch, {}};
	}

	void start_agent()
	{
		ASSERT_FALSE(agent_);
		agent_task_ = sim::task_create("zsvctl-agent");
		sim::TaskScope scope(agent_task_);
		Result<std::unique_ptr<Transport>> opened = open_sim_control();
		ASSERT_TRUE(opened.ok()) << opened.error().message();
		agent_transport_ = std::move(opened).value();
		agent_stop_.store(false);
		agent_ = std::make_unique<std::thread>([this] {
			sim::TaskScope as_agent(agent_task_);
			agent_exit_ = run_agent(state_dir_, *agent_transport_, agent_err_, agent_stop_);
		});
		while (!std::filesystem::exists(agent_socket_path(state_dir_)))
			std::this_thread::yield();
	}

	void stop_agent()
	{
		if (!agent_)
			return;
		agent_stop_.store(true);
		agent_->join();
		agent_.reset();
		EXPECT_EQ(agent_exit_, 0) << agent_err_.str();
		sim::TaskScope scope(agent_task_);
		agent_transport_.reset();
	}

	gendisk *disk_ = nullptr;
	std::string state_dir_;
	std::map<std::pair<int, int>, Image> images_; // by device and image
	std::map<int, std::uint64_t> next_unit_;
	sim::Task *agent_task_ = nullptr;
	sim::Task *writer_task_ = nullptr;
	std::unique_ptr<Transport> agent_transport_;
	std::unique_ptr<std::thread> agent_;
	std::atomic<bool> agent_stop_{false};
	int agent_exit_ = -1;
	std::ostringstream agent_err_;
};

TEST_P(TrackingOrders, IncrementalsHoldEveryWriteAndFallBackOnlyForARealLoss)
{
	const Order &order = GetParam();
	for (std::size_t i = 0; i < order.steps.size(); i++) {
		SCOPED_TRACE("step " + std::to_string(i + 1));
		run(order.steps[i]);
		if (HasFatalFailure())
			return;
	}
	EXPECT_EQ(losses_heard(), order.losses_heard);
}

const char *kIncremental = "incremental";

INSTANTIATE_TEST_SUITE_P(
	Table, TrackingOrders,
	::testing::Values(
		Order{"agent_first",
		      {agent_start(), backup(1, kFirst), write(1), backup(1, kIncremental), write(1), backup(1, kIncremental)},
		      0},
		// Before any agent, the handle of each zsvctl run is the last one, and its close
		// drops the records queued meanwhile: a loss, told once, to the first agent.
		Order{"backups_before_the_agent",
		      {backup(1, kNoAgent), write(1), backup(1, kNoAgent), agent_start(), backup(1, kFirst), write(1),
		       backup(1, kIncremental), write(1), backup(1, kIncremental)},
		      1},
		Order{"snapshots_cts_before_the_agent",
		      {snapshot_cts(1), write(1), snapshot_cts(1), agent_start(), backup(1, kFirst), write(1),
		       backup(1, kIncremental)},
		      1},
		// The device that lost its records is never backed up: the other one's
		// incrementals must not suffer for it.
		Order{"snapshot_cts_of_another_device_before_the_agent",
		      {snapshot_cts(2), write(2), snapshot(1), agent_start(), backup(1, kFirst), write(1),
		       backup(1, kIncremental), write(1), backup(1, kIncremental)},
		      1},
		Order{"backups_of_both_devices_before_the_agent",
		      {backup(1, kNoAgent), write(1), backup(2, kNoAgent), agent_start(), backup(2, kFirst), backup(1, kFirst),
		       write(1), write(2), backup(1, kIncremental), backup(2, kIncremental)},
		      1},
		// Writes while no agent runs and no handle is closed stay queued for the next one,
		// which takes up the history its predecessor left on the same loaded module.
		Order{"agent_restart",
		      {agent_start(), backup(1, kFirst), agent_stop(), write(1), agent_start(), backup(1, kIncremental),
		       write(1), backup(1, kIncremental)},
		      0},
		Order{"agent_restarts_between_writes_of_both_devices",
		      {agent_start(), backup(1, kFirst), backup(2, kFirst), write(1), agent_stop(), write(2), agent_start(),
		       write(1), agent_stop(), agent_start(), write(2), backup(2, kIncremental), backup(1, kIncremental)},
		      0},
		Order{"agent_restart_after_a_loss_on_another_device",
		      {snapshot_cts(2), write(2), snapshot(1), agent_start(), backup(1, kFirst), agent_stop(), agent_start(),
		       backup(1, kIncremental), write(1), backup(1, kIncremental)},
		      0},
		// A snapshot while no agent runs closes the last handle: the records queued
		// meanwhile are dropped, and the next agent hears of it.
		Order{"agent_restart_with_records_dropped_meanwhile",
		      {agent_start(), backup(1, kFirst), agent_stop(), write(1), snapshot(2), agent_start(), backup(1, kLost),
		       write(1), backup(1, kIncremental)},
		      1},
		// An agent that died left nothing to take up: what it fetched last died with it.
		Order{"agent_crash",
		      {agent_start(), backup(1, kFirst), write(1), agent_crash(), write(1), agent_start(), backup(1, kRestarted),
		       write(1), backup(1, kIncremental)},
		      0},
		// A backup with the agent gone cannot be incremental, and its close drops what the
		// agent had not taken; the first backup after the agent's return starts a new chain.
		Order{"backup_while_the_agent_is_down",
		      {agent_start(), backup(1, kFirst), agent_stop(), write(1), backup(1, kNoAgent), agent_start(),
		       backup(1, kFirst), write(1), backup(1, kIncremental)},
		      1},
		// Another load of the module has none of the old one's records: the history the
		// agent left is not taken up.
		Order{"module_reload",
		      {agent_start(), backup(1, kFirst), agent_stop(), reload(), agent_start(), backup(1, kRestarted),
		       write(1), backup(1, kIncremental)},
		      0},
		Order{"module_reload_with_writes_queued",
		      {agent_start(), backup(1, kFirst), write(1), agent_stop(), write(1), reload(), write(1), agent_start(),
		       backup(1, kRestarted), write(1), backup(1, kIncremental)},
		      0},
		Order{"module_reload_after_a_backup_without_the_agent",
		      {backup(1, kNoAgent), write(1), reload(), agent_start(), backup(1, kFirst), write(1),
		       backup(1, kIncremental)},
		      0},
		// ErrorCTS breaks every tracked device's history: each one's next backup is full,
		// once; the start of that backup tracks the device afresh, and telling the old
		// loss again then would send the other device's next backup to a full one too.
		Order{"error_cts_with_the_agent",
		      {agent_start(), backup(1, kFirst), backup(2, kFirst), write(1), write(2), error_cts(), write(1), write(2),
		       backup(1, kLost), backup(2, kLost), write(1), write(2), backup(1, kIncremental),
		       backup(2, kIncremental)},
		      1},
		Order{"error_cts_then_a_snapshot_cts",
		      {agent_start(), backup(1, kFirst), error_cts(), snapshot_cts(1), write(1), backup(1, kLost), write(1),
		       backup(1, kIncremental), write(1), backup(1, kIncremental)},
		      1},
		Order{"error_cts_before_the_agent",
		      {snapshot_cts(1), error_cts(), agent_start(), backup(1, kFirst), write(1), backup(1, kIncremental)}, 1},
		// Two images of one device each keep their own chain: a full backup of one does not
		// end the other's, and a loss ends both.
		Order{"two_images_of_one_device",
		      {agent_start(), backup_to(1, 0, kFirst), write(1), backup_to(1, 1, kFirst), write(1),
		       backup_to(1, 0, kIncremental), write(1), backup_to(1, 1, kIncremental), backup_to(1, 0, kIncremental),
		       agent_stop(), write(1), agent_start(), backup_to(1, 1, kIncremental), backup_to(1, 0, kIncremental)},
		      0},
		Order{"a_loss_ends_the_chain_of_every_image",
		      {agent_start(), backup_to(1, 0, kFirst), backup_to(1, 1, kFirst), write(1), error_cts(), write(1),
		       backup_to(1, 0, kLost), backup_to(1, 1, kLost), write(1), backup_to(1, 0, kIncremental),
		       backup_to(1, 1, kIncremental)},
		      1},
		// A snapshot without tracking between backups changes nothing of the history.
		Order{"snapshot_without_tracking_between_backups",
		      {agent_start(), backup(1, kFirst), write(1), snapshot(1), write(1), snapshot(2),
		       backup(1, kIncremental)},
		      0}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace zsv
