// scenario_client_session_test.cpp: one whole snapshot session driven through the client
// library, as a backup client runs it: start on a mounted partition with change tracking,
// lend the IO thread, confirm it, find the session with zsvctl, fetch the change record of
// a write, stop; zsvctl then lists nothing.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "client_in_sim.h"
#include "tools/zsvctl/display.h"
#include "tools/zsvctl/zsvctl_cli.h"
#include "zsvctl_in_sim.h"

namespace zsv {
namespace {

class ClientSession : public ClientInSim {
protected:
	ClientSession()
		: ClientInSim("backup", sim::DiskLayout{.name = "sdb",
							.major = 8,
							.sectors = 8192,
							.kind = sim::DiskKind::bio_based,
							.partitions = {{2048, 4096}}})
	{
	}

	// Lends a thread of the client's process to session id with a fresh backing file.
	sim::TaskThread &lend_io_thread(int id)
	{
		backing_ = sim::create_file(sim::FileShape::read_write, true, client_task_);
		buffer_.resize(16 * kBlock);
		return start_thread([this, id] { loan_result_ = client_->run_io_thread({1, id, backing_.fd, buffer_}); });
	}

	sim::NewFile backing_{};
	std::vector<std::byte> buffer_;
	Result<void> loan_result_ = ClientError{"RunIOThread", 0, "not returned yet"};
};

TEST_F(ClientSession, StartListFetchStop)
{
	sim::TaskScope as_client(client_task_);
	const int major = static_cast<int>(KAPI_MAJOR(partition_->bd_dev));
	const int minor = static_cast<int>(KAPI_MINOR(partition_->bd_dev));
	Result<StartReply> started =
		client_->start({major, minor, CTS | USER_SPACE_FILE, "sdb1", "/dev/sdb1", "/var/tmp/vol", "/dev/sda1", 1});
	ASSERT_TRUE(started.ok()) << started.error().message();
	const StartReply &reply = started.value();
	EXPECT_EQ(reply.id, 1);
	EXPECT_EQ(reply.mode, CTS | STARTED | USER_SPACE_FILE);
	EXPECT_EQ(reply.active_sessions, 1);
	sim::TaskThread &io_thread = lend_io_thread(reply.id);
	ASSERT_TRUE(client_->thread_wait_timeout(reply.id).ok());
	ASSERT_TRUE(client_->list_locks().ok());
	EXPECT_TRUE(sim::log_has(KAPI_LOG_INFO, "zsv: INFO: SESSION 1: tid: 0, bio_list_count: 0"));

	Result<int> found = client_->get_session_id(major, minor);
	ASSERT_TRUE(found.ok()) << found.error().message();
	EXPECT_EQ(found.value(), reply.id);

	Outcome listed = zsvctl({"list"});
	EXPECT_EQ(listed.exit_code, kExitOk);
	EXPECT_EQ(listed.err, "");
	// The backing file as the path the client gave, not the name the driver records for it.
	const std::string session_text = "zsv1\n"
					 "  device path:    /dev/sdb1\n"
					 "  backing file:   /var/tmp/vol\n"
					 "  block size:     4096\n"
					 "  snapshot time:  " + format_time(reply.time) + "\n"
					 "  freeze wait:    " + format_interval(reply.get_freeze) + "\n"
					 "  frozen for:     " + format_interval(reply.froze) + "\n"
					 "  mode:           CTS|USER_SPACE_FILE\n"
					 "  tracks changes: yes\n"
					 "  error:          none\n";
	EXPECT_EQ(listed.out, session_text);
	// With no agent, the session's tracking lasts only while this client holds the control device.
	Outcome status = zsvctl({"status", "--state", "/nonexistent/zsvctl-state"});
	EXPECT_EQ(status.out, "module: loaded\nversion: 4.6.680 build 446\nsessions: 1\n" + session_text +
				      "change tracking: no agent running (the driver keeps tracking only while a client "
				      "holds the control device open)\n");

	// One block written at sector 16 of the partition: one record, its 64 KiB unit, relative to
	// the partition.
	std::vector<unsigned char> block(kBlock, 0xa5);
	ASSERT_EQ(sim::bdev_write(partition_, 16, block.data(), block.size()), KAPI_BLK_STS_OK);
	Result<ChangeBatch> changes = client_->get_changed_records_v2(1);
	ASSERT_TRUE(changes.ok()) << changes.error().message();
	EXPECT_TRUE(changes.value().tracking);
	EXPECT_EQ(changes.value().inqueue, 0);
	EXPECT_EQ(changes.value().records,
		  (std::vector<ChangeRecord>{{static_cast<std::uint64_t>(major), static_cast<std::uint64_t>(minor), 0, 128}}));

	Result<StopReply> stopped = client_->stop(reply.id);
	ASSERT_TRUE(stopped.ok()) << stopped.error().message();
	EXPECT_EQ(stopped.value().backing_file, "/var/tmp/vol.cow_zsv1");
	EXPECT_EQ(stopped.value().active_sessions, 0);
	io_thread.join();
	EXPECT_TRUE(loan_result_.ok()) << loan_result_.error().message();

	EXPECT_EQ(zsvctl({"list"}).out, "no sessions\n");
}

TEST_F(ClientSession, ASessionWithoutItsThreadIsShutDownWithItsReason)
{
	sim::TaskScope as_client(client_task_);
	const int major = static_cast<int>(KAPI_MAJOR(partition_->bd_dev));
	const int minor = static_cast<int>(KAPI_MINOR(partition_->bd_dev));
	Result<StartReply> started =
		client_->start({major, minor, USER_SPACE_FILE, "sdb1", "/dev/sdb1", "/var/tmp/vol", "", 0});
	ASSERT_TRUE(started.ok()) << started.error().message();

	// The same literal name as the running session's recorded backing file is refused.
	Result<StartReply> clash =
		client_->start({major, minor, USER_SPACE_FILE, "sdb1", "/dev/sdb1", "/var/tmp/vol.cow_zsv1", "", 0});
	ASSERT_FALSE(clash.ok());
	EXPECT_EQ(clash.error().message(), "StartZV2 failed: error 1 (Operation not permitted): backing file "
					   "/var/tmp/vol.cow_zsv1 is in use by another active session; 1 active sessions");

	ClientError shut = client_->no_thread_shutdown(started.value().id).error();
	EXPECT_EQ(shut.operation, "NoThreadShutdown");
	EXPECT_EQ(shut.error, 1);
	EXPECT_TRUE(sim::log_has(KAPI_LOG_ERR, "zsv: ERROR: zesvane session zsv1 had no threads running, shutting down!"));
	EXPECT_EQ(zsvctl({"list"}).out, "no sessions\n");
}

} // namespace
} // namespace zsv
