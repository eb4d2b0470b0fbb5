// client_in_sim.h: the fixture of the tests that drive the whole driver through the client
// library: a fresh kernel with the module loaded, a client process holding the control
// device through the sim transport, a partitioned disk with its first partition mounted
// (made by the fixture, or by each test when tests differ in it), and threads of the client's own process, as the driver's loan requires. Teardown
// unloads through the client, which ends every session and so lets a lent thread return.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim.h"
#include "tools/client/client.h"
#include "tools/client_sim/sim_transport.h"
#include "tools/client/snapshot_session.h"

namespace zsv {

inline constexpr unsigned kBlock = 4096; // the mounted file system's block size

class ClientInSim : public ::testing::Test {
protected:
	// process: the client's command name; its lent threads are called process-io. volume:
	// the disk every test of the fixture uses, made at setup.
	explicit ClientInSim(std::string process, std::optional<sim::DiskLayout> volume = {})
		: process_(std::move(process)), volume_(std::move(volume))
	{
	}

	void SetUp() override
	{
		ASSERT_EQ(sim::reset(), "");
		ASSERT_EQ(sim::load_module(), 0);
		client_task_ = sim::task_create(process_);
		sim::TaskScope as_client(client_task_);
		Result<std::unique_ptr<Transport>> opened = open_sim_control();
		ASSERT_TRUE(opened.ok()) << opened.error().message();
		transport_ = std::move(opened).value();
		client_ = std::make_unique<Client>(*transport_);
		if (volume_)
			make_volume(*volume_);
	}

	void TearDown() override
	{
		if (client_) {
			sim::TaskScope as_client(client_task_);
			EXPECT_TRUE(client_->unload().ok());
			for (const std::unique_ptr<sim::TaskThread> &thread : threads_)
				thread->join();
			client_.reset();
			transport_.reset();
		}
		if (partition_)
			sim::unmount(partition_);
		if (disk_)
			sim::disk_destroy(disk_);
		EXPECT_EQ(sim::unload_module(), 0);
		EXPECT_EQ(sim::reset(), "");
	}

	// The disk of layout; fill writes the first partition's contents before it is mounted.
	void make_volume(const sim::DiskLayout &layout, const std::function<void()> &fill = {})
	{
		disk_ = sim::disk_create(layout);
		partition_ = sim::disk_bdev(disk_, 1);
		partition_name_ = layout.name + "1";
		if (fill)
			fill();
		sim::mount(partition_, kBlock);
	}

	// A session on the volume with change tracking, backed by backing_fd of the client.
	SessionPlan tracked_plan(int backing_fd) const
	{
		SessionPlan plan;
		plan.major = static_cast<int>(KAPI_MAJOR(partition_->bd_dev));
		plan.minor = static_cast<int>(KAPI_MINOR(partition_->bd_dev));
		plan.device_path = "/dev/" + partition_name_;
		plan.device_name = partition_name_;
		plan.backing_name = "/var/tmp/" + partition_name_ + ".cow";
		plan.backing_fd = backing_fd;
		plan.change_tracking = true;
		return plan;
	}

	// Runs body on a new thread of the client's process, joined at the latest at teardown.
	sim::TaskThread &start_thread(std::function<void()> body)
	{
		threads_.push_back(std::make_unique<sim::TaskThread>(new_thread_task(), std::move(body)));
		return *threads_.back();
	}

	// Threads of the client's process for a SnapshotSession, which owns them.
	ThreadStarter same_process_threads()
	{
		return [this](std::function<void()> body) -> std::unique_ptr<ProcessThread> {
			struct SimThread final : ProcessThread {
				SimThread(sim::Task *task, std::function<void()> body) : thread(task, std::move(body)) {}
				void join() override { thread.join(); }
				sim::TaskThread thread;
			};
			return std::make_unique<SimThread>(new_thread_task(), std::move(body));
		};
	}

	sim::Task *client_task_ = nullptr;
	std::unique_ptr<Transport> transport_;
	std::unique_ptr<Client> client_;
	gendisk *disk_ = nullptr;
	block_device *partition_ = nullptr;

private:
	sim::Task *new_thread_task() { return sim::task_create(process_ + "-io", client_task_, true); }

	std::string process_;
	std::optional<sim::DiskLayout> volume_;
	std::string partition_name_;
	std::vector<std::unique_ptr<sim::TaskThread>> threads_;
};

} // namespace zsv
